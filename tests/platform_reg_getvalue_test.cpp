// RegGetValueW: the same cases against the Linux registry file and, under
// Wine, against the real registry. Where the layer does less on purpose (it
// expands no environment strings) a case has a row per target.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::ScopedRegistry;

namespace {

typedef std::vector<BYTE> Bytes;
typedef vtl::util::RegKey Key;

const DWORD kUntouched = 0xCCCCCCCCu;
const WCHAR kKeyPath[] = WTXT("Software\\VtlTest\\Get");

// The stored bytes are followed by a unit that is not null, so that a text
// without its terminator can't borrow one from whatever lies behind it.
LONG Set(HKEY k, const WCHAR* name, DWORD type, const Bytes& data) {
    Bytes padded(data);
    padded.insert(padded.end(), {'Z', 'Z'});
    return g_win32.RegSetValueExW(k, name, 0, type, padded.data(), static_cast<DWORD>(data.size()));
}

class RegistryGetValue : public ::testing::Test {
protected:
    void SetUp() override {
        Key k, sub;
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr,
                                                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                                         k.Receive(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("D"), REG_DWORD, {0x44, 0x33, 0x22, 0x11}));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("B4"), REG_BINARY, {1, 2, 3, 4}));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("B8"), REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("Q"), REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("S"), REG_SZ, {'a', 0, 'b', 0, 0, 0}));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("U"), REG_SZ, {'a', 0, 'b', 0}));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("Empty"), REG_SZ, {}));
        ASSERT_EQ(ERROR_SUCCESS, Set(k.Get(), WTXT("E"), REG_EXPAND_SZ, {'x', 0, 0, 0}));
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegCreateKeyExW(k.Get(), WTXT("Sub"), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                         KEY_ALL_ACCESS, nullptr, sub.Receive(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS, Set(sub.Get(), WTXT("D"), REG_DWORD, {9, 0, 0, 0}));
        ASSERT_EQ(ERROR_SUCCESS,
                  g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_QUERY_VALUE, m_key.Receive()));
    }
    ScopedRegistry m_reg;
    Key m_key;
};

struct Outcome {
    LONG rc;
    DWORD type;  // *pdwType afterwards (kUntouched: not looked at)
    DWORD cb;    // *pcbData afterwards
    Bytes data;  // the buffer's first bytes afterwards (0xCC: untouched); not looked at after a failure
};

struct GetCase {
    int line;
    const WCHAR* subKey;
    const WCHAR* value;
    DWORD flags;
    int room;  // *pcbData on entry with a buffer of 16 bytes; -1: no buffer (a size query)
    Outcome layer;
    Outcome wine;  // rc 0xFFFFFFFF: as the layer
};

const Outcome kSame = {static_cast<LONG>(0xFFFFFFFF), 0, 0, {}};
const LONG kMismatch = ERROR_DATATYPE_MISMATCH;

// Faults caught: a type restriction not applied, or applied after the size
// (a wrong type reported as ERROR_MORE_DATA); 32-bit binary under RRF_RT_DWORD
// refused or of the wrong size taken; the needed size missing from
// ERROR_MORE_DATA or a size query; a text handed out without its
// terminator; the subkey not opened, or its absence reported as success;
// flags without a type, or REG_EXPAND_SZ asked for without RRF_NOEXPAND,
// taken; a REG_EXPAND_SZ handed out unexpanded as if it had been expanded.
TEST_F(RegistryGetValue, Cases) {
    const LONG ok = ERROR_SUCCESS;
    const GetCase cases[] = {
        {__LINE__, nullptr, WTXT("D"), RRF_RT_REG_DWORD, 4, {ok, REG_DWORD, 4, {0x44, 0x33, 0x22, 0x11}}, kSame},
        {__LINE__, nullptr, WTXT("D"), RRF_RT_DWORD, 4, {ok, REG_DWORD, 4, {0x44, 0x33, 0x22, 0x11}}, kSame},
        {__LINE__, WTXT(""), WTXT("D"), RRF_RT_ANY, 8, {ok, REG_DWORD, 4, {0x44, 0x33, 0x22, 0x11, 0xCC}}, kSame},
        {__LINE__, nullptr, WTXT("D"), RRF_RT_REG_SZ | RRF_RT_REG_BINARY, 4,
         {ERROR_UNSUPPORTED_TYPE, kUntouched, 4, {}}, kSame},
        {__LINE__, nullptr, WTXT("B4"), RRF_RT_DWORD, 4, {ok, REG_BINARY, 4, {1, 2, 3, 4}}, kSame},
        {__LINE__, nullptr, WTXT("B8"), RRF_RT_DWORD, 16, {kMismatch, kUntouched, 16, {}}, kSame},
        {__LINE__, nullptr, WTXT("B8"), RRF_RT_REG_DWORD, 4, {ERROR_UNSUPPORTED_TYPE, kUntouched, 4, {}}, kSame},
        {__LINE__, nullptr, WTXT("B8"), RRF_RT_QWORD, 8, {ok, REG_BINARY, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, kSame},
        {__LINE__, nullptr, WTXT("Q"), RRF_RT_QWORD, 8, {ok, REG_QWORD, 8, {8, 7, 6, 5, 4, 3, 2, 1}}, kSame},
        {__LINE__, nullptr, WTXT("B8"), RRF_RT_ANY, 4, {ERROR_MORE_DATA, REG_BINARY, 8, {}}, kSame},
        {__LINE__, nullptr, WTXT("B8"), RRF_RT_ANY, -1, {ok, REG_BINARY, 8, {}}, kSame},
        {__LINE__, nullptr, WTXT("S"), RRF_RT_REG_SZ, 16, {ok, REG_SZ, 6, {'a', 0, 'b', 0, 0, 0, 0xCC}}, kSame},
        // A text stored without its terminator: the layer counts the one it
        // adds, as Windows documents; Wine adds it when there is room but
        // does not count it, and hands out an empty text as no bytes.
        {__LINE__, nullptr, WTXT("U"), RRF_RT_REG_SZ, 16, {ok, REG_SZ, 6, {'a', 0, 'b', 0, 0, 0, 0xCC}},
         {ok, REG_SZ, 4, {'a', 0, 'b', 0, 0, 0, 0xCC}}},
        {__LINE__, nullptr, WTXT("U"), RRF_RT_REG_SZ, -1, {ok, REG_SZ, 6, {}}, {ok, REG_SZ, 4, {}}},
        {__LINE__, nullptr, WTXT("U"), RRF_RT_REG_SZ, 4, {ERROR_MORE_DATA, REG_SZ, 6, {}},
         {ok, REG_SZ, 4, {'a', 0, 'b', 0, 0xCC}}},
        {__LINE__, nullptr, WTXT("Empty"), RRF_RT_REG_SZ, 16, {ok, REG_SZ, 2, {0, 0, 0xCC}},
         {ok, REG_SZ, 0, {0xCC}}},
        {__LINE__, nullptr, WTXT("None"), RRF_RT_ANY, 16, {ERROR_FILE_NOT_FOUND, kUntouched, 16, {}}, kSame},
        {__LINE__, WTXT("Sub"), WTXT("D"), RRF_RT_REG_DWORD, 4, {ok, REG_DWORD, 4, {9, 0, 0, 0}}, kSame},
        {__LINE__, WTXT("Sub\\None"), WTXT("D"), RRF_RT_REG_DWORD, 4,
         {ERROR_FILE_NOT_FOUND, kUntouched, 4, {}}, kSame},
        // No type admitted: the layer refuses the flags, as Windows documents;
        // Wine reads the value and finds its type not admitted.
        {__LINE__, nullptr, WTXT("D"), RRF_NOEXPAND, 4, {ERROR_INVALID_PARAMETER, kUntouched, 4, {}},
         {ERROR_UNSUPPORTED_TYPE, kUntouched, 4, {}}},
        {__LINE__, nullptr, WTXT("E"), RRF_RT_REG_EXPAND_SZ, 16,
         {ERROR_INVALID_PARAMETER, kUntouched, 16, {}}, kSame},
        {__LINE__, nullptr, WTXT("E"), RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, 16,
         {ok, REG_EXPAND_SZ, 4, {'x', 0, 0, 0, 0xCC}}, kSame},
        {__LINE__, nullptr, WTXT("E"), RRF_RT_REG_BINARY, 16, {ERROR_UNSUPPORTED_TYPE, kUntouched, 16, {}},
         kSame},
        // Expansion: Windows hands out the expanded text as REG_SZ; the
        // layer expands nothing and refuses the call.
        {__LINE__, nullptr, WTXT("E"), RRF_RT_REG_SZ, 16, {ERROR_INVALID_PARAMETER, kUntouched, 16, {}},
         {ok, REG_SZ, 4, {'x', 0, 0, 0, 0xCC}}},
        {__LINE__, nullptr, WTXT("E"), RRF_RT_ANY, 16, {ERROR_INVALID_PARAMETER, kUntouched, 16, {}},
         {ok, REG_SZ, 4, {'x', 0, 0, 0, 0xCC}}},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        Outcome want = c.layer;
#ifdef _WIN32
        if (c.wine.rc != kSame.rc) want = c.wine;
#endif
        BYTE buf[16];
        memset(buf, 0xCC, sizeof buf);
        DWORD type = kUntouched;
        DWORD cb = c.room < 0 ? kUntouched : static_cast<DWORD>(c.room);
        const LONG rc = g_win32.RegGetValueW(m_key.Get(), c.subKey, c.value, c.flags, &type,
                                             c.room < 0 ? nullptr : buf, &cb);
        EXPECT_EQ(want.rc, rc);
        if (want.type != kUntouched) {
            EXPECT_EQ(want.type, type);
        }
        if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
            EXPECT_EQ(want.cb, cb);
        }
        EXPECT_EQ(want.data, Bytes(buf, buf + want.data.size()));
    }
}

// The predefined key with the whole path as the subkey, the key deleted under
// an open handle, and data offered without a size. Faults caught: a subkey
// resolved against the wrong key; a deleted key read as an empty one.
TEST_F(RegistryGetValue, SubkeyOfAPredefinedKeyAndADeletedKey) {
    DWORD v = 0, cb = sizeof v;
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegGetValueW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest\\Get\\Sub"),
                                                  WTXT("D"), RRF_RT_REG_DWORD, nullptr, &v, &cb));
    EXPECT_EQ(9u, v);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              g_win32.RegGetValueW(m_key.Get(), nullptr, WTXT("D"), RRF_RT_ANY, nullptr, &v, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKeyPath));
    cb = sizeof v;
    EXPECT_EQ(1018 /* ERROR_KEY_DELETED */,
              g_win32.RegGetValueW(m_key.Get(), nullptr, WTXT("D"), RRF_RT_ANY, nullptr, &v, &cb));
}

// RRF_ZEROONFAILURE clears the buffer the caller offered, and nothing past
// it, on any failure; without it a failure leaves the buffer alone. Fault
// caught: zeroing as many bytes as the value needs (past the buffer's end).
TEST_F(RegistryGetValue, ZeroOnFailureClearsTheOfferedBufferOnly) {
    const struct {
        const WCHAR* value;
        DWORD flags;
        LONG rc;
    } cases[] = {
        {WTXT("B8"), RRF_RT_ANY, ERROR_MORE_DATA},
        {WTXT("S"), RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE},
        {WTXT("None"), RRF_RT_ANY, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        BYTE buf[8];
        memset(buf, 0xCC, sizeof buf);
        DWORD cb = 4;
        EXPECT_EQ(c.rc, g_win32.RegGetValueW(m_key.Get(), nullptr, c.value, c.flags | RRF_ZEROONFAILURE, nullptr,
                                             buf, &cb));
        EXPECT_EQ((Bytes{0, 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC}), Bytes(buf, buf + 8));
    }
}

}  // namespace
