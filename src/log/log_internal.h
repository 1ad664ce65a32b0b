// The pieces of the diagnostic log behind log.h: the settings and their
// refresh, the line composition, the log file writer and the viewer channel.
// Used by the log itself and by its tests.
#ifndef VTL_LOG_LOG_INTERNAL_H
#define VTL_LOG_LOG_INTERNAL_H

#include <atomic>

#include "log/log.h"

namespace vtl {
namespace log {

// Capacity of the log file path, terminator included.
constexpr DWORD kLogFileCch = MAX_PATH + 1;

// Milliseconds that must pass (strictly more) between two refreshes.
constexpr DWORD kLogRefreshIntervalMs = 10000;

// How long a send to the viewer window may take.
constexpr UINT kViewerSendTimeoutMs = 1000;

// How long a writer waits for the log file's lock before it drops its line.
constexpr DWORD kLogFileLockTimeoutMs = 5000;

// One complete set of log settings. A refresh builds a new set aside and
// publishes it whole; readers only ever see published sets.
struct LogSettings {
    DWORD g_dwLogLevelMask;
    DWORD g_dwLogSwitch;
    DWORD g_dwLogOutput;
    DWORD g_dwLogSizeLimitKB;
    WCHAR g_szLogFile[kLogFileCch];
    HWND g_hLogViewer;
};

// GetTickCount at the end of the last refresh (0 at load).
extern std::atomic<DWORD> g_dwLogRefreshTick;

// Pins the published settings for as long as it lives, so that no refresh
// reuses their storage meanwhile. Costs two atomic operations; keep it short.
class LogSettingsPin {
public:
    LogSettingsPin();
    ~LogSettingsPin();
    LogSettingsPin(const LogSettingsPin&) = delete;
    LogSettingsPin& operator=(const LogSettingsPin&) = delete;
    const LogSettings& Get() const { return *m_settings; }

private:
    int m_slot;
    const LogSettings* m_settings;
};

// Reloads the settings when more than kLogRefreshIntervalMs have passed since
// the last refresh. One thread refreshes at a time; the others go on with the
// settings that are published.
void RefreshLogSettings();

// The readers of the log settings file (section "DEBUG").
DWORD GetLogNumber(const WCHAR* key, DWORD defaultValue);
DWORD GetLogSizeLimit();
void GetLogName(WCHAR* logFile /* kLogFileCch units */);
void BuildLogFilePath(WCHAR* logFile /* kLogFileCch units */);
void GetLogSettingsFile(WCHAR* file /* MAX_PATH units */);

// The steps of a line (buffers of LOG_LINE_CCH units).
void FormatLogTime(WCHAR* line);
void AppendLogIds(WCHAR* line);
void AppendLogLevelTag(WCHAR* line, DWORD level);
// All of a line: time, identifiers, ": ", tag, message, "\r\n", cut at 2047.
void ComposeLogLine(WCHAR* line, const WCHAR* message, DWORD level);

// Appends one line to the log file at path (resolved beside the executable
// when it has no folder), rotating the file to its backup first when it is
// larger than sizeLimitKB KiB.
void WriteLogFile(const WCHAR* path, const WCHAR* line, DWORD sizeLimitKB);

// Appends suffix whole: when text and suffix together don't fit capacity
// (terminator included), text is cut first to make room. A log or backup name
// must never come out as the bare path it was built from (the executable, or
// the log itself), nor end in a dot, which the system drops from a path.
void AppendWholeSuffix(WCHAR* text, size_t capacity, const WCHAR* suffix);

// The backup name of a resolved log path: cut at its last ".", then "2.log".
void MakeBackupLogPath(const WCHAR* resolvedPath, WCHAR* backupPath /* kLogFileCch units */);

// The name of the named mutex that serialises writers of one log file.
void MakeLogFileLockName(const WCHAR* resolvedPath, WCHAR* name /* MAX_PATH units */);

// Sends one record to the viewer window, bounded by kViewerSendTimeoutMs.
// Returns false when the send failed or timed out.
bool SendLogToViewer(HWND viewer, const WCHAR* line, DWORD level);

// Whether a send timed out since the last refresh; the viewer is skipped then.
bool ViewerSkipped();
void MarkViewerTimedOut();

// Tests: every setting back to its value at load.
void ResetLogSettingsForTest();
// Tests: a copy of the published settings.
LogSettings GetLogSettingsForTest();

}  // namespace log
}  // namespace vtl

#endif  // VTL_LOG_LOG_INTERNAL_H
