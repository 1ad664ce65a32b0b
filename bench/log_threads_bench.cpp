// Lines per second of LogPrintf beside loops of bare POSIX calls, in one run:
//   BM_LogOneThread    one thread logs             against BM_RawOneThread:
//                      open, fstat, lseek, write, close per line;
//   BM_LogFourThreads  4 threads of this process   against BM_SameDutiesFourThreads:
//                      open, flock, fstat, lseek, write, close per line (the
//                      same duties: a lock between writers, the size, the end).
// Compare the medians of a run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true. csw_per_line is the context
// switches of the process per line (getrusage). For system calls per line,
// the BM_Count* benchmarks run a fixed number of lines (their argument): run
// /1000 and /2000 of one under strace -f -c (--benchmark_filter) and divide
// the difference of the totals by 1000.
//
// Its own program (vtl_log_threads_bench): it points the module at its own
// installation through the process's environment and the platform table.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "log/log_internal.h"
#include "platform/win32.h"
#include "util/utf.h"

using vtl::platform::g_win32;

namespace {

vtl::util::WString Wide(const std::string& s) { return vtl::util::WString(s.begin(), s.end()); }

vtl::util::WString WinPath(const std::string& posix) {
    vtl::util::WString w = Wide("Z:" + posix);
    for (auto& c : w) if (c == u'/') c = u'\\';
    return w;
}

// An installation in a temporary folder: the executable's NetConfig.ini, a
// registry file naming the data folder, and JQV.INI there with the log on.
struct Install {
    std::string dir;
    vtl::util::WString exe;
    Install() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtlthreads-XXXXXX";
        dir = mkdtemp(&tmpl[0]);
        const std::string data = dir + "/data";
        mkdir(data.c_str(), 0700);
        exe = WinPath(dir + "/host.exe");
        std::string escaped;
        for (char c : "Z:" + data) escaped += c == '/' ? std::string("\\\\") : std::string(1, c);
        const std::string reg = dir + "/registry.reg";
        FILE* f = fopen(reg.c_str(), "w");
        fprintf(f, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Vantel\\BENCH]\n"
                   "\"datapath\"=\"%s\"\n", escaped.c_str());
        fclose(f);
        setenv("VTL_REGISTRY_FILE", reg.c_str(), 1);
        f = fopen((dir + "/NetConfig.ini").c_str(), "w");
        fprintf(f, "[SETTING]\nINI=BENCH.1\n");
        fclose(f);
        const vtl::util::WString log = WinPath(dir + "/bench.log");
        f = fopen((data + "/JQV.INI").c_str(), "w");
        // A limit far above what a run writes: no rotation in the loop.
        fprintf(f, "[DEBUG]\nLEVEL=0x40\nOUTPUT=1\nLOGSIZE=4000000\nLOGNAME=%s\n",
                std::string(log.begin(), log.end()).c_str());
        fclose(f);
    }
    ~Install() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str())) {}
    }
};

Install* g_install = nullptr;

DWORD WINAPI ModuleFileName(HMODULE, LPWSTR out, DWORD size) {
    size_t n = g_install->exe.size();
    if (n >= size) n = size - 1;
    memcpy(out, g_install->exe.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return static_cast<DWORD>(n);
}

// Once, by whichever benchmark thread comes first; the others wait for it.
void Setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_install = new Install();
        atexit([] { delete g_install; });
        g_win32.GetModuleFileNameW = &ModuleFileName;
        vtl::log::ResetLogSettingsForTest();
        vtl::log::LogMessage(nullptr, 0);  // the first refresh
    });
}

const WCHAR kMessage[] = WTXT("Scan settings changed: 802 and 200 sent, task PqsService, result 0");

// The line of the bare loops: as long as the log's.
const std::string& PlainLine() {
    static const std::string line = [] {
        std::string s = "[2021-03-01][09:05:03:007][0004][0x00010000]: [ACTION]";
        for (const WCHAR* p = kMessage; *p; ++p) s += static_cast<char>(*p);
        return s + "\r\n";
    }();
    return line;
}

off_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

long ContextSwitches() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// Context switches of the process per line, counted by the first thread over
// the whole loop of every thread.
class SwitchCounter {
public:
    explicit SwitchCounter(benchmark::State& state) : m_state(state) {
        if (m_state.thread_index() == 0) m_start = ContextSwitches();
    }
    void Finish() {
        m_state.SetItemsProcessed(m_state.iterations());
        if (m_state.thread_index() != 0) return;
        const double lines = static_cast<double>(m_state.iterations()) * m_state.threads();
        m_state.counters["csw_per_line"] = lines > 0 ? (ContextSwitches() - m_start) / lines : 0;
    }

private:
    benchmark::State& m_state;
    long m_start = 0;
};

void LogLines(benchmark::State& state) {
    Setup();
    const std::string path = g_install->dir + "/bench.log";
    const off_t before = FileSize(path);
    SwitchCounter counter(state);
    for (auto _ : state) vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("%s"), kMessage);
    counter.Finish();
    if (state.thread_index() == 0 && FileSize(path) == before) state.SkipWithError("the log file was not written");
}

void BM_LogOneThread(benchmark::State& state) { LogLines(state); }
BENCHMARK(BM_LogOneThread)->UseRealTime();

void BM_LogFourThreads(benchmark::State& state) { LogLines(state); }
BENCHMARK(BM_LogFourThreads)->Threads(4)->UseRealTime();

void BM_CountLog(benchmark::State& state) { LogLines(state); }
BENCHMARK(BM_CountLog)->Arg(1000)->Iterations(1000);
BENCHMARK(BM_CountLog)->Arg(2000)->Iterations(2000);

// open, fstat, lseek, write, close: what appending a line costs at the least.
void BM_RawOneThread(benchmark::State& state) {
    Setup();
    const std::string path = g_install->dir + "/raw.log";
    const std::string& line = PlainLine();
    SwitchCounter counter(state);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        struct stat st;
        benchmark::DoNotOptimize(fstat(fd, &st));
        lseek(fd, 0, SEEK_END);
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        close(fd);
    }
    counter.Finish();
}
BENCHMARK(BM_RawOneThread)->UseRealTime();
BENCHMARK(BM_RawOneThread)->Name("BM_CountRaw/1000")->Iterations(1000);
BENCHMARK(BM_RawOneThread)->Name("BM_CountRaw/2000")->Iterations(2000);

// The duties of a shared log line by bare calls: the file's own flock keeps
// the writers apart (close lets it go).
void BM_SameDutiesFourThreads(benchmark::State& state) {
    Setup();
    const std::string path = g_install->dir + "/duties.log";
    const std::string& line = PlainLine();
    SwitchCounter counter(state);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        flock(fd, LOCK_EX);
        struct stat st;
        benchmark::DoNotOptimize(fstat(fd, &st));
        lseek(fd, 0, SEEK_END);
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        close(fd);
    }
    counter.Finish();
}
BENCHMARK(BM_SameDutiesFourThreads)->Threads(4)->UseRealTime();

}  // namespace
