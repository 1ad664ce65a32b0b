// Named mutexes: recursion for the owner only, a kept timeout, exclusion of
// threads and of other processes; in both namespaces, a release lets the
// next waiter in at once, an owner thread that ends abandons the mutex; and,
// on Linux, which folders and lock files the layer accepts on a machine that
// other accounts share.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "child_modes.h"
#include "platform/win32.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "other_account.h"
#include "platform/posix/posix_internal.h"
#endif

using vtl::platform::g_win32;
using vtltest::TempDir;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<unsigned> g_counter{0};

std::string UniqueName(const char* what) {
    return std::string("vtltest-") + what + "-" + std::to_string(g_win32.GetCurrentProcessId()) + "-" +
           std::to_string(g_counter++);
}

HANDLE OpenMutex(const std::string& name) {
    return g_win32.CreateMutexExW(nullptr, Utf8ToUtf16(name).c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

// Both namespaces, with the lock files of this test's mutexes in folders of
// its own on Linux.
class MutexNamespaces : public testing::Test {
protected:
    static constexpr const char* kNamespaces[] = {"Local\\", "Global\\"};
#ifndef _WIN32
    TempDir m_local, m_global;
    void SetUp() override {
        setenv("VTL_RUNTIME_DIR", m_local.Path().c_str(), 1);
        setenv("VTL_GLOBAL_RUNTIME_DIR", m_global.Path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VTL_RUNTIME_DIR");
        unsetenv("VTL_GLOBAL_RUNTIME_DIR");
    }
#endif
};

// A released mutex is free the moment ReleaseMutex returns: another thread
// and another process each get it well within a bounded wait, also after a
// recursive hold. A release that does not let go of the mutex fails here in
// about a second instead of stretching every later wait.
TEST_F(MutexNamespaces, AReleasedMutexIsFreeAtOnceForAnotherThreadAndProcess) {
    for (const char* ns : kNamespaces) {
        SCOPED_TRACE(ns);
        const std::string name = ns + UniqueName("release");
        HANDLE h = OpenMutex(name);
        ASSERT_NE(nullptr, h);
        for (int depth = 1; depth <= 2; ++depth) {
            SCOPED_TRACE(testing::Message() << "held " << depth << " time(s)");
            for (int i = 0; i < depth; ++i) ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 0));
            for (int i = 0; i < depth; ++i) ASSERT_TRUE(g_win32.ReleaseMutex(h));
            DWORD got = WAIT_FAILED;
            long long ms = -1;
            std::thread other([&] {
                HANDLE mine = OpenMutex(name);
                const auto start = Clock::now();
                got = mine ? g_win32.WaitForSingleObject(mine, 1000) : WAIT_FAILED;
                ms = MsSince(start);
                if (got == WAIT_OBJECT_0) g_win32.ReleaseMutex(mine);
                if (mine) g_win32.CloseHandle(mine);
            });
            other.join();
            EXPECT_EQ(WAIT_OBJECT_0, got);
            EXPECT_LT(ms, 1000);
        }
        ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 0));
        ASSERT_TRUE(g_win32.ReleaseMutex(h));
        const auto start = Clock::now();
        EXPECT_EQ(0, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", name, "1000"}, 30000));
        EXPECT_LT(MsSince(start), 20000);
        // And it is free here again once that process let go.
        EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 1000));
        EXPECT_TRUE(g_win32.ReleaseMutex(h));
        EXPECT_TRUE(g_win32.CloseHandle(h));
    }
}

// A thread that ends owning a mutex abandons it: the next waiter of the same
// process gets it at once with WAIT_ABANDONED, and then owns it. On Linux a
// Global\ mutex is a flock() of a file, which another process can't see
// abandoned (a dead process just loses its lock), but a thread of this one can.
TEST_F(MutexNamespaces, AnOwnerThreadThatEndsAbandonsTheMutex) {
    for (const char* ns : kNamespaces) {
        SCOPED_TRACE(ns);
        HANDLE h = OpenMutex(ns + UniqueName("abandon"));
        ASSERT_NE(nullptr, h);
        DWORD first = WAIT_FAILED;
        std::thread owner([&] { first = g_win32.WaitForSingleObject(h, 1000); });  // ends without releasing
        owner.join();
        ASSERT_EQ(WAIT_OBJECT_0, first);
        const auto start = Clock::now();
        EXPECT_EQ(WAIT_ABANDONED, g_win32.WaitForSingleObject(h, 2000));
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_TRUE(g_win32.ReleaseMutex(h));
        EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 0));  // free, and no longer abandoned
        EXPECT_TRUE(g_win32.ReleaseMutex(h));
        EXPECT_TRUE(g_win32.CloseHandle(h));
    }
}

// Child: takes the mutex args[0], writes the file args[1], and lets go once
// the file args[2] exists (at most 20 s later), then ends. Exit code 0 when
// it held the mutex and let go of it.
int ChildMutexHoldUntil(const std::vector<std::string>& args) {
    if (args.size() != 3) return 9;
    HANDLE h = OpenMutex(args[0]);
    if (h == nullptr || g_win32.WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) return 2;
    if (!vtltest::WriteTextFile(args[1], "held")) return 3;
    const auto start = Clock::now();
    while (!vtltest::FileExists(args[2]) && MsSince(start) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return g_win32.ReleaseMutex(h) && g_win32.CloseHandle(h) ? 0 : 4;
}
const bool kRegMutexHoldUntil = vtltest::RegisterChildMode("mutex-hold-until", &ChildMutexHoldUntil);

// Starts a holder child of the mutex name and waits (at most 20 s) until it
// holds it; it lets go once the file go exists.
::testing::AssertionResult StartHolder(vtltest::ChildProcess* holder, const std::string& name, const std::string& held,
                                       const std::string& go) {
    if (!holder->Start(vtltest::SelfPath(), {"--child", "mutex-hold-until", name, held, go}))
        return ::testing::AssertionFailure() << "the holder did not start";
    const auto started = Clock::now();
    while (!vtltest::FileExists(held) && holder->Running() && MsSince(started) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!vtltest::FileExists(held)) return ::testing::AssertionFailure() << "the holder never held " << name;
    return ::testing::AssertionSuccess();
}

// While another process holds the mutex, a bounded wait here ends on time
// with WAIT_TIMEOUT, and leaves nothing behind: once the holder lets go, a
// third process gets the mutex. A second wait of this process that is under
// way when the holder lets go gets it, and then keeps other processes out
// until it releases. A wait without a bound, or a timed-out wait whose lock
// is taken later and kept, fails here.
TEST_F(MutexNamespaces, AWaitForAnotherProcessEndsOnTimeAndLeavesNothingHeld) {
    TempDir signals;
    int round = 0;
    for (const char* ns : kNamespaces) {
        SCOPED_TRACE(ns);
        const std::string name = ns + UniqueName("timed");
        HANDLE h = OpenMutex(name);
        ASSERT_NE(nullptr, h);
        for (bool waitAgain : {false, true}) {
            SCOPED_TRACE(waitAgain ? "a second wait under way at the release" : "no wait at the release");
            const std::string held = signals.File("held" + std::to_string(round));
            const std::string go = signals.File("go" + std::to_string(round++));
            vtltest::ChildProcess holder;
            ASSERT_TRUE(StartHolder(&holder, name, held, go));

            auto start = Clock::now();
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), g_win32.WaitForSingleObject(h, 150));
            const long long ms = MsSince(start);
            EXPECT_GE(ms, 140);
            EXPECT_LT(ms, 2000);

            std::atomic<DWORD> second{WAIT_FAILED};
            std::atomic<bool> done{false}, letGo{false};
            std::thread waiter;
            if (waitAgain) {
                waiter = std::thread([&] {
                    second = g_win32.WaitForSingleObject(h, 10000);
                    done = true;
                    while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (second == WAIT_OBJECT_0) g_win32.ReleaseMutex(h);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // under way before the release
            }
            ASSERT_TRUE(vtltest::WriteTextFile(go, "go"));
            int code = -1;
            EXPECT_TRUE(holder.Wait(20000, &code));
            EXPECT_EQ(0, code);
            if (waitAgain) {
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), second.load());
                // The waiter owns it: another process is kept out.
                EXPECT_EQ(1, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", name, "100"}, 30000));
                letGo = true;
                waiter.join();
            }
            start = Clock::now();
            EXPECT_EQ(0, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", name, "3000"}, 30000));
            EXPECT_LT(MsSince(start), 20000);
        }
        EXPECT_TRUE(g_win32.CloseHandle(h));
    }
}

constexpr DWORD kMarkerError = 0xDEADBEEFu;
constexpr DWORD kErrorNotOwner = 288;

class PlatformMutex : public testing::Test {
protected:
#ifndef _WIN32
    vtltest::TempDir m_runtime;  // the lock files of this test's mutexes
    void SetUp() override { setenv("VTL_RUNTIME_DIR", m_runtime.Path().c_str(), 1); }
    void TearDown() override { unsetenv("VTL_RUNTIME_DIR"); }
#endif
};

TEST_F(PlatformMutex, RecursiveForTheOwnerOnly) {
    WString name = Utf8ToUtf16(UniqueName("mutex"));
    g_win32.SetLastError(kMarkerError);
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_win32.GetLastError());
    g_win32.SetLastError(kMarkerError);
    HANDLE h2 = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, h2);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), g_win32.GetLastError());

    EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h2, 0));  // same mutex, same owner

    DWORD otherWait = 0, otherRelease = 0;
    BOOL otherReleased = TRUE;
    std::thread other([&] {
        otherReleased = g_win32.ReleaseMutex(h);
        otherRelease = g_win32.GetLastError();
        otherWait = g_win32.WaitForSingleObject(h2, 50);
    });
    other.join();
    EXPECT_FALSE(otherReleased);
    EXPECT_EQ(kErrorNotOwner, otherRelease);
    EXPECT_EQ(WAIT_TIMEOUT, otherWait);

    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_TRUE(g_win32.ReleaseMutex(h2));
    g_win32.SetLastError(kMarkerError);
    EXPECT_FALSE(g_win32.ReleaseMutex(h));
    EXPECT_EQ(kErrorNotOwner, g_win32.GetLastError());

    std::thread after([&] {
        otherWait = g_win32.WaitForSingleObject(h2, 2000);
        if (otherWait == WAIT_OBJECT_0) g_win32.ReleaseMutex(h2);
    });
    after.join();
    EXPECT_EQ(WAIT_OBJECT_0, otherWait);
    EXPECT_TRUE(g_win32.CloseHandle(h));
    EXPECT_TRUE(g_win32.CloseHandle(h2));
}

TEST_F(PlatformMutex, TimeoutIsKept) {
    WString name = Utf8ToUtf16(UniqueName("mutex"));
    HANDLE h = g_win32.CreateMutexW(nullptr, TRUE, name.c_str());  // owned from the start
    ASSERT_NE(nullptr, h);
    DWORD result = 0;
    long long elapsedMs = 0;
    std::thread waiter([&] {
        HANDLE mine = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
        auto start = std::chrono::steady_clock::now();
        result = g_win32.WaitForSingleObject(mine, 150);
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        g_win32.CloseHandle(mine);
    });
    waiter.join();
    EXPECT_EQ(WAIT_TIMEOUT, result);
    EXPECT_GE(elapsedMs, 140);
    EXPECT_LT(elapsedMs, 2000);
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_TRUE(g_win32.CloseHandle(h));
}

TEST_F(PlatformMutex, ExcludesThreads) {
    WString name = Utf8ToUtf16(UniqueName("mutex"));
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    std::atomic<int> entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own handle, as separate callers of the log would.
            HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
            for (int i = 0; i < 50; ++i) {
                if (g_win32.WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) break;
                int now = ++inside;
                if (now > worst) worst = now;
                std::this_thread::yield();
                ++entries;
                --inside;
                g_win32.ReleaseMutex(h);
            }
            g_win32.CloseHandle(h);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(200, entries.load());
    EXPECT_EQ(1, worst.load());
}

// Child: takes the mutex named by args[0] within args[1] ms. Exit code 0 when
// it got it, 1 on timeout, 2 on failure.
int ChildMutexTry(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, Utf8ToUtf16(args[0]).c_str());
    if (!h) return 2;
    DWORD r = g_win32.WaitForSingleObject(h, static_cast<DWORD>(std::stoul(args[1])));
    if (r == WAIT_OBJECT_0) g_win32.ReleaseMutex(h);
    g_win32.CloseHandle(h);
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 2;
}

// Child: takes the mutex args[0] args[2] times, each time appending "<args[3]>B"
// and, a little later, "<args[3]>E" to the file args[1].
int ChildMutexAppend(const std::vector<std::string>& args) {
    if (args.size() < 4) return 2;
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, Utf8ToUtf16(args[0]).c_str());
    if (!h) return 2;
    int rounds = std::stoi(args[2]);
    for (int i = 0; i < rounds; ++i) {
        if (g_win32.WaitForSingleObject(h, 20000) != WAIT_OBJECT_0) return 3;
        for (const char* mark : {"B", "E"}) {
            FILE* f = fopen(args[1].c_str(), "ab");
            if (!f) return 4;
            fputs((args[3] + mark).c_str(), f);
            fclose(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        g_win32.ReleaseMutex(h);
    }
    g_win32.CloseHandle(h);
    return 0;
}

const bool kRegMutexTry = vtltest::RegisterChildMode("mutex-try", &ChildMutexTry);
const bool kRegMutexAppend = vtltest::RegisterChildMode("mutex-append", &ChildMutexAppend);

TEST_F(PlatformMutex, ExcludesOtherProcesses) {
    WString name = Utf8ToUtf16(UniqueName("mutex"));
    std::string nameU8 = vtl::util::Utf16ToUtf8(name);
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, INFINITE));
    EXPECT_EQ(1, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", nameU8, "100"}, 30000));
    ASSERT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_EQ(0, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", nameU8, "5000"}, 30000));

    // Two processes and this one take turns; no section overlaps another.
    TempDir dir;
    std::string file = dir.File("sections.txt");
    int rc[2] = {-1, -1};
    std::thread a([&] {
        rc[0] = vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-append", nameU8, file, "15", "a"}, 60000);
    });
    std::thread b([&] {
        rc[1] = vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-append", nameU8, file, "15", "b"}, 60000);
    });
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 20000));
        for (const char* mark : {"cB", "cE"}) {
            FILE* f = fopen(file.c_str(), "ab");
            ASSERT_NE(nullptr, f);
            fputs(mark, f);
            fclose(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        g_win32.ReleaseMutex(h);
        std::this_thread::yield();
    }
    a.join();
    b.join();
    EXPECT_EQ(0, rc[0]);
    EXPECT_EQ(0, rc[1]);
    g_win32.CloseHandle(h);

    std::string text;
    ASSERT_TRUE(vtltest::ReadTextFile(file, &text));
    ASSERT_EQ(45u * 4u, text.size()) << text;
    for (size_t i = 0; i < text.size(); i += 4) {
        ASSERT_EQ(text[i], text[i + 2]) << "sections overlap at " << i << ": " << text;
        ASSERT_EQ('B', text[i + 1]) << text;
        ASSERT_EQ('E', text[i + 3]) << text;
    }
}

#ifndef _WIN32

// A child made by fork() while a wait of its parent for another process was
// under way (a flock left waiting by a wait that timed out) waits on its own:
// once the other process lets go, the child gets the mutex, and after it the
// parent, whose late flock kept nothing.
TEST(MutexLinux, AChildForkedWhileItsParentWaitsForAnotherProcessWaitsOnItsOwn) {
    TempDir global, signals;
    setenv("VTL_GLOBAL_RUNTIME_DIR", global.Path().c_str(), 1);
    const std::string name = "Global\\" + UniqueName("forked-wait");
    HANDLE h = OpenMutex(name);
    ASSERT_NE(nullptr, h);
    const std::string held = signals.File("held"), go = signals.File("go");
    vtltest::ChildProcess holder;
    ASSERT_TRUE(StartHolder(&holder, name, held, go));
    ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), g_win32.WaitForSingleObject(h, 100));

    int answer[2];
    ASSERT_EQ(0, pipe(answer));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const DWORD wait = g_win32.WaitForSingleObject(h, 5000);
        const char c = wait == WAIT_OBJECT_0 ? 'y' : wait == WAIT_TIMEOUT ? 't' : 'f';
        if (wait == WAIT_OBJECT_0) g_win32.ReleaseMutex(h);
        _exit(write(answer[1], &c, 1) == 1 ? 0 : 2);
    }
    close(answer[1]);  // a child that dies ends the read below instead of hanging it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the child's wait under way
    ASSERT_TRUE(vtltest::WriteTextFile(go, "go"));
    char got = 0;
    EXPECT_EQ(1, read(answer[0], &got, 1));
    EXPECT_EQ('y', got);
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(holder.Wait(20000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), g_win32.WaitForSingleObject(h, 2000));
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    g_win32.CloseHandle(h);
    close(answer[0]);
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
}

// The folder of Global\ names is refused when anyone but its owner could
// swap a lock file in it: writable by its group or by others, unless sticky.
// Windows keeps named objects in the object manager, where no folder exists
// to check; the win32 run has no side of this.
TEST(MutexLinux, AGlobalFolderThatItsGroupOrOthersMayWriteIsRefused) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    const bool haveNobody = vtltest::FindOtherAccount(&nobody, &whyNot);
    struct Case {
        mode_t mode;
        bool othersOwnIt;
        bool usable;
    } cases[] = {
        {0700, false, true},   {0755, false, true},   {01777, false, true}, {01770, false, true},
        {0770, false, false},  {0775, false, false},  {0757, false, false}, {0777, false, false},
        {02775, false, false}, {0755, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode << (c.othersOwnIt ? " of nobody" : ""));
        if (c.othersOwnIt && !haveNobody) {
            std::cout << "[ SKIPPED case ] " << whyNot << "\n";
            continue;
        }
        TempDir dir;
        ASSERT_EQ(0, chmod(dir.Path().c_str(), c.mode));
        if (c.othersOwnIt) {
            ASSERT_TRUE(vtltest::GiveTo(nobody, dir.Path()));
        }
        setenv("VTL_GLOBAL_RUNTIME_DIR", dir.Path().c_str(), 1);
        vtl::platform::posix::SetLastErrorCode(0);
        HANDLE h = OpenMutex("Global\\" + UniqueName("folder") + std::to_string(n++));
        EXPECT_EQ(c.usable, h != nullptr);
        if (h != nullptr) {
            g_win32.CloseHandle(h);
        } else {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_win32.GetLastError());
        }
        struct stat st;
        ASSERT_EQ(0, stat(dir.Path().c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777) << "the folder's mode was changed";
        chmod(dir.Path().c_str(), 0700);
    }
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
}

// What can lie where a mutex's lock file belongs, planted or left over: only
// a regular file of the size the layer makes, of this account (Global\: or
// root), a mapped Local\ lock writable by it alone, is used. Everything else
// fails the call with ERROR_ACCESS_DENIED at once: nothing is waited on (a
// FIFO, a lock that a copy says is held by a thread that never ends, a file
// that another account holds locked), nothing followed (a link) and nothing
// mapped that another account could write into. Windows has no lock files
// (its named objects live in the object manager, guarded by their security
// descriptors): the win32 run has no side of this.
TEST(MutexLinux, OnlyALockFileOfOursIsUsedAnythingElseIsRefusedAtOnce) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    const bool haveNobody = vtltest::FindOtherAccount(&nobody, &whyNot);

    // A real Local\ lock, held by this thread for the whole test (a thread
    // that never ends, as far as the copies are concerned), and a real
    // Global\ lock file.
    TempDir realLocal, realGlobal, local, global;
    setenv("VTL_RUNTIME_DIR", realLocal.Path().c_str(), 1);
    setenv("VTL_GLOBAL_RUNTIME_DIR", realGlobal.Path().c_str(), 1);
    const std::string held = UniqueName("held");
    HANDLE heldLocal = OpenMutex("Local\\" + held);
    HANDLE heldGlobal = OpenMutex("Global\\" + held);
    ASSERT_NE(nullptr, heldLocal);
    ASSERT_NE(nullptr, heldGlobal);
    ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(heldLocal, 0));
    std::string heldShm, freeShm;
    ASSERT_TRUE(vtltest::ReadTextFile(realLocal.File("mutex-" + held + ".shm"), &heldShm));
    const std::string freeName = UniqueName("free");
    HANDLE freeLocal = OpenMutex("Local\\" + freeName);
    ASSERT_NE(nullptr, freeLocal);
    ASSERT_TRUE(vtltest::ReadTextFile(realLocal.File("mutex-" + freeName + ".shm"), &freeShm));
    g_win32.CloseHandle(freeLocal);

    setenv("VTL_RUNTIME_DIR", local.Path().c_str(), 1);
    setenv("VTL_GLOBAL_RUNTIME_DIR", global.Path().c_str(), 1);
    enum Plant { kFolder, kFifo, kLinkToReal, kEmpty, kOneByte, kCopyOfHeld, kCopyOfFree, kOpenToAll, kOfNobody };
    struct Case {
        const char* what;
        bool global;
        Plant plant;
        bool byNobody;
        bool usable;
    } cases[] = {
        {"a folder", false, kFolder, false, false},
        {"a FIFO", false, kFifo, false, false},
        {"a link to a real lock", false, kLinkToReal, false, false},
        {"an empty file", false, kEmpty, false, false},
        {"a copy of a free lock", false, kCopyOfFree, false, true},
        {"a copy of a free lock, mode 0666", false, kOpenToAll, false, false},
        {"nobody's copy of a held lock", false, kCopyOfHeld, true, false},
        {"nobody's copy of a free lock", false, kCopyOfFree, true, false},
        {"a folder", true, kFolder, false, false},
        {"a FIFO", true, kFifo, false, false},
        {"a link to a real lock file", true, kLinkToReal, false, false},
        {"a file of one byte", true, kOneByte, false, false},
        {"an empty file", true, kEmpty, false, true},
        {"nobody's empty file, held locked", true, kOfNobody, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.global ? "Global\\ " : "Local\\ ") << c.what);
        if (c.byNobody && !haveNobody) {
            std::cout << "[ SKIPPED case ] " << c.what << ": " << whyNot << "\n";
            continue;
        }
        const std::string name = UniqueName("plant") + std::to_string(n++);
        const std::string path = (c.global ? global : local).File("mutex-" + name + (c.global ? ".lock" : ".shm"));
        const std::string real = c.global ? realGlobal.File("mutex-" + held + ".lock")
                                          : realLocal.File("mutex-" + held + ".shm");
        int holder = -1;
        switch (c.plant) {
            case kFolder: ASSERT_TRUE(vtltest::MakeDir(path)); break;
            case kFifo: ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); break;
            case kLinkToReal: ASSERT_EQ(0, symlink(real.c_str(), path.c_str())); break;
            case kEmpty: ASSERT_TRUE(vtltest::WriteTextFile(path, "")); break;
            case kOneByte: ASSERT_TRUE(vtltest::WriteTextFile(path, "x")); break;
            case kCopyOfHeld: ASSERT_TRUE(vtltest::WriteTextFile(path, heldShm)); break;
            case kCopyOfFree:
            case kOpenToAll: ASSERT_TRUE(vtltest::WriteTextFile(path, freeShm)); break;
            case kOfNobody:
                ASSERT_TRUE(vtltest::WriteTextFile(path, ""));
                holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // nobody holds it, for ever
                ASSERT_EQ(0, flock(holder, LOCK_EX));
                break;
        }
        if (c.plant != kLinkToReal) {
            ASSERT_EQ(0, chmod(path.c_str(), c.plant == kOpenToAll ? 0666 : 0600));
        }
        if (c.byNobody) {
            ASSERT_TRUE(vtltest::GiveTo(nobody, path));
        }
        struct stat before;
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        std::string bytesBefore;
        if (S_ISREG(before.st_mode)) {
            ASSERT_TRUE(vtltest::ReadTextFile(path, &bytesBefore));
        }

        vtl::platform::posix::SetLastErrorCode(0);
        const auto start = Clock::now();
        HANDLE h = OpenMutex((c.global ? "Global\\" : "Local\\") + name);
        DWORD wait = h != nullptr ? g_win32.WaitForSingleObject(h, 5000) : WAIT_FAILED;
        const long long ms = MsSince(start);
        const DWORD error = g_win32.GetLastError();
        EXPECT_EQ(c.usable, h != nullptr);
        if (c.usable) {
            EXPECT_EQ(WAIT_OBJECT_0, wait);
            g_win32.ReleaseMutex(h);
        } else {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
        }
        EXPECT_LT(ms, 1000) << "the call waited";
        if (h != nullptr) g_win32.CloseHandle(h);
        struct stat after;
        ASSERT_EQ(0, lstat(path.c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_uid, after.st_uid);
        if (!c.usable && S_ISREG(after.st_mode)) {
            std::string bytesAfter;
            ASSERT_TRUE(vtltest::ReadTextFile(path, &bytesAfter));
            EXPECT_EQ(bytesBefore, bytesAfter) << "the refused file was written";
        }
        if (holder >= 0) close(holder);
    }
    EXPECT_TRUE(g_win32.ReleaseMutex(heldLocal));
    g_win32.CloseHandle(heldLocal);
    g_win32.CloseHandle(heldGlobal);
    unsetenv("VTL_RUNTIME_DIR");
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
}

#endif  // !_WIN32

}  // namespace
