// A key's values and subkeys as tables: many items, removals, names of equal
// hash and names that differ only in case, through the registry calls. The
// same cases run against Wine's registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

#ifndef _WIN32
#include "platform/posix/reg_node.h"
#endif

using vtl::platform::g_win32;
using vtltest::ScopedRegistry;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

typedef vtl::util::RegKey Key;

const WCHAR kKey[] = WTXT("Software\\VtlTest\\Tables");

LONG CreateKey(const WString& path, Key* key) {
    return g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                   key->Receive(), nullptr);
}

LONG SetDword(HKEY k, const std::string& name, DWORD v) {
    return g_win32.RegSetValueExW(k, Utf8ToUtf16(name).c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
}

// The value's number, or the error as its negative.
long long GetDword(HKEY k, const std::string& name) {
    DWORD v = 0, cb = 4;
    LONG r = g_win32.RegQueryValueExW(k, Utf8ToUtf16(name).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v),
                                      &cb);
    return r == ERROR_SUCCESS ? static_cast<long long>(v) : -static_cast<long long>(r);
}

bool HasSubkey(HKEY k, const std::string& name) {
    Key sub;
    return g_win32.RegOpenKeyExW(k, Utf8ToUtf16(name).c_str(), 0, KEY_READ, sub.Receive()) == ERROR_SUCCESS;
}

const long long kMissing = -static_cast<long long>(ERROR_FILE_NOT_FOUND);

// Faults caught: a removal from a key's table that leaves a duplicate or
// stale slot behind (later look-ups then find a removed value, miss a kept
// one, or never end); a table whose count drifts. 40 values, 30 of them
// removed in an order that breaks up the runs of the table, then added back.
TEST(RegistryTables, RemovalsFromALargeKeyKeepEveryLookUpRight) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kKey, &k));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), "v" + std::to_string(i), i));
    std::vector<int> removed;
    for (int i = 0; i < 30; ++i) removed.push_back(i * 7 % 40);  // 0, 7, 14, 21, ...: no two alike
    ASSERT_EQ(30u, removed.size());
    std::vector<bool> gone(40, false);
    for (int i : removed) {
        ASSERT_FALSE(gone[i]) << i;
        gone[i] = true;
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteValueW(k.Get(), Utf8ToUtf16("V" + std::to_string(i)).c_str())) << i;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND,
                  g_win32.RegDeleteValueW(k.Get(), Utf8ToUtf16("v" + std::to_string(i)).c_str())) << i;
        for (int j = 0; j < 40; ++j)
            ASSERT_EQ(gone[j] ? kMissing : j, GetDword(k.Get(), "v" + std::to_string(j))) << "after " << i << ": v" << j;
    }
    for (int i : removed) ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), "v" + std::to_string(i), 100 + i));
    for (int j = 0; j < 40; ++j) EXPECT_EQ(gone[j] ? 100 + j : j, GetDword(k.Get(), "v" + std::to_string(j))) << j;
    // Read again from the store (a second handle sees the same).
    Key again;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kKey, &again));
    for (int j = 0; j < 40; ++j) EXPECT_EQ(gone[j] ? 100 + j : j, GetDword(again.Get(), "v" + std::to_string(j)));
}

#ifndef _WIN32
// The same removals as lines of the registry file: 40 values, then 30
// "name"=- lines. Fault caught: the parse of such a file never ending.
TEST(RegistryTables, AFileThatRemovesMostOfALargeKeyReadsWhole) {
    ScopedRegistry reg;
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Tables]\n";
    for (int i = 0; i < 40; ++i) text += "\"v" + std::to_string(i) + "\"=dword:0000000" + std::to_string(i % 10) + "\n";
    for (int i = 0; i < 30; ++i) text += "\"V" + std::to_string(i) + "\"=-\n";
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), text));
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kKey, &k));
    for (int j = 0; j < 40; ++j) EXPECT_EQ(j < 30 ? kMissing : j % 10, GetDword(k.Get(), "v" + std::to_string(j))) << j;
}

// A file whose lines empty a large key (values and subkeys) and then add one
// of each to it. Fault caught: a table left in place when its last item goes,
// which the next item added to it breaks (a crash, or the old items back).
TEST(RegistryTables, AFileThatEmptiesALargeKeyThenAddsToItHoldsOnlyTheNew) {
    ScopedRegistry reg;
    const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Tables";
    std::string text = "Windows Registry Editor Version 5.00\n\n" + key + "]\n";
    for (int i = 0; i < 12; ++i) text += "\"v" + std::to_string(i) + "\"=dword:00000001\n";
    for (int i = 0; i < 12; ++i) text += "\n" + key + "\\k" + std::to_string(i) + "]\n";
    text += "\n" + key + "]\n";
    for (int i = 0; i < 12; ++i) text += "\"v" + std::to_string(i) + "\"=-\n";
    for (int i = 0; i < 12; ++i) text += "\n[-" + key.substr(1) + "\\k" + std::to_string(i) + "]\n";
    text += "\n" + key + "]\n\"new\"=dword:00000007\n\n" + key + "\\knew]\n";
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), text));
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kKey, &k));
    EXPECT_EQ(7, GetDword(k.Get(), "new"));
    EXPECT_TRUE(HasSubkey(k.Get(), "knew"));
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(kMissing, GetDword(k.Get(), "v" + std::to_string(i))) << i;
        EXPECT_FALSE(HasSubkey(k.Get(), "k" + std::to_string(i))) << i;
    }
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.Get(), nullptr));
    EXPECT_EQ(kMissing, GetDword(k.Get(), "new"));
    EXPECT_FALSE(HasSubkey(k.Get(), "knew"));
    ASSERT_TRUE(vtltest::ReadTextFile(reg.FilePath(), &text));
    EXPECT_EQ(std::string::npos, text.find("\"new\"=dword")) << text;
    EXPECT_EQ(std::string::npos, text.find("\\knew]")) << text;
}
#endif

// Two names of the same hash as the Linux layer hashes them (same length,
// different letters) in a key of more than eight values, where look-ups go
// through the table. Fault caught: the two merged into one, or one of them
// lost when the other is removed.
TEST(RegistryTables, NamesOfEqualHashInALargeKeyStayTwo) {
    const char* a = "value109467";
    const char* b = "value125152";
#ifndef _WIN32
    ASSERT_EQ(vtl::platform::posix::RegNameHash(u"value109467"), vtl::platform::posix::RegNameHash(u"value125152"))
        << "the pair no longer collides: find another";
#endif
    for (int filler : {0, 8, 30}) {
        SCOPED_TRACE(filler);
        ScopedRegistry reg;
        Key k;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(kKey, &k));
        for (int i = 0; i < filler; ++i) ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), "f" + std::to_string(i), i));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), a, 1));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), b, 2));
        EXPECT_EQ(1, GetDword(k.Get(), a));
        EXPECT_EQ(2, GetDword(k.Get(), b));
        EXPECT_EQ(1, GetDword(k.Get(), "VALUE109467"));  // case still folds
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteValueW(k.Get(), Utf8ToUtf16(a).c_str()));
        EXPECT_EQ(kMissing, GetDword(k.Get(), a));
        EXPECT_EQ(2, GetDword(k.Get(), b));
        // The same for subkeys.
        Key ka, kb;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(WString(kKey) + WTXT("\\") + Utf8ToUtf16(a), &ka));
        for (int i = 0; i < filler; ++i) {
            Key f;
            ASSERT_EQ(ERROR_SUCCESS, CreateKey(WString(kKey) + Utf8ToUtf16("\\k" + std::to_string(i)), &f));
        }
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(WString(kKey) + WTXT("\\") + Utf8ToUtf16(b), &kb));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(ka.Get(), "which", 1));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(kb.Get(), "which", 2));
        Key oa;
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(k.Get(), Utf8ToUtf16(a).c_str(), 0, KEY_READ, oa.Receive()));
        EXPECT_EQ(1, GetDword(oa.Get(), "which"));
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.Get(), Utf8ToUtf16(b).c_str()));
        EXPECT_TRUE(HasSubkey(k.Get(), a));
        EXPECT_FALSE(HasSubkey(k.Get(), b));
    }
}

// Every item of a large key removed, then a new one added: the key is empty
// but for the new one, and RegDeleteTreeW(key, NULL) empties it for good.
// Fault caught: the table kept when its last item goes, so that the new item
// brings the old ones back (in look-ups or in the file after the delete
// answered success).
TEST(RegistryTables, ALargeKeyEmptiedThenAddedToHoldsOnlyTheNewItem) {
    ScopedRegistry reg;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kKey, &k));
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), "v" + std::to_string(i), i));
        Key sub;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(WString(kKey) + Utf8ToUtf16("\\k" + std::to_string(i)), &sub));
    }
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteValueW(k.Get(), Utf8ToUtf16("v" + std::to_string(i)).c_str()));
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.Get(), Utf8ToUtf16("k" + std::to_string(i)).c_str()));
    }
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.Get(), "new", 7));
    Key sub;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(WString(kKey) + WTXT("\\knew"), &sub));
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(kMissing, GetDword(k.Get(), "v" + std::to_string(i))) << i;
        EXPECT_FALSE(HasSubkey(k.Get(), "k" + std::to_string(i))) << i;
    }
    EXPECT_EQ(7, GetDword(k.Get(), "new"));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(k.Get(), nullptr));
    EXPECT_EQ(kMissing, GetDword(k.Get(), "new"));
    EXPECT_FALSE(HasSubkey(k.Get(), "knew"));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(kMissing, GetDword(k.Get(), "v" + std::to_string(i))) << i;
    EXPECT_TRUE(HasSubkey(HKEY_LOCAL_MACHINE, "Software\\VtlTest\\Tables"));  // the key itself stays
#ifndef _WIN32
    std::string text;
    ASSERT_TRUE(vtltest::ReadTextFile(reg.FilePath(), &text));
    EXPECT_EQ(std::string::npos, text.find("\"new\"")) << text;
    EXPECT_EQ(std::string::npos, text.find("\"v")) << text;
    EXPECT_EQ(std::string::npos, text.find("\\knew]")) << text;
#endif
}

}  // namespace
