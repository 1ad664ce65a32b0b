// The log settings: reading JQV.INI, the composed log path and the refresh
// cadence, and the settings published whole while other threads log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "log_test_env.h"

using namespace vtltest;
using vtl::log::GetLogSettingsForTest;
using vtl::log::LogSettings;

namespace {

TEST(LogSettings, NumericTextsReadAsOctalHexOrDecimal) {
    LogTestEnv env;
    struct Case {
        const char* text;
        DWORD expected;
    } cases[] = {
        {"017", 15},   {"0x1f", 31},        {"0X1F", 31},   {"08", 8},      {"12AB", 12},
        {"-1", 0xFFFFFFFFu}, {"0", 0xD5},   {"00", 0xD5},   {"0X0", 0xD5},  {"abc", 0xD5},
        {"  42", 42},  {"0x", 0xD5},
    };
    for (const Case& c : cases) {
        env.SetKey("LEVEL", c.text);
        EXPECT_EQ(c.expected, vtl::log::GetLogNumber(WTXT("LEVEL"), 0xD5)) << "text " << c.text;
    }
    env.SetKey("LEVEL", nullptr);
    EXPECT_EQ(0xD5u, vtl::log::GetLogNumber(WTXT("LEVEL"), 0xD5)) << "missing key";
    env.SetKey("LEVEL", "");
    EXPECT_EQ(0xD5u, vtl::log::GetLogNumber(WTXT("LEVEL"), 0xD5)) << "empty value";
}

TEST(LogSettings, ValuesAtLoadUntilTheFirstRefresh) {
    LogTestEnv env;
    LogSettings s = GetLogSettingsForTest();
    EXPECT_EQ(0u, s.levelMask);
    EXPECT_EQ(0u, s.logSwitch);
    EXPECT_EQ(1u, s.outputs);
    EXPECT_EQ(512u, s.sizeLimitKB);
    EXPECT_EQ(0, s.fileName[0]);
    EXPECT_EQ(nullptr, s.viewer);
    EXPECT_EQ(0u, vtl::log::g_dwLogRefreshTick.load());
}

TEST(LogSettings, RefreshReadsEveryKeyWithItsDefault) {
    LogTestEnv env;
    // No settings file at all: every default.
    env.Refresh();
    LogSettings s = GetLogSettingsForTest();
    EXPECT_EQ(0u, s.levelMask);
    EXPECT_EQ(0xFFFFFFFFu, s.logSwitch);
    EXPECT_EQ(3u, s.outputs);
    EXPECT_EQ(512u, s.sizeLimitKB);
    EXPECT_EQ(Utf16ToUtf8(env.WinFile("host.exe.log")), Utf16ToUtf8(s.fileName));
    EXPECT_EQ(env.Tick(), vtl::log::g_dwLogRefreshTick.load());

    env.SetKey("LEVEL", "0x41");
    env.SetKey("LOG", "0");  // zero reads as the default: logging stays on
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGSIZE", "0");  // a size limit may be 0
    env.Refresh();
    s = GetLogSettingsForTest();
    EXPECT_EQ(0x41u, s.levelMask);
    EXPECT_EQ(0xFFFFFFFFu, s.logSwitch);
    EXPECT_EQ(1u, s.outputs);
    EXPECT_EQ(0u, s.sizeLimitKB);

    env.SetKey("LOG", "2");
    env.SetKey("LOGSIZE", nullptr);
    env.SetKey("LEVEL", nullptr);
    env.Refresh();
    s = GetLogSettingsForTest();
    EXPECT_EQ(2u, s.logSwitch);
    EXPECT_EQ(512u, s.sizeLimitKB);
    EXPECT_EQ(0u, s.levelMask);
}

TEST(LogSettings, LogNameIsUsedAsItStandsUntilRemoved) {
    LogTestEnv env;
    env.SetKey("LOGNAME", "trace");
    env.Refresh();
    EXPECT_EQ("trace", Utf16ToUtf8(GetLogSettingsForTest().fileName));
    env.SetKey("LOGNAME", "D:\\x\\y.txt");
    env.Refresh();
    EXPECT_EQ("D:\\x\\y.txt", Utf16ToUtf8(GetLogSettingsForTest().fileName));
    env.SetKey("LOGNAME", nullptr);
    env.Refresh();
    EXPECT_EQ(Utf16ToUtf8(env.WinFile("host.exe.log")), Utf16ToUtf8(GetLogSettingsForTest().fileName));
}

TEST(LogSettings, LogfilesFolderBesideTheExecutable) {
    LogTestEnv env;
    // A file of that name is not the folder.
    ASSERT_TRUE(WriteTextFile(env.File("logfiles"), "x"));
    env.Refresh();
    EXPECT_EQ(Utf16ToUtf8(env.WinFile("host.exe.log")), Utf16ToUtf8(GetLogSettingsForTest().fileName));

    TempDir other;
    env.SetExePath(other.WinFile("app.v2.exe"));
    ASSERT_TRUE(MakeDir(other.File("logfiles")));
    env.Refresh();
    EXPECT_EQ(Utf16ToUtf8(other.WinFile("logfiles\\app.v2.exe.log")), Utf16ToUtf8(GetLogSettingsForTest().fileName));
}

TEST(LogSettings, LongExecutablePathsAreCutNeverOverrun) {
    LogTestEnv env;
    // n + 9 = 260 still takes the folder; one more keeps the executable's
    // own folder. ".log" always ends the path whole, the rest cut to make
    // room, so that the log is never the executable itself.
    TempDir t;
    ASSERT_TRUE(MakeDir(t.File("logfiles")));
    WString base = t.WinPath() + WTXT("\\");
    for (size_t n : {size_t(251), size_t(252), size_t(258), size_t(260)}) {
        WString exe = base + WString(n - base.size(), 'e');
        env.SetExePath(exe);
        env.Refresh();
        LogSettings s = GetLogSettingsForTest();
        WString got = s.fileName;
        WString expected = n + 9 <= 260 ? t.WinPath() + WTXT("\\logfiles\\") + exe.substr(base.size()) : exe;
        if (expected.size() + 4 > 259) expected.resize(255);
        expected += WTXT(".log");
        EXPECT_EQ(Utf16ToUtf8(expected), Utf16ToUtf8(got)) << "n=" << n;
        EXPECT_EQ(0, s.fileName[vtl::log::LOG_FILE_CCH - 1]);
    }
}

TEST(LogSettings, RefreshOnlyAfterMoreThanTenSeconds) {
    LogTestEnv env;
    env.SetKey("LEVEL", "1");
    env.SetTick(10000);  // exactly the interval since the tick at load
    vtl::log::RefreshLogSettings();
    EXPECT_EQ(0u, GetLogSettingsForTest().levelMask);
    env.SetTick(10001);
    vtl::log::RefreshLogSettings();
    EXPECT_EQ(1u, GetLogSettingsForTest().levelMask);

    env.SetKey("LEVEL", "2");
    env.SetTick(20001);
    vtl::log::LogMessage(nullptr, 0);  // every log call refreshes first
    EXPECT_EQ(1u, GetLogSettingsForTest().levelMask);
    env.SetTick(20002);
    vtl::log::LogMessage(nullptr, 0);
    EXPECT_EQ(2u, GetLogSettingsForTest().levelMask);

    // Across the wrap of the tick count.
    env.SetKey("LEVEL", "4");
    env.SetTick(0xFFFFF000u);
    vtl::log::RefreshLogSettings();
    EXPECT_EQ(4u, GetLogSettingsForTest().levelMask);
    env.SetKey("LEVEL", "8");
    env.SetTick(0x00001000u);  // 8192 ms later
    vtl::log::RefreshLogSettings();
    EXPECT_EQ(4u, GetLogSettingsForTest().levelMask);
    env.SetTick(0x00001711u);  // 10,001 ms later
    vtl::log::RefreshLogSettings();
    EXPECT_EQ(8u, GetLogSettingsForTest().levelMask);
    EXPECT_EQ(0x00001711u, vtl::log::g_dwLogRefreshTick.load());
}

std::atomic<DWORD> g_advancingTick{0};
std::atomic<DWORD> g_lastTick{0};
DWORD WINAPI AdvancingTick(void) {
    DWORD v = g_advancingTick += 700;
    g_lastTick = v;
    return v;
}

TEST(LogSettings, TheRefreshTickIsReadAgainAfterTheWork) {
    LogTestEnv env;
    env.SetKey("LEVEL", "1");
    g_advancingTick = 50000;
    {
        ScopedWin32Override<decltype(&::GetTickCount)> tick(vtl::platform::g_win32.GetTickCount, &AdvancingTick);
        vtl::log::RefreshLogSettings();
    }
    EXPECT_EQ(1u, GetLogSettingsForTest().levelMask);
    EXPECT_GT(g_lastTick.load(), 50700u) << "the tick was read only once";
    EXPECT_EQ(g_lastTick.load(), vtl::log::g_dwLogRefreshTick.load());
}

int g_findWindowCalls = 0;
HWND const kFakeViewer = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5150));
HWND WINAPI CountingFindWindow(LPCWSTR, LPCWSTR) {
    ++g_findWindowCalls;
    return kFakeViewer;
}
BOOL WINAPI FakeViewerIsWindow(HWND h) { return h == kFakeViewer; }

TEST(LogSettings, TheViewerIsSoughtOnlyWithItsFlagAndWithoutALiveWindow) {
    LogTestEnv env;
    ScopedWin32Override<decltype(&::FindWindowW)> find(vtl::platform::g_win32.FindWindowW, &CountingFindWindow);
    ScopedWin32Override<decltype(&::IsWindow)> alive(vtl::platform::g_win32.IsWindow, &FakeViewerIsWindow);
    g_findWindowCalls = 0;
    env.SetKey("OUTPUT", "3");
    env.Refresh();
    EXPECT_EQ(0, g_findWindowCalls) << "flag clear";
    EXPECT_EQ(nullptr, GetLogSettingsForTest().viewer);
    env.SetKey("OUTPUT", "7");
    env.Refresh();
    EXPECT_EQ(1, g_findWindowCalls);
    EXPECT_EQ(kFakeViewer, GetLogSettingsForTest().viewer);
    env.Refresh();
    EXPECT_EQ(1, g_findWindowCalls) << "the window still lives";
}

TEST(LogSettings, ReadersNeverSeeAHalfBuiltSet) {
    LogTestEnv env;
    const std::string a = "C:\\logs\\first-name-of-some-length.log";
    const std::string b = "D:\\x.log";
    env.SetKey("LOGNAME", a.c_str());
    env.SetKey("LEVEL", "1");
    env.Refresh();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                LogSettings s = GetLogSettingsForTest();
                std::string name = Utf16ToUtf8(s.fileName);
                bool consistent = (name == a && s.levelMask == 1) || (name == b && s.levelMask == 2);
                if (!consistent) ++bad;
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        bool second = (i % 2) == 0;
        env.SetKey("LOGNAME", second ? b.c_str() : a.c_str());
        env.SetKey("LEVEL", second ? "2" : "1");
        env.Refresh();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, bad.load());
}

// --- two log calls while a refresh runs ------------------------------------------

// Holds the refresh's first read of a profile file (the refresh that thread A
// runs) until thread B's log call has returned, or for at most holdMs.
struct HeldRead {
    static inline std::atomic<int> reads{0};
    static inline std::atomic<bool> inRead{false};
    static inline std::atomic<bool> otherDone{false};
    static inline std::atomic<bool> heldToTheEnd{false};  // the hold ran out, B had not returned
    static inline int holdMs = 0;
    static DWORD WINAPI Read(LPCWSTR s, LPCWSTR k, LPCWSTR d, LPWSTR out, DWORD n, LPCWSTR f) {
        if (reads.fetch_add(1) == 0) {
            inRead = true;
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
            while (!otherDone && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            heldToTheEnd = !otherDone;
        }
        return vtl::platform::kRealWin32Api.GetPrivateProfileStringW(s, k, d, out, n, f);
    }
    static void Reset(int ms) {
        reads = 0;
        inRead = otherDone = heldToTheEnd = false;
        holdMs = ms;
    }
};

// Thread A's log call refreshes and is held in its first read; thread B logs
// meanwhile. Returns the lines in the log file, and how long B's call took.
std::vector<std::string> TwoCallsDuringARefresh(LogTestEnv& env, int holdMs, double* secondMs) {
    HeldRead::Reset(holdMs);
    ScopedWin32Override<decltype(&::GetPrivateProfileStringW)> read(vtl::platform::g_win32.GetPrivateProfileStringW,
                                                                   &HeldRead::Read);
    std::thread a([] { vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("line of A")); });
    for (int i = 0; i < 10000 && !HeldRead::inRead; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread b([secondMs] {
        auto t0 = std::chrono::steady_clock::now();
        vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("line of B"));
        *secondMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        HeldRead::otherDone = true;
    });
    a.join();
    b.join();
    std::string text;
    std::vector<std::string> lines;
    if (!ReadTextFile(env.File("two.log"), &text)) return lines;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(text.find(": ", at) + 2, end - text.find(": ", at) - 2));
    return lines;
}

void ConfigureTwoCalls(LogTestEnv& env) {
    env.SetKey("LEVEL", "0x40");
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("two.log")).c_str());
}

// On a freshly loaded log, the first refresh of the process is still under
// way when B logs: B waits for it and gates against what it publishes, so
// both lines arrive.
TEST(LogSettings, ALogCallDuringTheFirstRefreshWaitsForItsSettings) {
    LogTestEnv env;
    ConfigureTwoCalls(env);
    double secondMs = 0;
    std::vector<std::string> lines = TwoCallsDuringARefresh(env, 300, &secondMs);
    std::sort(lines.begin(), lines.end());  // A and B write at about the same time
    EXPECT_EQ((std::vector<std::string>{"[ACTION]line of A", "[ACTION]line of B"}), lines);
    EXPECT_TRUE(HeldRead::heldToTheEnd) << "B returned before the refresh it waits for was done";
}

// A later refresh keeps the rule: B does not wait, it logs by the settings
// already published while A is still reading.
TEST(LogSettings, ALogCallDuringALaterRefreshUsesThePublishedSettings) {
    LogTestEnv env;
    ConfigureTwoCalls(env);
    env.Refresh();
    env.SetTick(env.Tick() + vtl::log::kLogRefreshIntervalMs + 1);
    double secondMs = 0;
    std::vector<std::string> lines = TwoCallsDuringARefresh(env, 10000, &secondMs);
    EXPECT_EQ((std::vector<std::string>{"[ACTION]line of B", "[ACTION]line of A"}), lines);
    EXPECT_FALSE(HeldRead::heldToTheEnd) << "B waited for the refresh";
}

// The wait is bounded: when the first refresh is stuck in its reads for longer
// than kFirstRefreshWaitMs, B goes on with the values at load after that long
// (its line is dropped) instead of waiting for the refresh's end.
TEST(LogSettings, TheWaitForTheFirstRefreshIsBounded) {
    LogTestEnv env;
    ConfigureTwoCalls(env);
    double secondMs = 0;
    std::vector<std::string> lines =
        TwoCallsDuringARefresh(env, static_cast<int>(vtl::log::kFirstRefreshWaitMs) + 5000, &secondMs);
    EXPECT_EQ((std::vector<std::string>{"[ACTION]line of A"}), lines);
    EXPECT_FALSE(HeldRead::heldToTheEnd) << "B waited for the whole refresh";
    EXPECT_GE(secondMs, vtl::log::kFirstRefreshWaitMs - 20.0);
}

}  // namespace
