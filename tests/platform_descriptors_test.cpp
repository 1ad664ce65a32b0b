// What each handle holds of the process: a file or mutex handle holds one
// descriptor until its close, and a close while another thread uses the
// handle frees it once that use ends (counted from /proc/self/fd); the
// descriptor owner closes once; many handles at once each name their own
// object. Linux only: the layer's own descriptors and handle table.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "platform/posix/unique_fd.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::TempDir;

namespace {

const DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kMarkerError = 0xDEADBEEFu;

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the folder's own
}

struct Opener {
    const char* what;
    HANDLE (*open)(const TempDir& dir, int i);
};

HANDLE OpenNewFile(const TempDir& dir, int i) {
    return g_win32.CreateFileW(dir.WinFile("f" + std::to_string(i)).c_str(), RW, 0, nullptr, CREATE_NEW, 0, nullptr);
}
HANDLE OpenExistingFile(const TempDir& dir, int) {
    return g_win32.CreateFileW(dir.WinFile("same").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                               nullptr);
}
HANDLE TruncateFile(const TempDir& dir, int) {
    return g_win32.CreateFileW(dir.WinFile("same").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
}
HANDLE OpenLocalMutex(const TempDir&, int i) {
    return g_win32.CreateMutexW(nullptr, FALSE, vtltest::Utf8ToUtf16("Local\\vtl-fd-" + std::to_string(i % 3)).c_str());
}
HANDLE OpenGlobalMutex(const TempDir&, int) {
    return g_win32.CreateMutexW(nullptr, FALSE, WTXT("Global\\vtl-fd-global"));
}

// Fault caught: CloseHandle that drops its table entry but never closes the
// descriptor (50 pairs leave 50 descriptors open), for each kind of handle.
TEST(HandleDescriptors, EachOpenAndCloseLeavesTheDescriptorsAsTheyWere) {
    TempDir dir, runtime, global;
    setenv("VTL_RUNTIME_DIR", runtime.Path().c_str(), 1);
    setenv("VTL_GLOBAL_RUNTIME_DIR", global.Path().c_str(), 1);
    const Opener openers[] = {{"a new file", OpenNewFile},       {"an existing file", OpenExistingFile},
                              {"a file truncated", TruncateFile}, {"a Local mutex", OpenLocalMutex},
                              {"a Global mutex", OpenGlobalMutex}};
    for (const Opener& o : openers) {
        SCOPED_TRACE(o.what);
        HANDLE first = o.open(dir, 1000);  // whatever a first use keeps open for good
        ASSERT_TRUE(first != nullptr && first != INVALID_HANDLE_VALUE);
        ASSERT_TRUE(g_win32.CloseHandle(first));
        const int before = OpenDescriptors();
        for (int i = 0; i < 50; ++i) {
            HANDLE h = o.open(dir, i);
            ASSERT_TRUE(h != nullptr && h != INVALID_HANDLE_VALUE) << i;
            ASSERT_TRUE(g_win32.CloseHandle(h)) << i;
        }
        EXPECT_EQ(before, OpenDescriptors());
    }
    // Refused opens keep nothing either.
    const int before = OpenDescriptors();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, g_win32.CreateFileW(dir.WinFile("same").c_str(), RW, 0, nullptr, CREATE_NEW,
                                                             0, nullptr));
        EXPECT_EQ(INVALID_HANDLE_VALUE, g_win32.CreateFileW(dir.WinPath().c_str(), GENERIC_READ, 0, nullptr,
                                                             OPEN_EXISTING, 0, nullptr));
    }
    EXPECT_EQ(before, OpenDescriptors());
    unsetenv("VTL_RUNTIME_DIR");
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
}

// Faults caught: a handle closed while other threads read, size and seek
// through it whose descriptor is never freed once they are done, or that
// stays usable after its close.
TEST(HandleDescriptors, ACloseUnderUseFreesTheDescriptorOnceTheUsersAreDone) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("data"), std::string(4096, 'x')));
    const int before = OpenDescriptors();
    for (int round = 0; round < 20; ++round) {
        HANDLE h = g_win32.CreateFileW(dir.WinFile("data").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        std::atomic<int> calls{0};
        std::vector<std::thread> users;
        std::vector<DWORD> lastError(3, 0);
        for (int t = 0; t < 3; ++t) {
            users.emplace_back([&, t] {
                char buf[64];
                for (;;) {
                    DWORD n = 0;
                    bool ok = t == 0   ? g_win32.ReadFile(h, buf, sizeof buf, &n, nullptr) != FALSE
                              : t == 1 ? g_win32.GetFileSize(h, nullptr) != INVALID_FILE_SIZE
                                       : g_win32.SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
                    if (!ok) {
                        lastError[t] = g_win32.GetLastError();
                        return;
                    }
                    ++calls;
                }
            });
        }
        while (calls.load() < 300) std::this_thread::yield();
        ASSERT_TRUE(g_win32.CloseHandle(h));
        for (std::thread& u : users) u.join();
        for (DWORD e : lastError) EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), e) << "round " << round;
        char c;
        DWORD n = 0;
        EXPECT_FALSE(g_win32.ReadFile(h, &c, 1, &n, nullptr));
        EXPECT_FALSE(g_win32.CloseHandle(h));
        EXPECT_EQ(before, OpenDescriptors()) << "round " << round;
    }
}

// The layer's descriptor owner closes what it holds exactly once: at the end
// of its scope, on a reset, and after a move only through its new owner;
// released, the descriptor stays open. Closing keeps the caller's errno.
TEST(PlatformDescriptors, UniqueFdClosesWhatItHoldsOnce) {
    using vtl::platform::posix::UniqueFd;
    auto open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    int a = dup(0), b = dup(0);
    ASSERT_TRUE(open(a) && open(b));
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(a, second.Get());
        first = std::move(second);  // the move closes nothing
        EXPECT_TRUE(open(a));
        errno = EDOM;
        first.Reset(b);
        EXPECT_EQ(EDOM, errno);
        EXPECT_FALSE(open(a));
        EXPECT_TRUE(open(b));
    }
    EXPECT_FALSE(open(b));
    int c = dup(0);
    {
        UniqueFd kept(c);
        EXPECT_EQ(c, kept.Release());
        EXPECT_FALSE(kept.Valid());
    }
    EXPECT_TRUE(open(c));
    close(c);
}

// Far more handles open at once than the table's first array holds (it grows),
// files among mutexes: each handle names its own object, a closed one is
// invalid, and no closed number is given out again soon after.
TEST(PlatformHandles, ManyOpenAtOnceEachNamesItsOwnObject) {
    TempDir dir;
    constexpr int kHandles = 3000;
    constexpr int kFileEvery = 100;
    std::vector<HANDLE> handles;
    std::set<uintptr_t> numbers;
    for (int i = 0; i < kHandles; ++i) {
        HANDLE h = i % kFileEvery == 0
                       ? g_win32.CreateFileW(dir.WinFile("f" + std::to_string(i)).c_str(), RW, 0, nullptr,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)
                       : g_win32.CreateMutexW(nullptr, FALSE, nullptr);
        ASSERT_TRUE(h != nullptr && h != INVALID_HANDLE_VALUE) << i;
        const uintptr_t number = reinterpret_cast<uintptr_t>(h);
        EXPECT_EQ(0u, number % 4) << i;
        EXPECT_TRUE(numbers.insert(number).second) << "handle " << number << " given twice";
        handles.push_back(h);
    }
    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE(i);
        if (i % kFileEvery == 0) {
            const std::string text = std::to_string(i);
            DWORD n = 0;
            EXPECT_TRUE(g_win32.WriteFile(handles[i], text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
            EXPECT_FALSE(g_win32.ReleaseMutex(handles[i]));  // a file is no mutex
        } else {
            EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(handles[i], 0));
            EXPECT_TRUE(g_win32.ReleaseMutex(handles[i]));
            EXPECT_EQ(INVALID_FILE_SIZE, g_win32.GetFileSize(handles[i], nullptr));  // a mutex is no file
        }
    }
    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(g_win32.CloseHandle(handles[i]));
        g_win32.SetLastError(kMarkerError);
        EXPECT_EQ(WAIT_FAILED, g_win32.WaitForSingleObject(handles[i], 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), g_win32.GetLastError());
        EXPECT_FALSE(g_win32.CloseHandle(handles[i]));
    }
    for (int i = 0; i < kHandles; i += kFileEvery) {
        std::string bytes;
        ASSERT_TRUE(vtltest::ReadTextFile(dir.File("f" + std::to_string(i)), &bytes));
        EXPECT_EQ(std::to_string(i), bytes);
    }
    std::vector<HANDLE> again;
    for (int i = 0; i < kHandles; ++i) {
        HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, nullptr);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0u, numbers.count(reinterpret_cast<uintptr_t>(h))) << "closed handle given again at once";
        again.push_back(h);
    }
    for (HANDLE h : again) EXPECT_TRUE(g_win32.CloseHandle(h));
}

// A file handle closed while another thread writes through it: each write
// either lands whole in its own file or fails as an invalid handle, never in
// the files opened after the close (which get the same descriptor numbers).
TEST(PlatformHandles, ACloseDuringWritesNeverLetsThemReachAnotherFile) {
    TempDir dir;
    HANDLE h = g_win32.CreateFileW(dir.WinFile("first").c_str(), RW, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::atomic<int> written{0};
    std::atomic<DWORD> failure{0};
    std::thread writer([&] {
        for (;;) {
            DWORD n = 0;
            if (!g_win32.WriteFile(h, "a", 1, &n, nullptr)) {
                failure = g_win32.GetLastError();
                return;
            }
            ++written;
        }
    });
    while (written.load() < 100) std::this_thread::yield();
    ASSERT_TRUE(g_win32.CloseHandle(h));
    for (int i = 0; i < 200; ++i) {
        HANDLE other = g_win32.CreateFileW(dir.WinFile("other" + std::to_string(i)).c_str(), RW, 0, nullptr,
                                           CREATE_NEW, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, other);
        EXPECT_TRUE(g_win32.CloseHandle(other));
    }
    writer.join();
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), failure.load());
    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("first"), &bytes));
    EXPECT_EQ(std::string(static_cast<size_t>(written.load()), 'a'), bytes);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(vtltest::ReadTextFile(dir.File("other" + std::to_string(i)), &bytes));
        EXPECT_EQ("", bytes) << i;
    }
}

}  // namespace
#endif  // !_WIN32
