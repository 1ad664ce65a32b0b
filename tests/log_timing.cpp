// A timing program inside the test program, for the win32 build under Wine
// (where Google Benchmark does not run) and for comparison on Linux:
//
//     wine vtl_tests.exe --child log-timing [rounds]
//     vtl_tests --child log-timing [rounds]
//
// Loops over the same line, interleaved in rounds so that the machine's load
// falls on all alike: LogPrintf into the log file, LogPrintf that the level
// mask drops, the plain append that the writer's file calls make (open, size,
// seek, write, close), and the log file mutex's wait and release alone. It
// prints the median time per line of each and the log line's cost over the
// plain append's: the line's own cost (the call into the file less the call
// that is dropped) and the whole call's.
// Not a test: nothing runs it unless asked.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "child_modes.h"
#include "log_test_env.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

using namespace vtltest;
using vtl::platform::g_win32;

namespace {

double NowSeconds() {
#ifdef _WIN32
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const WCHAR kMessage[] = WTXT("Scan settings changed: 802 and 200 sent, task PqsService, result 0");

int TimingChild(const std::vector<std::string>& args) {
    const int rounds = args.empty() ? 31 : atoi(args[0].c_str());
    const int perRound = 200;
    if (rounds < 1) return 2;
    LogTestEnv env;
    env.SetKey("LEVEL", "0x40");
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGSIZE", "1048576");  // 1 GiB: no rotation
    env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("timing.log")).c_str());
    env.Refresh();

    // The line as the log writes it, for the plain append.
    WCHAR composed[vtl::log::LOG_LINE_CCH];
    vtl::log::ComposeLogLine(composed, kMessage, vtl::log::LOG_LEVEL_ACTION);
    const std::string line = Utf16ToUtf8(composed);
    const WString plain = env.WinFile("plain.log");

    auto logToFile = [] { vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("%s"), kMessage); };
    auto logDropped = [] { vtl::log::LogPrintf(vtl::log::LOG_LEVEL_DETAIL, WTXT("%s"), kMessage); };
    auto plainAppend = [&] {
        HANDLE h = g_win32.CreateFileW(plain.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
        if (h == INVALID_HANDLE_VALUE) return;
        g_win32.GetFileSize(h, nullptr);
        g_win32.SetFilePointer(h, 0, nullptr, FILE_END);
        DWORD written = 0;
        g_win32.WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        g_win32.CloseHandle(h);
    };
    // The mutex's wait and release alone, the part of the line's cost that
    // the platform's kernel objects decide.
    const HANDLE mutex = vtl::log::GetLogSettingsForTest().file.mutex;
    if (mutex == nullptr) {
        printf("the log file has no mutex\n");
        return 1;
    }
    auto lockPair = [mutex] {
        g_win32.WaitForSingleObject(mutex, vtl::log::kLogFileLockTimeoutMs);
        g_win32.ReleaseMutex(mutex);
    };
    struct Loop {
        const char* name;
        std::function<void()> body;
        std::vector<double> perLine;
    } loops[] = {{"LogPrintf into the file", logToFile, {}},
                 {"LogPrintf dropped by the mask", logDropped, {}},
                 {"plain open/size/seek/write/close", plainAppend, {}},
                 {"the mutex's wait and release", lockPair, {}}};
    const int kLoops = 4;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < kLoops; ++k) {
            Loop& loop = loops[(r + k) % kLoops];  // each loop takes each place in turn
            double start = NowSeconds();
            for (int i = 0; i < perRound; ++i) loop.body();
            loop.perLine.push_back((NowSeconds() - start) / perRound);
        }
    }
    std::string written;
    ReadTextFile(env.File("timing.log"), &written);
    if (written.size() != static_cast<size_t>(rounds) * perRound * line.size()) {
        printf("the log file holds %zu bytes, not %zu\n", written.size(),
               static_cast<size_t>(rounds) * perRound * line.size());
        return 1;
    }
    double medians[kLoops];
    printf("%d rounds of %d lines each, medians per line:\n", rounds, perRound);
    for (int k = 0; k < kLoops; ++k) {
        medians[k] = Median(loops[k].perLine);
        printf("  %-34s %8.2f us\n", loops[k].name, medians[k] * 1e6);
    }
    printf("  log line over plain append (into the file less dropped): %.2f\n",
           (medians[0] - medians[1]) / medians[2]);
    printf("  LogPrintf into the file over plain append:              %.2f\n", medians[0] / medians[2]);
    return 0;
}
const bool kRegistered = RegisterChildMode("log-timing", &TimingChild);

}  // namespace
