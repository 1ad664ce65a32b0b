// The viewer channel: the record as sent, the send bounded in time, and a
// viewer that went away or hangs skipped without touching the other outputs.
#include <gtest/gtest.h>

#include <chrono>

#include "log/debug_view_record.h"
#include "log_test_env.h"

using namespace vtltest;
using vtl::log::DebugViewRecord;
using vtl::platform::g_win32;

namespace {

// Stands in for the viewer's window while the tests drive the logger through three replaced
// platform functions. FakeFindWindow hands this value out during a refresh, FakeIsWindow
// recognises it and FakeSend stores what was sent to it in g_sent. The value is compared and
// passed on but not used as a real window. The fakes share the globals below, which the fixture
// resets for each test.
HWND const kViewer = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5150));

// A copy of one send's arguments and payload. The payload is copied because WM_COPYDATA data may
// be relied on only while the message is being handled.
struct SentRecord {
    HWND window;
    UINT msg;
    WPARAM wParam;
    UINT flags, timeout;
    ULONG_PTR dwData;
    DWORD cbData;
    DebugViewRecord record;
};
std::vector<SentRecord> g_sent;
// Read by both the window check and the search, so one switch makes the viewer vanish from both.
bool g_viewerAlive = true;
// What FakeSend returns; 0 is how SendMessageTimeoutW reports a failure or a timeout.
LRESULT g_sendResult = 1;
int g_findCalls = 0;

BOOL WINAPI FakeIsWindow(HWND h) { return h == kViewer && g_viewerAlive; }
HWND WINAPI FakeFindWindow(LPCWSTR cls, LPCWSTR title) {
    ++g_findCalls;
    // A search by another class name or with a title finds nothing, so a changed lookup shows up
    // as a missing viewer.
    return (g_viewerAlive && title == nullptr && Utf16ToUtf8(cls) == "QK_DEBUG_VIEW") ? kViewer : nullptr;
}
LRESULT WINAPI FakeSend(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT flags, UINT timeout, PDWORD_PTR result) {
    SentRecord s;
    memset(&s, 0, sizeof(s));
    s.window = h;
    s.msg = msg;
    s.wParam = wp;
    s.flags = flags;
    s.timeout = timeout;
    const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    s.dwData = cds->dwData;
    s.cbData = cds->cbData;
    // Copies a full record whatever cbData says; the test therefore checks cbData separately.
    memcpy(&s.record, cds->lpData, sizeof(s.record));
    g_sent.push_back(s);
    // The result is 1 even when g_sendResult is 0, so a timeout can be told from the return value
    // alone.
    if (result) *result = 1;
    return g_sendResult;
}

class LogViewer : public testing::Test {
protected:
    // The overrides are members, so they are in place before this body runs and its Refresh()
    // finds kViewer through the fakes. The globals outlive a test and must be reset before that
    // refresh.
    LogViewer()
        : m_is(g_win32.IsWindow, &FakeIsWindow),
          m_find(g_win32.FindWindowW, &FakeFindWindow),
          m_send(g_win32.SendMessageTimeoutW, &FakeSend) {
        g_sent.clear();
        g_viewerAlive = true;
        g_sendResult = 1;
        g_findCalls = 0;
        env.SetKey("LEVEL", "0xFF");
        env.SetKey("OUTPUT", "7");
        env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("v.log")).c_str());
        env.Refresh();
    }
    std::string FileText() {
        std::string s;
        ReadTextFile(env.File("v.log"), &s);
        return s;
    }
    // Declared before the overrides, so it is destroyed after them.
    LogTestEnv env;
    ScopedWin32Override<decltype(&::IsWindow)> m_is;
    ScopedWin32Override<decltype(&::FindWindowW)> m_find;
    ScopedWin32Override<decltype(&::SendMessageTimeoutW)> m_send;
};

TEST_F(LogViewer, RecordCarriesTheLineLevelAndIdentifiers) {
    EXPECT_EQ(kViewer, vtl::log::GetLogSettingsForTest().viewer);
    vtl::log::LogPrintf(3, WTXT("short"));
    ASSERT_EQ(1u, g_sent.size());
    const SentRecord& s = g_sent[0];
    EXPECT_EQ(kViewer, s.window);
    EXPECT_EQ(UINT(WM_COPYDATA), s.msg);
    EXPECT_EQ(0u, s.wParam);
    EXPECT_EQ(UINT(SMTO_ABORTIFHUNG | SMTO_BLOCK), s.flags);
    EXPECT_LE(s.timeout, 1000u);
    EXPECT_EQ(0u, s.dwData);
    EXPECT_EQ(4116u, s.cbData);
    EXPECT_EQ(4116u, s.record.cbSize);
    EXPECT_EQ(g_win32.GetCurrentProcessId(), s.record.dwProcessId);
    EXPECT_EQ(g_win32.GetCurrentThreadId(), s.record.dwThreadId);
    EXPECT_EQ(3u, s.record.dwLevel);
    EXPECT_EQ(1u, s.record.dwConstant);
    std::vector<WString> debug = env.DebugLines();
    ASSERT_EQ(1u, debug.size());
    size_t n = debug[0].size();
    EXPECT_EQ(Utf16ToUtf8(debug[0]), Utf16ToUtf8(s.record.szText));
    // Starts at the terminator and runs to the end of the array: the unused units must be zero,
    // not leftovers of the sender's memory.
    for (size_t i = n; i < 2048; ++i) ASSERT_EQ(0, s.record.szText[i]) << "unit " << i;

    // A line of 2047 units arrives whole with its terminator in the last unit.
    g_sent.clear();
    // 3000 units are cut to 2047, which leaves the last of the 2048 units for the terminator.
    vtl::log::LogPrintf(64, WTXT("%s"), WString(3000, 'z').c_str());
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(2047u, Utf16ToUtf8(g_sent[0].record.szText).size());
    EXPECT_EQ('z', g_sent[0].record.szText[2046]);
    EXPECT_EQ(0, g_sent[0].record.szText[2047]);
}

TEST_F(LogViewer, ClosedViewerIsSkippedOtherOutputsStillRun) {
    // The viewer goes away after the constructor's refresh has found it, so the logger has to
    // notice at the time of sending.
    g_viewerAlive = false;
    vtl::log::LogPrintf(64, WTXT("a"));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(1u, env.DebugLines().size());
    EXPECT_NE(std::string::npos, FileText().find("[ACTION]a\r\n"));
    // The next refresh looks it up again.
    g_viewerAlive = true;
    env.Refresh();
    vtl::log::LogPrintf(64, WTXT("b"));
    EXPECT_EQ(1u, g_sent.size());
}

TEST_F(LogViewer, TimedOutViewerIsSkippedUntilTheNextRefresh) {
    g_sendResult = 0;  // the send timed out
    vtl::log::LogPrintf(64, WTXT("1"));
    vtl::log::LogPrintf(64, WTXT("2"));
    vtl::log::LogPrintf(64, WTXT("3"));
    EXPECT_EQ(1u, g_sent.size());
    EXPECT_EQ(3u, env.DebugLines().size());
    env.Refresh();
    g_sendResult = 1;
    vtl::log::LogPrintf(64, WTXT("4"));
    vtl::log::LogPrintf(64, WTXT("5"));
    EXPECT_EQ(3u, g_sent.size());
}

TEST_F(LogViewer, WithoutTheFlagTheViewerIsNeitherSoughtNorSent) {
    env.SetKey("OUTPUT", "3");
    // The constructor's refresh already found the viewer with OUTPUT 7. The settings are reset,
    // and then the search count, so that what follows shows the effect of OUTPUT 3 alone.
    vtl::log::ResetLogSettingsForTest();
    g_findCalls = 0;
    env.Refresh();
    vtl::log::LogPrintf(64, WTXT("x"));
    EXPECT_EQ(0, g_findCalls);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(nullptr, vtl::log::GetLogSettingsForTest().viewer);
}

}  // namespace
