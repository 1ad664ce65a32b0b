// The Linux layer's bounded read of a data file (the registry file, profile
// files): only a regular file is read, at most up to its cap, and nothing
// else is ever waited on.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/posix/file_read.h"
#include "test_support.h"

namespace {

using vtl::platform::g_win32;
using vtl::platform::posix::FileReadStatus;
using vtl::platform::posix::ReadRegularFile;

TEST(RegularFileRead, OnlyARegularFileWithinItsCapIsRead) {
    vtltest::TempDir dir;
    const std::string file = dir.File("file"), empty = dir.File("empty"), folder = dir.File("folder"),
                      fifo = dir.File("fifo");
    ASSERT_TRUE(vtltest::WriteTextFile(file, "12345678"));
    ASSERT_TRUE(vtltest::WriteTextFile(empty, ""));
    ASSERT_TRUE(vtltest::MakeDir(folder));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const struct {
        int line;
        std::string path;
        size_t cap;
        FileReadStatus status;
        int error;
        const char* bytes;
    } cases[] = {
        {__LINE__, file, 8, FileReadStatus::kOk, 0, "12345678"},
        {__LINE__, file, 7, FileReadStatus::kTooLarge, EFBIG, ""},
        {__LINE__, empty, 0, FileReadStatus::kOk, 0, ""},
        {__LINE__, folder, 100, FileReadStatus::kNotRegular, EISDIR, ""},
        {__LINE__, fifo, 100, FileReadStatus::kNotRegular, ENODEV, ""},
        {__LINE__, "/dev/zero", 100, FileReadStatus::kNotRegular, ENODEV, ""},
        {__LINE__, dir.File("missing"), 100, FileReadStatus::kMissing, ENOENT, ""},
        {__LINE__, file + "/below", 100, FileReadStatus::kMissing, ENOTDIR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        std::string bytes = "untouched";
        int error = -1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.status, ReadRegularFile(c.path, c.cap, &bytes, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.bytes, bytes);
    }
}

// Whether the thread tid of this process is asleep in an open (its state
// and the number of the system call it is in, from /proc); *unknown when
// /proc does not tell.
bool WaitsInOpen(pid_t tid, bool* unknown) {
    if (tid == 0) return false;
    std::string stat, call;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    if (!vtltest::ReadTextFile(task + "/stat", &stat) || !vtltest::ReadTextFile(task + "/syscall", &call) ||
        call.empty()) {
        *unknown = true;
        return false;
    }
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
    const long number = strtol(call.c_str(), nullptr, 10);
#ifdef SYS_open
    if (number == SYS_open) return true;
#endif
    return number == SYS_openat;
}

// Something that is not a regular file is refused without being opened:
// opening a device can act on it. A FIFO shows it, since a writer's open
// waits until a reader opens it.
TEST(RegularFileRead, WhatIsNoRegularFileIsNeverOpened) {
    vtltest::TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::atomic<bool> writerOpened{false};
    std::atomic<pid_t> writerTid{0};
    std::thread writer([&] {
        writerTid = static_cast<pid_t>(syscall(SYS_gettid));
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        writerOpened = true;
        if (fd >= 0) close(fd);
    });
    // Until the writer sleeps in its open (its thread's system call), at
    // most 5 s; where /proc does not tell, 200 ms.
    bool unknown = false;
    for (int i = 0; i < 5000 && !WaitsInOpen(writerTid.load(), &unknown) && !unknown; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (unknown) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string bytes;
    int error = 0;
    EXPECT_EQ(FileReadStatus::kNotRegular, ReadRegularFile(fifo, 100, &bytes, &error));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writerOpened) << "the FIFO was opened";
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
    writer.join();
    if (reader >= 0) close(reader);
}

// What is read is checked on the opened descriptor, not only by its path: a
// regular file swapped for a FIFO between the check and the open is still
// refused, and that open never waits for a writer. Another thread swaps the
// two at the path as fast as it can while reads run; each read gives the
// file's bytes or kNotRegular, never a success with the FIFO's nothing. The
// reads run in a child with an alarm, so that an open that blocks ends the
// test within seconds.
TEST(RegularFileRead, AFileSwappedForAFifoBetweenCheckAndOpenIsRefusedWithoutWaiting) {
    vtltest::TempDir dir;
    const std::string path = dir.File("data"), file = dir.File("file"), fifo = dir.File("fifo"),
                      spare = dir.File("spare");
    ASSERT_TRUE(vtltest::WriteTextFile(file, "12345678"));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, link(file.c_str(), path.c_str()));
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            // Each rename puts the other one at the path in one step.
            for (bool toFifo = true; !stop; toFifo = !toFifo) {
                unlink(spare.c_str());
                if (link((toFifo ? fifo : file).c_str(), spare.c_str()) != 0) continue;
                rename(spare.c_str(), path.c_str());
            }
        });
        int whole = 0, refused = 0, wrong = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end && (whole < 200 || refused < 200 || whole + refused < 20000)) {
            std::string bytes;
            int error = 0;
            FileReadStatus status = ReadRegularFile(path, 100, &bytes, &error);
            if (status == FileReadStatus::kOk && bytes == "12345678") ++whole;
            else if (status == FileReadStatus::kNotRegular && bytes.empty()) ++refused;
            else if (status != FileReadStatus::kMissing) ++wrong;  // no such state: a swap is one rename
        }
        stop = true;
        swapper.join();
        _exit(wrong > 0 ? 1 : whole == 0 || refused == 0 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_FALSE(WIFSIGNALED(status)) << "the reader was killed by signal " << WTERMSIG(status)
                                      << " (an open waited on the FIFO)";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(1, WEXITSTATUS(status)) << "a read took the FIFO for the file";
    EXPECT_NE(2, WEXITSTATUS(status)) << "the swaps never showed both kinds";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// A profile that is a FIFO or a file over the cap reads as missing (the
// default comes back at once) and is never written over.
TEST(RegularFileRead, AProfileThatIsNoRegularFileOrTooLargeReadsAsMissing) {
    vtltest::TempDir dir;
    const std::string fifo = dir.File("fifo.ini"), big = dir.File("big.ini");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_TRUE(vtltest::WriteTextFile(big, "[S]\r\nK=stored\r\n"));
    ASSERT_EQ(0, truncate(big.c_str(), static_cast<off_t>(vtl::platform::posix::kMaxProfileFileBytes) + 1));
    for (const std::string& path : {fifo, big}) {
        SCOPED_TRACE(path);
        const vtltest::WString win = vtltest::ToWinPath(path);
        WCHAR out[32];
        EXPECT_EQ(7u, g_win32.GetPrivateProfileStringW(WTXT("S"), WTXT("K"), WTXT("default"), out, 32, win.c_str()));
        EXPECT_EQ("default", vtl::util::Utf16ToUtf8(out));
        EXPECT_FALSE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("K"), WTXT("new"), win.c_str()));
    }
    struct stat st;
    ASSERT_EQ(0, stat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(0, stat(big.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(vtl::platform::posix::kMaxProfileFileBytes) + 1, st.st_size);
}

}  // namespace
#endif  // !_WIN32
