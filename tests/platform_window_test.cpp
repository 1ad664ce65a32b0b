// The viewer window: finding qkdebugview by its window class, telling whether it
// still runs, and sending it records with WM_COPYDATA, on both targets (the
// Linux socket stand-in, and real windows under Wine). Also the debugger output.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "test_support.h"
#include "viewer_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

using vtl::platform::g_win32;
using vtltest::ViewerProcess;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

// Five 32-bit fields take 20 bytes and 2048 UTF-16 units take 4096, which makes 4116.
constexpr size_t kRecordSize = 4116;
const WCHAR kViewerClass[] = WTXT("QK_DEBUG_VIEW");

// Writes the low byte first whatever the host's byte order: 4116 (0x1014) becomes 14 10 00 00.
// There is no bounds check, so at + 4 must not pass the end of the vector.
void PutU32(std::vector<unsigned char>* r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*r)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A record as the log builds it: the fields, then the text as UTF-16LE.
std::vector<unsigned char> MakeRecord(uint32_t level, const WString& text) {
    // The zero fill ends the text and gives the bytes after it a fixed value, so that whole
    // records can be compared.
    std::vector<unsigned char> r(kRecordSize, 0);
    PutU32(&r, 0, static_cast<uint32_t>(kRecordSize));
    PutU32(&r, 4, g_win32.GetCurrentProcessId());
    PutU32(&r, 8, g_win32.GetCurrentThreadId());
    PutU32(&r, 12, level);
    PutU32(&r, 16, 1);
    // Stopping at 2047 units keeps a terminator: the last unit copied (i = 2046) fills bytes 4112
    // and 4113, and 4114 and 4115 stay zero. Longer text is cut without notice.
    for (size_t i = 0; i < text.size() && i < 2047; ++i) {
        r[20 + 2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        r[20 + 2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
    return r;
}

// Sends bytes as WM_COPYDATA; returns the send's result, with the window's answer.
LRESULT SendBytes(HWND h, std::vector<unsigned char>& bytes, UINT timeoutMs, DWORD_PTR* answer) {
    // The struct only points at the caller's bytes, so the vector must stay unchanged until the
    // send returns. A result of 0 means that the send failed or timed out; a refusal by the window
    // is a nonzero result with FALSE in answer.
    COPYDATASTRUCT cds;
    cds.dwData = 0;
    cds.cbData = static_cast<DWORD>(bytes.size());
    cds.lpData = bytes.data();
    return g_win32.SendMessageTimeoutW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, timeoutMs,
                                       answer);
}

class PlatformWindow : public testing::Test {
protected:
    void SetUp() override {
        if (vtltest::DebugViewPath().empty()) GTEST_SKIP() << "VTL_DEBUGVIEW_PATH is not set (run through ctest)";
    }
    // As a fixture member it is made before SetUp and the test body, and destroyed after the
    // viewers that are locals of the body.
    vtltest::ScopedRuntimeDir m_runtime;
};

TEST_F(PlatformWindow, RecordsArriveByteForByte) {
    // A viewer that already ran here would make the handles found below ambiguous.
    EXPECT_EQ(nullptr, g_win32.FindWindowW(kViewerClass, nullptr));
    ViewerProcess viewer;
    std::string out = viewer.File("records.bin");
    ASSERT_TRUE(viewer.Start({"--out", out})) << viewer.Error();

    HWND h = g_win32.FindWindowW(kViewerClass, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(g_win32.IsWindow(h));
    EXPECT_EQ(h, g_win32.FindWindowW(kViewerClass, nullptr));

    // A short line of a level without a tag, and a full line of 2047 units.
    std::vector<unsigned char> first = MakeRecord(3, Utf8ToUtf16("12:00:00 short line \xC3\xA4\xE4\xB8\xAD\r\n"));
    WString longText(2047, u'x');
    // A first unit unlike the rest shows in the printed line that the text starts at the right
    // place.
    longText[0] = u'L';
    std::vector<unsigned char> second = MakeRecord(64, longText);
    // 77 is neither TRUE nor FALSE, so a send that leaves the answer unset fails the check.
    DWORD_PTR answer = 77;
    ASSERT_NE(0, SendBytes(h, first, 5000, &answer)) << g_win32.GetLastError();
    EXPECT_EQ(static_cast<DWORD_PTR>(TRUE), answer);
    ASSERT_NE(0, SendBytes(h, second, 5000, &answer)) << g_win32.GetLastError();
    EXPECT_EQ(static_cast<DWORD_PTR>(TRUE), answer);

    // The viewer checks what it gets: wrong lengths are refused and not kept.
    std::vector<unsigned char> shortBytes(100, 0);
    // The size field is right here and only the length sent (100 bytes) is wrong; badSize below is
    // the reverse, 4116 bytes whose field says 4000.
    PutU32(&shortBytes, 0, static_cast<uint32_t>(kRecordSize));
    ASSERT_NE(0, SendBytes(h, shortBytes, 5000, &answer));
    EXPECT_EQ(static_cast<DWORD_PTR>(FALSE), answer);
    std::vector<unsigned char> badSize = MakeRecord(1, Utf8ToUtf16("bad"));
    PutU32(&badSize, 0, 4000);
    ASSERT_NE(0, SendBytes(h, badSize, 5000, &answer));
    EXPECT_EQ(static_cast<DWORD_PTR>(FALSE), answer);

    // Plain SendMessageW waits for the answer as well.
    std::vector<unsigned char> third = MakeRecord(8, Utf8ToUtf16("third"));
    COPYDATASTRUCT cds = {0, static_cast<DWORD>(third.size()), third.data()};
    // SendMessageW has no separate answer parameter: its return value is the window's answer.
    EXPECT_EQ(TRUE, g_win32.SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));

    std::string stored;
    // The viewer still runs, so this passes only if a record is in the file by the time its send
    // has been answered.
    ASSERT_TRUE(vtltest::ReadTextFile(out, &stored));
    // Only the three accepted records, in the order sent: 3 * 4116 = 12348 bytes. A refused one
    // that was kept would change the size.
    std::string expected(first.begin(), first.end());
    expected.append(second.begin(), second.end());
    expected.append(third.begin(), third.end());
    ASSERT_EQ(expected.size(), stored.size());
    EXPECT_TRUE(expected == stored) << "the stored records differ from the sent ones";

    viewer.Stop();
    EXPECT_FALSE(g_win32.IsWindow(h));
    EXPECT_EQ(nullptr, g_win32.FindWindowW(kViewerClass, nullptr));
    // A send to the handle of a viewer that has ended must fail, not report a delivery.
    EXPECT_EQ(0, SendBytes(h, first, 1000, &answer));

    // The first text ended in CR LF and the long one had no line end at all; both must be printed
    // with a single LF.
    std::string printed = viewer.Stdout();
    EXPECT_NE(std::string::npos, printed.find("level=3 12:00:00 short line \xC3\xA4\xE4\xB8\xAD\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("level=64 L" + std::string(2046, 'x') + "\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("pid=" + std::to_string(g_win32.GetCurrentProcessId()))) << printed;
}

TEST_F(PlatformWindow, CountEndsTheViewerAndAStartedViewerIsFoundAgain) {
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({"--count", "1"})) << viewer.Error();
    HWND h = g_win32.FindWindowW(kViewerClass, nullptr);
    ASSERT_NE(nullptr, h);
    std::vector<unsigned char> rec = MakeRecord(64, Utf8ToUtf16("only one"));
    DWORD_PTR answer = 0;
    // The viewer ends because of this record, yet must still answer it first, or the send would
    // give 0.
    ASSERT_NE(0, SendBytes(h, rec, 5000, &answer));
    // Starts at -1 so that an exit code that was never filled in can't pass for 0.
    int code = -1;
    ASSERT_TRUE(viewer.WaitExit(10000, &code));
    EXPECT_EQ(0, code);
    EXPECT_FALSE(g_win32.IsWindow(h));

    ViewerProcess next;
    ASSERT_TRUE(next.Start({})) << next.Error();
    HWND h2 = g_win32.FindWindowW(kViewerClass, nullptr);
    ASSERT_NE(nullptr, h2);
    EXPECT_TRUE(g_win32.IsWindow(h2));
    EXPECT_FALSE(g_win32.IsWindow(h)) << "the old handle must not name the new viewer";
}

TEST_F(PlatformWindow, KilledViewerIsGoneAndReplaceable) {
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({})) << viewer.Error();
    HWND h = g_win32.FindWindowW(kViewerClass, nullptr);
    ASSERT_NE(nullptr, h);
    viewer.Kill();
    EXPECT_FALSE(g_win32.IsWindow(h));
    EXPECT_EQ(nullptr, g_win32.FindWindowW(kViewerClass, nullptr));

    // A new viewer takes over what the killed one left behind.
    ViewerProcess next;
    std::string out = next.File("records.bin");
    ASSERT_TRUE(next.Start({"--out", out})) << next.Error();
    HWND h2 = g_win32.FindWindowW(kViewerClass, nullptr);
    ASSERT_NE(nullptr, h2);
    std::vector<unsigned char> rec = MakeRecord(64, Utf8ToUtf16("after a crash"));
    DWORD_PTR answer = 0;
    EXPECT_NE(0, SendBytes(h2, rec, 5000, &answer));
    std::string stored;
    ASSERT_TRUE(vtltest::ReadTextFile(out, &stored));
    // Exactly one record: the new viewer's file holds what was sent to it and nothing else.
    EXPECT_EQ(kRecordSize, stored.size());
}

TEST_F(PlatformWindow, HangingViewerCostsAtMostTheTimeout) {
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({"--hang"})) << viewer.Error();
    HWND h = g_win32.FindWindowW(kViewerClass, nullptr);
    ASSERT_NE(nullptr, h);
    std::vector<unsigned char> rec = MakeRecord(64, Utf8ToUtf16("never answered"));
    DWORD_PTR answer = 77;
    auto start = std::chrono::steady_clock::now();
    LRESULT sent = SendBytes(h, rec, 300, &answer);
    // Read straight after the send, before another call can replace the error.
    DWORD err = g_win32.GetLastError();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, sent);
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), err);
    // The lower bound lets the 300 ms wait end up to 50 ms early; the upper one leaves room for a
    // busy machine.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 1500);
    EXPECT_TRUE(g_win32.IsWindow(h)) << "a hung window still exists";
}

#ifndef _WIN32
// Linux only (Windows sends it to an attached debugger): the text goes to
// standard error as UTF-8, exactly as given.
TEST(PlatformDebugOutput, TextGoesToStandardErrorAsIs) {
    vtltest::TempDir dir;
    std::string path = dir.File("stderr.txt");
    // Text already buffered must go to the real standard error, not into the file.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before descriptor 2 is redirected, so a failure here returns with standard error
    // still in place.
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    g_win32.OutputDebugStringW(Utf8ToUtf16("first \xC3\xA9").c_str());
    g_win32.OutputDebugStringW(Utf8ToUtf16(" second\r\n").c_str());
    // A null string must add nothing: the text expected below is the first two calls alone, joined
    // with no line end between them.
    g_win32.OutputDebugStringW(nullptr);
    // Put back before the checks, so that a failed one can't leave later tests writing to the
    // file.
    dup2(saved, 2);
    close(saved);
    std::string text;
    ASSERT_TRUE(vtltest::ReadTextFile(path, &text));
    EXPECT_EQ("first \xC3\xA9 second\r\n", text);
}
#endif

}  // namespace
