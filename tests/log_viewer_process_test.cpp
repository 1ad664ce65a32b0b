// The viewer as a real second process (qkdebugview): the records it receives
// byte for byte, a viewer that closed, and one that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log/debug_view_record.h"
#include "log_test_env.h"
#include "viewer_test_support.h"

using namespace vtltest;
using vtl::log::DebugViewRecord;
using vtl::platform::g_win32;

namespace {

// Starts the viewer program, makes the logger look it up, logs a few lines and compares what the
// viewer, the debug output and the log file received. The order inside a test matters: the viewer
// is started before env.Refresh(), because the refresh is what puts its window into the log
// settings. The in-process tests in log_viewer_test.cpp cover the same channel with faked window
// functions.
class LogViewerProcess : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies may assume that the
        // viewer program can be started.
        if (DebugViewPath().empty()) GTEST_SKIP() << "VTL_DEBUGVIEW_PATH is not set";
        env.SetKey("LEVEL", "0xFF");
        // 7 is 3 plus the bit 4, which turns the viewer on; log_viewer_test.cpp sets 3 to leave
        // the viewer out.
        env.SetKey("OUTPUT", "7");
        env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("v.log")).c_str());
    }
    // Waits until the viewer's record file holds n records.
    static bool WaitRecords(const ViewerProcess& viewer, size_t n, std::string* bytes) {
        // Up to 200 tries 25 ms apart, so about 5 seconds. The size is compared because the file
        // may be read while the viewer is still writing: two records need 2 * 4116 = 8232 bytes.
        for (int i = 0; i < 200; ++i) {
            if (ReadTextFile(viewer.File("records.bin"), bytes) && bytes->size() >= n * sizeof(DebugViewRecord))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Declared before env, so it is set up first and torn down last.
    ScopedRuntimeDir runtime;
    LogTestEnv env;
};

TEST_F(LogViewerProcess, RecordsArriveByteForByte) {
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({"--out", viewer.File("records.bin")})) << viewer.Error();
    env.Refresh();
    ASSERT_NE(nullptr, vtl::log::GetLogSettingsForTest().viewer);

    vtl::log::LogPrintf(3, WTXT("short"));
    vtl::log::LogPrintf(64, WTXT("%s"), WString(3000, 'z').c_str());
    std::string bytes;
    ASSERT_TRUE(WaitRecords(viewer, 2, &bytes));
    // WaitRecords accepts more than it asked for; this rules out a third record or a partial one.
    ASSERT_EQ(2 * sizeof(DebugViewRecord), bytes.size());
    std::vector<WString> lines = env.DebugLines();
    ASSERT_EQ(2u, lines.size());

    DWORD levels[] = {3, 64};
    for (int k = 0; k < 2; ++k) {
        DebugViewRecord r;
        // Copied out because an offset into a string's bytes need not be aligned for the struct.
        memcpy(&r, bytes.data() + k * sizeof(r), sizeof(r));
        // Five DWORDs (20 bytes) and 2048 text units of 2 bytes (4096) make 4116.
        EXPECT_EQ(4116u, r.cbSize);
        EXPECT_EQ(g_win32.GetCurrentProcessId(), r.dwProcessId);
        EXPECT_EQ(g_win32.GetCurrentThreadId(), r.dwThreadId);
        EXPECT_EQ(levels[k], r.dwLevel);
        EXPECT_EQ(1u, r.dwConstant);
        DebugViewRecord expected;
        // Zeroed first so that the comparison below covers the whole text array, including the
        // units after the terminator.
        memset(&expected, 0, sizeof(expected));
        memcpy(expected.szText, lines[k].c_str(), lines[k].size() * sizeof(WCHAR));
        EXPECT_EQ(0, memcmp(expected.szText, r.szText, sizeof(r.szText))) << "record " << k;
    }
    EXPECT_EQ(2047u, lines[1].size());
}

TEST_F(LogViewerProcess, ClosedViewerIsSkippedOtherOutputsStillRun) {
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({"--out", viewer.File("records.bin")})) << viewer.Error();
    env.Refresh();
    // Stopped after the refresh, so the settings still come from the time when the window existed.
    viewer.Stop();
    auto t0 = std::chrono::steady_clock::now();
    vtl::log::LogPrintf(64, WTXT("after"));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(900));
    EXPECT_EQ(1u, env.DebugLines().size());
    std::string file;
    ASSERT_TRUE(ReadTextFile(env.File("v.log"), &file));
    EXPECT_NE(std::string::npos, file.find("[ACTION]after\r\n"));
}

TEST_F(LogViewerProcess, HangingViewerCostsOneBoundedSendPerRefresh) {
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({"--hang"})) << viewer.Error();
    env.Refresh();
    ASSERT_NE(nullptr, vtl::log::GetLogSettingsForTest().viewer);
    // The first line may wait for the bounded send. The next two share one limit of 500 ms, which
    // holds if the viewer is skipped after the first failure.
    auto t0 = std::chrono::steady_clock::now();
    vtl::log::LogPrintf(64, WTXT("one"));
    auto first = std::chrono::steady_clock::now() - t0;
    t0 = std::chrono::steady_clock::now();
    vtl::log::LogPrintf(64, WTXT("two"));
    vtl::log::LogPrintf(64, WTXT("three"));
    auto next = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(first, std::chrono::milliseconds(3000));
    EXPECT_LT(next, std::chrono::milliseconds(500));
    EXPECT_EQ(3u, env.DebugLines().size());
    viewer.Kill();
}

}  // namespace
