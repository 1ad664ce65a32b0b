// The log file's mutex as the platform table sees it: opened once per
// refresh and kept while the file stays the same, switched and closed (once no
// writer holds it) when the file changes, "Global\" with a security
// descriptor for every account, "Local\" when "Global\" is refused, and
// unguarded lines when neither can be had.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "child_modes.h"
#include "log_test_env.h"

#ifdef _WIN32
#include <aclapi.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vtltest;
using vtl::platform::g_win32;
using vtl::platform::kRealWin32Api;

namespace {

// Every mutex call, in order, for the checks.
struct MutexCall {
    std::string what;  // "create", "wait", "release", "close"
    std::string name;  // create: the name asked for
    HANDLE handle;     // create: the result; others: the argument
};

struct Recorder {
    std::mutex lock;
    std::vector<MutexCall> calls;
    std::vector<HANDLE> mutexes;         // every handle that create gave
    std::string refuse[2];               // create fails for names with these prefixes
    const SECURITY_ATTRIBUTES* sa = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD access = 0;
    bool everyoneAce = false;            // Windows: the descriptor's DACL as asked
    std::vector<HLOCAL> freed;
    // A gate for the next wait: the waiting thread says it has arrived and
    // stays until the test opens the gate.
    bool gateArmed = false, arrived = false, gateOpen = false;
    std::condition_variable changed;

    void Add(const char* what, const std::string& name, HANDLE h) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(MutexCall{what, name, h});
    }
    bool IsMutex(HANDLE h) {
        std::lock_guard<std::mutex> g(lock);
        for (HANDLE m : mutexes)
            if (m == h) return true;
        return false;
    }
    std::vector<MutexCall> Calls(const char* what) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<MutexCall> out;
        for (const MutexCall& c : calls)
            if (c.what == what) out.push_back(c);
        return out;
    }
};
Recorder* g_rec = nullptr;

#ifdef _WIN32
// The DACL grants SYNCHRONIZE | MUTEX_MODIFY_STATE to Everyone, and nothing else.
bool GrantsEveryoneWaitAndRelease(PSECURITY_DESCRIPTOR sd) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) return false;
    if (dacl->AceCount != 1) return false;
    void* ace = nullptr;
    if (!GetAce(dacl, 0, &ace)) return false;
    ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    BYTE world[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(world);
    if (!CreateWellKnownSid(WinWorldSid, nullptr, world, &size)) return false;
    return allowed->Mask == (SYNCHRONIZE | MUTEX_MODIFY_STATE) && EqualSid(&allowed->SidStart, world);
}
#endif

HANDLE WINAPI RecordingCreate(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
    std::string n = name ? Utf16ToUtf8(name) : std::string();
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(g_rec->lock);
        for (const std::string& prefix : g_rec->refuse)
            if (!prefix.empty() && n.compare(0, prefix.size(), prefix) == 0) refused = true;
        g_rec->sa = sa;
        g_rec->descriptor = sa ? sa->lpSecurityDescriptor : nullptr;
        g_rec->access = access;
#ifdef _WIN32
        g_rec->everyoneAce = sa && sa->lpSecurityDescriptor && GrantsEveryoneWaitAndRelease(sa->lpSecurityDescriptor);
#endif
    }
    HANDLE h = refused ? nullptr : kRealWin32Api.CreateMutexExW(sa, name, flags, access);
    if (h != nullptr) {
        std::lock_guard<std::mutex> g(g_rec->lock);
        g_rec->mutexes.push_back(h);
    }
    g_rec->Add("create", n, h);
    return h;
}

DWORD WINAPI RecordingWait(HANDLE h, DWORD ms) {
    if (g_rec->IsMutex(h)) {
        g_rec->Add("wait", "", h);
        std::unique_lock<std::mutex> g(g_rec->lock);
        if (g_rec->gateArmed) {
            g_rec->gateArmed = false;
            g_rec->arrived = true;
            g_rec->changed.notify_all();
            g_rec->changed.wait(g, [] { return g_rec->gateOpen; });
        }
    }
    return kRealWin32Api.WaitForSingleObject(h, ms);
}

BOOL WINAPI RecordingRelease(HANDLE h) {
    g_rec->Add("release", "", h);
    return kRealWin32Api.ReleaseMutex(h);
}

BOOL WINAPI RecordingClose(HANDLE h) {
    if (g_rec->IsMutex(h)) g_rec->Add("close", "", h);
    return kRealWin32Api.CloseHandle(h);
}

HLOCAL WINAPI RecordingLocalFree(HLOCAL h) {
    {
        std::lock_guard<std::mutex> g(g_rec->lock);
        g_rec->freed.push_back(h);
    }
    return kRealWin32Api.LocalFree(h);
}

// A log that writes every level to the file named by LOGNAME, with the mutex
// calls recorded.
class LogLock : public testing::Test {
protected:
    LogLock()
        : m_create(g_win32.CreateMutexExW, &RecordingCreate),
          m_wait(g_win32.WaitForSingleObject, &RecordingWait),
          m_release(g_win32.ReleaseMutex, &RecordingRelease),
          m_close(g_win32.CloseHandle, &RecordingClose),
          m_free(g_win32.LocalFree, &RecordingLocalFree) {
        g_rec = &m_rec;
        env.SetKey("LEVEL", "0xFF");
        env.SetKey("OUTPUT", "1");
        UseLog("one.log");
    }
    ~LogLock() override {
        vtl::log::ResetLogSettingsForTest();  // closes the mutexes while the shims still see them
        g_rec = nullptr;
    }
    void UseLog(const std::string& name) { env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile(name)).c_str()); }
    static void Line(const char* text) { vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("%S"), text); }
    std::string Log(const std::string& name) {
        std::string s;
        ReadTextFile(env.File(name), &s);
        return s;
    }
    static size_t Count(const std::vector<MutexCall>& calls, HANDLE h) {
        size_t n = 0;
        for (const MutexCall& c : calls) n += c.handle == h ? 1 : 0;
        return n;
    }

    LogTestEnv env;
    Recorder m_rec;
    ScopedWin32Override<decltype(&::CreateMutexExW)> m_create;
    ScopedWin32Override<decltype(&::WaitForSingleObject)> m_wait;
    ScopedWin32Override<decltype(&::ReleaseMutex)> m_release;
    ScopedWin32Override<decltype(&::CloseHandle)> m_close;
    ScopedWin32Override<decltype(&::LocalFree)> m_free;
};

TEST_F(LogLock, OpenedOncePerRefreshNotPerLine) {
    env.Refresh();
    std::vector<MutexCall> created = m_rec.Calls("create");
    ASSERT_EQ(1u, created.size());
    HANDLE mutex = created[0].handle;
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(0u, created[0].name.find("Global\\vtlscancfg.log.")) << created[0].name;

    for (int i = 0; i < 20; ++i) Line("a line");
    env.Refresh();  // the same file: the mutex is kept
    for (int i = 0; i < 20; ++i) Line("a line");

    EXPECT_EQ(1u, m_rec.Calls("create").size());
    EXPECT_EQ(40u, Count(m_rec.Calls("wait"), mutex));
    EXPECT_EQ(40u, Count(m_rec.Calls("release"), mutex));
    EXPECT_TRUE(m_rec.Calls("close").empty());
    std::string log = Log("one.log");
    EXPECT_EQ(40, std::count(log.begin(), log.end(), '\n'));
}

TEST_F(LogLock, ANewLogNameSwitchesMutexesAndTheOldOneClosesWhenItsWriterIsDone) {
    env.Refresh();
    HANDLE old = m_rec.Calls("create").at(0).handle;
    ASSERT_NE(nullptr, old);

    // A writer of the first file waits at the mutex while the name changes.
    {
        std::lock_guard<std::mutex> g(m_rec.lock);
        m_rec.gateArmed = true;
    }
    std::thread writer([] { Line("held"); });
    {
        std::unique_lock<std::mutex> g(m_rec.lock);
        m_rec.changed.wait(g, [&] { return m_rec.arrived; });
    }
    UseLog("two.log");
    env.Refresh();
    std::vector<MutexCall> created = m_rec.Calls("create");
    ASSERT_EQ(2u, created.size());
    HANDLE next = created[1].handle;
    ASSERT_NE(nullptr, next);
    EXPECT_NE(created[0].name, created[1].name);
    EXPECT_TRUE(m_rec.Calls("close").empty()) << "closed while a writer holds it";

    {
        std::lock_guard<std::mutex> g(m_rec.lock);
        m_rec.gateOpen = true;
    }
    m_rec.changed.notify_all();
    writer.join();
    std::vector<MutexCall> closed = m_rec.Calls("close");
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ(old, closed[0].handle);
    EXPECT_NE(std::string::npos, Log("one.log").find("held"));

    Line("after");
    EXPECT_EQ(1u, Count(m_rec.Calls("wait"), next));
    EXPECT_NE(std::string::npos, Log("two.log").find("after"));
    EXPECT_EQ(std::string::npos, Log("one.log").find("after"));
}

TEST_F(LogLock, GlobalRefusedFallsBackToLocalNeitherWritesUnguarded) {
    struct Case {
        const char* refuse[2];
        bool guarded;
    } cases[] = {
        {{"Global\\", ""}, true},
        {{"Global\\", "Local\\"}, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        vtl::log::ResetLogSettingsForTest();
        {
            std::lock_guard<std::mutex> g(m_rec.lock);
            m_rec.calls.clear();
            m_rec.refuse[0] = c.refuse[0];
            m_rec.refuse[1] = c.refuse[1];
        }
        std::string log = "r" + std::to_string(round++) + ".log";
        UseLog(log);
        env.Refresh();
        Line("still written");
        std::vector<MutexCall> created = m_rec.Calls("create");
        ASSERT_EQ(2u, created.size()) << c.refuse[1];
        EXPECT_EQ(0u, created[0].name.find("Global\\"));
        EXPECT_EQ("Local\\" + created[0].name.substr(7), created[1].name);
        EXPECT_EQ(c.guarded, created[1].handle != nullptr);
        std::vector<MutexCall> waits = m_rec.Calls("wait");
        if (c.guarded) {
            ASSERT_EQ(1u, waits.size());
            EXPECT_EQ(created[1].handle, waits[0].handle);
        } else {
            EXPECT_TRUE(waits.empty());
        }
        EXPECT_NE(std::string::npos, Log(log).find("still written")) << c.refuse[1];
    }
}

// A process that could only have "Local\" tries "Global\" again at each
// refresh, and moves to it once another writer has made it there.
TEST_F(LogLock, ALocalFallbackMovesToGlobalOnceGlobalCanBeHad) {
    {
        std::lock_guard<std::mutex> g(m_rec.lock);
        m_rec.refuse[0] = "Global\\";
    }
    env.Refresh();
    std::vector<MutexCall> created = m_rec.Calls("create");
    ASSERT_EQ(2u, created.size());
    HANDLE local = created[1].handle;
    ASSERT_NE(nullptr, local);

    env.Refresh();  // still refused: the session's mutex is kept
    created = m_rec.Calls("create");
    ASSERT_EQ(3u, created.size());
    EXPECT_EQ(0u, created[2].name.find("Global\\"));
    Line("on the session's mutex");
    EXPECT_EQ(local, m_rec.Calls("wait").back().handle);
    EXPECT_TRUE(m_rec.Calls("close").empty());

    {
        std::lock_guard<std::mutex> g(m_rec.lock);
        m_rec.refuse[0].clear();
    }
    env.Refresh();
    created = m_rec.Calls("create");
    ASSERT_EQ(4u, created.size());
    EXPECT_EQ(0u, created[3].name.find("Global\\"));
    HANDLE global = created[3].handle;
    ASSERT_NE(nullptr, global);
    std::vector<MutexCall> closed = m_rec.Calls("close");
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ(local, closed[0].handle);
    Line("on the machine's mutex");
    EXPECT_EQ(global, m_rec.Calls("wait").back().handle);

    env.Refresh();  // now kept: nothing is opened again
    EXPECT_EQ(4u, m_rec.Calls("create").size());
    std::string log = Log("one.log");
    EXPECT_NE(std::string::npos, log.find("on the session's mutex"));
    EXPECT_NE(std::string::npos, log.find("on the machine's mutex"));
}

TEST_F(LogLock, TheSecurityDescriptorLetsEveryAccountWaitAndRelease) {
    env.Refresh();
    ASSERT_EQ(1u, m_rec.Calls("create").size());
    ASSERT_NE(nullptr, m_rec.sa);
    ASSERT_NE(nullptr, m_rec.descriptor);
    EXPECT_EQ(static_cast<DWORD>(SYNCHRONIZE | MUTEX_MODIFY_STATE), m_rec.access);
    ASSERT_EQ(1u, m_rec.freed.size());
    EXPECT_EQ(m_rec.descriptor, m_rec.freed[0]);
#ifdef _WIN32
    EXPECT_TRUE(m_rec.everyoneAce);
#else
    // What the descriptor does on Linux: the lock file may be opened (and so
    // locked) by other accounts.
    int lockFiles = 0;
    if (DIR* d = opendir(env.File("global").c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.compare(0, 6, "mutex-") != 0) continue;
            struct stat st;
            ASSERT_EQ(0, stat(env.File("global/" + name).c_str(), &st));
            EXPECT_EQ(0044u, st.st_mode & 0044u) << name;
            ++lockFiles;
        }
        closedir(d);
    }
    EXPECT_EQ(1, lockFiles);
#endif
}

// Child: logs one line into the installation args[0] and ends without tidying
// up, with CloseHandle noting in the file args[1] when the log's mutex is
// closed; the module's unload (here: the program's end) must close it.
HANDLE g_exitMutex = nullptr;
std::string g_exitNote;
BOOL WINAPI NotingClose(HANDLE h) {
    if (h != nullptr && h == g_exitMutex) {
        if (FILE* f = fopen(g_exitNote.c_str(), "ab")) {
            fputs("closed", f);
            fclose(f);
        }
    }
    return kRealWin32Api.CloseHandle(h);
}
LogTestEnv* g_leftAlive = nullptr;  // nothing but the unload may close the mutex
int LogAndEndChild(const std::vector<std::string>& args) {
    if (args.size() != 2) return 9;
    g_leftAlive = new LogTestEnv(args[0]);
    g_leftAlive->Refresh();
    vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("before the end"));
    g_exitMutex = vtl::log::GetLogSettingsForTest().file.mutex;
    if (g_exitMutex == nullptr) return 2;
    g_exitNote = args[1];
    g_win32.CloseHandle = &NotingClose;
    return 0;
}
const bool kLogAndEnd = RegisterChildMode("log-and-end", &LogAndEndChild);

TEST(LogLockProcess, TheModulesEndClosesTheMutex) {
    LogTestEnv env;
    env.SetKey("LEVEL", "0xFF");
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("end.log")).c_str());
    EXPECT_EQ(0, RunProcess(SelfPath(), {"--child", "log-and-end", env.Dir(), env.File("note.txt")}, 20000));
    std::string note, log;
    EXPECT_TRUE(ReadTextFile(env.File("note.txt"), &note));
    EXPECT_EQ("closed", note);
    EXPECT_TRUE(ReadTextFile(env.File("end.log"), &log));
    EXPECT_NE(std::string::npos, log.find("before the end"));
}

// Child: takes the mutex named args[0] and ends without releasing it.
int HoldAndEndChild(const std::vector<std::string>& args) {
    if (args.size() != 1) return 9;
    HANDLE h = g_win32.CreateMutexExW(nullptr, Utf8ToUtf16(args[0]).c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (h == nullptr || g_win32.WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) return 2;
    return 0;
}
const bool kHoldAndEnd = RegisterChildMode("mutex-hold-and-end", &HoldAndEndChild);

// A writer process that dies holding the log file's mutex (in the middle of
// a line) leaves it abandoned: the next writer gets it at once, told so.
TEST(LogLockProcess, AnOwnerProcessThatEndsLeavesTheLocalMutexAbandoned) {
    TempDir runtime;
#ifndef _WIN32
    setenv("VTL_RUNTIME_DIR", runtime.Path().c_str(), 1);
#endif
    std::string name = "Local\\vtltest-abandoned-" + std::to_string(g_win32.GetCurrentProcessId());
    HANDLE h = g_win32.CreateMutexExW(nullptr, Utf8ToUtf16(name).c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, RunProcess(SelfPath(), {"--child", "mutex-hold-and-end", name}, 20000));
    EXPECT_EQ(WAIT_ABANDONED, g_win32.WaitForSingleObject(h, 2000));
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 0));
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    g_win32.CloseHandle(h);
#ifndef _WIN32
    unsetenv("VTL_RUNTIME_DIR");
#endif
}

#ifndef _WIN32

// The folder of Global\ names is used only when no other account can swap a
// lock file in it: a real folder, owned by this account (or root), writable
// by others only with the sticky bit.
TEST(LogLockLinux, TheGlobalFolderIsUsedOnlyWhenNobodyElseCanSwapItsFiles) {
    TempDir dir;
    ASSERT_TRUE(MakeDir(dir.File("real")));
    ASSERT_EQ(0, symlink(dir.File("real").c_str(), dir.File("link").c_str()));
    struct Case {
        const char* folder;
        mode_t mode;  // 0: leave as it is
        bool usable;
    } cases[] = {
        {"missing", 0, false}, {"real", 0700, true},  {"real", 0755, true},
        {"real", 0777, false}, {"real", 01777, true}, {"link", 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.mode != 0) {
            ASSERT_EQ(0, chmod(dir.File(c.folder).c_str(), c.mode));
        }
        setenv("VTL_GLOBAL_RUNTIME_DIR", dir.File(c.folder).c_str(), 1);
        WString name = Utf8ToUtf16("Global\\vtltest-ns-" + std::to_string(getpid()) + "-" + std::to_string(n++));
        HANDLE h = g_win32.CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
        EXPECT_EQ(c.usable, h != nullptr) << c.folder << " " << std::oct << c.mode;
        if (h != nullptr) g_win32.CloseHandle(h);
    }
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
}

// Child: as the account "nobody", opens the log file mutex named args[1]
// with the global folder args[0] and waits for it args[2] ms. Exit code: 0
// got it through Global\, 1 timed out through Global\, 2 no Global\ mutex,
// 3 could not become that account.
int OtherAccountChild(const std::vector<std::string>& args) {
    if (args.size() != 3) return 9;
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    setenv("VTL_GLOBAL_RUNTIME_DIR", args[0].c_str(), 1);
    WString name = Utf8ToUtf16("Global\\" + args[1]);
    HANDLE h = g_win32.CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (h == nullptr) return 2;
    DWORD wait = g_win32.WaitForSingleObject(h, static_cast<DWORD>(atoi(args[2].c_str())));
    if (wait == WAIT_OBJECT_0) g_win32.ReleaseMutex(h);
    return wait == WAIT_OBJECT_0 ? 0 : 1;
}
const bool kOtherAccount = RegisterChildMode("log-lock-other-account", &OtherAccountChild);

// Two accounts exclude each other through a global folder that root made,
// when the mutex was made with the log's security descriptor; without it the
// other account is refused (and its log would fall back to its own Local\).
TEST(LogLockLinux, AnotherAccountWaitsOnTheSameGlobalMutex) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another account";
    }
    TempDir shared(TempDir::Reach::kOtherAccounts);
    const std::string& dir = shared.Path();
    ASSERT_EQ(0, chmod(dir.c_str(), 01777));
    setenv("VTL_GLOBAL_RUNTIME_DIR", dir.c_str(), 1);
    std::string body = "vtltest-accounts-" + std::to_string(getpid());

    HANDLE mine = vtl::log::OpenLogFileMutex(Utf8ToUtf16(body).c_str());
    ASSERT_NE(nullptr, mine);
    ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(mine, 0));
    EXPECT_EQ(1, RunProcess(SelfPath(), {"--child", "log-lock-other-account", dir, body, "200"}, 20000));
    ASSERT_TRUE(g_win32.ReleaseMutex(mine));
    EXPECT_EQ(0, RunProcess(SelfPath(), {"--child", "log-lock-other-account", dir, body, "2000"}, 20000));
    g_win32.CloseHandle(mine);

    WString plain = Utf8ToUtf16("Global\\" + body + "-no-descriptor");
    HANDLE own = g_win32.CreateMutexExW(nullptr, plain.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(2, RunProcess(SelfPath(), {"--child", "log-lock-other-account", dir, body + "-no-descriptor", "0"},
                            20000));
    g_win32.CloseHandle(own);

    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
}

// A child made by fork() keeps its parent out, and is kept out, through a
// handle that the parent opened before the fork, whichever of the two holds
// the mutex at the time: the child neither shares the parent's lock nor takes
// the parent's owner for a thread of its own that died.
TEST(LogLockLinux, AForkedChildAndItsParentExcludeEachOther) {
    TempDir dir;
    setenv("VTL_GLOBAL_RUNTIME_DIR", dir.Path().c_str(), 1);
    // The child's answer: 'y' it got the mutex at once, 't' its wait timed out, 'a' abandoned, 'f' failed.
    auto answer = [](DWORD wait) { return wait == WAIT_OBJECT_0 ? 'y' : wait == WAIT_TIMEOUT ? 't' : wait == WAIT_ABANDONED ? 'a' : 'f'; };
    for (const char* ns : {"Global\\", "Local\\"}) {
        SCOPED_TRACE(ns);
        WString name = Utf8ToUtf16(std::string(ns) + "vtltest-fork-" + std::to_string(getpid()));
        HANDLE h = g_win32.CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
        ASSERT_NE(nullptr, h);

        // The child holds it: the parent waits in vain until the child lets
        // go, which it does once the parent's wait is over (told through
        // pipe3; its end, should the parent fail first, tells it too).
        int pipe1[2], pipe3[2];
        ASSERT_EQ(0, pipe(pipe1));
        ASSERT_EQ(0, pipe(pipe3));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipe3[1]);
            DWORD wait = g_win32.WaitForSingleObject(h, 0);
            char c = answer(wait);
            if (write(pipe1[1], &c, 1) != 1) _exit(2);
            if (read(pipe3[0], &c, 1) != 1) _exit(3);
            _exit(wait == WAIT_OBJECT_0 && g_win32.ReleaseMutex(h) ? 0 : 1);
        }
        close(pipe3[0]);
        close(pipe1[1]);  // a child that dies ends the read below instead of hanging it
        char got = 0;
        ASSERT_EQ(1, read(pipe1[0], &got, 1));
        EXPECT_EQ('y', got);
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), g_win32.WaitForSingleObject(h, 200));
        ASSERT_EQ(1, write(pipe3[1], "g", 1));
        close(pipe3[1]);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(pipe1[0]);

        // The parent holds it at the fork: the child waits in vain.
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), g_win32.WaitForSingleObject(h, 2000));
        int pipe2[2];
        ASSERT_EQ(0, pipe(pipe2));
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char c = answer(g_win32.WaitForSingleObject(h, 200));
            _exit(write(pipe2[1], &c, 1) == 1 ? 0 : 2);
        }
        close(pipe2[1]);
        ASSERT_EQ(1, read(pipe2[0], &got, 1));
        EXPECT_EQ('t', got);
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(g_win32.ReleaseMutex(h));
        close(pipe2[0]);
        g_win32.CloseHandle(h);
    }
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
}

#endif  // !_WIN32

}  // namespace
