// Named mutexes in both namespaces: a release lets the next waiter in at
// once, an owner thread that ends abandons the mutex; and, on Linux, which
// folders and lock files the layer accepts on a machine that other accounts
// share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "child_modes.h"
#include "platform/win32.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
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

#ifndef _WIN32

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
