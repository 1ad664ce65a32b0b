// Log lines: their pieces byte for byte, the gate, the cutting at 2047 units
// and the outputs in order.
#include <gtest/gtest.h>

#include "log_test_env.h"

using namespace vtltest;
using vtl::platform::g_win32;

namespace {

// The values that the log sees as the current process and thread. FakePid and FakeTid return them
// once the LogEntry constructor has installed both, so a test steers the two identifier fields of
// a line by storing here before it logs. The usual path of a test is Configure, then LogPrintf,
// then a comparison of what Lines returns.
std::atomic<DWORD> g_pid{4};
std::atomic<DWORD> g_tid{65536};

DWORD WINAPI FakePid(void) { return g_pid.load(); }
DWORD WINAPI FakeTid(void) { return g_tid.load(); }
// Gives every line the same time, which lets the tests compare whole lines byte for byte. kStamp
// is this time as the log prints it, zero-padded (minute 5 as 05, millisecond 7 as 007), so the
// two must change together.
void WINAPI FakeLocalTime(LPSYSTEMTIME st) {
    memset(st, 0, sizeof(*st));
    st->wYear = 2021;
    st->wMonth = 3;
    st->wDay = 1;
    st->wDayOfWeek = 1;
    st->wHour = 9;
    st->wMinute = 5;
    st->wSecond = 3;
    st->wMilliseconds = 7;
}

const char kStamp[] = "[2021-03-01][09:05:03:007]";

// The steered installation, time and identifiers, and a log that writes to
// the debugger output only.
class LogEntry : public testing::Test {
protected:
    // The identifiers are globals that outlive a test, and the table in TagsIdentifiersAndTheGate
    // leaves other values in them, so each test starts again from 4 and 65536.
    LogEntry()
        : m_pid(g_win32.GetCurrentProcessId, &FakePid),
          m_tid(g_win32.GetCurrentThreadId, &FakeTid),
          m_time(g_win32.GetLocalTime, &FakeLocalTime) {
        g_pid = 4;
        g_tid = 65536;
    }
    // The keys are set before the refresh that reads them, and the captured lines are cleared
    // last, so Lines then reports only what the test logs afterwards.
    void Configure(const char* level, const char* output = "2", const char* sw = nullptr) {
        env.SetKey("LEVEL", level);
        env.SetKey("OUTPUT", output);
        env.SetKey("LOG", sw);
        env.Refresh();
        env.ClearDebugLines();
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const WString& l : env.DebugLines()) out.push_back(Utf16ToUtf8(l));
        return out;
    }

    // Declared before the overrides, so it is built before them and destroyed after them.
    LogTestEnv env;
    ScopedWin32Override<decltype(&::GetCurrentProcessId)> m_pid;
    ScopedWin32Override<decltype(&::GetCurrentThreadId)> m_tid;
    ScopedWin32Override<decltype(&::GetLocalTime)> m_time;
};

TEST_F(LogEntry, TheExampleLine) {
    Configure("0xFF");
    vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("%s"), WTXT("abc"));
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("[2021-03-01][09:05:03:007][0004][0x00010000]: [ACTION]abc\r\n", lines[0]);
}

TEST_F(LogEntry, TagsIdentifiersAndTheGate) {
    // Identifiers up to 65535 print in decimal, padded to four digits; larger ones as eight hex
    // digits, so 99999 becomes 0x0001869F. A level passes when it shares a bit with the mask, but
    // a tag needs the exact level: 0xC0 passes mask 0x40 and prints none.
    struct Case {
        const char* mask;
        const char* sw;
        DWORD level;
        DWORD pid, tid;
        const char* expected;  // null: nothing logged
    } cases[] = {
        {"0xFF", nullptr, 128, 4, 65536, "[0004][0x00010000]: [DETAIL]m\r\n"},
        {"0xFF", nullptr, 8, 65535, 65535, "[65535][65535]: [WAINNING]m\r\n"},
        {"0xFF", nullptr, 4, 0x12345678, 7, "[0x12345678][0007]: [ALERT]m\r\n"},
        {"0xFF", nullptr, 1, 0, 99999, "[0000][0x0001869F]: [FATAL]m\r\n"},
        {"2", nullptr, 2, 4, 4, "[0004][0004]: m\r\n"},        // no tag for 2
        {"1", nullptr, 3, 4, 4, "[0004][0004]: m\r\n"},        // 3 & 1 passes, 3 has no tag
        {"0x40", nullptr, 0xC0, 4, 4, "[0004][0004]: m\r\n"},  // a combination has no tag
        {"0xFFFFFFFF", nullptr, 0, 4, 4, nullptr},             // level 0 never
        {"0xFF", "2", 64, 4, 4, nullptr},                      // switch bit 0 clear
        {"0xFF", "3", 64, 4, 4, "[0004][0004]: [ACTION]m\r\n"},
        {"0x80", nullptr, 64, 4, 4, nullptr},                  // masked off
    };
    for (const Case& c : cases) {
        Configure(c.mask, "2", c.sw);
        g_pid = c.pid;
        g_tid = c.tid;
        vtl::log::LogPrintf(c.level, WTXT("m"));
        std::vector<std::string> lines = Lines();
        if (c.expected == nullptr) {
            EXPECT_TRUE(lines.empty()) << "level " << c.level << " mask " << c.mask;
        } else {
            ASSERT_EQ(1u, lines.size()) << "level " << c.level << " mask " << c.mask;
            EXPECT_EQ(std::string(kStamp) + c.expected, lines[0]) << "level " << c.level;
        }
    }
}

TEST_F(LogEntry, LongMessagesAreCutAt2047Units) {
    Configure("0xFF");
    // Pieces before the message: 26 + 6 + 12 + 2 + 8 ("[ACTION]") = 54 units.
    const size_t head = 54;
    struct Case {
        size_t messageUnits;
        const char* tail;
    } cases[] = {
        {2047 - head - 2, "\r\n"},  // the whole line end just fits
        {2046 - head, "\r"},        // 2046 units before the line end: only CR
        {2047 - head, ""},          // 2047: no line end
        {3000, ""},                 // longer than the message buffer
    };
    for (const Case& c : cases) {
        env.ClearDebugLines();
        WString message(c.messageUnits, 'x');
        vtl::log::LogPrintf(64, WTXT("%s"), message.c_str());
        std::vector<std::string> lines = Lines();
        ASSERT_EQ(1u, lines.size());
        // A message of 3000 units keeps its first 2047 - 54 = 1993.
        size_t body = std::min(c.messageUnits, 2047 - head);
        std::string expected = std::string(kStamp) + "[0004][0x00010000]: [ACTION]" + std::string(body, 'x') + c.tail;
        EXPECT_EQ(expected, lines[0]) << "message of " << c.messageUnits;
        EXPECT_LE(lines[0].size(), 2047u);
    }
}

TEST_F(LogEntry, MessageIsNotReadAsAFormatAgain) {
    Configure("0xFF");
    // Only the format's own specifiers count: "%%" becomes "%", while the argument "%s%n%d" must
    // come out unchanged.
    vtl::log::LogPrintf(64, WTXT("100%% %s %d"), WTXT("%s%n%d"), 5);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(kStamp) + "[0004][0x00010000]: [ACTION]100% %s%n%d 5\r\n", lines[0]);
}

TEST_F(LogEntry, NullMessageOrFormatOnlyRefreshes) {
    Configure("0xFF");
    // Set without a refresh: the tick moved on by 20000 makes the null LogMessage call itself read
    // the new mask. Level 64 passes that mask, so the gate is not what keeps the lines empty.
    env.SetKey("LEVEL", "0x40");
    env.SetTick(env.Tick() + 20000);
    vtl::log::LogMessage(nullptr, 64);
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(0x40u, vtl::log::GetLogSettingsForTest().levelMask);
    vtl::log::LogPrintf(64, nullptr);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogEntry, OutputsFollowTheFlags) {
    env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("out.log")).c_str());
    struct Case {
        const char* output;
        bool file, debugger;
    } cases[] = {
        {"1", true, false}, {"2", false, true}, {"3", true, true}, {"0x100", false, false}, {"0x102", false, true},
    };
    // Bit 0 of OUTPUT selects the file and bit 1 the debugger; 0x100 alone selects neither, and
    // 0x102 still reaches the debugger.
    for (const Case& c : cases) {
        Configure("0xFF", c.output);
        // Lines are appended, so without emptying the file the line from output "1" would still be
        // there for output "3".
        ASSERT_TRUE(WriteTextFile(env.File("out.log"), ""));
        vtl::log::LogPrintf(64, WTXT("o"));
        std::string file;
        ReadTextFile(env.File("out.log"), &file);
        std::string line = std::string(kStamp) + "[0004][0x00010000]: [ACTION]o\r\n";
        EXPECT_EQ(c.file ? line : std::string(), file) << "output " << c.output;
        EXPECT_EQ(c.debugger ? 1u : 0u, Lines().size()) << "output " << c.output;
    }
}

std::string g_fileToCheck;
std::string g_fileAtDebugOutput;
// Takes the file's content at the moment of the debugger call; reading it after LogPrintf returned
// would not show which output came first.
void WINAPI DebugOutputReadsTheFile(LPCWSTR) { ReadTextFile(g_fileToCheck, &g_fileAtDebugOutput); }

TEST_F(LogEntry, TheFileIsWrittenBeforeTheDebuggerOutput) {
    env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("order.log")).c_str());
    Configure("0xFF", "3");
    ASSERT_TRUE(WriteTextFile(env.File("order.log"), ""));
    g_fileToCheck = env.File("order.log");
    // Tells a hook that never ran from one that ran and found the file empty.
    g_fileAtDebugOutput = "<not called>";
    {
        ScopedWin32Override<decltype(&::OutputDebugStringW)> debug(g_win32.OutputDebugStringW,
                                                                    &DebugOutputReadsTheFile);
        vtl::log::LogPrintf(64, WTXT("o"));
    }
    EXPECT_EQ(std::string(kStamp) + "[0004][0x00010000]: [ACTION]o\r\n", g_fileAtDebugOutput);
}

}  // namespace
