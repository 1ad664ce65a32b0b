// Lines per second of LogPrintf into the log file, beside a plain loop of the
// same open, seek, write and close calls; and the cost of a call that the gate
// drops.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "install/install.h"
#include "log/log_internal.h"
#include "platform/win32.h"

using vtl::platform::g_win32;

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// An installation in a temporary folder: the executable's NetConfig.ini, a
// registry file naming the data folder, and JQV.INI there.
struct BenchInstall {
    std::string dir;
    std::u16string exe;
    std::u16string logFile;
    BenchInstall() {
        char tmpl[] = "/tmp/vtlbench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string data = dir + "/data";
        mkdir(data.c_str(), 0700);
        exe = Wide("Z:" + dir + "/host.exe");
        for (auto& c : exe) if (c == '/') c = '\\';
        std::string reg = dir + "/registry.reg";
        FILE* f = fopen(reg.c_str(), "w");
        std::string winData = "Z:" + data;
        std::string escaped;
        for (char c : winData) escaped += (c == '/') ? std::string("\\\\") : std::string(1, c);
        fprintf(f, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Vantel\\BENCH]\n"
                   "\"datapath\"=\"%s\"\n", escaped.c_str());
        fclose(f);
        setenv("VTL_REGISTRY_FILE", reg.c_str(), 1);
        f = fopen((dir + "/NetConfig.ini").c_str(), "w");
        fprintf(f, "[SETTING]\nINI=BENCH.1\n");
        fclose(f);
        logFile = Wide("Z:" + dir + "/bench.log");
        for (auto& c : logFile) if (c == '/') c = '\\';
        f = fopen((data + "/JQV.INI").c_str(), "w");
        fprintf(f, "[DEBUG]\nLEVEL=0x40\nOUTPUT=1\nLOGSIZE=1048576\nLOGNAME=%s\n",
                std::string(logFile.begin(), logFile.end()).c_str());
        fclose(f);
    }
    ~BenchInstall() { std::string cmd = "rm -rf '" + dir + "'"; if (system(cmd.c_str())) {} }
};

BenchInstall* g_install = nullptr;

DWORD WINAPI BenchModuleFileName(HMODULE, LPWSTR out, DWORD size) {
    size_t n = g_install->exe.size();
    if (n >= size) n = size - 1;
    memcpy(out, g_install->exe.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return static_cast<DWORD>(n);
}

void Setup() {
    if (g_install == nullptr) {
        g_install = new BenchInstall();
        atexit([] { delete g_install; });
    }
    g_win32.GetModuleFileNameW = &BenchModuleFileName;
    vtl::log::ResetLogSettingsForTest();
    vtl::log::LogMessage(nullptr, 0);  // the first refresh
}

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

// The same line written by the bare calls the writer needs: open, size,
// seek, write, close.
void BM_PlainFileCalls(benchmark::State& state) {
    Setup();
    std::string line = "[2021-03-01][09:05:03:007][0004][0x00010000]: [ACTION]";
    for (const WCHAR* p = kMessage; *p; ++p) line += static_cast<char>(*p);
    line += "\r\n";
    std::u16string path = g_install->logFile.substr(0, g_install->logFile.size() - 4) + u"-plain.log";
    for (auto _ : state) {
        HANDLE h = g_win32.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
        benchmark::DoNotOptimize(g_win32.GetFileSize(h, nullptr));
        g_win32.SetFilePointer(h, 0, nullptr, FILE_END);
        DWORD written = 0;
        g_win32.WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        g_win32.CloseHandle(h);
    }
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

// Both loops in one run, interleaved in rounds so that the machine's load
// falls on both alike; the counter "ratio" is LogPrintf's time over the
// plain calls' time.
void BM_LogToPlainRatio(benchmark::State& state) {
    Setup();
    std::string line = "[2021-03-01][09:05:03:007][0004][0x00010000]: [ACTION]";
    for (const WCHAR* p = kMessage; *p; ++p) line += static_cast<char>(*p);
    line += "\r\n";
    std::u16string path = g_install->logFile.substr(0, g_install->logFile.size() - 4) + u"-plain.log";
    double logNs = 0, plainNs = 0;
    const int kRound = 100;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRound; ++i) vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("%s"), kMessage);
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRound; ++i) {
            HANDLE h = g_win32.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_ARCHIVE, nullptr);
            benchmark::DoNotOptimize(g_win32.GetFileSize(h, nullptr));
            g_win32.SetFilePointer(h, 0, nullptr, FILE_END);
            DWORD written = 0;
            g_win32.WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            g_win32.CloseHandle(h);
        }
        auto t2 = std::chrono::steady_clock::now();
        logNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        plainNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double lines = static_cast<double>(state.iterations()) * kRound;
    state.counters["log_lines_per_s"] = lines / (logNs / 1e9);
    state.counters["plain_lines_per_s"] = lines / (plainNs / 1e9);
    state.counters["ratio"] = logNs / plainNs;
}
BENCHMARK(BM_LogToPlainRatio)->Unit(benchmark::kMillisecond);

}  // namespace
