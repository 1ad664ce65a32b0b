// Threads against the module's shared state: the process-wide log settings
// while the settings file changes and refreshes run, and scan settings objects
// each used by a thread of its own. Meaningful under ThreadSanitizer (preset
// posix-tsan, scripts/tsan), where any race fails the run; in the other builds
// it checks that nothing crashes, tears or gets lost.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_internal.h"
#include "log_test_env.h"
#include "scan_settings/settings_table.h"
#include "scan_test_support.h"

using namespace vtltest;
namespace st = vtl::scan_settings;

namespace {

constexpr int kThreads = 8;

// Lines of a log file, split at "\r\n".
std::vector<std::string> FileLines(const std::string& path) {
    std::string bytes;
    std::vector<std::string> lines;
    if (!ReadTextFile(path, &bytes)) return lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(bytes.substr(start, end - start));
    if (start < bytes.size()) lines.push_back(bytes.substr(start));  // a last line without its end
    return lines;
}

// A clock that moves 2.5 s at every reading, so that every fourth log call
// refreshes the settings.
std::atomic<DWORD> g_fastTick{1000000};
DWORD WINAPI FastTick(void) { return g_fastTick.fetch_add(2501); }

}  // namespace

// Eight threads log while a ninth rewrites the settings (level, outputs, log
// file) and moves the clock so that a refresh is due at almost every call.
// Every line that reaches a file is whole, and a line goes only to a file that
// the settings named at some point.
TEST(Concurrency, LoggingWhileTheSettingsChange) {
    LogTestEnv env;
    env.SetKey("LEVEL", "0xFF");
    env.SetKey("LOG", "1");
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGSIZE", "4");  // small, so that rotations run too
    const std::string names[2] = {"a.log", "b.log"};
    env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile(names[0])).c_str());
    env.Refresh();

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile(names[i % 2])).c_str());
            env.SetKey("OUTPUT", i % 3 == 0 ? "3" : "1");
            env.SetKey("LEVEL", i % 4 == 0 ? "0x40" : "0xFF");
            logenv::g_tick += vtl::log::kLogRefreshIntervalMs + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < 150; ++i) {
                vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("thread %d entry %d %s"), t, i, WTXT("text"));
                vtl::log::LogPrintf(vtl::log::LOG_LEVEL_DETAIL, WTXT("detail %d"), i);
                logenv::g_tick += 3001;
            }
        });
    }
    for (auto& th : loggers) th.join();
    stop = true;
    changer.join();

    size_t total = 0;
    for (const std::string& name : names) {
        for (const std::string& file : {env.File(name), env.File(name.substr(0, 1) + "2.log")}) {
            for (const std::string& line : FileLines(file)) {
                ++total;
                ASSERT_GE(line.size(), 40u) << file << ": " << line;
                EXPECT_EQ('[', line[0]) << file << ": " << line;
                bool action = line.find("]: [ACTION]thread ") != std::string::npos &&
                              line.compare(line.size() - 5, 5, " text") == 0;
                bool detail = line.find("]: [DETAIL]detail ") != std::string::npos;
                EXPECT_TRUE(action || detail) << file << ": " << line;
            }
        }
    }
    EXPECT_GT(total, 0u);
}

// Each thread has an object and a host of its own and runs reads and writes
// on them, while all of them share the log settings, the module's object count
// and the registry.
TEST(Concurrency, ObjectsEachUsedByOneThread) {
    ScopedRegistry reg;
    ScopedWin32Override<decltype(&::GetTickCount)> clock(vtl::platform::g_win32.GetTickCount, &FastTick);
    const LONG liveAtStart = qkdk::qkcom::CUnknownImp::LiveObjectCount();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            WString root = Utf8ToUtf16("Software\\VtlTest\\Concurrency" + std::to_string(t));
            vtlhost::LocalHost host(root.c_str());
            // Unlocked groups: a lock that can't be read keeps its group unwritten.
            for (const st::LockGroup& g : st::kLockGroups) host.PutDword(st::kService, g.lockKey, 0);
            HRESULT hr = E_UNEXPECTED;
            IScanCfg* cfg = scantest::CreateHosted(host.Table(), &hr);
            if (hr != S_OK || cfg == nullptr) {
                ++failures;
                return;
            }
            ScanCfgRecord rec;
            for (int i = 0; i < 20; ++i) {
                DWORD len = sizeof(rec);
                if (cfg->GetCfg(&rec, &len) != 0) ++failures;
                rec.FileTypeFilter ^= 0x1;
                rec.PackageSizeLimit = static_cast<DWORD>(10 + i);
                rec.Options ^= SCF_PACKAGE_SIZE_LIMIT;
                rec.AutoTreatInfected = static_cast<DWORD>(i);
                if (cfg->SetCfg(&rec, sizeof(rec)) != 0) ++failures;
                DWORD stored = 0;
                if (!host.GetStoredDword(st::kService, st::FindSetting("AutoTreatInfected")->key, &stored) ||
                    stored != static_cast<DWORD>(i)) {
                    if (i != 0) ++failures;  // 0 equals the value read, so nothing is written
                }
            }
            cfg->Release();
            host.EraseStore();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(liveAtStart, qkdk::qkcom::CUnknownImp::LiveObjectCount());
}
