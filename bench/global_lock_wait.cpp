// The hand-over of a Global\ mutex beside a bare flock() loop, in one run:
//   vtl_global_lock_wait threads [N] [LINES]    N threads of one process
//   vtl_global_lock_wait processes [N] [LINES]  N processes
// Each thread or process takes the lock, appends a line to a shared file, lets
// the lock go, LINES times: once through the layer (CreateMutexW("Global\..."),
// WaitForSingleObject with a 5 s limit, ReleaseMutex), once by open + flock()
// of the lock file of its own. Prints lines per second of both, their ratio
// and the worst wait for the lock of any line. The Global\ folder is a fresh
// folder under TMPDIR (VTL_GLOBAL_RUNTIME_DIR), removed at the end.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win32.h"

using vtl::platform::g_win32;

namespace {

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const char kLine[] = "[2021-03-01][09:05:03:007][0004][0x00010000]: [ACTION]Scan settings changed: 802 and 200 sent\r\n";

void AppendLine(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    fstat(fd, &st);
    if (write(fd, kLine, sizeof kLine - 1) < 0) perror("write");
    close(fd);
}

// One writer's loop; returns the worst wait in seconds (-1: a wait failed).
double Writer(bool layer, const std::string& dir, int lines) {
    const std::string file = dir + (layer ? "/layer.log" : "/raw.log");
    HANDLE mutex = nullptr;
    if (layer) {
        mutex = g_win32.CreateMutexW(nullptr, FALSE, u"Global\\vtl-bench-lock-wait");
        if (mutex == nullptr) return -1;
    }
    double worst = 0;
    for (int i = 0; i < lines; ++i) {
        const double t0 = Now();
        int fd = -1;
        if (layer) {
            if (g_win32.WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) return -1;
        } else {
            fd = open((dir + "/raw.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        worst = std::max(worst, Now() - t0);
        AppendLine(file);
        if (layer) g_win32.ReleaseMutex(mutex);
        else close(fd);
    }
    if (layer) g_win32.CloseHandle(mutex);
    return worst;
}

struct Result {
    double seconds = 0;
    double worst = 0;
    bool failed = false;
};

Result RunThreads(bool layer, const std::string& dir, int n, int lines) {
    std::vector<double> worst(n);
    std::vector<std::thread> threads;
    const double t0 = Now();
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { worst[i] = Writer(layer, dir, lines); });
    for (auto& t : threads) t.join();
    Result r;
    r.seconds = Now() - t0;
    for (double w : worst) {
        r.failed = r.failed || w < 0;
        r.worst = std::max(r.worst, w);
    }
    return r;
}

Result RunProcesses(bool layer, const std::string& dir, int n, int lines) {
    std::vector<pid_t> pids;
    std::vector<int> pipes;
    int go[2];
    if (pipe(go) != 0) exit(1);
    for (int i = 0; i < n; ++i) {
        int p[2];
        if (pipe(p) != 0) exit(1);
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(2);  // all start when the pipe closes
            const double w = Writer(layer, dir, lines);
            if (write(p[1], &w, sizeof w) != sizeof w) _exit(3);
            _exit(0);
        }
        close(p[1]);
        pids.push_back(pid);
        pipes.push_back(p[0]);
    }
    close(go[0]);
    const double t0 = Now();
    close(go[1]);
    Result r;
    for (int i = 0; i < n; ++i) {
        double w = -1;
        if (read(pipes[i], &w, sizeof w) != sizeof w) w = -1;
        close(pipes[i]);
        int status = 0;
        waitpid(pids[i], &status, 0);
        r.failed = r.failed || w < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        r.worst = std::max(r.worst, w);
    }
    r.seconds = Now() - t0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const bool processes = argc > 1 && strcmp(argv[1], "processes") == 0;
    if (argc < 2 || (!processes && strcmp(argv[1], "threads") != 0)) {
        fprintf(stderr, "usage: %s threads|processes [N] [LINES]\n", argv[0]);
        return 2;
    }
    const int n = argc > 2 ? atoi(argv[2]) : (processes ? 8 : 4);
    const int lines = argc > 3 ? atoi(argv[3]) : 20000;
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtl-lock-wait-XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mkdtemp");
        return 1;
    }
    setenv("VTL_GLOBAL_RUNTIME_DIR", dir.c_str(), 1);
    Result layer, raw;
    for (int round = 0; round < 2; ++round) {  // the second round is reported: the first warms the files
        raw = processes ? RunProcesses(false, dir, n, lines) : RunThreads(false, dir, n, lines);
        layer = processes ? RunProcesses(true, dir, n, lines) : RunThreads(true, dir, n, lines);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (layer.failed || raw.failed) {
        fprintf(stderr, "a wait failed\n");
        return 1;
    }
    const double total = static_cast<double>(n) * lines;
    printf("%d %s x %d lines: Global\\ %.0f lines/s, worst wait %.2f ms; flock %.0f lines/s, worst wait %.2f ms; "
           "ratio %.2f\n",
           n, processes ? "processes" : "threads", lines, total / layer.seconds, layer.worst * 1e3, total / raw.seconds,
           raw.worst * 1e3, raw.seconds / layer.seconds);
    return 0;
}
