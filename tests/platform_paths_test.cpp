// Full and long path names: GetFullPathNameW folds "." and ".." and takes a
// relative path from the current folder; GetLongPathNameW answers for a path
// that exists. Both fill the caller's buffer by the same rules. Under Wine the
// same cases run against the system's own functions.
#include <gtest/gtest.h>

#include "log_test_env.h"

using namespace vtltest;
using vtl::platform::g_win32;

namespace {

std::string FullPath(const std::string& path) {
    WCHAR buf[MAX_PATH];
    DWORD n = g_win32.GetFullPathNameW(Utf8ToUtf16(path).c_str(), MAX_PATH, buf, nullptr);
    if (n == 0 || n >= MAX_PATH) return "<failed>";
    EXPECT_EQ(n, Utf16ToUtf8(buf).size()) << path;
    return Utf16ToUtf8(buf);
}

TEST(PlatformPaths, FullPathNamesFoldDotsAndTakeRelativePathsFromTheCurrentFolder) {
    TempDir dir;
    InFolder here(dir.Path());
    ASSERT_TRUE(here.Ok());
    const std::string cwd = Utf16ToUtf8(dir.WinPath());
    const std::string drive = cwd.substr(0, 2);
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\\b\\..\\c.log", cwd + "\\a\\c.log"},
        {".\\x.log", cwd + "\\x.log"},
        {"x.log", cwd + "\\x.log"},
        {"..\\" + Utf16ToUtf8(dir.WinPath().substr(dir.WinPath().rfind('\\') + 1)) + "\\y", cwd + "\\y"},
        {"\\p\\q", drive + "\\p\\q"},
        {"Z:\\p\\.\\q\\..\\r", "Z:\\p\\r"},
        {"Z:\\p\\..\\..\\q", "Z:\\q"},
        {"Z:\\p\\\\q", "Z:\\p\\q"},
        {"Z:/p/q", "Z:\\p\\q"},
        {"Z:\\p\\", "Z:\\p\\"},
        {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, FullPath(c.in)) << c.in;
}

TEST(PlatformPaths, BuffersFileNamePartAndErrors) {
    const WString in = Utf8ToUtf16("Z:\\dir\\name.log");
    WCHAR buf[32];
    for (WCHAR& u : buf) u = 0xCCCC;
    // Too small: the units needed, terminator included, and nothing written.
    EXPECT_EQ(in.size() + 1, g_win32.GetFullPathNameW(in.c_str(), static_cast<DWORD>(in.size()), buf, nullptr));
    EXPECT_EQ(0xCCCC, buf[0]);
    LPWSTR part = nullptr;
    EXPECT_EQ(in.size(), g_win32.GetFullPathNameW(in.c_str(), 32, buf, &part));
    ASSERT_NE(nullptr, part);
    EXPECT_EQ("name.log", Utf16ToUtf8(part));

    TempDir dir;
    ASSERT_TRUE(WriteTextFile(dir.File("there.log"), "x"));
    WString there = dir.WinFile("there.log");
    WCHAR longBuf[MAX_PATH];
    EXPECT_EQ(there.size() + 1, g_win32.GetLongPathNameW(there.c_str(), longBuf, 4));
    EXPECT_EQ(there.size(), g_win32.GetLongPathNameW(there.c_str(), longBuf, MAX_PATH));
    EXPECT_EQ(Utf16ToUtf8(there), Utf16ToUtf8(longBuf));
    WString missing = dir.WinFile("missing.log");
    EXPECT_EQ(0u, g_win32.GetLongPathNameW(missing.c_str(), longBuf, MAX_PATH));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_win32.GetLastError());
}

}  // namespace
