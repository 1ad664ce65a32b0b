// CreateFileW's dispositions against each kind of existing file and each
// access: whether it opens, the last error, and what is left of the file's
// bytes. The same table runs against Windows' own function under Wine.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/win32.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

using vtl::platform::g_win32;
using vtltest::TempDir;
using vtltest::WString;

namespace {

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;

struct DispositionCase {
    DWORD disposition;
    DWORD access;
    bool readOnly;       // the existing file has the read-only attribute
    bool opens;
    DWORD lastError;     // checked when it opens and when it fails
    const char* after;   // the file's bytes afterwards
};

// Faults caught: a read-only file emptied by TRUNCATE_EXISTING or
// CREATE_ALWAYS asked for with GENERIC_READ alone (the truncation needs no
// write access from the caller, so a check on the access asked for misses
// it); a truncation done before the refusal; OPEN_ALWAYS reporting no
// ERROR_ALREADY_EXISTS.
const DispositionCase kCases[] = {
    {OPEN_EXISTING, R, false, true, ERROR_SUCCESS, "abc"},
    {OPEN_EXISTING, W, false, true, ERROR_SUCCESS, "abc"},
    {OPEN_ALWAYS, R, false, true, ERROR_ALREADY_EXISTS, "abc"},
    {CREATE_ALWAYS, R, false, true, ERROR_ALREADY_EXISTS, ""},
    {CREATE_ALWAYS, W, false, true, ERROR_ALREADY_EXISTS, ""},
    {CREATE_ALWAYS, RW, false, true, ERROR_ALREADY_EXISTS, ""},
    {TRUNCATE_EXISTING, W, false, true, ERROR_SUCCESS, ""},
    {TRUNCATE_EXISTING, RW, false, true, ERROR_SUCCESS, ""},
    {CREATE_NEW, R, false, false, ERROR_FILE_EXISTS, "abc"},
    {OPEN_EXISTING, R, true, true, ERROR_SUCCESS, "abc"},
    {OPEN_ALWAYS, R, true, true, ERROR_ALREADY_EXISTS, "abc"},
    {OPEN_EXISTING, W, true, false, ERROR_ACCESS_DENIED, "abc"},
    {OPEN_ALWAYS, RW, true, false, ERROR_ACCESS_DENIED, "abc"},
    {CREATE_NEW, R, true, false, ERROR_FILE_EXISTS, "abc"},
    {CREATE_ALWAYS, R, true, false, ERROR_ACCESS_DENIED, "abc"},
    {CREATE_ALWAYS, W, true, false, ERROR_ACCESS_DENIED, "abc"},
    {CREATE_ALWAYS, RW, true, false, ERROR_ACCESS_DENIED, "abc"},
    {TRUNCATE_EXISTING, R, true, false, ERROR_ACCESS_DENIED, "abc"},
    {TRUNCATE_EXISTING, W, true, false, ERROR_ACCESS_DENIED, "abc"},
    {TRUNCATE_EXISTING, RW, true, false, ERROR_ACCESS_DENIED, "abc"},
};

// Wine leaves the read-only check of an open to the Unix permissions, which
// root passes: there the read-only rows can't stand for Windows.
bool OracleIgnoresReadOnly() {
#ifdef _WIN32
    if (!GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) return false;
    TempDir dir;
    if (!vtltest::WriteTextFile(dir.File("probe"), "abc")) return false;
    SetFileAttributesW(dir.WinFile("probe").c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE h = CreateFileW(dir.WinFile("probe").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool opened = h != INVALID_HANDLE_VALUE;
    if (opened) CloseHandle(h);
    SetFileAttributesW(dir.WinFile("probe").c_str(), FILE_ATTRIBUTE_NORMAL);
    return opened;
#else
    return false;
#endif
}

TEST(FileDispositions, EachDispositionOnAnExistingFileByAccessAndAttribute) {
    const bool skipReadOnly = OracleIgnoresReadOnly();
    if (skipReadOnly) std::cout << "[ NOTE     ] Wine runs as root here: the read-only rows are not checked\n";
    for (const DispositionCase& c : kCases) {
        if (skipReadOnly && c.readOnly) continue;
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << ", access 0x" << std::hex << c.access
                                        << (c.readOnly ? ", read-only" : ""));
        TempDir dir;
        ASSERT_TRUE(vtltest::WriteTextFile(dir.File("f"), "abc"));
        const WString path = dir.WinFile("f");
        if (c.readOnly) {
            ASSERT_TRUE(g_win32.SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        HANDLE h = g_win32.CreateFileW(path.c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD err = g_win32.GetLastError();
        EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE);
        EXPECT_EQ(c.lastError, err);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(g_win32.CloseHandle(h));
        }
        std::string bytes;
        EXPECT_TRUE(vtltest::ReadTextFile(dir.File("f"), &bytes));
        EXPECT_EQ(c.after, bytes);
        if (c.readOnly) {
            const DWORD attrs = g_win32.GetFileAttributesW(path.c_str());
            EXPECT_NE(0u, attrs & FILE_ATTRIBUTE_READONLY);  // a refusal leaves the attribute
            g_win32.SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }
}

}  // namespace
