// A named mutex passed from thread to thread of one process: only one thread
// holds it at a time, and threads that keep taking it in turns don't keep
// another process out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_modes.h"
#include "platform/win32.h"
#include "test_support.h"

#ifndef _WIN32
#include <stdlib.h>
#endif

using vtl::platform::g_win32;
using vtltest::Utf8ToUtf16;

namespace {

using Clock = std::chrono::steady_clock;

TEST(MutexHandOver, ThreadsInTurnExcludeEachOtherAndLetAnotherProcessIn) {
#ifndef _WIN32
    vtltest::TempDir local, global;
    setenv("VTL_RUNTIME_DIR", local.Path().c_str(), 1);
    setenv("VTL_GLOBAL_RUNTIME_DIR", global.Path().c_str(), 1);
#endif
    for (const char* ns : {"Local\\", "Global\\"}) {
        SCOPED_TRACE(ns);
        const std::string name = ns + std::string("vtltest-handover-") + std::to_string(g_win32.GetCurrentProcessId());
        std::atomic<bool> stop{false};
        std::atomic<int> inside{0}, overlaps{0}, failures{0};
        std::atomic<long> turns{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, Utf8ToUtf16(name).c_str());
                if (!h) {
                    ++failures;
                    return;
                }
                while (!stop) {
                    if (g_win32.WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) {
                        ++failures;
                        break;
                    }
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    const auto until = Clock::now() + std::chrono::microseconds(20);
                    while (Clock::now() < until) {
                    }
                    inside.fetch_sub(1);
                    ++turns;
                    g_win32.ReleaseMutex(h);
                }
                g_win32.CloseHandle(h);
            });
        }
        while (turns < 100) std::this_thread::yield();
        // Another process gets it within the log's time limit while the threads go on.
        const int child = vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", name, "5000"}, 30000);
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(0, child) << "another process waited past 5 s";
        EXPECT_EQ(0, overlaps.load());
        EXPECT_EQ(0, failures.load());
    }
#ifndef _WIN32
    unsetenv("VTL_RUNTIME_DIR");
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
#endif
}

}  // namespace
