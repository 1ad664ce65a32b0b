// The registry functions of the platform layer: the same cases run against the
// Linux registry file and, under Wine, against the real registry.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "child_modes.h"
#include "reg_fixture.h"
#include "test_support.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/reg_tree.h"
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

std::string NameOf(const char16_t* s) { return vtltest::U8(reinterpret_cast<const WCHAR*>(s)); }

// An open key that closes itself.
class Key {
public:
    Key() = default;
    ~Key() { Close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* Out() {
        Close();
        return &m_h;
    }
    HKEY get() const { return m_h; }
    void Close() {
        if (m_h) g_win32.RegCloseKey(m_h);
        m_h = nullptr;
    }

private:
    HKEY m_h = nullptr;
};

LONG Open(const char16_t* path, REGSAM sam, Key* key) {
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path), 0, sam, key->Out());
}

LONG Create(const char16_t* path, Key* key, DWORD* disposition = nullptr) {
    return g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key->Out(), disposition);
}

LONG Set(HKEY k, const char16_t* name, DWORD type, const Bytes& data) {
    return g_win32.RegSetValueExW(k, reinterpret_cast<LPCWSTR>(name), 0, type, data.data(),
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
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(w.get(), WTXT("NoTerm"), 0, REG_SZ, abx.data(), 4));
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
        LONG r = g_win32.RegQueryValueExW(m_values.get(), reinterpret_cast<LPCWSTR>(c.name), nullptr, &type,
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
              g_win32.RegQueryValueExW(m_values.get(), WTXT("Count"), &reserved, nullptr, buf, &cb));
}

// ---------------------------------------------------------------------------
// Opening, creating, closing.

TEST_F(RegistryTest, OpenFindsKeysWithoutCaseAndRelativeToAnOpenKey) {
    Key k;
    EXPECT_EQ(ERROR_SUCCESS, Open(u"SOFTWARE\\vtltest\\VALUES\\sub\\deeper", KEY_READ, &k));
    EXPECT_NE(nullptr, k.get());

    Key sub;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(m_values.get(), WTXT("Sub\\Deeper"), 0, KEY_READ, sub.Out()));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(sub.get(), u"leaf", &type, &data));
    EXPECT_EQ(Bytes({1, 0, 0, 0}), data);

    // An empty or null subkey opens the same key again, as a handle of its own.
    for (LPCWSTR same : {static_cast<LPCWSTR>(nullptr), WTXT("")}) {
        Key again;
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(m_values.get(), same, 0, KEY_READ, again.Out()));
        EXPECT_NE(m_values.get(), again.get());
        EXPECT_EQ(ERROR_SUCCESS, Get(again.get(), u"Count", &type, &data));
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
    ASSERT_EQ(ERROR_SUCCESS, SetDword(again.get(), u"V", 5));
    DWORD type;
    Bytes data;
    EXPECT_EQ(ERROR_SUCCESS, Get(k.get(), u"v", &type, &data));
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
        {u"", REG_SZ, TextBytes(u"default", true)},
    };
    for (const auto& v : values) ASSERT_EQ(ERROR_SUCCESS, Set(k.get(), v.name, v.type, v.data)) << NameOf(v.name);
    // Read back through a fresh handle.
    Key r;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Written", KEY_READ, &r));
    for (const auto& v : values) {
        DWORD type = 0;
        Bytes data;
        ASSERT_EQ(ERROR_SUCCESS, Get(r.get(), v.name, &type, &data)) << NameOf(v.name);
        EXPECT_EQ(v.type, type) << NameOf(v.name);
        EXPECT_EQ(v.data, data) << NameOf(v.name);
    }
    // Overwriting keeps one value, with the new type.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"SZ", 9));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(r.get(), u"Sz", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
    Key ro;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_QUERY_VALUE, &ro));
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(ro.get(), u"Count", 1));
    EXPECT_EQ(ERROR_ACCESS_DENIED, g_win32.RegDeleteValueW(ro.get(), WTXT("Count")));
    Key wo;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_SET_VALUE, &wo));
    DWORD v = 0, cb = 4;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              g_win32.RegQueryValueExW(wo.get(), WTXT("Count"), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb));
    EXPECT_EQ(ERROR_SUCCESS, SetDword(wo.get(), u"Count", 11));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(m_values.get(), u"Count", &type, &data));
    EXPECT_EQ(Bytes({11, 0, 0, 0}), data);
}

TEST_F(RegistryTest, DwordWithAWrongSizeIsRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows stores a REG_DWORD of any size; the Linux layer refuses one that is not 4 bytes";
#endif
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_ALL_ACCESS, &k));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Set(k.get(), u"Count", REG_DWORD, {1, 2, 3}));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(k.get(), u"Count", &type, &data));
    EXPECT_EQ(Bytes({0x0a, 0, 0, 0}), data);
}

TEST_F(RegistryTest, DeleteValueAndTree) {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values", KEY_ALL_ACCESS, &k));
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegDeleteValueW(k.get(), WTXT("BLOB")));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, g_win32.RegDeleteValueW(k.get(), WTXT("Blob")));
    DWORD type;
    Bytes data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k.get(), u"Blob", &type, &data));

    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.get(), WTXT("sub")));
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Values\\Sub\\Deeper", KEY_READ, &gone));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Values\\Sub", KEY_READ, &gone));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, g_win32.RegDeleteTreeW(k.get(), WTXT("Sub")));
    EXPECT_EQ(ERROR_SUCCESS, Get(k.get(), u"Count", &type, &data));

    // Without a subkey: the key's values and subkeys go, the key stays.
    Key sub;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\Values\\Again\\More", &sub));
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.get(), nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k.get(), u"Count", &type, &data));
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
    ASSERT_EQ(ERROR_SUCCESS, Get(k.get(), u"Greeting", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(TextBytes(u"Gr\u00fc\u00dfe \u2013 ok", true), data);
    // Merged into the key that was there: new values added, the old ones kept.
    EXPECT_EQ(ERROR_SUCCESS, Get(m_values.get(), u"Expand", &type, &data));
    ASSERT_EQ(ERROR_SUCCESS, Get(m_values.get(), u"Count", &type, &data));
    EXPECT_EQ(Bytes({0x0a, 0, 0, 0}), data);
    Key deeper;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Software\\VtlTest\\Values\\Sub\\Deeper", KEY_READ, &deeper));
    ASSERT_EQ(ERROR_SUCCESS, Get(deeper.get(), u"Leaf", &type, &data));
    EXPECT_EQ(Bytes({2, 0, 0, 0}), data);  // overwritten
}

TEST_F(RegistryTest, FixtureDeletionsRemoveKeysAndValues) {
    ASSERT_TRUE(ImportRegFixture(PlatformFixture("deletions.reg")));
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Values\\Sub", KEY_READ, &gone));
    DWORD type;
    Bytes data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(m_values.get(), u"Blob", &type, &data));
    ASSERT_EQ(ERROR_SUCCESS, Get(m_values.get(), u"Count", &type, &data));
    EXPECT_EQ(Bytes({0x63, 0, 0, 0}), data);
}

// ---------------------------------------------------------------------------
// Several writers at once.

int WriteValuesChild(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    const std::string prefix = args[0];
    const int count = std::stoi(args[1]);
    const bool forever = count < 0;
    HKEY h = nullptr;
    if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest\\Writers"), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return 3;
    for (int i = 0; forever || i < count; ++i) {
        vtltest::wstr name = vtltest::W(prefix + std::to_string(i));
        DWORD v = static_cast<DWORD>(i);
        if (g_win32.RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS)
            return 4;
    }
    g_win32.RegCloseKey(h);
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
            vtltest::wstr name = vtltest::W(p + std::to_string(i));
            if (g_win32.RegQueryValueExW(k.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb) ==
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
                vtltest::wstr name = vtltest::W("t" + std::to_string(t) + "-" + std::to_string(i));
                DWORD v = static_cast<DWORD>(i), got = 0, cb = 4;
                g_win32.RegSetValueExW(k.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
                g_win32.RegQueryValueExW(k.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &cb);
            }
        });
    for (auto& t : threads) t.join();
    int found = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i) {
            vtltest::wstr name = vtltest::W("t" + std::to_string(t) + "-" + std::to_string(i));
            DWORD v = 0xFFFFFFFFu, cb = 4;
            if (g_win32.RegQueryValueExW(k.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb) ==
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

using vtl::platform::posix::FormatRegText;
using vtl::platform::posix::ParseRegText;
using vtl::platform::posix::RegKey;
using vtl::platform::posix::RegTree;

const RegKey* Find(const RegTree& t, const std::vector<std::u16string>& path) {
    const RegKey* k = &t.root;
    for (const auto& p : path) {
        if (!k) return nullptr;
        k = k->FindChild(p);
    }
    return k;
}

TEST(RegistryFile, NoVariableOrNoFileIsAnEmptyRegistry) {
    ScopedRegistry reg;
    Key k;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software", KEY_READ, &k));
    unsetenv("VTL_REGISTRY_FILE");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software", KEY_READ, &k));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Create(u"Software\\VtlTest", &k));
}

TEST(RegistryFile, WritesLeaveAReadableRegFileAndOutsideEditsAreSeen) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\File", &k));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"N", 10));
    ASSERT_EQ(ERROR_SUCCESS, Set(k.get(), u"T", REG_SZ, TextBytes(u"a\\b\"c", true)));
    std::string text;
    ASSERT_TRUE(vtltest::ReadTextFile(reg.FilePath(), &text));
    EXPECT_EQ(0u, text.find("Windows Registry Editor Version 5.00\n"));
    EXPECT_NE(std::string::npos, text.find("[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\File]\n\"N\"=dword:0000000a\n"
                                           "\"T\"=\"a\\\\b\\\"c\"\n"))
        << text;
    // An edit made by someone else (here a rewrite in place) shows at the next read.
    std::string edited = text;
    edited.replace(edited.find("dword:0000000a"), 14, "dword:000000ff");
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), edited + "\n\"Added\"=dword:00000001\n"));
    DWORD type;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(k.get(), u"N", &type, &data));
    EXPECT_EQ(Bytes({0xff, 0, 0, 0}), data);
    EXPECT_EQ(ERROR_SUCCESS, Get(k.get(), u"Added", &type, &data));
}

TEST(RegistryFile, HandleOfADeletedKeyReportsIt) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, Create(u"Software\\VtlTest\\Doomed", &k));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest")));
    EXPECT_EQ(1018, SetDword(k.get(), u"N", 1));  // ERROR_KEY_DELETED
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Software\\VtlTest\\Doomed", KEY_READ, &gone));
}

TEST(RegistryParser, EveryFormRoundTripsThroughText) {
    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(PlatformFixture("values.reg"), &bytes));
    auto tree = ParseRegText(bytes);
    std::string text = FormatRegText(*tree);
    auto again = ParseRegText(text);
    EXPECT_EQ(text, FormatRegText(*again));
    const RegKey* k = Find(*again, {u"HKEY_LOCAL_MACHINE", u"software", u"VTLTEST", u"values"});
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(8u, k->values.size());
    ASSERT_NE(nullptr, k->FindValue(u"LONG"));
    EXPECT_EQ(32u, k->FindValue(u"long")->data.size());
    EXPECT_EQ(static_cast<DWORD>(REG_QWORD), k->FindValue(u"Quad")->type);
    EXPECT_EQ(u"Values", k->name);  // the spelling of the file is kept
}

TEST(RegistryParser, MalformedLinesAreSkipped) {
    const std::string text =
        "Windows Registry Editor Version 5.00\n"
        "\"Outside\"=dword:00000001\n"             // before any key
        "[HKEY_NOWHERE\\X]\n\"InBadHive\"=\"x\"\n"  // not a hive
        "[HKEY_LOCAL_MACHINE\\Ok]\n"
        "\"Good\"=dword:00000002\n"
        "\"Unclosed=\"x\"\n"
        "\"BadDword\"=dword:xyz\n"
        "\"TooLong\"=dword:123456789\n"
        "\"BadHex\"=hex:01,zz,03\n"
        "\"BadType\"=hex(q):01\n"
        "\"NoData\"=\n"
        "\"Str\"=\"unterminated\n"
        "garbage line\n"
        "\"AfterGarbage\"=dword:00000003\n"
        "[unclosed section\n"                  // ends the key: what follows is dropped
        "\"Dropped\"=dword:00000004\n";
    auto tree = ParseRegText(text);
    const RegKey* k = Find(*tree, {u"HKEY_LOCAL_MACHINE", u"Ok"});
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(2u, k->values.size());
    EXPECT_NE(nullptr, k->FindValue(u"Good"));
    EXPECT_NE(nullptr, k->FindValue(u"AfterGarbage"));
    EXPECT_EQ(1u, tree->root.subkeys.size());
}

TEST(RegistryParser, ArbitraryBytesNeverCrash) {
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const std::string pieces[] = {"[HKEY_LOCAL_MACHINE\\", "]", "\"", "=", "hex:", "hex(7):", "dword:", "\\",
                                  "\n",  ",",  "@", "-", "\xff\xfe", "\r", "00", "\x80"};
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        int n = next() % 64;
        for (int i = 0; i < n; ++i) {
            if (next() % 3) s += pieces[next() % (sizeof pieces / sizeof pieces[0])];
            else s += static_cast<char>(next() & 0xFF);
        }
        auto tree = ParseRegText(s);
        auto again = ParseRegText(FormatRegText(*tree));
        EXPECT_EQ(FormatRegText(*tree), FormatRegText(*again)) << "round " << round;
    }
}

// The writer is killed in the middle of its writes: the file is still a whole
// .reg file, holding the values written up to some point.
TEST(RegistryRobustness, WriterKilledMidWriteLeavesAWholeFile) {
    ScopedRegistry reg;
    for (int attempt = 0; attempt < 5; ++attempt) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string self = vtltest::SelfPath();
            execl(self.c_str(), self.c_str(), "--child", "reg-write-values", "v", "-1", static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(100000 + attempt * 37000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::string text;
        ASSERT_TRUE(vtltest::ReadTextFile(reg.FilePath(), &text));
        EXPECT_EQ(0u, text.find("Windows Registry Editor Version 5.00\n"));
        EXPECT_EQ('\n', text.back());
        auto tree = ParseRegText(text);
        EXPECT_EQ(text, FormatRegText(*tree));  // nothing in it that the parser dropped
        const RegKey* k = Find(*tree, {u"HKEY_LOCAL_MACHINE", u"Software", u"VtlTest", u"Writers"});
        ASSERT_NE(nullptr, k);
        // The values form a run v0..v(n-1) with their own numbers: one state of the writer.
        size_t n = k->values.size();
        EXPECT_GT(n, 0u);
        for (size_t i = 0; i < n; ++i) {
            const auto* v = k->FindValue(vtltest::W("v" + std::to_string(i)));
            ASSERT_NE(nullptr, v) << "v" << i << " of " << n;
            ASSERT_EQ(4u, v->data.size());
            EXPECT_EQ(static_cast<BYTE>(i), v->data[0]);
        }
        // Start again from this state.
    }
}

}  // namespace
#endif  // !_WIN32
