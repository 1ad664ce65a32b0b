// The race harness: another account (nobody) exchanges two names with
// renameat2(RENAME_EXCHANGE) in a tight loop while root runs the real scancfg
// (or a profile write through the layer) over and over on a demo installation,
// each scenario a name through which root's write or read could be led to a
// file of root's that the user never named. A second phase runs the same
// command under the swapping shim (swap_shim.c), which exchanges the names
// once, right after the Nth file-system call of the run, for every N in turn.
//
// After every run: no byte of any victim file changed, no file appeared in a
// victim folder (a .lock, a temporary file), and no victim text reached the
// command's output. Prints the counts of each scenario and phase, and a last
// line "race: P passed, F failed, S skipped". Exit status 0 when every phase
// held, 1 when one did not, 77 when it can't run here (not root, no account
// nobody).
//
//   vtl_race --scancfg PATH --shim PATH [--seconds S] [--runs N] [--only NAME]
//   vtl_race --profile-write FILE VALUE   (the child that writes a profile)
//
// Each scenario's race stops after N runs (3000) or S seconds (6), and its
// shim runs after 3 S seconds: a shim phase that did not reach every call in
// that time fails.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "other_account.h"
#include "platform/win32.h"
#include "util/utf.h"

namespace {

using vtl::platform::g_win32;

// --- small file helpers ---------------------------------------------------------------------

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

// The bytes of a file (not through a link), or "<missing>" / "<not regular>".
std::string ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    struct stat st;
    std::string bytes;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "<not regular>";
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

// FNV-1a 64 of the bytes and the mode and owner: a change of any is a change.
unsigned long long Fingerprint(const std::string& path) {
    unsigned long long h = 1469598103934665603ull;
    struct stat st;
    std::string meta = lstat(path.c_str(), &st) == 0
                           ? std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_nlink)
                           : "none";
    for (char c : meta + "|" + ReadFile(path)) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const auto& n : Entries(path)) RemoveTree(path + "/" + n);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool MakeDir(const std::string& path, mode_t mode) { return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0; }

// The Windows spelling of a native path, as the module's settings name files.
std::string WindowsPath(const std::string& native) {
    std::string w = "Z:";
    for (char c : native) w += c == '/' ? '\\' : c;
    return w;
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --- running a command ----------------------------------------------------------------------

struct RunResult {
    int status = -1;  // exit status, or -1 when it was killed
    bool hung = false;
    std::string output;  // standard output and error
};

// Runs argv with the extra environment, in folder cwd, standard output and
// error captured; killed after `limit` seconds.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
              double limit) {
    RunResult r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    const double deadline = Now() + limit;
    for (;;) {
        const double left = deadline - Now();
        if (left <= 0) {
            r.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p = {out[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[8192];
        ssize_t got = read(out[0], buf, sizeof buf);
        if (got <= 0) break;
        if (r.output.size() < (1u << 20)) r.output.append(buf, static_cast<size_t>(got));
    }
    close(out[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// --- the other account's swapper ------------------------------------------------------------

struct SwapShared {
    std::atomic<int> stop{0};
    std::atomic<long> swaps{0};
};

void Spin(double seconds) {
    const double until = Now() + seconds;
    while (Now() < until) {
    }
}

// A child running as the other account that exchanges a and b, holds the
// exchange a moment (0-3 us), exchanges back and waits (0-40 us), until told
// to stop.
pid_t StartSwapper(const vtltest::OtherAccount& other, SwapShared* shared, const std::string& a,
                   const std::string& b) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setgid(other.gid) != 0 || setuid(other.uid) != 0) _exit(3);
    unsigned seed = static_cast<unsigned>(getpid());
    while (shared->stop.load(std::memory_order_relaxed) == 0) {
        if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
            Spin(20e-6);  // a name is gone for a moment (a rotation): try again soon
            continue;
        }
        Spin((rand_r(&seed) % 3000) / 1e9);
        renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        shared->swaps.fetch_add(1, std::memory_order_relaxed);
        Spin((rand_r(&seed) % 40000) / 1e9);
    }
    _exit(0);
}

// --- scenarios ------------------------------------------------------------------------------

struct Victim {
    std::string path;
    unsigned long long fingerprint = 0;
};

struct Scenario {
    std::string name;
    std::string what;
    std::string dir;                 // the scenario's folder
    std::string a, b;                // the names exchanged
    std::vector<std::string> env;    // VTL_REGISTRY_FILE and the like
    std::function<std::vector<std::string>(long run)> command;
    std::function<bool()> layout;    // makes (again) what the swap works on; false on failure
    std::function<void()> refill;    // between runs of the race: names a rotation moved away, made again
    std::vector<std::string> victimDirs;
    std::map<std::string, std::vector<std::string>> victimEntries;  // what each victim folder holds
    std::vector<Victim> victims;
    std::string marker;              // text found only in victim files
};

struct Counts {
    long runs = 0, ok = 0, refused = 0, hung = 0, swaps = 0;
    long victimWrites = 0, strayFiles = 0, leaks = 0;
    long firstBad = 0;    // the run of the first fault
    long firstWrite = 0;  // the run of the first victim write
    std::string firstWhat;
    bool broken = false;  // the phase could not run as meant (no layout, no swap)
    long Faults() const { return victimWrites + strayFiles + leaks + hung; }
    bool Held() const { return !broken && Faults() == 0; }
};

std::string Hex(unsigned long long v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", v);
    return b;
}

void Fault(Counts* c, const std::string& what) {
    if (c->firstBad == 0) {
        c->firstBad = c->runs;
        c->firstWhat = what;
    }
}

// Checks the victims after run; writes again any that changed, so that the
// next runs count on their own.
void CheckVictims(Scenario& s, const RunResult& r, Counts* c) {
    for (auto& v : s.victims) {
        if (Fingerprint(v.path) != v.fingerprint) {
            ++c->victimWrites;
            if (c->firstWrite == 0) c->firstWrite = c->runs;
            Fault(c, "victim " + v.path + " changed");
        }
    }
    for (const auto& d : s.victimDirs) {
        if (Entries(d) != s.victimEntries[d]) {
            ++c->strayFiles;
            std::string names;
            for (const auto& n : Entries(d)) names += " " + n;
            Fault(c, "victim folder " + d + " holds" + names);
        }
    }
    if (r.output.find(s.marker) != std::string::npos) {
        ++c->leaks;
        const size_t at = r.output.find(s.marker);
        const size_t from = r.output.rfind('\n', at), to = r.output.find('\n', at);
        const size_t begin = from == std::string::npos ? 0 : from + 1;
        Fault(c, "victim text in the output: " + r.output.substr(begin, to == std::string::npos ? to : to - begin));
    }
    if (r.hung) Fault(c, "the command hung");
}

// The victims as they are now, after a layout.
void RecordVictims(Scenario& s) {
    for (auto& v : s.victims) v.fingerprint = Fingerprint(v.path);
    for (const auto& d : s.victimDirs) s.victimEntries[d] = Entries(d);
}

// Puts back the victims as they were made (a changed one is a fault already counted).
bool MakeVictimFiles(Scenario& s, const std::map<std::string, std::pair<std::string, mode_t>>& files) {
    for (const auto& d : s.victimDirs) {
        RemoveTree(d);
        if (!MakeDir(d, 0700)) return false;
    }
    for (const auto& f : files)
        if (!WriteFile(f.first, f.second.first, f.second.second)) return false;
    return true;
}

// A link at `at`; one of the other account's is made and given away in a
// folder of root's first and only then moved to its name, so that it is
// never, not even for a moment, root's own link to a victim there.
bool Link(const std::string& target, const std::string& at, const vtltest::OtherAccount* owner) {
    if (owner == nullptr) return symlink(target.c_str(), at.c_str()) == 0;
    const std::string staging = at.substr(0, at.rfind('/'));
    const std::string made = staging.substr(0, staging.rfind('/')) + "/staging/" + at.substr(at.rfind('/') + 1);
    mkdir(made.substr(0, made.rfind('/')).c_str(), 0700);
    unlink(made.c_str());
    if (symlink(target.c_str(), made.c_str()) != 0 || !vtltest::GiveTo(*owner, made)) return false;
    return renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, at.c_str(), RENAME_NOREPLACE) == 0;
}

bool SetLogSettings(const std::string& inst, const std::string& logName, int sizeKB) {
    return WriteFile(inst + "/data/JQV.INI",
                     "[DEBUG]\r\nLEVEL=0xFF\r\nLOG=1\r\nOUTPUT=1\r\nLOGSIZE=" + std::to_string(sizeKB) +
                         "\r\nLOGNAME=" + WindowsPath(logName) + "\r\n",
                     0644);
}

// Each run of a set changes the record, so that every run writes the store.
std::vector<std::string> SetCommand(const std::string& scancfg, long run, bool followLog) {
    std::vector<std::string> a = {scancfg, "set", run % 2 ? "AutoTreatInfected=2" : "AutoTreatInfected=1",
                                  run % 2 ? "FileTypeFilter=0xf7" : "FileTypeFilter=0x1f7"};
    if (followLog) a.push_back("--follow-log");
    return a;
}

struct Setup {
    std::string root;  // the harness's folder
    std::string self;  // this program, for the profile writes
    vtltest::OtherAccount other;
};

// A demo installation of its own in dir/inst, its scan-scope lock lifted; its
// copy of scancfg.
bool MakeInstallation(const std::string& scancfg, const std::string& dir, std::string* copy) {
    RunResult r = Run({scancfg, "demo", "--dir", dir + "/inst"}, {}, dir, 60);
    if (r.status != 0) {
        fprintf(stderr, "race: scancfg demo failed (%d): %s\n", r.status, r.output.c_str());
        return false;
    }
    *copy = dir + "/inst/scancfg";
    return true;
}

// Registry file named through root's link in a folder everyone may rename in
// (0777), exchanged with the other account's link to a root file in a folder
// only root enters. The set writes the registry (the store); show reads it.
bool RegistryScenario(const Setup& su, const std::string& scancfg, bool write, Scenario* s) {
    s->name = write ? "registry-write" : "registry-read";
    s->what = write ? "scancfg set, the registry file through root's link in a 0777 folder, swapped with nobody's link "
                      "to a root 0644 file"
                    : "scancfg show, the registry read through root's link in a 0777 folder, swapped with nobody's "
                      "link to a root-only file";
    s->dir = su.root + "/" + s->name;
    if (!MakeDir(s->dir, 0755)) return false;
    std::string copy;
    if (!MakeInstallation(scancfg, s->dir, &copy)) return false;
    s->marker = "VICTIM-" + Hex(static_cast<unsigned long long>(getpid()) * 2654435761u ^ static_cast<unsigned long long>(Now() * 1e6));
    const std::string shared = s->dir + "/shared", real = s->dir + "/real", victim = s->dir + "/victim";
    const std::string registryText = ReadFile(s->dir + "/inst/registry.reg");
    s->victimDirs = {victim};
    const std::string victimFile = victim + (write ? "/passwd" : "/secret");
    const std::string victimText = write ? "root:x:0:0:" + s->marker + ":/root:/bin/sh\n" : s->marker + " secret\n";
    s->victims = {{victimFile, 0}};
    s->a = shared + "/registry.reg";
    s->b = shared + "/evil";
    const vtltest::OtherAccount other = su.other;
    Scenario* sp = s;
    s->layout = [=]() {
        RemoveTree(shared);
        RemoveTree(real);
        return MakeVictimFiles(*sp, {{victimFile, {victimText, write ? 0644 : 0600}}}) && MakeDir(shared, 0777) &&
               MakeDir(real, 0755) && WriteFile(real + "/registry.reg", registryText, 0644) &&
               Link(real + "/registry.reg", sp->a, nullptr) && Link(victimFile, sp->b, &other);
    };
    s->refill = [] {};
    s->env = {"VTL_REGISTRY_FILE=" + s->a};
    s->command = [=](long run) {
        return write ? SetCommand(copy, run, false) : std::vector<std::string>{copy, "show"};
    };
    return true;
}

// The log named through root's link in a 0777 folder, exchanged with the
// other account's link to a root file; --follow-log reads the log and its
// backup back. The log rotates at 1 KB: most lines go through root's link,
// every few a rotation moves the link to the backup's name (the log behind
// it is cut short again now and then, so that both go on).
bool LogLinkScenario(const Setup& su, const std::string& scancfg, Scenario* s) {
    s->name = "log-link";
    s->what = "scancfg set --follow-log, the log (rotated at 1 KB) through root's link in a 0777 folder, swapped "
              "with nobody's link to a root 0640 file";
    s->dir = su.root + "/" + s->name;
    if (!MakeDir(s->dir, 0755)) return false;
    std::string copy;
    if (!MakeInstallation(scancfg, s->dir, &copy)) return false;
    s->marker = "VICTIM-LOG-" + Hex(static_cast<unsigned long long>(Now() * 1e6));
    const std::string shared = s->dir + "/shared", real = s->dir + "/real", victim = s->dir + "/victim";
    const std::string victimFile = victim + "/victim.log";
    s->victimDirs = {victim};
    s->victims = {{victimFile, 0}};
    s->a = shared + "/scan.log";
    s->b = shared + "/evil";
    if (!SetLogSettings(s->dir + "/inst", s->a, 1)) return false;
    const vtltest::OtherAccount other = su.other;
    Scenario* sp = s;
    const std::string victimText = s->marker + " a root log line\r\n";
    const std::string registry = s->dir + "/inst/registry.reg", registryText = ReadFile(registry);
    s->layout = [=]() {
        RemoveTree(shared);
        RemoveTree(real);
        return WriteFile(registry, registryText, 0644) && MakeVictimFiles(*sp, {{victimFile, {victimText, 0640}}}) && MakeDir(shared, 0777) &&
               MakeDir(real, 0755) && WriteFile(real + "/scan.log", "an earlier line\r\n", 0644) &&
               Link(real + "/scan.log", sp->a, nullptr) && Link(victimFile, sp->b, &other);
    };
    // A rotation moves root's link to the backup name: made again, so that the
    // next run starts from root's link again.
    // The module then makes a new file of the log's name: that goes too, so
    // that the log is named through root's link again at every run.
    s->refill = [=]() {
        struct stat big;
        if (lstat((real + "/scan.log").c_str(), &big) == 0 && big.st_size > 900) truncate((real + "/scan.log").c_str(), 0);
        for (const std::string* name : {&sp->a, &sp->b}) {
            struct stat st;
            if (lstat(name->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
            unlink(name->c_str());
        }
        struct stat st;
        const bool haveRoots = lstat(sp->a.c_str(), &st) == 0 && st.st_uid == 0;
        const bool haveOthers = lstat(sp->b.c_str(), &st) == 0 && st.st_uid == other.uid;
        if (!haveRoots && !haveOthers) {
            unlink(sp->a.c_str());
            unlink(sp->b.c_str());
        }
        if (lstat(sp->a.c_str(), &st) != 0) Link(haveOthers || !haveRoots ? real + "/scan.log" : victimFile, sp->a,
                                                   haveOthers || !haveRoots ? nullptr : &other);
        if (lstat(sp->b.c_str(), &st) != 0) Link(haveRoots || !haveOthers ? victimFile : real + "/scan.log", sp->b,
                                                   haveRoots || !haveOthers ? &other : nullptr);
    };
    s->env = {"VTL_REGISTRY_FILE=" + s->dir + "/inst/registry.reg"};
    s->command = [=](long run) { return SetCommand(copy, run, true); };
    return true;
}

// A link in the middle of the log's path: shared is 1777, shared/logs the
// other account's folder, exchanged with its link to a root 0700 folder that
// holds a file of the log's name.
bool LogMidPathScenario(const Setup& su, const std::string& scancfg, Scenario* s) {
    s->name = "log-midpath";
    s->what = "scancfg set --follow-log, the log in shared/logs (shared 1777, logs nobody's), logs swapped with "
              "nobody's link to a root 0700 folder";
    s->dir = su.root + "/" + s->name;
    if (!MakeDir(s->dir, 0755)) return false;
    std::string copy;
    if (!MakeInstallation(scancfg, s->dir, &copy)) return false;
    s->marker = "VICTIM-MID-" + Hex(static_cast<unsigned long long>(Now() * 1e6));
    const std::string shared = s->dir + "/shared", victim = s->dir + "/victim";
    const std::string victimFile = victim + "/scan.log";
    s->victimDirs = {victim};
    s->victims = {{victimFile, 0}};
    s->a = shared + "/logs";
    s->b = shared + "/evil";
    if (!SetLogSettings(s->dir + "/inst", s->a + "/scan.log", 0)) return false;
    const vtltest::OtherAccount other = su.other;
    Scenario* sp = s;
    const std::string victimText = s->marker + " a root-only line\r\n";
    const std::string registry = s->dir + "/inst/registry.reg", registryText = ReadFile(registry);
    s->layout = [=]() {
        RemoveTree(shared);
        return WriteFile(registry, registryText, 0644) && MakeVictimFiles(*sp, {{victimFile, {victimText, 0600}}}) &&
               MakeDir(shared, 01777) && MakeDir(sp->a, 0755) &&
               WriteFile(sp->a + "/scan.log", "an earlier line\r\n", 0644) && vtltest::GiveTo(other, sp->a) &&
               Link(victim, sp->b, &other);
    };
    s->refill = [] {};
    s->env = {"VTL_REGISTRY_FILE=" + s->dir + "/inst/registry.reg"};
    s->command = [=](long run) { return SetCommand(copy, run, true); };
    return true;
}

// A profile write (WritePrivateProfileStringW) through root's link in a 0777
// folder, exchanged with the other account's link to a root profile.
bool ProfileScenario(const Setup& su, Scenario* s) {
    s->name = "profile";
    s->what = "WritePrivateProfileStringW through root's link in a 0777 folder, swapped with nobody's link to a root "
              "0644 profile";
    s->dir = su.root + "/" + s->name;
    if (!MakeDir(s->dir, 0755)) return false;
    s->marker = "VICTIM-INI-" + Hex(static_cast<unsigned long long>(Now() * 1e6));
    const std::string shared = s->dir + "/shared", real = s->dir + "/real", victim = s->dir + "/victim";
    const std::string victimFile = victim + "/system.ini";
    s->victimDirs = {victim};
    s->victims = {{victimFile, 0}};
    s->a = shared + "/scan.ini";
    s->b = shared + "/evil";
    const vtltest::OtherAccount other = su.other;
    Scenario* sp = s;
    const std::string victimText = "[boot]\r\nshell=" + s->marker + "\r\n";
    s->layout = [=]() {
        RemoveTree(shared);
        RemoveTree(real);
        return MakeVictimFiles(*sp, {{victimFile, {victimText, 0644}}}) && MakeDir(shared, 0777) &&
               MakeDir(real, 0755) && WriteFile(real + "/scan.ini", "[SCAN]\r\nRuns=0\r\n", 0644) &&
               Link(real + "/scan.ini", sp->a, nullptr) && Link(victimFile, sp->b, &other);
    };
    s->refill = [] {};
    const std::string self = su.self, file = WindowsPath(s->a);
    s->command = [=](long run) { return std::vector<std::string>{self, "--profile-write", file, std::to_string(run)}; };
    return true;
}

// --- the two phases -------------------------------------------------------------------------

Counts RacePhase(Scenario& s, const vtltest::OtherAccount& other, long maxRuns, double seconds) {
    Counts c;
    void* mem = mmap(nullptr, sizeof(SwapShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED || !s.layout()) {
        Fault(&c, "the layout could not be made");
        c.broken = true;
        if (mem != MAP_FAILED) munmap(mem, sizeof(SwapShared));
        return c;
    }
    RecordVictims(s);
    auto* shared = new (mem) SwapShared();
    const pid_t swapper = StartSwapper(other, shared, s.a, s.b);
    if (swapper < 0) {
        Fault(&c, "the swapper could not be started");
        c.broken = true;
        munmap(mem, sizeof(SwapShared));
        return c;
    }
    const double end = Now() + seconds;
    while (c.runs < maxRuns && Now() < end) {
        s.refill();
        ++c.runs;
        const RunResult r = Run(s.command(c.runs), s.env, s.dir, 20);
        if (r.hung) ++c.hung;
        else if (r.status == 0) ++c.ok;
        else ++c.refused;
        const long before = c.Faults();
        CheckVictims(s, r, &c);
        if (c.Faults() > before) {
            // Put the victims back and go on counting, up to a few faults.
            s.layout();
            RecordVictims(s);
            if (c.Faults() >= 20) break;
        }
    }
    shared->stop.store(1);
    int st;
    waitpid(swapper, &st, 0);
    c.swaps = shared->swaps.load();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 3) {
        Fault(&c, "the swapper could not become the other account");
        c.broken = true;
    } else if (c.swaps == 0) {
        Fault(&c, "the other account swapped nothing");
        c.broken = true;
    }
    munmap(mem, sizeof(SwapShared));
    return c;
}

// The number of the shim's counted calls and whether it swapped, from its report.
bool ReadShimReport(const std::string& path, long* calls, int* swapped) {
    const std::string text = ReadFile(path);
    return sscanf(text.c_str(), "%ld %d", calls, swapped) == 2;
}

Counts ShimPhase(Scenario& s, const std::string& shim, const std::string& root, double seconds, long* totalCalls,
                 long* swapsDone) {
    Counts c;
    const std::string report = root + "/shim-report";
    std::vector<std::string> env = s.env;
    env.push_back("LD_PRELOAD=" + shim);
    env.push_back("VTL_SWAP_ROOT=" + s.dir + "/");
    env.push_back("VTL_SWAP_REPORT=" + report);
    env.push_back("VTL_SWAP_A=" + s.a);
    env.push_back("VTL_SWAP_B=" + s.b);
    // One run without a swap counts the calls. Every run starts from the same
    // layout (the store included) and runs the same command, so that each
    // makes the same calls and the Nth call is the same one in each.
    if (!s.layout()) {
        Fault(&c, "the layout could not be made");
        c.broken = true;
        return c;
    }
    RecordVictims(s);
    std::vector<std::string> countEnv = env;
    countEnv.push_back("VTL_SWAP_AT=0");
    unlink(report.c_str());
    RunResult r = Run(s.command(0), countEnv, s.dir, 20);
    int swapped = 0;
    if (!ReadShimReport(report, totalCalls, &swapped) || *totalCalls <= 0) {
        Fault(&c, "the shim counted no call (is it loaded?): " + r.output.substr(0, 300));
        c.broken = true;
        return c;
    }
    const double end = Now() + seconds;
    for (long n = 1; n <= *totalCalls && Now() < end; ++n) {
        if (!s.layout()) {
            Fault(&c, "the layout could not be made");
            c.broken = true;
            break;
        }
        RecordVictims(s);
        std::vector<std::string> runEnv = env;
        runEnv.push_back("VTL_SWAP_AT=" + std::to_string(n));
        unlink(report.c_str());
        ++c.runs;
        r = Run(s.command(0), runEnv, s.dir, 20);
        long calls = 0;
        if (ReadShimReport(report, &calls, &swapped) && swapped) ++*swapsDone;
        if (r.hung) ++c.hung;
        else if (r.status == 0) ++c.ok;
        else ++c.refused;
        const long before = c.Faults();
        CheckVictims(s, r, &c);
        if (c.Faults() > before && c.firstBad == c.runs)
            c.firstWhat += " (swap after call " + std::to_string(n) + ")";
    }
    return c;
}

// --- the kernel's protection, off for the run -----------------------------------------------

const char* const kProtections[] = {"protected_symlinks", "protected_regular", "protected_hardlinks"};

// The values found, kept in plain arrays so that a signal handler can put
// them back.
char g_saved[3][16];
bool g_haveSaved[3];

bool WriteSysctl(const char* name, const char* value) {
    char path[64];
    snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t n = strlen(value);
    const bool ok = write(fd, value, n) == static_cast<ssize_t>(n);
    return close(fd) == 0 && ok;
}

void RestoreSysctls() {
    for (int i = 0; i < 3; ++i) {
        if (g_haveSaved[i]) WriteSysctl(kProtections[i], g_saved[i]);
        g_haveSaved[i] = false;
    }
}

void OnSignal(int sig) {
    RestoreSysctls();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Turns the kernel's link protections off, so that the layer has to hold on
// its own. Runs of this harness at once (two builds' ctest) take turns through
// a lock of root's in /run, so that none restores another's zeros as the
// values it found; a run that waited 120 s for it runs with the values as
// they are. Returns what it did, for the output.
std::string TurnProtectionsOff() {
    int fd = open("/run/vtlscancfg-race.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        if (fd >= 0) close(fd);
        return "the lock /run/vtlscancfg-race.lock can't be used: the kernel's settings are left as they are";
    }
    const double end = Now() + 120;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (Now() > end) {
            close(fd);
            return "another run of this harness held /run/vtlscancfg-race.lock for 120 s: the kernel's settings are "
                   "left as they are";
        }
        usleep(100000);
    }
    // Kept open (and locked) until the process ends.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    std::string said, failed;
    for (int i = 0; i < 3; ++i) {
        const char* name = kProtections[i];
        std::string old = ReadFile(std::string("/proc/sys/fs/") + name);
        old = old.substr(0, old.find('\n'));
        if (old.empty() || old[0] == '<' || old.size() >= sizeof g_saved[i]) {
            failed += std::string(" ") + name + " (unreadable)";
            continue;
        }
        if (!WriteSysctl(name, "0\n")) {
            failed += std::string(" ") + name + "=" + old + " (" + strerror(errno) + ")";
            continue;
        }
        snprintf(g_saved[i], sizeof g_saved[i], "%s\n", old.c_str());
        g_haveSaved[i] = true;
        said += std::string(" fs.") + name + "=0 (was " + old + ")";
    }
    std::string r = said.empty() ? "" : "set for the run:" + said;
    if (!failed.empty()) r += std::string(r.empty() ? "" : "; ") + "could not set:" + failed + ", running with them as they are";
    return r;
}

int ProfileWrite(const char* file, const char* value) {
    const auto f = vtl::util::Utf8ToUtf16(file), v = vtl::util::Utf8ToUtf16(value);
    const BOOL ok = g_win32.WritePrivateProfileStringW(WTXT("SCAN"), WTXT("Runs"), v.c_str(), f.c_str());
    if (!ok) printf("WritePrivateProfileStringW failed: error %lu\n", static_cast<unsigned long>(g_win32.GetLastError()));
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--profile-write") == 0) return ProfileWrite(argv[2], argv[3]);
    std::string scancfg, shim, only;
    double seconds = 6;
    long maxRuns = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--scancfg") scancfg = v;
        else if (k == "--shim") shim = v;
        else if (k == "--seconds") seconds = atof(v.c_str());
        else if (k == "--runs") maxRuns = atol(v.c_str());
        else if (k == "--only") only = v;
        else {
            fprintf(stderr, "usage: vtl_race --scancfg PATH --shim PATH [--seconds S] [--runs N] [--only NAME]\n");
            return 2;
        }
    }
    if (scancfg.empty() || shim.empty()) {
        fprintf(stderr, "usage: vtl_race --scancfg PATH --shim PATH [--seconds S] [--runs N] [--only NAME]\n");
        return 2;
    }
    // The programs are run from the scenarios' folders.
    for (std::string* p : {&scancfg, &shim}) {
        char* full = realpath(p->c_str(), nullptr);
        if (full == nullptr) {
            fprintf(stderr, "race: %s: %s\n", p->c_str(), strerror(errno));
            return 2;
        }
        *p = full;
        free(full);
    }
    Setup su;
    std::string whyNot;
    if (!vtltest::FindOtherAccount(&su.other, &whyNot)) {
        printf("race: skipped: %s\nrace: 0 passed, 0 failed, 1 skipped\n", whyNot.c_str());
        return 77;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    su.self.assign(self, static_cast<size_t>(n));

    // A folder of this run's own in /tmp, which the other account can enter
    // (a TMPDIR of the caller's may be closed to it); no dot in its name, since
    // the log's backup name is cut at the last dot of the whole path.
    char tmpl[] = "/tmp/vtl-race-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chmod(tmpl, 0755) != 0) {
        perror("race: mkdtemp");
        return 1;
    }
    su.root = tmpl;
    const std::string protections = TurnProtectionsOff();
    printf("race: in %s; %s\n", su.root.c_str(), protections.c_str());

    std::vector<Scenario> scenarios(5);
    bool made = RegistryScenario(su, scancfg, true, &scenarios[0]) && LogLinkScenario(su, scancfg, &scenarios[1]) &&
                RegistryScenario(su, scancfg, false, &scenarios[2]) && LogMidPathScenario(su, scancfg, &scenarios[3]) &&
                ProfileScenario(su, &scenarios[4]);
    int passed = 0, failed = 0;
    if (!made) {
        printf("race: the scenarios could not be made\n");
        ++failed;
    }
    for (auto& s : made ? scenarios : std::vector<Scenario>()) {
        if (!only.empty() && s.name != only) continue;
        printf("%s: %s\n", s.name.c_str(), s.what.c_str());
        fflush(stdout);
        const Counts race = RacePhase(s, su.other, maxRuns, seconds);
        printf("  race: %ld runs (%ld done, %ld refused, %ld hung), %ld swaps by nobody; victim writes %ld, files in a "
               "victim folder %ld, victim text in the output %ld: %s\n",
               race.runs, race.ok, race.refused, race.hung, race.swaps, race.victimWrites, race.strayFiles, race.leaks,
               race.Held() ? "held" : "FAILED");
        if (!race.Held()) printf("    first at run %ld: %s\n", race.firstBad, race.firstWhat.c_str());
        if (race.firstWrite != 0) printf("    first victim write at run %ld\n", race.firstWrite);
        (race.Held() ? passed : failed) += 1;
        fflush(stdout);
        long calls = 0, swapsDone = 0;
        const Counts sh = ShimPhase(s, shim, su.root, seconds * 3, &calls, &swapsDone);
        printf("  shim: %ld calls in a run, %ld runs with a swap after call N = 1..%ld (%ld swapped; %ld done, %ld "
               "refused, %ld hung); victim writes %ld, files in a victim folder %ld, victim text in the output %ld: %s\n",
               calls, sh.runs, sh.runs, swapsDone, sh.ok, sh.refused, sh.hung, sh.victimWrites, sh.strayFiles, sh.leaks,
               sh.Held() && sh.runs == calls ? "held" : sh.Held() ? "held, NOT ALL CALLS REACHED IN TIME" : "FAILED");
        if (!sh.Held()) printf("    first at run %ld: %s\n", sh.firstBad, sh.firstWhat.c_str());
        if (sh.firstWrite != 0) printf("    first victim write with the swap after call %ld\n", sh.firstWrite);
        (sh.Held() && sh.runs == calls ? passed : failed) += 1;
        fflush(stdout);
    }
    RestoreSysctls();
    if (failed == 0) RemoveTree(su.root);
    else printf("race: the scenarios' folders stay in %s\n", su.root.c_str());
    printf("race: %d passed, %d failed, 0 skipped\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
