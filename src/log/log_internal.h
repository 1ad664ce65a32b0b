// The pieces of the diagnostic log behind log.h: the settings and their
// refresh, the line composition, the log file writer and the viewer channel.
// Used by the log itself and by its tests.
#ifndef VTL_LOG_LOG_INTERNAL_H
#define VTL_LOG_LOG_INTERNAL_H

#include <atomic>

#include "log/log.h"
#include "log/log_path.h"
#include "util/handle.h"

namespace vtl {
namespace log {

// Milliseconds that must pass (strictly more) between two refreshes.
constexpr DWORD kLogRefreshIntervalMs = 10000;

// How long a log call that finds the process's first refresh under way on
// another thread waits for it before it goes on with the values at load (and
// its line is dropped). That refresh reads a few small local files (the
// installation file, the registry value and the settings file, for each of
// the five keys) and opens one mutex, which takes milliseconds; a refresh
// that takes longer than this is stuck on its storage, and the caller is not
// held up any longer for it.
constexpr DWORD kFirstRefreshWaitMs = 2000;

// How long a send to the viewer window may take.
constexpr UINT kViewerSendTimeoutMs = 1000;

// How long a writer waits for the log file's lock before it drops its line.
constexpr DWORD kLogFileLockTimeoutMs = 5000;

// Capacity of a log file mutex's name after its namespace ("Global\" or
// "Local\"), terminator included: the whole name stays within MAX_PATH.
constexpr DWORD LOG_LOCK_NAME_CCH = MAX_PATH - 7;

// The log file as a refresh resolved it: the file that the lines of these
// settings go to, its backup, and the mutex that serialises its writers in
// every process, session and account. Worked out once per refresh; a line
// whose full path (a relative path taken from the folder current at that
// line) differs from the refresh's works out its own.
struct LogFileTarget {
    WCHAR resolved[LOG_FILE_CCH];       // the configured path as the writer takes it, maybe relative
    WCHAR full[LOG_FILE_CCH];           // its full path at the refresh (empty: none could be had)
    WCHAR path[LOG_FILE_CCH];           // the canonical path of the log file
    WCHAR backup[LOG_FILE_CCH];         // the backup that a rotation makes
    WCHAR lockName[LOG_LOCK_NAME_CCH];  // the mutex's name after its namespace
    HANDLE mutex;                      // null: the lines are written unguarded
    int mutexRef;                      // the use of the mutex table's entry that keeps mutex open (0: none)
    bool sessionOnly;                  // the mutex is the session's: "Global\" was refused
};

// One complete set of log settings. A refresh builds a new set aside and
// publishes it whole; readers only ever see published sets.
struct LogSettings {
    DWORD levelMask;
    DWORD logSwitch;
    DWORD outputs;
    DWORD sizeLimitKB;
    WCHAR fileName[LOG_FILE_CCH];
    HWND viewer;
    // Resolved from fileName when these settings write to the file (else
    // empty, with no mutex). The mutex stays open while any published or
    // pinned settings name it.
    LogFileTarget file;
};

// GetTickCount at the end of the last refresh (0 at load).
extern std::atomic<DWORD> g_dwLogRefreshTick;

// Pins the published settings for as long as it lives, so that no refresh
// reuses their storage meanwhile, and the log file's mutex that they name
// stays open. Costs two atomic operations. A log call holds it while it
// writes the file (a refresh meanwhile fills another slot, or waits for a
// later call when every other slot is held). Release() lets go early;
// afterwards Get() must not be called.
class LogSettingsPin {
public:
    LogSettingsPin();
    ~LogSettingsPin() { Release(); }
    LogSettingsPin(const LogSettingsPin&) = delete;
    LogSettingsPin& operator=(const LogSettingsPin&) = delete;
    const LogSettings& Get() const { return *m_settings; }
    void Release();

private:
    int m_slot;
    const LogSettings* m_settings;
};

// True once the module is unloading: the log file mutexes are closed, and the
// lines that still come are written unguarded.
bool LogFileMutexesClosed();

// Reloads the settings when more than kLogRefreshIntervalMs have passed since
// the last refresh. One thread refreshes at a time; the others go on with the
// settings that are published, or, while the first refresh of the process is
// under way, wait for it (at most kFirstRefreshWaitMs).
void RefreshLogSettings();

// The readers of the log settings file (section "DEBUG").
DWORD GetLogNumber(const WCHAR* key, DWORD defaultValue);
DWORD GetLogSizeLimit();
void GetLogName(WCHAR* logFile /* LOG_FILE_CCH units */);
// The log file that the settings name: LOGNAME when it is set, else the
// executable's path and ".log", in the folder "logfiles" beside the
// executable when that folder exists. For the executable D:\app\host.exe:
//   LOGNAME=E:\trace.txt                ->  E:\trace.txt
//   no LOGNAME, D:\app\logfiles exists  ->  D:\app\logfiles\host.exe.log
//   no LOGNAME, no such folder          ->  D:\app\host.exe.log
// A path with no room left for "\logfiles" stays in the executable's folder.
void BuildLogFilePath(WCHAR* logFile /* LOG_FILE_CCH units */);
void GetLogSettingsFile(WCHAR* file /* MAX_PATH units */);

// All of a line, into a buffer of LOG_LINE_CCH units: time, identifiers,
// ": ", tag, message, "\r\n", cut at 2047 units and terminated.
void ComposeLogLine(WCHAR* line, const WCHAR* message, DWORD level);

// The file, backup and mutex name of target->resolved (set) at the full path
// full: the canonical path, its backup and its lock name.
void ResolveFromFullPath(const WCHAR* full, LogFileTarget* target);

// Whether a path starts at a drive's root (X:\) or a share (\\): its full
// path is the same whatever folder is current.
bool NamesFromRoot(const WCHAR* path);

// Resolves a configured log path (beside the executable when it has no
// folder; the executable's name and ".log" when empty), takes its canonical
// form (full path, long names, one spelling for every way of naming the file)
// and derives the backup and the mutex name from it. The mutex is not opened.
void ResolveLogFile(const WCHAR* path, LogFileTarget* target);

// The full path of a resolved log path as it stands now (GetFullPathNameW),
// into full (LOG_FILE_CCH units); empty when there is none within the buffer.
void FullLogPath(const WCHAR* resolved, WCHAR* full);

// Opens the mutex of a log file: "Global\" with a security descriptor that
// lets every account wait on it and release it, else "Local\" (the session),
// else null, and the lines are written unguarded. With machineOnly, "Global\"
// alone is tried. *sessionOnly (when given) tells that the mutex is "Local\".
HANDLE OpenLogFileMutex(const WCHAR* lockName, bool machineOnly = false, bool* sessionOnly = nullptr);

// Holds a spin flag for a few short copies and counts, yielding the processor
// while another thread holds it.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic<bool>& flag) : m_flag(flag) {
        while (m_flag.exchange(true, std::memory_order_acquire)) platform::g_win32.Sleep(0);
    }
    ~SpinGuard() { m_flag.store(false, std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// One use of an entry of the process's table of open log file mutexes (one
// entry for each mutex: its name, its handle and the count of its users). The
// handle is closed when its last user lets go. A line holds a use for as long
// as it writes; a settings slot and the log file that lines keep for a moved
// relative path hold theirs by the entry's reference (Keep), and let go of it
// with ReleaseLogMutex. When the table has no room, a use holds a handle of
// its own instead, which it cannot give to a holder.
class LogMutexUse {
public:
    LogMutexUse() = default;
    ~LogMutexUse() { Reset(); }
    LogMutexUse(LogMutexUse&& other) noexcept;
    LogMutexUse& operator=(LogMutexUse&& other) noexcept;
    LogMutexUse(const LogMutexUse&) = delete;
    LogMutexUse& operator=(const LogMutexUse&) = delete;

    HANDLE Get() const { return m_handle; }
    // The entry's reference, 0 for none (no mutex, or a handle of its own).
    int Ref() const { return m_ref; }
    // Hands the entry's use to a holder: its reference, and the handle into
    // *mutex (null when there is no entry; a handle of its own stays here).
    int Keep(HANDLE* mutex);
    void Reset();

private:
    friend LogMutexUse AcquireLogMutex(const WCHAR*, bool, bool*);
    friend LogMutexUse ShareLogMutex(int);
    int m_ref = 0;
    HANDLE m_handle = nullptr;
    util::KernelHandle m_own;
};

// A use of the mutex of lockName: the table's "Global\" entry of that name
// when there is one, else a newly opened mutex (OpenLogFileMutex). Empty
// once the module is unloading.
LogMutexUse AcquireLogMutex(const WCHAR* lockName, bool machineOnly = false, bool* sessionOnly = nullptr);

// One more use of the entry that ref (held by the caller) names; empty for 0.
LogMutexUse ShareLogMutex(int ref);

// A holder lets go of its use of an entry (0: nothing).
void ReleaseLogMutex(int ref);

// At the module's unload (and at exit): the settings and the kept moved file
// let go of their mutexes, and the log writes unguarded from then on.
void CloseLogFileMutexesAtUnload();

// At the module's unload: the handles that lines still use are given up
// without being closed, and nothing is closed from now on.
void GiveUpLogMutexes();

// Forgets the log file that lines keep for a relative path in another folder
// than their settings', letting go of its mutex: at the module's unload, and
// for the tests.
void DropMovedLogFile();

// The size limit in bytes of a limit in KiB: 4 GiB and more is the largest
// size that the 32 bits of GetFileSize report, 0xFFFFFFFF.
DWORD LogSizeLimitBytes(DWORD sizeLimitKB);

// Appends one line (at most 2047 units are written) to the target's file,
// rotating the file to its backup first when it is larger than sizeLimitKB
// KiB, all under the target's mutex. When the full path of the target's
// resolved path is no longer the one it was worked out from (the current
// folder has changed under a relative path), the line goes to the file that
// it names now, with that file's backup and mutex.
void WriteLogFile(const LogFileTarget& target, const WCHAR* line, DWORD sizeLimitKB);

// Appends suffix whole, cutting text first when both don't fit capacity
// (terminator included):
//   capacity 12:  "D:\host.exe" + ".log"  ->  "D:\host.log"
// A log or backup name must never come out as the bare path it was built from
// (the executable, or the log itself), nor end in a dot, which the system
// drops from a path.
void AppendWholeSuffix(WCHAR* text, size_t capacity, const WCHAR* suffix);

// The backup name of a log path: the path cut at its last "." (wherever it
// is, also in a folder name), then "2.log":
//   D:\app\logfiles\host.exe.log  ->  D:\app\logfiles\host.exe2.log
//   D:\app\trace.txt              ->  D:\app\trace2.log
//   D:\my.dir\trace               ->  D:\my2.log
//   D:\logs\trace                 ->  D:\logs\trace2.log
// Never the log itself: a log name of 260 units that ends in "2.log" loses
// one unit more,  D:\...\abc2.log  ->  D:\...\ab2.log.
void MakeBackupLogPath(const WCHAR* logPath, WCHAR* backupPath /* LOG_FILE_CCH units */);

// The name, after its namespace, of the mutex that serialises the writers of
// the log file at a canonical path.
void MakeLogFileLockName(const WCHAR* canonicalPath, WCHAR* name /* LOG_LOCK_NAME_CCH units */);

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
