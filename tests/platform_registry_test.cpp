// The registry functions of the platform layer: the same cases run against the
// Linux registry file and, under Wine, against the real registry.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_modes.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/reg_store.h"
#include "platform/posix/reg_text.h"
#include "platform/registry_file.h"
#endif

using vtl::platform::g_win32;
using vtltest::ImportRegFixture;
using vtltest::PlatformFixture;
using vtltest::ScopedRegistry;

namespace {

typedef std::vector<BYTE> Bytes;

Bytes TextBytes(const std::u16string& s, bool terminator) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<BYTE>(c & 0xFF));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
}

std::string NameOf(const char16_t* s) { return vtl::util::Utf16ToUtf8(reinterpret_cast<const WCHAR*>(s)); }

// An open key that closes itself.
typedef vtl::util::RegKey Key;

LONG Open(const char16_t* path, REGSAM sam, Key* key) {
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path), 0, sam, key->Receive());
}

LONG Create(const char16_t* path, Key* key, DWORD* disposition = nullptr) {
    return g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key->Receive(), disposition);
}

// The data is followed by a unit that is not null: for a string that lacks
// its terminator, Windows looks at the unit after the data and counts it in
// when it is null, so a buffer that ends at the data would make the result
// depend on whatever lies behind it.
LONG Set(HKEY k, const char16_t* name, DWORD type, const Bytes& data) {
    Bytes padded(data);
    padded.insert(padded.end(), {'Z', 'Z'});
    return g_win32.RegSetValueExW(k, reinterpret_cast<LPCWSTR>(name), 0, type, padded.data(),
                                  static_cast<DWORD>(data.size()));
}

LONG SetDword(HKEY k, const char16_t* name, DWORD v) {
    return g_win32.RegSetValueExW(k, reinterpret_cast<LPCWSTR>(name), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
}

// The value whole: type and bytes, or the error.
LONG Get(HKEY k, const char16_t* name, DWORD* type, Bytes* data) {
    DWORD cb = 0;
    LONG r = g_win32.RegQueryValueExW(k, reinterpret_cast<LPCWSTR>(name), nullptr, type, nullptr, &cb);
    if (r != ERROR_SUCCESS) return r;
    data->assign(cb, 0);
    return g_win32.RegQueryValueExW(k, reinterpret_cast<LPCWSTR>(name), nullptr, type,
                                    cb ? data->data() : reinterpret_cast<BYTE*>(&cb), &cb);
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ImportRegFixture(PlatformFixture("values.reg")));
        ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_READ, &m_values));
    }
    ScopedRegistry m_reg;
    Key m_values;
};

// ---------------------------------------------------------------------------
// RegQueryValueExW: sizes, ERROR_MORE_DATA, types, termination, missing values.

struct QueryCase {
    int line;
    const char16_t* name;
    bool passData;   // a data buffer is offered
    bool passSize;   // lpcbData is offered
    DWORD room;      // *lpcbData on entry
    LONG rc;
    DWORD cbOut;     // *lpcbData afterwards (0xCCCCCCCC: untouched)
    DWORD typeOut;   // *lpType afterwards (0xCCCCCCCC: untouched)
    Bytes dataOut;   // the buffer's first bytes afterwards; 0xCC marks untouched
};

const DWORD kUntouched = 0xCCCCCCCCu;

TEST_F(RegistryTest, QueryValueCases) {
    ASSERT_TRUE(ImportRegFixture(PlatformFixture("unicode_utf16.reg")));
    // A text without its terminator; the character after the counted bytes is
    // not a NUL, so that Windows doesn't count one in.
    Key w;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_ALL_ACCESS, &w));
    const Bytes abx = TextBytes(u"abx", true);
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(w.Get(), WTXT("NoTerm"), 0, REG_SZ, abx.data(), 4));
    const QueryCase cases[] = {
        {__LINE__, u"Count", true, true, 4, ERROR_SUCCESS, 4, REG_DWORD, {0x0a, 0, 0, 0, 0xCC}},
        {__LINE__, u"count", true, true, 16, ERROR_SUCCESS, 4, REG_DWORD, {0x0a, 0, 0, 0, 0xCC}},
        {__LINE__, u"COUNT", true, true, 3, ERROR_MORE_DATA, 4, REG_DWORD, {0xCC, 0xCC, 0xCC, 0xCC}},
        {__LINE__, u"Count", true, true, 0, ERROR_MORE_DATA, 4, REG_DWORD, {0xCC}},
        {__LINE__, u"Count", false, true, 0, ERROR_SUCCESS, 4, REG_DWORD, {0xCC}},
        {__LINE__, u"Count", false, false, 0, ERROR_SUCCESS, kUntouched, REG_DWORD, {0xCC}},
        {__LINE__, u"Count", true, false, 0, ERROR_INVALID_PARAMETER, kUntouched, kUntouched, {0xCC}},
        {__LINE__, u"Big", true, true, 4, ERROR_SUCCESS, 4, REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
        {__LINE__, u"Text", false, true, 0, ERROR_SUCCESS, 66, REG_SZ, {0xCC}},
        {__LINE__, u"Text", true, true, 64, ERROR_MORE_DATA, 66, REG_SZ, {0xCC}},
        {__LINE__, u"Text", true, true, 66, ERROR_SUCCESS, 66, REG_SZ, {'C', 0, ':', 0, '\\', 0}},
        // Stored with its terminator: returned as stored.
        {__LINE__, u"Empty", true, true, 8, ERROR_SUCCESS, 2, REG_SZ, {0, 0, 0xCC}},
        // Stored without a terminator: one is added when there is room...
        {__LINE__, u"NoTerm", true, true, 8, ERROR_SUCCESS, 4, REG_SZ, {'a', 0, 'b', 0, 0, 0, 0xCC}},
        // ...and the value is returned as is when it fills the buffer exactly.
        {__LINE__, u"NoTerm", true, true, 4, ERROR_SUCCESS, 4, REG_SZ, {'a', 0, 'b', 0, 0xCC}},
        {__LINE__, u"NoTerm", true, true, 5, ERROR_SUCCESS, 4, REG_SZ, {'a', 0, 'b', 0, 0xCC}},
        // Binary data never gets a terminator.
        {__LINE__, u"Blob", true, true, 8, ERROR_SUCCESS, 4, REG_BINARY, {1, 2, 3, 0xff, 0xCC}},
        {__LINE__, u"Expand", true, true, 14, ERROR_SUCCESS, 14, REG_EXPAND_SZ, {'%', 0, 'T', 0}},
        {__LINE__, u"Multi", true, true, 12, ERROR_SUCCESS, 12, REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
        {__LINE__, u"Quad", true, true, 8, ERROR_SUCCESS, 8, REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8, 0xCC}},
        {__LINE__, u"Long", true, true, 32, ERROR_SUCCESS, 32, REG_BINARY, {0, 1, 2, 3}},
        {__LINE__, nullptr, true, true, 64, ERROR_SUCCESS, 26, REG_SZ, {'d', 0, 'e', 0}},
        {__LINE__, u"", true, true, 64, ERROR_SUCCESS, 26, REG_SZ, {'d', 0, 'e', 0}},
        {__LINE__, u"Missing", true, true, 8, ERROR_FILE_NOT_FOUND, 8, kUntouched, {0xCC}},
        {__LINE__, u"Missing", false, false, 0, ERROR_FILE_NOT_FOUND, kUntouched, kUntouched, {0xCC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        BYTE buf[128];
        memset(buf, 0xCC, sizeof buf);
        DWORD cb = c.passSize ? c.room : kUntouched;
        DWORD type = kUntouched;
        LONG r = g_win32.RegQueryValueExW(m_values.Get(), reinterpret_cast<LPCWSTR>(c.name), nullptr, &type,
                                          c.passData ? buf : nullptr, c.passSize ? &cb : nullptr);
        EXPECT_EQ(c.rc, r);
        if (c.passSize) {
            EXPECT_EQ(c.cbOut, cb);
        }
        EXPECT_EQ(c.typeOut, type);
        for (size_t i = 0; i < c.dataOut.size(); ++i) EXPECT_EQ(c.dataOut[i], buf[i]) << "byte " << i;
    }
}

TEST_F(RegistryTest, QueryOnBadHandleOrReservedFails) {
    DWORD cb = 4, reserved = 0;
    BYTE buf[4];
    EXPECT_EQ(ERROR_INVALID_HANDLE, g_win32.RegQueryValueExW(reinterpret_cast<HKEY>(uintptr_t{0x7654}),
                                                             WTXT("Count"), nullptr, nullptr, buf, &cb));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              g_win32.RegQueryValueExW(m_values.Get(), WTXT("Count"), &reserved, nullptr, buf, &cb));
}

// ---------------------------------------------------------------------------
// Opening, creating, closing.

TEST_F(RegistryTest, OpenFindsKeysWithoutCaseAndRelativeToAnOpenKey) {
    Key k;
    EXPECT_EQ(ERROR_SUCCESS, Open(u"SOFTWARE\\vtltest\\VALUES\\sub\\deeper", KEY_READ, &k));
    EXPECT_NE(nullptr, k.Get());

    Key sub;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(m_values.Get(), WTXT("Sub\\Deeper"), 0, KEY_READ, sub.Receive()));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(sub.Get(), u"leaf", &type, &data));
    EXPECT_EQ(Bytes({1, 0, 0, 0}), data);

    // An empty or null subkey opens the same key again, as a handle of its own.
    for (LPCWSTR same : {static_cast<LPCWSTR>(nullptr), WTXT("")}) {
        Key again;
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(m_values.Get(), same, 0, KEY_READ, again.Receive()));
        EXPECT_NE(m_values.Get(), again.Get());
        EXPECT_EQ(ERROR_SUCCESS, Get(again.Get(), u"Count", &type, &data));
    }
}

TEST_F(RegistryTest, OpenOfAMissingKeyFailsAndGivesNoHandle) {
    const char16_t* missing[] = {u"Software\\VtlTest\\Nope", u"Software\\VtlTest\\Values\\Sub\\Nope",
                                 u"Software\\NoSuch\\Values"};
    for (const char16_t* path : missing) {
        HKEY h = reinterpret_cast<HKEY>(uintptr_t{1});
        EXPECT_EQ(ERROR_FILE_NOT_FOUND,
                  g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path), 0, KEY_READ, &h));
        EXPECT_EQ(nullptr, h);
    }
}

TEST_F(RegistryTest, CreateMakesIntermediateKeysAndReportsDisposition) {
    Key k;
    DWORD disp = 0;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\New\\Middle\\Leaf", &k, &disp));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disp);
    Key middle;
    EXPECT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\New\\Middle", KEY_READ, &middle));
    Key again;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"software\\vtltest\\NEW\\middle\\leaf", &again, &disp));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disp);
    ASSERT_EQ(ERROR_SUCCESS, SetDword(again.Get(), u"V", 5));
    DWORD type;
    Bytes data;
    EXPECT_EQ(ERROR_SUCCESS, Get(k.Get(), u"v", &type, &data));
    EXPECT_EQ(Bytes({5, 0, 0, 0}), data);
}

TEST_F(RegistryTest, CloseRefusesBadAndClosedHandles) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, KEY_READ, &h));
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegCloseKey(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, g_win32.RegCloseKey(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, g_win32.RegCloseKey(nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, g_win32.RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x7654})));
}

// ---------------------------------------------------------------------------
// Writing.

TEST_F(RegistryTest, SetStoresBytesAsGivenForEveryType) {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\Written", &k));
    struct {
        const char16_t* name;
        DWORD type;
        Bytes data;
    } values[] = {
        {u"Sz", REG_SZ, TextBytes(u"C:\\Path \"q\" \u00e4\u20ac", true)},
        {u"SzNoTerm", REG_SZ, TextBytes(u"ab", false)},
        {u"SzLines", REG_SZ, TextBytes(u"line1\r\nline2", true)},
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"Bin", REG_BINARY, {0, 1, 0xfe, 0xff}},
        {u"EmptyBin", REG_BINARY, {}},
        {u"Expand", REG_EXPAND_SZ, TextBytes(u"%PATH%", true)},
        {u"Multi", REG_MULTI_SZ, TextBytes(u"a\0b\0", true)},
        {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Odd", REG_SZ, {'x', 0, 'y'}},
        {u"LoneSurrogate", REG_SZ, TextBytes(u"a\xD800" u"b\xDC00", true)},
        {u"", REG_SZ, TextBytes(u"default", true)},
    };
    for (const auto& v : values) ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), v.name, v.type, v.data)) << NameOf(v.name);
    // Read back through a fresh handle.
    Key r;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Written", KEY_READ, &r));
    for (const auto& v : values) {
        DWORD type = 0;
        Bytes data;
        ASSERT_EQ(ERROR_SUCCESS, Get(r.Get(), v.name, &type, &data)) << NameOf(v.name);
        EXPECT_EQ(v.type, type) << NameOf(v.name);
        EXPECT_EQ(v.data, data) << NameOf(v.name);
    }
    // Overwriting keeps one value, with the new type.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), u"SZ", 9));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(r.Get(), u"Sz", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
    Key ro;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_QUERY_VALUE, &ro));
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(ro.Get(), u"Count", 1));
    EXPECT_EQ(ERROR_ACCESS_DENIED, g_win32.RegDeleteValueW(ro.Get(), WTXT("Count")));
    Key wo;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_SET_VALUE, &wo));
    DWORD v = 0, cb = 4;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              g_win32.RegQueryValueExW(wo.Get(), WTXT("Count"), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb));
    EXPECT_EQ(ERROR_SUCCESS, SetDword(wo.Get(), u"Count", 11));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(m_values.Get(), u"Count", &type, &data));
    EXPECT_EQ(Bytes({11, 0, 0, 0}), data);
}

// Windows stores a REG_DWORD of any size; the Linux layer refuses one that is
// not 4 bytes and keeps the value as it was.
TEST_F(RegistryTest, DwordWithAWrongSizeIsStoredByWindowsRefusedByTheLayer) {
    const struct {
        LONG set;
        Bytes after;
#ifdef _WIN32
    } want = {ERROR_SUCCESS, {1, 2, 3}};
#else
    } want = {ERROR_INVALID_PARAMETER, {0x0a, 0, 0, 0}};
#endif
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_ALL_ACCESS, &k));
    EXPECT_EQ(want.set, Set(k.Get(), u"Count", REG_DWORD, {1, 2, 3}));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(k.Get(), u"Count", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(want.after, data);
}

TEST_F(RegistryTest, DeleteValueAndTree) {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_ALL_ACCESS, &k));
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegDeleteValueW(k.Get(), WTXT("BLOB")));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, g_win32.RegDeleteValueW(k.Get(), WTXT("Blob")));
    DWORD type;
    Bytes data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k.Get(), u"Blob", &type, &data));

    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.Get(), WTXT("sub")));
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Values\\Sub\\Deeper", KEY_READ, &gone));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Values\\Sub", KEY_READ, &gone));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, g_win32.RegDeleteTreeW(k.Get(), WTXT("Sub")));
    EXPECT_EQ(ERROR_SUCCESS, Get(k.Get(), u"Count", &type, &data));

    // Without a subkey: the key's values and subkeys go, the key stays.
    Key sub;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\Values\\Again\\More", &sub));
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.Get(), nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k.Get(), u"Count", &type, &data));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Values\\Again", KEY_READ, &gone));
    Key still;
    EXPECT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_READ, &still));
}

// ---------------------------------------------------------------------------
// Fixtures: a UTF-16 export and deletions merge into what is there.

TEST_F(RegistryTest, Utf16FixtureImportsAndMerges) {
    ASSERT_TRUE(ImportRegFixture(PlatformFixture("unicode_utf16.reg")));
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Unicode", KEY_READ, &k));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(k.Get(), u"Greeting", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(TextBytes(u"Gr\u00fc\u00dfe \u2013 ok", true), data);
    // Merged into the key that was there: new values added, the old ones kept.
    EXPECT_EQ(ERROR_SUCCESS, Get(m_values.Get(), u"Expand", &type, &data));
    ASSERT_EQ(ERROR_SUCCESS, Get(m_values.Get(), u"Count", &type, &data));
    EXPECT_EQ(Bytes({0x0a, 0, 0, 0}), data);
    Key deeper;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values\\Sub\\Deeper", KEY_READ, &deeper));
    ASSERT_EQ(ERROR_SUCCESS, Get(deeper.Get(), u"Leaf", &type, &data));
    EXPECT_EQ(Bytes({2, 0, 0, 0}), data);  // overwritten
}

TEST_F(RegistryTest, FixtureDeletionsRemoveKeysAndValues) {
    ASSERT_TRUE(ImportRegFixture(PlatformFixture("deletions.reg")));
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Values\\Sub", KEY_READ, &gone));
    DWORD type;
    Bytes data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(m_values.Get(), u"Blob", &type, &data));
    ASSERT_EQ(ERROR_SUCCESS, Get(m_values.Get(), u"Count", &type, &data));
    EXPECT_EQ(Bytes({0x63, 0, 0, 0}), data);
}

// ---------------------------------------------------------------------------
// Several writers at once.

int WriteValuesChild(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    const std::string prefix = args[0];
    const int count = std::stoi(args[1]);
    const bool forever = count < 0;
    Key h;
    if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest\\Writers"), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, h.Receive(), nullptr) != ERROR_SUCCESS)
        return 3;
    for (int i = 0; forever || i < count; ++i) {
        vtltest::WString name = vtltest::Utf8ToUtf16(prefix + std::to_string(i));
        DWORD v = static_cast<DWORD>(i);
        if (g_win32.RegSetValueExW(h.Get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
            ERROR_SUCCESS)
            return 4;
    }
    return 0;
}
const bool kWriteValuesChild = vtltest::RegisterChildMode("reg-write-values", &WriteValuesChild);

TEST(RegistryConcurrency, TwoProcessesWritingAtOnceLoseNothing) {
    ScopedRegistry reg;
    int rc[2] = {-1, -1};
    std::thread a([&] { rc[0] = vtltest::RunProcess(vtltest::SelfPath(), {"--child", "reg-write-values", "a", "200"}); });
    std::thread b([&] { rc[1] = vtltest::RunProcess(vtltest::SelfPath(), {"--child", "reg-write-values", "b", "200"}); });
    a.join();
    b.join();
    ASSERT_EQ(0, rc[0]);
    ASSERT_EQ(0, rc[1]);
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Writers", KEY_READ, &k));
    int found = 0;
    for (const char* p : {"a", "b"})
        for (int i = 0; i < 200; ++i) {
            DWORD v = 0xFFFFFFFFu, cb = 4;
            vtltest::WString name = vtltest::Utf8ToUtf16(p + std::to_string(i));
            if (g_win32.RegQueryValueExW(k.Get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb) ==
                    ERROR_SUCCESS &&
                v == static_cast<DWORD>(i))
                ++found;
        }
    EXPECT_EQ(400, found);
}

TEST(RegistryConcurrency, ThreadsWritingAndReadingAtOnce) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\Threads", &k));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                vtltest::WString name = vtltest::Utf8ToUtf16("t" + std::to_string(t) + "-" + std::to_string(i));
                DWORD v = static_cast<DWORD>(i), got = 0, cb = 4;
                g_win32.RegSetValueExW(k.Get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
                g_win32.RegQueryValueExW(k.Get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &cb);
            }
        });
    for (auto& t : threads) t.join();
    int found = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i) {
            vtltest::WString name = vtltest::Utf8ToUtf16("t" + std::to_string(t) + "-" + std::to_string(i));
            DWORD v = 0xFFFFFFFFu, cb = 4;
            if (g_win32.RegQueryValueExW(k.Get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb) ==
                    ERROR_SUCCESS &&
                v == static_cast<DWORD>(i))
                ++found;
        }
    EXPECT_EQ(200, found);
}

}  // namespace

#ifndef _WIN32
// ---------------------------------------------------------------------------
// The Linux registry file itself.

namespace {

using vtl::platform::CheckRegistryFile;
using vtl::platform::RegistryFileReport;
using vtl::platform::RegistryFileState;
using vtl::platform::posix::FormatRegText;
using vtl::platform::posix::ParseRegDocument;
using vtl::platform::posix::RegDamage;
using vtl::platform::posix::RegDocument;
using vtl::platform::posix::RegDocumentBytes;
using vtl::platform::posix::RegNode;
using vtl::platform::posix::RegTree;
using vtl::platform::posix::RegValueData;
using vtl::platform::posix::SameRegTree;

const RegNode* Find(const RegTree& t, const std::vector<std::u16string>& path) {
    const RegNode* k = &t.root;
    for (const auto& p : path) {
        if (!k) return nullptr;
        k = k->FindChild(p);
    }
    return k;
}

std::string FileBytes(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(vtltest::ReadTextFile(path, &bytes)) << path;
    return bytes;
}

// UTF-8 text as UTF-16LE with its BOM, as regedit exports.
std::string Utf16File(const std::string& utf8) {
    std::string out("\xFF\xFE", 2);
    for (char16_t c : vtltest::Utf8ToUtf16(utf8)) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::string Crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

const char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// "\k" n times: the path of a key n levels below its root key.
std::string Levels(size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) out += "\\k";
    return out;
}

TEST(RegistryFile, NoVariableOrNoFileIsAnEmptyRegistry) {
    ScopedRegistry reg;
    Key k;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software", KEY_READ, &k));
    EXPECT_EQ(RegistryFileState::kMissing, CheckRegistryFile().state);
    unsetenv("VTL_REGISTRY_FILE");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software", KEY_READ, &k));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Create(u"Software\\VtlTest", &k));
    EXPECT_EQ(RegistryFileState::kNoVariable, CheckRegistryFile().state);
}

TEST(RegistryFile, WritesLeaveAReadableRegFileAndOutsideEditsAreSeen) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\File", &k));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), u"N", 10));
    ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), u"T", REG_SZ, TextBytes(u"a\\b\"c", true)));
    std::string text = FileBytes(reg.FilePath());
    EXPECT_EQ(
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\File]\n\"N\"=dword:0000000a\n"
        "\"T\"=\"a\\\\b\\\"c\"\n",
        text);
    // An edit made by someone else (here a rewrite in place) shows at the next read.
    std::string edited = text;
    edited.replace(edited.find("dword:0000000a"), 14, "dword:000000ff");
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), edited + "\n\"Added\"=dword:00000001\n"));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(k.Get(), u"N", &type, &data));
    EXPECT_EQ(Bytes({0xff, 0, 0, 0}), data);
    EXPECT_EQ(ERROR_SUCCESS, Get(k.Get(), u"Added", &type, &data));
}

TEST(RegistryFile, HandleOfADeletedKeyReportsIt) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\Doomed", &k));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest")));
    EXPECT_EQ(1018, SetDword(k.Get(), u"N", 1));  // ERROR_KEY_DELETED
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Doomed", KEY_READ, &gone));
}

// Every write keeps each line it does not change, byte for byte: comments,
// spacing, tabs, hex wrapping, duplicate values, key order and spelling,
// trailing blanks and CR LF line ends; new lines end as the file's do.
TEST(RegistryFile, EditsChangeOnlyTheirOwnLines) {
    const std::string original = FileBytes(PlatformFixture("odd_format.reg"));
    const std::string afterValueEdits = Crlf({
        "Windows Registry Editor Version 5.00",
        "",
        "; Hand-edited, odd but valid: every write keeps what it does not change.",
        "",
        "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Zeta]   ",
        "\"Last\"=dword:00000005",
        "",
        "",
        "[HKLM\\Software\\VtlTest\\Alpha]",
        "  \"Indented\" = \"spaced out\"",
        "\"Wrapped\"=hex:00,01,02,03,\\",
        "      04,05,\\",
        "  06",
        ";   a comment inside a key",
        "\"Count\"=dword:00000001",
        "\"Count\"=dword:00000003",
        "\"New\"=\"x\"",
        "",
        "[hkey_local_machine\\software\\vtltest\\alpha\\Child]",
        "@=\"default\"",
        "",
        "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Beta]",
    });
    const std::string afterTreeDelete = Crlf({
        "Windows Registry Editor Version 5.00",
        "",
        "; Hand-edited, odd but valid: every write keeps what it does not change.",
        "",
        "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Zeta]   ",
        "\"Last\"=dword:00000005",
        "",
        "",
        "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Beta]",
    });
    const struct {
        const char* encoding;
        std::string (*encode)(const std::string&);
    } encodings[] = {{"UTF-8", [](const std::string& s) { return s; }}, {"UTF-16LE", &Utf16File}};
    for (const auto& e : encodings) {
        SCOPED_TRACE(e.encoding);
        ScopedRegistry reg;
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), e.encode(original)));
        Key alpha, zeta, beta;
        ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Alpha", KEY_ALL_ACCESS, &alpha));
        ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Zeta", KEY_ALL_ACCESS, &zeta));
        // Writing what is stored already writes nothing.
        ASSERT_EQ(ERROR_SUCCESS, SetDword(alpha.Get(), u"COUNT", 2));
        EXPECT_EQ(e.encode(original), FileBytes(reg.FilePath()));

        ASSERT_EQ(ERROR_SUCCESS, SetDword(alpha.Get(), u"count", 3));  // the value's last line only
        ASSERT_EQ(ERROR_SUCCESS, Set(alpha.Get(), u"New", REG_SZ, TextBytes(u"x", true)));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(zeta.Get(), u"Last", 5));
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteValueW(alpha.Get(), WTXT("Tabbed")));
        ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\Beta", &beta));
        EXPECT_EQ(e.encode(afterValueEdits), FileBytes(reg.FilePath()));

        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest\\Alpha")));
        EXPECT_EQ(e.encode(afterTreeDelete), FileBytes(reg.FilePath()));
        Key still;
        EXPECT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest", KEY_READ, &still));
    }
}

// Deleting a key whose parent no other line names keeps the parent; clearing
// a key keeps the key.
TEST(RegistryFile, DeletionsKeepTheKeysThatStay) {
    ScopedRegistry reg;
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Mid\\Leaf]\n\"A\"=dword:00000001\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Clear\\Sub]\n\"B\"=dword:00000002\n";
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), text));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest\\Mid\\Leaf")));
    Key clear;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Clear", KEY_ALL_ACCESS, &clear));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(clear.Get(), nullptr));
    EXPECT_EQ("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Mid]\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Clear]\n",
              FileBytes(reg.FilePath()));
    Key k;
    EXPECT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Mid", KEY_READ, &k));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Mid\\Leaf", KEY_READ, &k));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Clear\\Sub", KEY_READ, &k));
}

// A name that the .reg text can't hold is refused, and the file stays.
TEST(RegistryFile, ANameTheFileCannotHoldIsRefused) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest", &k));
    const std::string before = FileBytes(reg.FilePath());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SetDword(k.Get(), u"two\nlines", 1));
    Key bad;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(u"Software\\VtlTest\\a]\r\n[b", &bad));
    // A lone surrogate would be written as U+FFFD: the text read back holds
    // another name than the one asked for, which the comparison of the trees
    // catches.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SetDword(k.Get(), lone, 1));
    std::u16string keyPath = u"Software\\VtlTest\\";
    keyPath += lone;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(keyPath.c_str(), &bad));
    EXPECT_EQ(before, FileBytes(reg.FilePath()));
    DWORD type;
    Bytes data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k.Get(), u"a\uFFFDb", &type, &data));
}

// A new value goes at the end of its key's last section: after its last
// value, before the blank line and the comment that lead to the next key.
TEST(RegistryFile, ANewValueGoesBeforeTheNextKeysComment) {
    ScopedRegistry reg;
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\One]\n\"A\"=dword:00000001\n"
        "\n; about Two\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Two]\n\"C\"=dword:00000003\n";
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), text));
    Key one;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\One", KEY_ALL_ACCESS, &one));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(one.Get(), u"B", 2));
    EXPECT_EQ("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\One]\n\"A\"=dword:00000001\n"
              "\"B\"=dword:00000002\n\n; about Two\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Two]\n\"C\"=dword:00000003\n",
              FileBytes(reg.FilePath()));
}

// Runs body on a thread with a stack of 1 MiB (as under "ulimit -s 1024"), so
// that anything that recursed per key level would overflow it.
void OnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, size_t{1} << 20));
    pthread_t thread;
    auto run = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Keys deeper than Windows' 512 levels are refused as damage (the rows of
// DamageCases) and as edits; nothing recurses per level: a file with a key
// 200,000 levels deep is refused and left alone, and trees that deep are
// compared and freed, all on a 1 MiB stack. Linux only: Windows documents the
// limit of 512 levels for its hives, but Wine does not keep it (it made keys
// 600 levels deep, one level per call, and 514 in one call), so the win32 run
// can't show Windows' side.
TEST(RegistryFile, KeysDeeperThan512LevelsAreRefusedWithoutRecursion) {
    ScopedRegistry reg;
    std::u16string deep = u"Software";
    for (int i = 1; i < 512; ++i) deep += u"\\k";
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(deep.c_str(), &k));  // 512 levels below HKEY_LOCAL_MACHINE
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), u"V", 1));
    const std::string before = FileBytes(reg.FilePath());
    Key tooDeep;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Create((deep + u"\\k").c_str(), &tooDeep));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, g_win32.RegCreateKeyExW(k.Get(), WTXT("k"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                               nullptr, tooDeep.Receive(), nullptr));
    EXPECT_EQ(before, FileBytes(reg.FilePath()));
    EXPECT_EQ(RegistryFileState::kOk, CheckRegistryFile().state);

    const std::string huge = std::string(kHeader) + "[HKEY_LOCAL_MACHINE" + Levels(200000) + "]\r\n\"V\"=dword:1\r\n";
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), huge));
    OnSmallStack([&] {
        const RegistryFileReport report = CheckRegistryFile();
        EXPECT_EQ(RegistryFileState::kDamaged, report.state);
        EXPECT_EQ(3u, report.line);
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, SetDword(HKEY_LOCAL_MACHINE, u"V", 2));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, vtl::platform::posix::ImportRegText(huge));
    });
    EXPECT_EQ(huge, FileBytes(reg.FilePath()));

    OnSmallStack([] {
        RegTree a, b;
        for (RegTree* t : {&a, &b}) {
            RegNode* key = t->root.Child(*t, u"HKEY_LOCAL_MACHINE");
            for (int i = 0; i < 200000; ++i) key = key->Child(*t, u"k");
            key->SetValue(*t, u"V", REG_DWORD, std::vector<BYTE>{1, 0, 0, 0});
        }
        EXPECT_TRUE(SameRegTree(a, b));
        RegNode* bottom = b.root.FindChild(u"HKEY_LOCAL_MACHINE");
        while (!bottom->subkeys.empty()) bottom = *bottom->subkeys.begin();
        bottom->SetValue(b, u"V", REG_DWORD, std::vector<BYTE>{2, 0, 0, 0});
        EXPECT_FALSE(SameRegTree(a, b));
    });  // and both freed there
}

struct DamageCase {
    const char* what;
    std::string bytes;
    size_t line;
    const char* says;
};

// A file of every kind of damage. Shared with nothing else: the scancfg
// tests have their own rows.
std::vector<DamageCase> DamageCases() {
    const std::string head = kHeader;
    const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Values]\r\n";
    return {
        {"empty", "", 1, "the file is empty"},
        {"BOM only", "\xEF\xBB\xBF", 1, "the file is empty"},
        {"binary garbage", std::string("PK\x03\x04\x14\x00\x08\x00", 8) + "garbage", 1, "a NUL character at column 6"},
        {"text garbage", "this is not a registry file\r\n", 1, "not the header"},
        {"header missing", key + "\"Count\"=dword:0000000a\r\n", 1, "not the header"},
        {"bad hex on a continuation line", head + key + "\"Block\"=hex:00,01,02,\\\r\n  03,zz,05\r\n", 5,
         "\"zz\" in a hex list is not a hexadecimal byte"},
        {"hex list cut at its continuation", head + key + "\"Block\"=hex:00,01,02,\\", 4, "cut short"},
        {"text cut short", head + key + "\"datapath\"=\"C:\\\\Dat", 4, "not closed with a quote"},
        {"value name cut short", head + key + "\"data", 4, "value name is not closed"},
        {"key cut short", head + "[HKEY_LOCAL_MACHINE\\Software\\Van", 3, "not closed with \"]\""},
        {"garbage after the last key", head + key + "\"A\"=dword:00000001\r\nwhatever\r\n", 5, "is not a key"},
        {"NUL in the middle", head + key + std::string("\"A\"=dword:0000\0001\r\n", 18), 4, "a NUL character"},
        {"invalid UTF-8", head + key + "\"A\"=\"caf\xE9\"\r\n", 4, "not valid UTF-8 (byte 0xe9 at column 9)"},
        {"overlong UTF-8", head + key + "\"A\"=\"\xC0\xAF\"\r\n", 4, "not valid UTF-8"},
        {"value outside a key", head + "\"A\"=dword:00000001\r\n", 3, "belongs to no key"},
        {"unknown root key", head + "[HKEY_NOWHERE\\X]\r\n", 3, "is not a root key"},
        {"bad dword", head + key + "\"A\"=dword:123456789\r\n", 4, "dword: takes 1 to 8"},
        {"unknown data", head + key + "\"A\"=qword:1\r\n", 4, "is no value"},
        {"C1 control in the quoted text", head + key + "\"A\"=qword:\x1b\xC2\x9B" "2J\xC2\xA0\r\n", 4,
         "\"qword:\\x1b\\x9b2J\xC2\xA0\" is no value"},
        {"text after the closing quote", head + key + "\"A\"=\"x\" y\r\n", 4, "after the closing quote"},
        // U+009F, the last C1 control, is escaped as the others are.
        {"U+009F in the damaged line", head + key + "\"A\"=x\xC2\x9F\r\n", 4, "\"x\\x9f\" is no value"},
        {"an empty item inside a hex list", head + key + "\"A\"=hex:01,,02\r\n", 4, "an empty item in a hex list"},
        {"a key 513 levels deep", head + "[HKEY_LOCAL_MACHINE" + Levels(513) + "]\r\n", 3,
         "the key is 513 levels deep; a key may be at most 512 levels below its root key"},
        {"a key 200,000 levels deep", head + "[HKEY_LOCAL_MACHINE" + Levels(200000) + "]\r\n", 3,
         "the key is 200000 levels deep"},
        {"a deletion 513 levels deep", head + "[-HKEY_LOCAL_MACHINE" + Levels(513) + "]\r\n", 3, "513 levels deep"},
        // A last line without a line end whose value is not whole there: the
        // file may be cut inside its data (head -c cut inside a hex list, say).
        // LastValueLineWithoutALineEnd has the other forms.
        {"cut inside the last line of a hex list", head + key + "\"Block25\"=hex:00,01,\\\r\n  7e,8", 5,
         "its last line holds a value and has no line end"},
        {"a last dword of seven digits without a line end", head + key + "\"A\"=dword:0000000", 4,
         "has no line end"},
        {"UTF-16 cut in half a character", Utf16File("Windows Registry Editor Version 5.00\r\n") + "x", 2,
         "half a UTF-16 character"},
        {"UTF-16 unpaired surrogate",
         Utf16File("Windows Registry Editor Version 5.00\r\n") + std::string("\"\x00\x00\xD8\"\x00", 6), 2,
         "unpaired UTF-16 surrogate"},
    };
}

TEST(RegistryFile, DamageIsReportedWithItsLineAndTheFileIsNeverWritten) {
    {
        // The fixture that each case fails to import imports into a sound file:
        // there the damaged file is what refuses it.
        ScopedRegistry sound;
        ASSERT_TRUE(vtltest::ImportRegFixture(PlatformFixture("values.reg")));
    }
    for (const auto& c : DamageCases()) {
        SCOPED_TRACE(c.what);
        ScopedRegistry reg;
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), c.bytes));
        const RegistryFileReport report = CheckRegistryFile();
        EXPECT_EQ(RegistryFileState::kDamaged, report.state);
        EXPECT_EQ(reg.FilePath(), report.path);
        EXPECT_EQ(c.line, report.line);
        EXPECT_NE(std::string::npos, report.problem.find(c.says)) << report.problem;

        // Every call that needs the file says so; none writes it or its lock.
        Key k;
        HKEY h = reinterpret_cast<HKEY>(uintptr_t{1});
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT,
                  g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software"), 0, KEY_READ, &h));
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, Create(u"Software\\VtlTest\\Values", &k));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, SetDword(HKEY_LOCAL_MACHINE, u"A", 1));
        DWORD v = 0, cb = 4;
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, g_win32.RegQueryValueExW(HKEY_LOCAL_MACHINE, WTXT("A"), nullptr, nullptr,
                                                                   reinterpret_cast<BYTE*>(&v), &cb));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, g_win32.RegDeleteValueW(HKEY_LOCAL_MACHINE, WTXT("A")));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software")));
        EXPECT_FALSE(vtltest::ImportRegFixture(PlatformFixture("values.reg")));
        EXPECT_EQ(RegistryFileState::kDamaged, CheckRegistryFile().state);
        EXPECT_EQ(c.bytes, FileBytes(reg.FilePath()));
        EXPECT_FALSE(vtltest::FileExists(reg.FilePath() + ".lock"));
    }
}

TEST(RegistryFile, ARepairedFileIsReadAgain) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest", &k));  // a handle from before the damage
    const std::string good = FileBytes(reg.FilePath());
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), good + "garbage\n"));
    EXPECT_EQ(ERROR_REGISTRY_CORRUPT, SetDword(k.Get(), u"N", 1));
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), good));
    EXPECT_EQ(ERROR_SUCCESS, SetDword(k.Get(), u"N", 1));
    EXPECT_EQ(RegistryFileState::kOk, CheckRegistryFile().state);
}

// What regedit exports, and the forms hand edits leave, all read.
TEST(RegistryFile, LegitimateFormsParse) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"REGEDIT4 header", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\S]\n\"V\"=dword:00000007\n"},
        {"UTF-8 BOM", "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[HKLM\\S]\n\"V\"=dword:00000007\n"},
        // Without a final line end a last key line or comment is whole; a
        // last value line could be cut inside its data (damage, below).
        {"a last comment without a line end",
         "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"V\"=dword:7\r\n; the end"},
        {"a last key line without a line end",
         "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"V\"=dword:7\r\n[HKLM\\T]"},
        {"UTF-16 export", Utf16File("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n"
                                    "\"V\"=dword:00000007\r\n\r\n")},
        {"deletions", "Windows Registry Editor Version 5.00\n[HKLM\\S\\Gone]\n[HKLM\\S]\n\"V\"=dword:1\n\"X\"=-\n"
                      "[-HKLM\\S\\Gone]\n[HKLM\\S]\n\"V\"=dword:00000007\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegDocument doc;
        RegDamage damage;
        ASSERT_TRUE(ParseRegDocument(c.bytes, &doc, &damage)) << "line " << damage.line << ": " << damage.what;
        EXPECT_EQ(c.bytes, RegDocumentBytes(doc));
        const RegNode* k = Find(doc.tree, {u"HKEY_LOCAL_MACHINE", u"S"});
        ASSERT_NE(nullptr, k);
        EXPECT_EQ(nullptr, k->FindChild(u"Gone"));
        ASSERT_NE(nullptr, k->FindValue(u"V"));
        std::vector<BYTE> scratch;
        EXPECT_EQ(Bytes({7, 0, 0, 0}), RegValueData(doc.tree, *k->FindValue(u"V"), &scratch).ToVector());
        // The data is read from the document's lines: a moved document reads
        // its own (the one moved from is emptied and gone).
        RegDocument moved;
        {
            RegDocument first(std::move(doc));
            moved = std::move(first);
        }
        k = Find(moved.tree, {u"HKEY_LOCAL_MACHINE", u"S"});
        ASSERT_NE(nullptr, k);
        EXPECT_EQ(Bytes({7, 0, 0, 0}), RegValueData(moved.tree, *k->FindValue(u"V"), &scratch).ToVector());
    }
    // A file of the header alone is an empty registry.
    ScopedRegistry reg;
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), "Windows Registry Editor Version 5.00\r\n"));
    Key k;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software", KEY_READ, &k));
    EXPECT_EQ(RegistryFileState::kOk, CheckRegistryFile().state);
}

// A file whose last line holds a value and has no line end (a hand edit, an
// editor that drops the final newline) is read when the value is whole there
// by its own syntax; a line that a cut could have left is damage. Writes end
// every line they write, the other lines stay byte for byte.
TEST(RegistryFile, LastValueLineWithoutALineEnd) {
    const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n";
    const struct {
        const char* what;
        std::string last;  // the file's last lines, without a final line end
        bool whole;
        DWORD type;
        Bytes data;  // of "V" (a deletion: no "V")
    } cases[] = {
        {"a dword of eight digits", "\"V\"=dword:0000002a", true, REG_DWORD, {0x2a, 0, 0, 0}},
        {"a dword and blanks", "\"V\"=dword:0000002a  ", true, REG_DWORD, {0x2a, 0, 0, 0}},
        {"a dword ending in CR alone", "\"V\"=dword:0000002a\r", true, REG_DWORD, {0x2a, 0, 0, 0}},
        {"a closed text", "\"V\"=\"C:\\\\Data\"", true, REG_SZ, TextBytes(u"C:\\Data", true)},
        {"an empty text", "\"V\"=\"\"", true, REG_SZ, TextBytes(u"", true)},
        {"hex bytes", "\"V\"=hex:01,02,ff", true, REG_BINARY, {1, 2, 0xff}},
        {"hex(N) bytes", "\"V\"=hex(2):41,00,00,00", true, REG_EXPAND_SZ, {0x41, 0, 0, 0}},
        {"the last line of a hex list", "\"V\"=hex:00,01,\\\r\n  7e,80", true, REG_BINARY, {0, 1, 0x7e, 0x80}},
        {"a deletion", "\"V\"=dword:00000001\r\n\"V\"=-", true, REG_NONE, {}},
        {"a default value", "@=dword:00000001\r\n\"V\"=dword:00000003", true, REG_DWORD, {3, 0, 0, 0}},
        {"a dword of seven digits", "\"V\"=dword:0000002", false, 0, {}},
        {"a dword of one digit", "\"V\"=dword:2", false, 0, {}},
        {"a hex byte of one digit", "\"V\"=hex:01,0", false, 0, {}},
        {"a hex list ending in a comma", "\"V\"=hex:01,02,", false, 0, {}},
        {"an empty hex list", "\"V\"=hex:", false, 0, {}},
        {"hex(N) cut after its colon", "\"V\"=hex(2):", false, 0, {}},
        {"a hex list's last line ending in a comma", "\"V\"=hex:00,01,\\\r\n  7e,", false, 0, {}},
        {"a hex list's last line of one digit", "\"V\"=hex:00,01,\\\r\n  7e,8", false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = head + c.last;
        RegDocument doc;
        RegDamage damage;
        const bool parsed = ParseRegDocument(bytes, &doc, &damage);
        ASSERT_EQ(c.whole, parsed) << "line " << damage.line << ": " << damage.what;
        if (!c.whole) {
            const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
            EXPECT_EQ(lines, damage.line);
            EXPECT_NE(std::string::npos, damage.what.find("has no line end")) << damage.what;
            continue;
        }
        EXPECT_EQ(bytes, RegDocumentBytes(doc));
        const RegNode* k = Find(doc.tree, {u"HKEY_LOCAL_MACHINE", u"S"});
        ASSERT_NE(nullptr, k);
        if (c.type == REG_NONE) {
            EXPECT_EQ(nullptr, k->FindValue(u"V"));
            continue;
        }
        ASSERT_NE(nullptr, k->FindValue(u"V"));
        EXPECT_EQ(c.type, k->FindValue(u"V")->Type());
        std::vector<BYTE> scratch;
        EXPECT_EQ(c.data, RegValueData(doc.tree, *k->FindValue(u"V"), &scratch).ToVector());
    }

    // Writes: a changed last value and a value after it come with line ends.
    ScopedRegistry reg;
    const std::string file = head + "\"A\"=dword:00000001\r\n\"V\"=hex:00,01,\\\r\n  7e,80";
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), file));
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"S", KEY_ALL_ACCESS, &k));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), u"V", 5));
    EXPECT_EQ(head + "\"A\"=dword:00000001\r\n\"V\"=dword:00000005\r\n", FileBytes(reg.FilePath()));
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), head + "\"V\"=dword:00000001"));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), u"W", 2));
    EXPECT_EQ(head + "\"V\"=dword:00000001\r\n\"W\"=dword:00000002\r\n", FileBytes(reg.FilePath()));
    EXPECT_EQ(RegistryFileState::kOk, CheckRegistryFile().state);
}

TEST(RegistryFile, EveryFixtureReadsWholeAndFormatsBackToItsTree) {
    for (const char* name : {"platform/values.reg", "platform/unicode_utf16.reg", "platform/deletions.reg",
                             "platform/odd_format.reg", "install/datapaths.reg", "scan/store_all.reg",
                             "scan/cpu_limit_odd.reg"}) {
        SCOPED_TRACE(name);
        const std::string bytes = FileBytes(std::string(VTL_FIXTURES_DIR) + "/" + name);
        RegDocument doc;
        RegDamage damage;
        ASSERT_TRUE(ParseRegDocument(bytes, &doc, &damage)) << "line " << damage.line << ": " << damage.what;
        EXPECT_EQ(bytes, RegDocumentBytes(doc));
        RegDocument again;
        ASSERT_TRUE(ParseRegDocument(FormatRegText(doc.tree), &again, &damage)) << damage.what;
        EXPECT_TRUE(SameRegTree(doc.tree, again.tree));
    }
}

// Texts of registry lines, some of them mutated: whatever parses keeps its
// bytes and its tree survives the canonical form; whatever does not names a line.
TEST(RegistryFile, ArbitraryTextsNeverCrashAndWhatParsesKeepsItsBytes) {
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const char* const lines[] = {"",       "; comment", "[HKEY_LOCAL_MACHINE\\K1]", "[HKLM\\k1\\Sub]",
                                 "[-HKLM\\K1\\sub]", "\"v\"=dword:0000002a", "\"V\"=hex:01,02,\\", "  03,04",
                                 "@=\"t \\\" q\"", "\"v\"=-", "\"w\"=hex(7):61,00,00,00", "  \"x\" = \"y\"  "};
    int parsed = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string s = "Windows Registry Editor Version 5.00\r\n";
        int n = next() % 12;
        for (int i = 0; i < n; ++i) s += std::string(lines[next() % (sizeof lines / sizeof lines[0])]) + (next() % 2 ? "\n" : "\r\n");
        if (next() % 3 == 0) s[next() % s.size()] = static_cast<char>(next() & 0xFF);
        RegDocument doc;
        RegDamage damage;
        if (!ParseRegDocument(s, &doc, &damage)) {
            ++refused;
            EXPECT_GE(damage.line, 1u) << "round " << round;
            EXPECT_FALSE(damage.what.empty()) << "round " << round;
            continue;
        }
        ++parsed;
        EXPECT_EQ(s, RegDocumentBytes(doc)) << "round " << round;
        RegDocument again;
        ASSERT_TRUE(ParseRegDocument(FormatRegText(doc.tree), &again, &damage)) << "round " << round;
        EXPECT_TRUE(SameRegTree(doc.tree, again.tree)) << "round " << round;
    }
    // Both paths are taken often.
    EXPECT_GT(parsed, 500);
    EXPECT_GT(refused, 500);
}

// A folder, a FIFO, a device and a file over the cap are refused at once,
// never read, never waited on, never written.
TEST(RegistryFile, OnlyARegularFileWithinTheCapIsRead) {
    vtltest::TempDir dir;
    const std::string folder = dir.File("folder.reg"), fifo = dir.File("fifo.reg"), big = dir.File("big.reg");
    ASSERT_TRUE(vtltest::MakeDir(folder));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    {
        const std::string head = "Windows Registry Editor Version 5.00\n";
        ASSERT_TRUE(vtltest::WriteTextFile(big, head));
        ASSERT_EQ(0, truncate(big.c_str(), static_cast<off_t>(vtl::platform::kMaxRegistryFileBytes) + 1));
    }
    const struct {
        std::string path;
        RegistryFileState state;
        const char* says;
    } cases[] = {
        {folder, RegistryFileState::kNotRegular, "a folder"},
        {fifo, RegistryFileState::kNotRegular, "a FIFO"},
        {"/dev/null", RegistryFileState::kNotRegular, "a device"},
        {big, RegistryFileState::kTooLarge, "at most 16777216"},
    };
    const char* old = getenv("VTL_REGISTRY_FILE");
    const std::string saved = old ? old : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setenv("VTL_REGISTRY_FILE", c.path.c_str(), 1);
        const RegistryFileReport report = CheckRegistryFile();
        EXPECT_EQ(c.state, report.state);
        EXPECT_NE(std::string::npos, report.problem.find(c.says)) << report.problem;
        Key k;
        EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, Open(u"Software", KEY_READ, &k));
        EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, Create(u"Software\\VtlTest", &k));
        EXPECT_FALSE(vtltest::FileExists(c.path + ".lock"));
    }
    struct stat st;
    ASSERT_EQ(0, stat(big.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(vtl::platform::kMaxRegistryFileBytes) + 1, st.st_size);
    if (old) setenv("VTL_REGISTRY_FILE", saved.c_str(), 1);
    else unsetenv("VTL_REGISTRY_FILE");
}

// The writer is killed in the middle of its writes: the file is still a whole
// .reg file, holding the values written up to some point.
TEST(RegistryRobustness, WriterKilledMidWriteLeavesAWholeFile) {
    ScopedRegistry reg;
    for (int attempt = 0; attempt < 5; ++attempt) {
        vtltest::ChildProcess writer;
        ASSERT_TRUE(writer.Start(vtltest::SelfPath(), {"--child", "reg-write-values", "v", "-1"}));
        // The kill must fall while the writer writes: wait for its first value
        // (a loaded machine may take long to start it), then a little longer.
        auto started = [&reg] {
            std::string bytes;
            return vtltest::ReadTextFile(reg.FilePath(), &bytes) && bytes.find("\"v0\"") != std::string::npos;
        };
        for (int waited = 0; waited < 1000 && !started(); ++waited) usleep(10000);
        usleep(50000 + attempt * 37000);
        writer.Kill();
        ASSERT_EQ(SIGKILL, writer.TermSignal());

        const std::string text = FileBytes(reg.FilePath());
        RegDocument doc;
        RegDamage damage;
        ASSERT_TRUE(ParseRegDocument(text, &doc, &damage)) << "line " << damage.line << ": " << damage.what;
        const RegNode* k = Find(doc.tree, {u"HKEY_LOCAL_MACHINE", u"Software", u"VtlTest", u"Writers"});
        ASSERT_NE(nullptr, k);
        // The values form a run v0..v(n-1) with their own numbers: one state of the writer.
        size_t n = k->values.size();
        EXPECT_GT(n, 0u);
        for (size_t i = 0; i < n; ++i) {
            const auto* v = k->FindValue(vtltest::Utf8ToUtf16("v" + std::to_string(i)));
            ASSERT_NE(nullptr, v) << "v" << i << " of " << n;
            std::vector<BYTE> scratch;
            const vtl::platform::posix::RegData data = RegValueData(doc.tree, *v, &scratch);
            ASSERT_EQ(4u, data.size());
            EXPECT_EQ(static_cast<BYTE>(i), data[0]);
        }
        // Start again from this state.
    }
}

}  // namespace
#endif  // !_WIN32
