// Composing a log line and handing it to the outputs. Everything is composed
// in fixed buffers of the call; nothing is allocated.
#include <stdarg.h>
#include <string.h>

#include "log/log_internal.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;

namespace {

struct LevelTag {
    DWORD level;
    const WCHAR* tag;
};

// Searched from the first row to the last. "[WAINNING]" is the tag that
// existing log readers know.
const LevelTag kLevelTags[] = {
    {LOG_LEVEL_DETAIL, WTXT("[DETAIL]")},   {LOG_LEVEL_ACTION, WTXT("[ACTION]")},
    {LOG_LEVEL_WARNING, WTXT("[WAINNING]")}, {LOG_LEVEL_ALERT, WTXT("[ALERT]")},
    {LOG_LEVEL_FATAL, WTXT("[FATAL]")},
};

// The line as it is composed: units appended in place, cut at the line's
// last unit (LOG_LINE_CCH - 1), as a chain of bounded appends would cut it.
// The terminator is written once, by End.
class LineWriter {
public:
    explicit LineWriter(WCHAR* line) : m_line(line) {}

    // Four units to a step while four fit (each unit read only after the
    // ones before it were found nonzero), the rest one by one.
    void Text(const WCHAR* s) {
        if (s == nullptr) return;
        size_t n = m_length;
        for (; n + 4 <= kLast; n += 4, s += 4) {
            if (s[0] == 0) return SetLength(n);
            m_line[n] = s[0];
            if (s[1] == 0) return SetLength(n + 1);
            m_line[n + 1] = s[1];
            if (s[2] == 0) return SetLength(n + 2);
            m_line[n + 2] = s[2];
            if (s[3] == 0) return SetLength(n + 3);
            m_line[n + 3] = s[3];
        }
        for (; n < kLast && *s != 0; ++n, ++s) m_line[n] = *s;
        m_length = n;
    }

    void Unit(WCHAR c) {
        if (m_length < kLast) m_line[m_length++] = c;
    }

    // value in decimal, at least minDigits digits (zeros in front): "%0Nu".
    void Decimal(DWORD value, int minDigits) {
        WCHAR digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<WCHAR>(WTXT('0') + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = n; i < minDigits; ++i) Unit(WTXT('0'));
        while (n > 0) Unit(digits[--n]);
    }

    // value as 8 upper-case hexadecimal digits: "%08X".
    void Hex8(DWORD value) {
        static const char kHex[] = "0123456789ABCDEF";
        for (int shift = 28; shift >= 0; shift -= 4) Unit(static_cast<WCHAR>(kHex[(value >> shift) & 0xFu]));
    }

    void End() { m_line[m_length] = 0; }

private:
    void SetLength(size_t length) { m_length = length; }

    static constexpr size_t kLast = LOG_LINE_CCH - 1;
    WCHAR* m_line;
    size_t m_length = 0;
};

// "[0x%08X]" above 0xFFFF, else "[%04u]".
void WriteLogId(LineWriter* out, DWORD id) {
    out->Unit(WTXT('['));
    if (id > 0xFFFFu) {
        out->Text(WTXT("0x"));
        out->Hex8(id);
    } else {
        out->Decimal(id, 4);
    }
    out->Unit(WTXT(']'));
}

// "[%04d-%02d-%02d][%02d:%02d:%02d:%03d]" of the local time; the fields are
// WORDs, never negative.
void WriteLogTime(LineWriter* out) {
    SYSTEMTIME st;
    memset(&st, 0, sizeof(st));
    g_win32.GetLocalTime(&st);
    out->Unit(WTXT('['));
    out->Decimal(st.wYear, 4);
    out->Unit(WTXT('-'));
    out->Decimal(st.wMonth, 2);
    out->Unit(WTXT('-'));
    out->Decimal(st.wDay, 2);
    out->Text(WTXT("]["));
    out->Decimal(st.wHour, 2);
    out->Unit(WTXT(':'));
    out->Decimal(st.wMinute, 2);
    out->Unit(WTXT(':'));
    out->Decimal(st.wSecond, 2);
    out->Unit(WTXT(':'));
    out->Decimal(st.wMilliseconds, 3);
    out->Unit(WTXT(']'));
}

}  // namespace

// Composed in place, each part formatted by hand: the line is made for every
// entry that passes the gate, and a formatted print and a bounded append per
// part (each append measuring the line again) were most of its cost.
void ComposeLogLine(WCHAR* line, const WCHAR* message, DWORD level) {
    LineWriter out(line);
    WriteLogTime(&out);
    DWORD processId = g_win32.GetCurrentProcessId();
    DWORD threadId = g_win32.GetCurrentThreadId();
    WriteLogId(&out, processId);
    WriteLogId(&out, threadId);
    out.Text(WTXT(": "));
    for (const LevelTag& row : kLevelTags) {
        if (row.level == level) out.Text(row.tag);
    }
    out.Text(message);
    out.Text(WTXT("\r\n"));
    out.End();
}

void LogMessage(const WCHAR* message, DWORD level) {
    RefreshLogSettings();
    if (message == nullptr) return;

    // One published set of settings serves the whole entry. It stays pinned
    // while the file is written, which keeps the log file's mutex open, and
    // is let go of before the debugger output and the viewer (the viewer may
    // take a while to answer).
    LogSettingsPin pin;
    const LogSettings& s = pin.Get();
    if ((level & s.levelMask) == 0) return;
    if ((s.logSwitch & 1u) == 0) return;
    const DWORD output = s.outputs;
    const HWND viewer = s.viewer;

    WCHAR line[LOG_LINE_CCH];
    ComposeLogLine(line, message, level);

    if ((output & LOG_OUTPUT_FILE) != 0) WriteLogFile(s.file, line, s.sizeLimitKB);
    pin.Release();
    if ((output & LOG_OUTPUT_DEBUGGER) != 0) g_win32.OutputDebugStringW(line);
    if ((output & LOG_OUTPUT_VIEWER) != 0 && !ViewerSkipped() && g_win32.IsWindow(viewer)) {
        // A viewer that does not answer in time is left alone until the next
        // refresh, so that it costs at most one timeout per refresh.
        if (!SendLogToViewer(viewer, line, level)) MarkViewerTimedOut();
    }
}

void LogPrintf(DWORD level, const WCHAR* format, ...) {
    if (format == nullptr) {
        LogMessage(nullptr, level);
        return;
    }
    // The print terminates what it writes; nothing reads past that.
    WCHAR message[LOG_LINE_CCH];
    va_list args;
    va_start(args, format);
    util::BoundedVPrintf(message, LOG_LINE_CCH, format, args);
    va_end(args);
    LogMessage(message, level);
}

}  // namespace log
}  // namespace vtl
