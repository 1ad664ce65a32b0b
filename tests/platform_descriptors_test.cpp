// What each handle holds of the process: a file or mutex handle holds one
// descriptor until its close, and a close while another thread uses the
// handle frees it once that use ends. Counted from /proc/self/fd, so Linux
// only; the layer's own descriptors are what is counted.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::TempDir;

namespace {

const DWORD RW = GENERIC_READ | GENERIC_WRITE;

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

}  // namespace
#endif  // !_WIN32
