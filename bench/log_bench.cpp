// Lines per second of LogPrintf into the log file, beside a plain loop that
// appends the same line with the raw POSIX calls an append needs (open,
// fstat, lseek, write, close on a file of its own); and the cost of a call
// that the gate drops.
//
// BM_LogToPlainRatio runs the log, the plain loop and the same append made
// through the platform layer's calls (CreateFileW, GetFileSize,
// SetFilePointer, WriteFile, CloseHandle) in one run, interleaved in rounds,
// and prints the median lines per second of each, the log's and the layer's
// ratio to the plain loop, and the system calls per line of each, counted
// exactly: a child process runs each loop under ptrace (as strace -c does),
// once with 1000 lines and once with none, and the difference is divided by
// 1000. Its argument 0 converts in the process's locale, 1 in a UTF-8 locale
// (uselocale on the benchmark thread).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench_install.h"
#include "install/install.h"
#include "log/log_internal.h"
#include "platform/win32.h"
#include "util/utf.h"

using vtl::platform::g_win32;

namespace {

using vtlbench::g_install;

void Setup() { vtlbench::PointModuleAtInstall(1048576); }

const WCHAR kMessage[] = WTXT("Scan settings changed: 802 and 200 sent, task PqsService, result 0");

off_t LogFileSize() {
    struct stat st;
    return stat((g_install->dir + "/bench.log").c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_LogPrintfToFile(benchmark::State& state) {
    Setup();
    off_t before = LogFileSize();
    for (auto _ : state) vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("%s"), kMessage);
    state.SetItemsProcessed(state.iterations());
    if (LogFileSize() == before) state.SkipWithError("the log file was not written");
}
BENCHMARK(BM_LogPrintfToFile);

// The same line appended by the raw POSIX calls: open, fstat, lseek, write,
// close.
std::string PlainLine();
std::string PlainPath();
void PlainAppend(const std::string& path, const std::string& line);

void BM_PlainFileCalls(benchmark::State& state) {
    Setup();
    const std::string line = PlainLine();
    const std::string path = PlainPath();
    for (auto _ : state) PlainAppend(path, line);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFileCalls);

void BM_LogPrintfGatedOff(benchmark::State& state) {
    Setup();
    for (auto _ : state) vtl::log::LogPrintf(vtl::log::LOG_LEVEL_DETAIL, WTXT("%s"), kMessage);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintfGatedOff);

void BM_LogMessageGatedOff(benchmark::State& state) {
    Setup();
    for (auto _ : state) vtl::log::LogMessage(kMessage, vtl::log::LOG_LEVEL_DETAIL);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessageGatedOff);

// The line that the plain loop appends: as long as the log's.
std::string PlainLine() {
    std::string line = "[2021-03-01][09:05:03:007][0004][0x00010000]: [ACTION]";
    for (const WCHAR* p = kMessage; *p; ++p) line += static_cast<char>(*p);
    line += "\r\n";
    return line;
}

// The plain loop's file, beside the log file.
std::string PlainPath() { return g_install->dir + "/bench-plain.log"; }

// The layer's loop's file.
vtl::util::WString LayerPath() { return g_install->logFile.substr(0, g_install->logFile.size() - 4) + u"-layer.log"; }

void PlainAppend(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0) benchmark::DoNotOptimize(st.st_size);
    lseek(fd, 0, SEEK_END);
    benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    close(fd);
}

// The same append through the platform layer's calls, as the log file's
// writer makes them.
void LayerAppend(const vtl::util::WString& path, const std::string& line) {
    HANDLE h = g_win32.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
    benchmark::DoNotOptimize(g_win32.GetFileSize(h, nullptr));
    g_win32.SetFilePointer(h, 0, nullptr, FILE_END);
    DWORD written = 0;
    g_win32.WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    g_win32.CloseHandle(h);
}

void LogLine() { vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("%s"), kMessage); }

// The system calls that body(lines) makes, counted in a child process that
// this process traces (a syscall-entry stop and a syscall-exit stop per call);
// -1 when the system does not allow tracing.
long TracedSyscalls(const std::function<void(int)>& body, int lines) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        raise(SIGSTOP);
        body(lines);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    long stops = 0;
    int pass = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass))) != 0) break;
        if (waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        pass = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) ++stops;
        else pass = WSTOPSIG(status);  // a signal for the child: hand it on
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return stops / 2;
}

// System calls per line of body: 1000 lines less none, after one line that
// lets a due settings refresh happen in both runs alike.
double SyscallsPerLine(const std::function<void()>& line) {
    const int kLines = 1000;
    auto body = [&](int n) {
        line();
        for (int i = 0; i < n; ++i) line();
    };
    long with = TracedSyscalls(body, kLines);
    long without = TracedSyscalls(body, 0);
    if (with < 0 || without < 0) return -1;
    return static_cast<double>(with - without) / kLines;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The three loops in one run, interleaved in rounds (the order turning by one
// each round) so that the machine's load falls on all alike.
void BM_LogToPlainRatio(benchmark::State& state) {
    Setup();
    locale_t utf8 = static_cast<locale_t>(0);
    locale_t before = static_cast<locale_t>(0);
    if (state.range(0) == 1) {
        utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8 == static_cast<locale_t>(0)) {
            state.SkipWithError("no C.UTF-8 locale");
            return;
        }
        before = uselocale(utf8);
    }
    const std::string line = PlainLine();
    const std::string plainPath = PlainPath();
    const vtl::util::WString layerPath = LayerPath();
    const int kRound = 100;
    const std::function<void()> loops[3] = {
        &LogLine, [&] { PlainAppend(plainPath, line); }, [&] { LayerAppend(layerPath, line); }};
    std::vector<double> rounds[3];
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            int which = (first + k) % 3;
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kRound; ++i) loops[which]();
            rounds[which].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        first = (first + 1) % 3;
    }
    struct stat st;
    if (stat(plainPath.c_str(), &st) != 0 || st.st_size == 0) state.SkipWithError("the plain loop wrote nothing");
    double logPerS = kRound / Median(rounds[0]);
    double plainPerS = kRound / Median(rounds[1]);
    double layerPerS = kRound / Median(rounds[2]);
    state.counters["log_lines_per_s"] = logPerS;
    state.counters["plain_lines_per_s"] = plainPerS;
    state.counters["layer_lines_per_s"] = layerPerS;
    state.counters["log_over_plain"] = logPerS / plainPerS;
    state.counters["layer_over_plain"] = layerPerS / plainPerS;
    state.counters["syscalls_log"] = SyscallsPerLine(loops[0]);
    state.counters["syscalls_plain"] = SyscallsPerLine(loops[1]);
    state.counters["syscalls_layer"] = SyscallsPerLine(loops[2]);
    if (utf8 != static_cast<locale_t>(0)) {
        uselocale(before);
        freelocale(utf8);
    }
}
BENCHMARK(BM_LogToPlainRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
