// The registry file is parsed again only when it changed. What tells a
// change is the file's identity and times: an edit made by another program
// that keeps the size and puts the modification time back still changes the
// change time, which no program can set.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;

namespace {

typedef vtl::util::RegKey Key;

const char kText[] = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest]\n"
                     "\"A\"=dword:00000001\n";

DWORD GetA() {
    Key k;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, KEY_READ, k.Receive()) != 0) return 0;
    DWORD v = 0, cb = 4;
    g_win32.RegQueryValueExW(k.Get(), WTXT("A"), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    return v;
}

// Rewrites the file in place, same size, and puts its times back.
void EditInPlaceKeepingTimes(const std::string& path, const std::string& text) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    ASSERT_EQ(st.st_size, after.st_size);
    ASSERT_EQ(st.st_ino, after.st_ino);
    ASSERT_EQ(st.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// Fault caught: the change time left out of the cache key. The edit is not
// seen, and the next write, made from the stale tree, loses it.
TEST(RegistryCache, AnEditOfTheSameSizeWithItsTimesPutBackIsSeenAndKept) {
    vtltest::ScopedRegistry reg;
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kText));
    ASSERT_EQ(1u, GetA());  // parsed and cached
    std::string edited = kText;
    edited.replace(edited.find("00000001"), 8, "00000007");
    EditInPlaceKeepingTimes(reg.FilePath(), edited);
    EXPECT_EQ(7u, GetA());
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
    DWORD b = 2;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(k.Get(), WTXT("B"), 0, REG_DWORD, reinterpret_cast<BYTE*>(&b), 4));
    std::string text;
    ASSERT_TRUE(vtltest::ReadTextFile(reg.FilePath(), &text));
    EXPECT_NE(std::string::npos, text.find("\"A\"=dword:00000007")) << text;
    EXPECT_NE(std::string::npos, text.find("\"B\"=dword:00000002")) << text;
}

// A file replaced by another of the same size, times and all (a copy with
// cp -p over it). Fault caught: a cache key of the size and the
// modification time alone.
TEST(RegistryCache, AFileReplacedByACopyWithTheSameTimesIsSeen) {
    vtltest::ScopedRegistry reg;
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kText));
    ASSERT_EQ(1u, GetA());
    struct stat st;
    ASSERT_EQ(0, stat(reg.FilePath().c_str(), &st));
    std::string edited = kText;
    edited.replace(edited.find("00000001"), 8, "00000009");
    const std::string copy = reg.FilePath() + ".new";
    ASSERT_TRUE(vtltest::WriteTextFile(copy, edited));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, copy.c_str(), times, 0));
    ASSERT_EQ(0, rename(copy.c_str(), reg.FilePath().c_str()));
    EXPECT_EQ(9u, GetA());
}

}  // namespace
#endif  // !_WIN32
