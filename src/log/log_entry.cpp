// Composing a log line and handing it to the outputs. Everything is composed
// in fixed buffers of the call; nothing is allocated.
#include <stdarg.h>
#include <string.h>

#include "log/log_internal.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;
using util::BoundedCat;
using util::BoundedPrintf;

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

void FormatLogId(WCHAR* buffer, size_t capacity, DWORD id) {
    if (id > 0xFFFFu)
        BoundedPrintf(buffer, capacity, WTXT("[0x%08X]"), id);
    else
        BoundedPrintf(buffer, capacity, WTXT("[%04u]"), id);
}

}  // namespace

void FormatLogTime(WCHAR* line) {
    SYSTEMTIME st;
    memset(&st, 0, sizeof(st));
    g_win32.GetLocalTime(&st);
    BoundedPrintf(line, LOG_LINE_CCH, WTXT("[%04d-%02d-%02d][%02d:%02d:%02d:%03d]"), st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
}

void AppendLogIds(WCHAR* line) {
    DWORD processId = g_win32.GetCurrentProcessId();
    DWORD threadId = g_win32.GetCurrentThreadId();
    WCHAR processText[16];
    WCHAR threadText[16];
    memset(processText, 0, sizeof(processText));
    memset(threadText, 0, sizeof(threadText));
    FormatLogId(processText, 16, processId);
    FormatLogId(threadText, 16, threadId);
    BoundedCat(line, LOG_LINE_CCH, processText);
    BoundedCat(line, LOG_LINE_CCH, threadText);
}

void AppendLogLevelTag(WCHAR* line, DWORD level) {
    for (const LevelTag& row : kLevelTags) {
        if (row.level == level) BoundedCat(line, LOG_LINE_CCH, row.tag);
    }
}

void ComposeLogLine(WCHAR* line, const WCHAR* message, DWORD level) {
    memset(line, 0, LOG_LINE_CCH * sizeof(WCHAR));
    FormatLogTime(line);
    AppendLogIds(line);
    BoundedCat(line, LOG_LINE_CCH, WTXT(": "));
    AppendLogLevelTag(line, level);
    BoundedCat(line, LOG_LINE_CCH, message);
    BoundedCat(line, LOG_LINE_CCH, WTXT("\r\n"));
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
    WCHAR message[LOG_LINE_CCH];
    memset(message, 0, sizeof(message));
    va_list args;
    va_start(args, format);
    util::BoundedVPrintf(message, LOG_LINE_CCH, format, args);
    va_end(args);
    LogMessage(message, level);
}

}  // namespace log
}  // namespace vtl
