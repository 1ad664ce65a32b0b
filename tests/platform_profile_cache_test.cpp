// The Linux profile functions keep a file's parse while the file is
// unchanged: a read of an unchanged file reads none of its bytes, and any
// change, however little of the file's status it moves, is seen at the next
// call.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "coarse_clock.h"
#include "platform/win32.h"
#include "test_support.h"

using vtl::platform::g_win32;
using vtltest::EditKeepingSizeAndMtime;
using vtltest::Ns;
using vtltest::ThreadReadCalls;
using vtltest::TempDir;
using vtltest::WString;

namespace {

// Waits (at most 2 s) until the clock that stamps changes has passed the
// file's change time: a file changed in the current tick is read again at every
// call, so the cache is only seen at work on an older one.
void WaitUntilSettled(const std::string& path) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    for (int i = 0; i < 2000; ++i) {
        struct timespec now;
        ASSERT_EQ(0, clock_gettime(CLOCK_REALTIME_COARSE, &now));
        if (Ns(now) > Ns(st.st_ctim)) return;
        usleep(1000);
    }
    FAIL() << "the coarse clock did not pass the file's change time";
}

std::string Get(const WString& file, const WCHAR* key = WTXT("K")) {
    WCHAR buf[64];
    g_win32.GetPrivateProfileStringW(WTXT("S"), key, WTXT("none"), buf, 64, file.c_str());
    return vtl::util::Utf16ToUtf8(buf);
}

// Fault caught: a cache that is not used (every call reads the file again).
TEST(ProfileCache, AnUnchangedFileIsNotReadAgain) {
    TempDir dir;
    const std::string path = dir.File("p.ini");
    ASSERT_TRUE(vtltest::WriteTextFile(path, "[S]\r\nK=one\r\nL=two\r\n"));
    WaitUntilSettled(path);
    const WString file = dir.WinFile("p.ini");
    ASSERT_EQ("one", Get(file));  // read and kept
    const long a = ThreadReadCalls();
    const long b = ThreadReadCalls();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ("one", Get(file));
        ASSERT_EQ("two", Get(file, WTXT("L")));
        ASSERT_EQ(2u, g_win32.GetPrivateProfileIntW(WTXT("S"), WTXT("M"), 2, file.c_str()));
    }
    const long c = ThreadReadCalls();
    ASSERT_GE(a, 0);
    EXPECT_EQ(b - a, c - b) << "the unchanged file was read again";
}

// Each change of the file is seen at the next call. Faults caught: the
// change time left out of the cache's key (an edit of the same size with its
// mtime put back), a key of size and mtime alone (a copy with the same times
// renamed over it), a removed file still served.
TEST(ProfileCache, EveryChangeIsSeenAtTheNextCall) {
    TempDir dir;
    const std::string path = dir.File("p.ini");
    const WString file = dir.WinFile("p.ini");
    ASSERT_TRUE(vtltest::WriteTextFile(path, "[S]\nK=aaa\n"));
    WaitUntilSettled(path);
    ASSERT_EQ("aaa", Get(file));

    EditKeepingSizeAndMtime(path, "[S]\nK=bbb\n");
    EXPECT_EQ("bbb", Get(file));
    WaitUntilSettled(path);
    ASSERT_EQ("bbb", Get(file));

    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    const std::string side = dir.File("p.new");
    ASSERT_TRUE(vtltest::WriteTextFile(side, "[S]\nK=ccc\n"));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, side.c_str(), times, 0));
    ASSERT_EQ(0, rename(side.c_str(), path.c_str()));
    EXPECT_EQ("ccc", Get(file));
    WaitUntilSettled(path);
    ASSERT_EQ("ccc", Get(file));

    ASSERT_EQ(0, unlink(path.c_str()));
    EXPECT_EQ("none", Get(file));
}

}  // namespace
#endif  // !_WIN32
