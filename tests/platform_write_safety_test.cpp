// The Linux layer's writes of its data files (the registry file, profile
// files) on a machine shared with other accounts: the write lock and its
// bounded wait, links, leftovers of killed writers, long names, the file size
// limit, read-only files, and the owner, group and mode of a replaced file.
//
// Linux only: these are rules of the layer's own files. On Windows the
// registry is the system's hive, which no other process can lock against a
// writer for ever, and which has no links, temporary files or modes; the
// win32 run has no side of them to show. Cases that need root and a second
// account (nobody) skip, saying so, where they can't have them.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_modes.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/write_lock.h"
#include "platform/registry_file.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtl::platform::posix::ErrnoToWin32;
using vtl::platform::posix::SetWriteLockWaitForTesting;
using vtl::platform::posix::WriteLockPath;
using vtltest::ScopedRegistry;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

typedef vtl::util::RegKey Key;

const char kHead[] = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest]\n\"Old\"=dword:00000001\n";

LONG SetDword(const char16_t* name, DWORD v) {
    Key k;
    LONG r = g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, k.Receive(), nullptr);
    if (r != ERROR_SUCCESS) return r;
    return g_win32.RegSetValueExW(k.Get(), reinterpret_cast<LPCWSTR>(name), 0, REG_DWORD,
                                  reinterpret_cast<BYTE*>(&v), 4);
}

LONG GetDword(const char16_t* name, DWORD* v) {
    Key k;
    LONG r = g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, KEY_READ, k.Receive());
    if (r != ERROR_SUCCESS) return r;
    DWORD cb = 4;
    return g_win32.RegQueryValueExW(k.Get(), reinterpret_cast<LPCWSTR>(name), nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(v), &cb);
}

std::string Bytes(const std::string& path) {
    std::string b;
    EXPECT_TRUE(vtltest::ReadTextFile(path, &b)) << path;
    return b;
}

struct stat Lstat(const std::string& path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path << ": " << strerror(errno);
    return st;
}

std::string NameOfPath(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The names in a folder that contain ".tmp.".
std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strstr(e->d_name, ".tmp.")) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

long long MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The write lock's wait for the life of the object.
struct ScopedLockWait {
    explicit ScopedLockWait(unsigned ms) { SetWriteLockWaitForTesting(ms); }
    ~ScopedLockWait() { SetWriteLockWaitForTesting(0); }
};

// Holds an exclusive flock on a file of its own open (another open file
// description, so it excludes this process's writers as another process's
// lock would).
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(m_fd, 0) << path;
        EXPECT_EQ(0, flock(m_fd, LOCK_EX));
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The second account, when this process can become it.
struct Account {
    uid_t uid;
    gid_t gid;
};

bool OtherAccount(Account* a, std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root, to act as a second account";
        return false;
    }
    struct passwd* pw = getpwnam("nobody");
    if (!pw) {
        *why = "there is no account \"nobody\"";
        return false;
    }
    a->uid = pw->pw_uid;
    a->gid = pw->pw_gid;
    return true;
}

#define REQUIRE_OTHER_ACCOUNT(a)                 \
    Account a;                                   \
    do {                                         \
        std::string why_;                        \
        if (!OtherAccount(&a, &why_)) GTEST_SKIP() << why_; \
    } while (0)

// Runs body in a forked child, as the account when given; the child's exit
// code (body's result), or -1 when it did not exit normally.
int InChild(const std::function<int()>& body, const Account* as = nullptr) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (as && (setgroups(0, nullptr) != 0 || setresgid(as->gid, as->gid, as->gid) != 0 ||
                   setresuid(as->uid, as->uid, as->uid) != 0))
            _exit(120);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder that the second account can reach (a test's own temporary folder
// sits in a private one), mode 0755, removed with everything in it.
class SharedDir {
public:
    SharedDir() { chmod(m_dir.Path().c_str(), 0755); }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    const std::string& Path() const { return m_dir.Path(); }

private:
    vtltest::TempDir m_dir{vtltest::TempDir::Reach::kOtherAccounts};
};

// VTL_REGISTRY_FILE for the life of the object (inside a ScopedRegistry,
// which puts the old value back).
void UseRegistryFile(const std::string& path) { setenv("VTL_REGISTRY_FILE", path.c_str(), 1); }

// ---------------------------------------------------------------------------
// The write lock.

TEST(RegistryWriteLock, AHeldLockFailsTheWriteAfterTheBoundAndReadersGoOn) {
    EXPECT_EQ(5000u, vtl::platform::posix::kWriteLockWaitMs);
    ScopedRegistry reg;
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kHead));
    // The first write makes the lock file (a single write: a later one would
    // hide the mode it was made with).
    DWORD two = 2;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(HKEY_LOCAL_MACHINE, WTXT("Top"), 0, REG_DWORD,
                                                    reinterpret_cast<BYTE*>(&two), 4));
    const struct stat lockInfo = Lstat(reg.FilePath() + ".lock");
    EXPECT_TRUE(S_ISREG(lockInfo.st_mode));
    EXPECT_EQ(0600u, lockInfo.st_mode & 07777);
    ASSERT_EQ(ERROR_SUCCESS, SetDword(u"Old", 2));
    const std::string before = Bytes(reg.FilePath());

    ScopedLockWait wait(300);
    {
        HeldLock held(reg.FilePath() + ".lock");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ERROR_LOCK_VIOLATION, SetDword(u"New", 1));
        const long long waited = MsSince(t0);
        EXPECT_GE(waited, 300);
        EXPECT_LT(waited, 5000);
        // Further writes of this process wait 100 ms each while the wait that
        // ran out is recent, so that a call of several writes fails in about
        // one wait; then the whole wait again.
        const auto t1 = std::chrono::steady_clock::now();
        EXPECT_EQ(ERROR_LOCK_VIOLATION, SetDword(u"New", 1));
        EXPECT_GE(MsSince(t1), 100);
        EXPECT_LT(MsSince(t1), 300);
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        const auto t2 = std::chrono::steady_clock::now();
        EXPECT_EQ(ERROR_LOCK_VIOLATION, SetDword(u"New", 1));
        EXPECT_GE(MsSince(t2), 300);
        EXPECT_EQ(before, Bytes(reg.FilePath()));
        EXPECT_TRUE(Temporaries(reg.FilePath().substr(0, reg.FilePath().rfind('/'))).empty());
        // Readers take no lock: they read the last whole file meanwhile.
        DWORD v = 0;
        EXPECT_EQ(ERROR_SUCCESS, GetDword(u"Old", &v));
        EXPECT_EQ(2u, v);
    }
    // A lock let go within the wait: the write goes through.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // past the short waits
    SetWriteLockWaitForTesting(4000);
    HeldLock held(reg.FilePath() + ".lock");
    std::thread release([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        held.Release();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_SUCCESS, SetDword(u"New", 1));
    EXPECT_GE(MsSince(t0), 100);
    release.join();
    DWORD v = 0;
    EXPECT_EQ(ERROR_SUCCESS, GetDword(u"New", &v));
    EXPECT_EQ(1u, v);
}

// The lock file is never opened through a link (nor is its target made), and
// is used only when it is a regular file of the caller's; an old lock file of
// ours that others could open becomes private.
TEST(RegistryWriteLock, ALockFileThatCannotBeTrustedIsRefused) {
    Account other;
    std::string noOther;
    const bool haveOther = OtherAccount(&other, &noOther);
    const struct {
        const char* what;
        std::function<void(const std::string& lock, const std::string& dir)> make;
        bool needsOther;
    } cases[] = {
        {"a link to a file that does not exist",
         [](const std::string& lock, const std::string& dir) { ASSERT_EQ(0, symlink((dir + "/planted").c_str(), lock.c_str())); },
         false},
        {"a link to a file of the caller's",
         [](const std::string& lock, const std::string& dir) {
             ASSERT_TRUE(vtltest::WriteTextFile(dir + "/planted", "x"));
             ASSERT_EQ(0, symlink((dir + "/planted").c_str(), lock.c_str()));
         },
         false},
        {"a folder", [](const std::string& lock, const std::string&) { ASSERT_EQ(0, mkdir(lock.c_str(), 0700)); }, false},
        {"a FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(0, mkfifo(lock.c_str(), 0600)); }, false},
        {"another account's file",
         [&other](const std::string& lock, const std::string&) {
             ASSERT_TRUE(vtltest::WriteTextFile(lock, ""));
             ASSERT_EQ(0, chown(lock.c_str(), other.uid, other.gid));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsOther && !haveOther) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << noOther << "\n";
            continue;
        }
        ScopedRegistry reg;
        const std::string dir = reg.FilePath().substr(0, reg.FilePath().rfind('/'));
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kHead));
        c.make(reg.FilePath() + ".lock", dir);
        const std::string planted = vtltest::FileExists(dir + "/planted") ? Bytes(dir + "/planted") : "(none)";
        EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(u"New", 1));
        EXPECT_EQ(kHead, Bytes(reg.FilePath()));
        EXPECT_EQ(planted, vtltest::FileExists(dir + "/planted") ? Bytes(dir + "/planted") : "(none)");
    }
    ScopedRegistry reg;
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kHead));
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath() + ".lock", ""));
    ASSERT_EQ(0, chmod((reg.FilePath() + ".lock").c_str(), 0644));
    EXPECT_EQ(ERROR_SUCCESS, SetDword(u"New", 1));
    EXPECT_EQ(0600u, Lstat(reg.FilePath() + ".lock").st_mode & 07777);
}

// A second account can't open the lock of root's registry file, so it can't
// hold it; a lock that root makes for that account's file is that account's,
// so the file's owner can still write it.
TEST(RegistryWriteLock, ASecondAccountCanNotHoldTheLockOfAnothersFile) {
    REQUIRE_OTHER_ACCOUNT(nobody);
    SharedDir dir;
    ScopedRegistry reg;
    UseRegistryFile(dir.File("root.reg"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("root.reg"), kHead));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(u"New", 1));
    const std::string lock = dir.File("root.reg.lock");
    EXPECT_EQ(1, InChild(
                     [&] {
                         const int fd = open(lock.c_str(), O_RDONLY);
                         if (fd < 0) return errno == EACCES ? 1 : 2;
                         return flock(fd, LOCK_SH | LOCK_NB) == 0 ? 3 : 4;
                     },
                     &nobody));

    UseRegistryFile(dir.File("nobody.reg"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("nobody.reg"), kHead));
    ASSERT_EQ(0, chown(dir.File("nobody.reg").c_str(), nobody.uid, nobody.gid));
    ASSERT_EQ(0, chown(dir.Path().c_str(), nobody.uid, nobody.gid));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(u"ByRoot", 1));
    EXPECT_EQ(nobody.uid, Lstat(dir.File("nobody.reg.lock")).st_uid);
    EXPECT_EQ(0, InChild([] { return static_cast<int>(SetDword(u"ByNobody", 2)); }, &nobody));
    DWORD v = 0;
    EXPECT_EQ(ERROR_SUCCESS, GetDword(u"ByNobody", &v));
    EXPECT_EQ(2u, v);
    ASSERT_EQ(0, chown(dir.Path().c_str(), 0, 0));
}

// ---------------------------------------------------------------------------
// Links.

TEST(RegistryLinks, ALinkOfTheCallerIsWrittenThroughToItsTarget) {
    ScopedRegistry reg;
    vtltest::TempDir dir;
    ASSERT_TRUE(vtltest::MakeDir(dir.File("real")));
    const std::string target = dir.File("real") + "/registry.reg", link = dir.File("registry.reg"),
                      second = dir.File("again.reg");
    ASSERT_TRUE(vtltest::WriteTextFile(target, kHead));
    ASSERT_EQ(0, symlink("real/registry.reg", link.c_str()));
    ASSERT_EQ(0, symlink("registry.reg", second.c_str()));  // a link to the link
    for (const std::string& name : {link, second}) {
        SCOPED_TRACE(name);
        UseRegistryFile(name);
        ASSERT_EQ(ERROR_SUCCESS, SetDword(name == link ? u"ViaLink" : u"ViaSecond", 7));
        EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
        EXPECT_TRUE(S_ISLNK(Lstat(second).st_mode));
        EXPECT_NE(std::string::npos, Bytes(target).find(name == link ? "\"ViaLink\"=dword:00000007"
                                                                      : "\"ViaSecond\"=dword:00000007"));
    }
    // Every name of the file meets at the target's lock.
    EXPECT_TRUE(vtltest::FileExists(dir.File("real") + "/registry.reg.lock"));
    EXPECT_FALSE(vtltest::FileExists(link + ".lock"));
    EXPECT_FALSE(vtltest::FileExists(second + ".lock"));
    EXPECT_TRUE(Temporaries(dir.Path()).empty());
    EXPECT_TRUE(Temporaries(dir.File("real")).empty());
    ScopedLockWait wait(200);
    HeldLock held(dir.File("real") + "/registry.reg.lock");
    UseRegistryFile(link);
    EXPECT_EQ(ERROR_LOCK_VIOLATION, SetDword(u"Blocked", 1));
}

// A link that another account planted in a shared folder (sticky, world
// writable, as /tmp) is neither followed to read nor to write, and what it
// points at stays as it was.
TEST(RegistryLinks, ALinkThatAnotherAccountPlantedIsNeitherReadNorWritten) {
    REQUIRE_OTHER_ACCOUNT(nobody);
    SharedDir dir;
    ScopedRegistry reg;
    ASSERT_TRUE(vtltest::MakeDir(dir.File("shared")));
    ASSERT_EQ(0, chmod(dir.File("shared").c_str(), 01777));
    const std::string victim = dir.File("victim.reg"), link = dir.File("shared") + "/registry.reg";
    ASSERT_TRUE(vtltest::WriteTextFile(victim, kHead));
    ASSERT_EQ(0, chmod(victim.c_str(), 0644));
    ASSERT_EQ(0, InChild([&] { return symlink(victim.c_str(), link.c_str()) == 0 ? 0 : 1; }, &nobody));
    UseRegistryFile(link);
    const vtl::platform::RegistryFileReport report = vtl::platform::CheckRegistryFile();
    EXPECT_EQ(vtl::platform::RegistryFileState::kUnreadable, report.state);
    EXPECT_NE(std::string::npos, report.problem.find("another account")) << report.problem;
    DWORD v = 0;
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetDword(u"Old", &v));
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(u"New", 1));
    EXPECT_EQ(kHead, Bytes(victim));
    EXPECT_EQ(0644u, Lstat(victim).st_mode & 07777);
    EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
    EXPECT_FALSE(vtltest::FileExists(link + ".lock"));
    EXPECT_FALSE(vtltest::FileExists(victim + ".lock"));
}

// ---------------------------------------------------------------------------
// Leftovers of killed writers, long names, the file size limit.

// A writer whose temporary names are taken (a killed writer's leftovers
// under the same pid) skips them; the leftovers of writers that no longer run
// are removed at the next write, when they are the caller's regular files.
TEST(RegistryLeftovers, TakenNamesAreSkippedAndDeadWritersLeftoversRemoved) {
    ScopedRegistry reg;
    const std::string dir = reg.FilePath().substr(0, reg.FilePath().rfind('/'));
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kHead));
    int go[2];
    ASSERT_EQ(0, pipe(go));
    // The child only reads, closes and execs: what it needs is made before the fork.
    const std::string self = vtltest::SelfPath();
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        close(go[1]);
        if (read(go[0], &c, 1) != 1) _exit(126);
        execl(self.c_str(), self.c_str(), "--child", "reg-write-values", "x", "3", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    // The names the child will try first, taken before it starts.
    for (int n = 0; n < 10; ++n)
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath() + ".tmp." + std::to_string(pid) + "." + std::to_string(n), "left"));
    ASSERT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, Bytes(reg.FilePath()).find("\"x2\"=dword:00000002"));
    EXPECT_EQ(10u, Temporaries(dir).size());  // its writer ran while it wrote

    // Now that writer is gone. A live writer's files, another account's and
    // a link that looks like one stay.
    pid_t live = fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        pause();
        _exit(0);
    }
    const std::string liveTmp = reg.FilePath() + ".tmp." + std::to_string(live) + ".0";
    const std::string linkTmp = reg.FilePath() + ".tmp." + std::to_string(pid) + ".99";
    ASSERT_TRUE(vtltest::WriteTextFile(liveTmp, "live"));
    ASSERT_EQ(0, symlink("nowhere", linkTmp.c_str()));
    std::vector<std::string> stay = {NameOfPath(liveTmp), NameOfPath(linkTmp)};
    Account other;
    std::string noOther;
    if (OtherAccount(&other, &noOther)) {
        const std::string foreign = reg.FilePath() + ".tmp." + std::to_string(pid) + ".98";
        ASSERT_TRUE(vtltest::WriteTextFile(foreign, "theirs"));
        ASSERT_EQ(0, chown(foreign.c_str(), other.uid, other.gid));
        stay.push_back(NameOfPath(foreign));
    } else {
        std::cout << "[ SKIPPED  ] another account's leftover: " << noOther << "\n";
    }
    EXPECT_EQ(ERROR_SUCCESS, SetDword(u"After", 1));
    std::vector<std::string> left = Temporaries(dir);
    std::sort(left.begin(), left.end());
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(stay, left);
    kill(live, SIGKILL);
    waitpid(live, &status, 0);
}

// Names up to NAME_MAX are written: the temporary and lock names are
// shortened (with a hash of the name) where the name and suffix would not fit.
TEST(RegistryLeftovers, FileNamesUpToNameMaxAreWritable) {
    for (size_t length : {200u, 240u, 250u, 255u}) {
        SCOPED_TRACE(length);
        ScopedRegistry reg;
        vtltest::TempDir dir;
        const std::string name = std::string(length - 4, 'r') + ".reg";
        UseRegistryFile(dir.File(name));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(u"Long", 1));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(u"Long", 2));
        DWORD v = 0;
        EXPECT_EQ(ERROR_SUCCESS, GetDword(u"Long", &v));
        EXPECT_EQ(2u, v);
        EXPECT_TRUE(Temporaries(dir.Path()).empty());
        const std::string lock = WriteLockPath(dir.File(name));
        EXPECT_TRUE(vtltest::FileExists(lock)) << lock;
        EXPECT_EQ(length + 5 <= 255, lock == dir.File(name) + ".lock") << lock;
    }
}

// Past the file size limit (SIGXFSZ ignored, as scancfg does) a write fails
// with ERROR_FILE_TOO_LARGE, leaves the file as it was and no temporary file.
TEST(RegistryLimits, AWritePastTheFileSizeLimitFailsCleanly) {
    ScopedRegistry reg;
    const std::string dir = reg.FilePath().substr(0, reg.FilePath().rfind('/'));
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kHead));
    const int code = InChild([] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 250;
        Key k;
        if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, k.Receive(), nullptr) != ERROR_SUCCESS)
            return 251;
        std::vector<BYTE> big(6000, 0xAB);
        const LONG r = g_win32.RegSetValueExW(k.Get(), WTXT("Big"), 0, REG_BINARY, big.data(),
                                              static_cast<DWORD>(big.size()));
        return r == ERROR_SUCCESS ? 0 : static_cast<int>(r & 0xFF);
    });
    EXPECT_EQ(static_cast<int>(ERROR_FILE_TOO_LARGE), code);
    EXPECT_EQ(kHead, Bytes(reg.FilePath()));
    EXPECT_TRUE(Temporaries(dir).empty());
}

// ---------------------------------------------------------------------------
// Read-only files; the owner, group and mode of a replaced file.

TEST(RegistryFileModes, AReadOnlyFileRefusesWritesForItsOwnerAndRoot) {
    for (mode_t mode : {0444, 0400, 0464}) {
        SCOPED_TRACE(mode);
        ScopedRegistry reg;
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kHead));
        ASSERT_EQ(0, chmod(reg.FilePath().c_str(), mode));
        EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(u"New", 1));
        EXPECT_EQ(kHead, Bytes(reg.FilePath()));
        EXPECT_EQ(mode, Lstat(reg.FilePath()).st_mode & 07777);
        DWORD v = 0;
        EXPECT_EQ(ERROR_SUCCESS, GetDword(u"Old", &v));  // still read
    }
    Account nobody;
    std::string why;
    if (!OtherAccount(&nobody, &why)) {
        std::cout << "[ SKIPPED  ] a read-only file of an account that is not root: " << why << "\n";
        return;
    }
    SharedDir dir;
    ScopedRegistry reg;
    UseRegistryFile(dir.File("ro.reg"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("ro.reg"), kHead));
    ASSERT_EQ(0, chown(dir.Path().c_str(), nobody.uid, nobody.gid));
    ASSERT_EQ(0, chown(dir.File("ro.reg").c_str(), nobody.uid, nobody.gid));
    ASSERT_EQ(0, chmod(dir.File("ro.reg").c_str(), 0444));
    EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED),
              InChild([] { return static_cast<int>(SetDword(u"New", 1)); }, &nobody));
    EXPECT_EQ(kHead, Bytes(dir.File("ro.reg")));
    ASSERT_EQ(0, chown(dir.Path().c_str(), 0, 0));
}

TEST(RegistryFileModes, AReplacementKeepsOwnerGroupAndMode) {
    {
        ScopedRegistry reg;
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), kHead));
        ASSERT_EQ(0, chmod(reg.FilePath().c_str(), 0640));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(u"New", 1));
        EXPECT_EQ(0640u, Lstat(reg.FilePath()).st_mode & 07777);
    }
    REQUIRE_OTHER_ACCOUNT(nobody);
    // Root writing another account's file leaves it that account's.
    SharedDir dir;
    ScopedRegistry reg;
    UseRegistryFile(dir.File("theirs.reg"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("theirs.reg"), kHead));
    ASSERT_EQ(0, chown(dir.File("theirs.reg").c_str(), nobody.uid, nobody.gid));
    ASSERT_EQ(0, chmod(dir.File("theirs.reg").c_str(), 0604));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(u"New", 1));
    const struct stat st = Lstat(dir.File("theirs.reg"));
    EXPECT_EQ(nobody.uid, st.st_uid);
    EXPECT_EQ(nobody.gid, st.st_gid);
    EXPECT_EQ(0604u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, Bytes(dir.File("theirs.reg")).find("\"New\"=dword:00000001"));
}

// ---------------------------------------------------------------------------
// Profile files: the same lock across processes, and the same replacement.

int ProfileWriteKeysChild(const std::vector<std::string>& args) {
    if (args.size() < 3) return 2;
    const WString file = vtltest::ToWinPath(args[0]);
    const int count = std::stoi(args[2]);
    for (int i = 0; i < count; ++i) {
        const WString key = Utf8ToUtf16(args[1] + "-" + std::to_string(i)), value = Utf8ToUtf16("v" + std::to_string(i));
        if (!g_win32.WritePrivateProfileStringW(WTXT("Keys"), key.c_str(), value.c_str(), file.c_str())) return 3;
    }
    return 0;
}
const bool kProfileWriteKeysChild = vtltest::RegisterChildMode("profile-write-keys", &ProfileWriteKeysChild);

// On Windows the profile functions are the system's, and how they exclude
// writers of other processes is theirs: the lock file here is this layer's.
TEST(ProfileWriteLock, EightProcessesWritingTwentyKeysEachLoseNothing) {
    vtltest::TempDir dir;
    const std::string path = dir.File("shared.ini");
    ASSERT_TRUE(vtltest::WriteTextFile(path, "[Keys]\r\n"));
    std::vector<std::unique_ptr<vtltest::ChildProcess>> writers;
    for (int p = 0; p < 8; ++p) {
        writers.emplace_back(new vtltest::ChildProcess);
        ASSERT_TRUE(writers.back()->Start(vtltest::SelfPath(),
                                          {"--child", "profile-write-keys", path, "p" + std::to_string(p), "20"}));
    }
    for (auto& w : writers) {
        int code = -1;
        ASSERT_TRUE(w->Wait(120000, &code));
        EXPECT_EQ(0, code) << "signal " << w->TermSignal();
    }
    const WString file = vtltest::ToWinPath(path);
    int kept = 0;
    for (int p = 0; p < 8; ++p)
        for (int i = 0; i < 20; ++i) {
            WCHAR buf[16];
            const WString key = Utf8ToUtf16("p" + std::to_string(p) + "-" + std::to_string(i));
            g_win32.GetPrivateProfileStringW(WTXT("Keys"), key.c_str(), WTXT(""), buf, 16, file.c_str());
            if (vtl::util::Utf16ToUtf8(buf) == "v" + std::to_string(i)) ++kept;
        }
    std::cout << "[ NOTE     ] " << kept << " of 160 keys kept\n";
    EXPECT_EQ(160, kept);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());
}

TEST(ProfileWriteLock, HeldLockLinksAndReadOnlyFilesAsForTheRegistry) {
    vtltest::TempDir dir;
    const std::string path = dir.File("a.ini");
    const WString file = vtltest::ToWinPath(path);
    ASSERT_TRUE(vtltest::WriteTextFile(path, "[S]\r\nK=1\r\n"));
    {
        ScopedLockWait wait(200);
        HeldLock held(path + ".lock");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("K"), WTXT("2"), file.c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), g_win32.GetLastError());
        EXPECT_GE(MsSince(t0), 200);
        EXPECT_EQ("[S]\r\nK=1\r\n", Bytes(path));
    }
    EXPECT_EQ(0600u, Lstat(path + ".lock").st_mode & 07777);

    ASSERT_EQ(0, chmod(path.c_str(), 0444));
    EXPECT_FALSE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("K"), WTXT("2"), file.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_win32.GetLastError());
    EXPECT_EQ("[S]\r\nK=1\r\n", Bytes(path));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));

    ASSERT_EQ(0, symlink("a.ini", dir.File("link.ini").c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("K"), WTXT("3"),
                                                   vtltest::ToWinPath(dir.File("link.ini")).c_str()));
    EXPECT_TRUE(S_ISLNK(Lstat(dir.File("link.ini")).st_mode));
    EXPECT_EQ("[S]\r\nK=3\r\n", Bytes(path));
    EXPECT_EQ(0640u, Lstat(path).st_mode & 07777);
    EXPECT_FALSE(vtltest::FileExists(dir.File("link.ini.lock")));
}

}  // namespace

#endif  // !_WIN32
