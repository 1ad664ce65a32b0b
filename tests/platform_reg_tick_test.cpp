// The Linux registry file's cache and the coarse clock that stamps a file's
// times: two changes of the same size within one tick of it can leave the
// size, mtime and ctime all as they were (on a file system that stamps
// coarsely), so a parse of a file changed in the tick it was read in is not
// trusted at the next call.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "coarse_clock.h"
#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::CoarseNow;
using vtltest::Ns;
using vtltest::ThreadReadCalls;

namespace {

std::string FileWith(const char* dword) {
    return std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest]\n\"A\"=dword:") +
           dword + "\n";
}

DWORD GetA() {
    DWORD v = 0, cb = sizeof v;
    if (g_win32.RegGetValueW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), WTXT("A"), RRF_RT_REG_DWORD, nullptr, &v,
                             &cb) != ERROR_SUCCESS)
        return 0;
    return v;
}

// How many read(2) calls a GetA makes (the count's own read excluded).
long ReadsOfGetA(DWORD want) {
    const long a = ThreadReadCalls();
    const long b = ThreadReadCalls();
    EXPECT_EQ(want, GetA());
    const long c = ThreadReadCalls();
    return (c - b) - (b - a);
}

// A file whose change time is not older than the clock's reading when it was
// read is read again at the next call; once the clock has passed it, its
// parse is kept. Fault caught: a parse trusted while a second change within
// the same tick could still leave the file's size and times as they were.
// The rounds are tried until the first read surely fell in the file's tick.
TEST(RegistryCacheTick, AFileChangedInTheTickOfItsReadIsReadAgain) {
    vtltest::ScopedRegistry reg;
    const std::string path = reg.FilePath();
    ASSERT_GE(ThreadReadCalls(), 0) << "no /proc/thread-self/io";
    bool seen = false;
    for (int round = 0; round < 200 && !seen; ++round) {
        ASSERT_TRUE(vtltest::WriteTextFile(path, FileWith(round % 2 ? "00000001" : "00000003")));
        const DWORD want = round % 2 ? 1 : 3;
        ASSERT_EQ(want, GetA());
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        if (CoarseNow() > Ns(st.st_ctim)) continue;  // the clock may have passed it before the read
        EXPECT_GT(ReadsOfGetA(want), 0) << "the parse of a file changed in this tick was trusted";
        seen = true;
    }
    if (!seen) GTEST_SKIP() << "no round read the file within its tick";
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    for (int i = 0; i < 2000 && CoarseNow() <= Ns(st.st_ctim); ++i) usleep(1000);
    const DWORD want = GetA();  // read once more, now kept
    EXPECT_EQ(0, ReadsOfGetA(want)) << "the parse of a settled file was not kept";
}

// The file this process has just written is within the tick of its change:
// the next call reads its bytes again. Fault caught: the process's own write
// trusted without a look.
TEST(RegistryCacheTick, TheFileJustWrittenIsLookedAtAgain) {
    vtltest::ScopedRegistry reg;
    const std::string path = reg.FilePath();
    ASSERT_GE(ThreadReadCalls(), 0) << "no /proc/thread-self/io";
    ASSERT_TRUE(vtltest::WriteTextFile(path, FileWith("00000001")));
    vtl::util::RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, KEY_ALL_ACCESS,
                                                   k.Receive()));
    bool seen = false;
    for (int round = 0; round < 200 && !seen; ++round) {
        const DWORD want = 4 + round % 2;
        ASSERT_EQ(ERROR_SUCCESS,
                  g_win32.RegSetValueExW(k.Get(), WTXT("A"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&want), 4));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        if (CoarseNow() > Ns(st.st_ctim)) continue;
        EXPECT_GT(ReadsOfGetA(want), 0) << "the file just written was trusted without a look";
        seen = true;
    }
    if (!seen) GTEST_SKIP() << "no round read the file within the tick of its write";
}

}  // namespace
#endif  // !_WIN32
