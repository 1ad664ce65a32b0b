// The coarse clock that stamps a file's times on Linux, and the kernel's
// count of this thread's read(2) calls: what the tests of the layer's file
// caches look at to tell a parse kept from a file read again.
#pragma once
#ifndef _WIN32
#include <stdint.h>
#include <stdio.h>
#include <time.h>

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

}  // namespace vtltest
#endif
