// The coarse clock that stamps a file's times on Linux, the kernel's count
// of this thread's read(2) calls, and an edit that only the change time tells
// of: what the tests of the layer's file caches use to tell a parse kept
// from a file read again.
#pragma once
#ifndef _WIN32
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace vtltest {

inline int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The coarse clock now in ns (-1 when it can't be read).
inline int64_t CoarseNow() {
    struct timespec now;
    return clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 ? Ns(now) : -1;
}

// read(2) calls this thread has made, from the kernel's own count (-1
// without /proc/thread-self/io). The count's own read is one of them.
inline long ThreadReadCalls() {
    FILE* f = fopen("/proc/thread-self/io", "re");
    if (!f) return -1;
    char line[128];
    long n = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "syscr: %ld", &n) == 1) break;
    fclose(f);
    return n;
}

// Rewrites path in place with text of the same size and puts its
// modification time back: only the change time (and the bytes) tell of the
// edit. Fails the test when the size or the mtime did not come out the same.
inline void EditKeepingSizeAndMtime(const std::string& path, const std::string& text) {
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before)) << path;
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, futimens(fd, times));
    ASSERT_EQ(0, close(fd));
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after)) << path;
    ASSERT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(before.st_size, after.st_size);
    ASSERT_EQ(Ns(before.st_mtim), Ns(after.st_mtim));
}

}  // namespace vtltest
#endif
