// Process, thread, clock and module path.
#include <limits.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/no_throw.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/process_ids.h"

using vtl::platform::posix::NoThrow;
using vtl::platform::posix::SetLastErrorCode;

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    return NoThrow<DWORD>(0, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (hModule != nullptr) {
            // Only the executable of the process has a name here.
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return 0;
        }
        char buf[PATH_MAX + 1];
        ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
        if (n <= 0) {
            SetLastErrorCode(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        buf[n] = '\0';
        vtl::platform::WString w;
        if (!vtl::platform::posix::ToWindowsPath(buf, &w)) {
            // A "\\" or bytes that are not UTF-8 in its name: a Windows path of
            // it would name another file.
            SetLastErrorCode(ERROR_INVALID_NAME);
            return 0;
        }
        if (nSize == 0) {
            SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (w.size() >= nSize) {
            // As on Windows since Vista: cut to nSize - 1 units, terminated, and nSize returned.
            for (DWORD i = 0; i + 1 < nSize; ++i) lpFilename[i] = w[i];
            lpFilename[nSize - 1] = 0;
            SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
            return nSize;
        }
        for (size_t i = 0; i < w.size(); ++i) lpFilename[i] = w[i];
        lpFilename[w.size()] = 0;
        SetLastErrorCode(ERROR_SUCCESS);
        return static_cast<DWORD>(w.size());
    });
}

DWORD WINAPI GetCurrentProcessId(void) { return vtl::platform::posix::CurrentProcessId(); }

DWORD WINAPI GetCurrentThreadId(void) { return vtl::platform::posix::CurrentThreadId(); }

// Reads the monotonic clock, so setting the wall clock never makes the count jump.
DWORD WINAPI GetTickCount(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying; 5 s and 250000000 ns give 5250.
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // wraps after 49.7 days, as on Windows
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    localtime_r(&ts.tv_sec, &tmv);
    // tm_year counts from 1900 and tm_mon from 0, whereas SYSTEMTIME holds the full year and
    // months 1 to 12.
    st->wYear = static_cast<WORD>(tmv.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tmv.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tmv.tm_wday);
    st->wDay = static_cast<WORD>(tmv.tm_mday);
    st->wHour = static_cast<WORD>(tmv.tm_hour);
    st->wMinute = static_cast<WORD>(tmv.tm_min);
    // A leap second can give tm_sec 60, which is reported as 59.
    st->wSecond = static_cast<WORD>(tmv.tm_sec > 59 ? 59 : tmv.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    struct timespec ts;
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a tv_nsec of a full second or more.
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // A signal ends nanosleep early with the remaining time stored in ts, so each retry sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
