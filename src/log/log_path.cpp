// The log file's naming rules: which file the settings name, its canonical
// path, its backup and the name of the mutex that serialises its writers.
#include "log/log_path.h"

#include <string.h>

#include "install/install.h"
#include "log/log_internal.h"
#include "platform/fnv1a.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;
using util::BoundedCat;

namespace {

const WCHAR kLockPrefix[] = WTXT("vtlscancfg.log.");

// The configured path as the writer takes it, for the executable D:\app\host.exe:
//   (null or empty)    ->  D:\app\host.exe.log
//   trace.txt          ->  D:\app\trace.txt
//   E:\logs\trace.txt  ->  E:\logs\trace.txt
//   logs\trace.txt     ->  logs\trace.txt (the canonical form takes it from the current folder)
void ResolveLogPath(const WCHAR* path, WCHAR* resolved) {
    if (path == nullptr || path[0] == 0) {
        install::GetHostExecutablePath(resolved, LOG_FILE_CCH);
        AppendWholeSuffix(resolved, LOG_FILE_CCH, WTXT(".log"));
    } else if (util::WChr(path, WTXT('\\')) == nullptr) {
        install::GetHostExecutablePath(resolved, LOG_FILE_CCH);
        WCHAR* slash = util::WRChr(resolved, WTXT('\\'));
        if (slash != nullptr) slash[1] = 0;
        BoundedCat(resolved, LOG_FILE_CCH, path);
    } else {
        memset(resolved, 0, LOG_FILE_CCH * sizeof(WCHAR));
        util::BoundedCopy(resolved, LOG_FILE_CCH, path);
    }
}

// The long form of the folder of full (which ends in its "\"), followed by
// the file name. False when the folder has no long form or the result is too
// long.
bool LongFolderAndName(const WCHAR* full, WCHAR* canonical) {
    const WCHAR* slash = util::WRChr(full, WTXT('\\'));
    if (slash == nullptr || slash[1] == 0) return false;
    WCHAR folder[LOG_FILE_CCH];
    memset(folder, 0, sizeof(folder));
    memcpy(folder, full, static_cast<size_t>(slash - full + 1) * sizeof(WCHAR));
    DWORD n = g_win32.GetLongPathNameW(folder, canonical, LOG_FILE_CCH);
    if (n == 0 || n >= LOG_FILE_CCH) return false;
    size_t length = util::Utf16Length(canonical);
    if (length == 0 || canonical[length - 1] != WTXT('\\')) {
        if (BoundedCat(canonical, LOG_FILE_CCH, WTXT("\\")) != S_OK) return false;
    }
    return BoundedCat(canonical, LOG_FILE_CCH, slash + 1) == S_OK;
}

// One spelling for every way of naming the file: the full path ("." and
// ".." folded, a relative path taken from the current folder) with long names
// (of the whole path when the file exists, else of its folder). When there is
// no full path within the buffer, the resolved path stands.
void CanonicalLogPath(const WCHAR* resolved, const WCHAR* full, WCHAR* canonical) {
    memset(canonical, 0, LOG_FILE_CCH * sizeof(WCHAR));
    if (full[0] == 0) {
        util::BoundedCopy(canonical, LOG_FILE_CCH, resolved);
        return;
    }
    DWORD n = g_win32.GetLongPathNameW(full, canonical, LOG_FILE_CCH);
    if (n != 0 && n < LOG_FILE_CCH) return;
    memset(canonical, 0, LOG_FILE_CCH * sizeof(WCHAR));
    if (LongFolderAndName(full, canonical)) return;
    util::BoundedCopy(canonical, LOG_FILE_CCH, full);
}

// Whether two paths name the same file as the file system compares names:
// without regard to case.
bool SameFileName(const WCHAR* a, const WCHAR* b) {
    WCHAR upperA[LOG_FILE_CCH];
    WCHAR upperB[LOG_FILE_CCH];
    memset(upperA, 0, sizeof(upperA));
    memset(upperB, 0, sizeof(upperB));
    util::BoundedCopy(upperA, LOG_FILE_CCH, a);
    util::BoundedCopy(upperB, LOG_FILE_CCH, b);
    g_win32.CharUpperW(upperA);
    g_win32.CharUpperW(upperB);
    return util::WEqual(upperA, upperB);
}

// FNV-1a over the units, for names too long to carry the whole path.
DWORD HashUnits(const WCHAR* s) {
    platform::Fnv1a32 f;
    for (; *s != 0; ++s) f.Add(static_cast<DWORD>(*s));
    return f.h;
}

}  // namespace

void BuildLogFilePath(WCHAR* logFile) {
    memset(logFile, 0, LOG_FILE_CCH * sizeof(WCHAR));
    GetLogName(logFile);
    if (logFile[0] != 0) return;

    install::GetHostExecutablePath(logFile, LOG_FILE_CCH);
    size_t n = util::Utf16Length(logFile);

    static const WCHAR kFolder[] = WTXT("\\logfiles");
    constexpr size_t kFolderLen = sizeof(kFolder) / sizeof(kFolder[0]) - 1;
    WCHAR* slash = util::WRChr(logFile, WTXT('\\'));
    // The insertion must leave room for the terminator; a longer path keeps
    // the executable's own folder.
    if (slash != nullptr && n + kFolderLen <= LOG_FILE_CCH - 1) {
        size_t at = static_cast<size_t>(slash - logFile);
        WCHAR folder[LOG_FILE_CCH];
        memset(folder, 0, sizeof(folder));
        memcpy(folder, logFile, at * sizeof(WCHAR));
        memcpy(folder + at, kFolder, kFolderLen * sizeof(WCHAR));
        DWORD attributes = g_win32.GetFileAttributesW(folder);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            memmove(logFile + at + kFolderLen, logFile + at, (n - at + 1) * sizeof(WCHAR));
            memcpy(logFile + at, kFolder, kFolderLen * sizeof(WCHAR));
        }
    }
    AppendWholeSuffix(logFile, LOG_FILE_CCH - 1, WTXT(".log"));
}

void AppendWholeSuffix(WCHAR* text, size_t capacity, const WCHAR* suffix) {
    size_t length = util::Utf16Length(text);
    size_t suffixLength = util::Utf16Length(suffix);
    if (suffixLength >= capacity) return;
    if (length + suffixLength > capacity - 1) text[capacity - 1 - suffixLength] = 0;
    BoundedCat(text, capacity, suffix);
}

void MakeBackupLogPath(const WCHAR* logPath, WCHAR* backupPath) {
    memset(backupPath, 0, LOG_FILE_CCH * sizeof(WCHAR));
    g_win32.lstrcpynW(backupPath, logPath, static_cast<int>(LOG_FILE_CCH));
    // The last dot even in a folder name: the backup name that existing
    // installations and readers know.
    WCHAR* dot = util::WRChr(backupPath, WTXT('.'));
    if (dot != nullptr) *dot = 0;
    AppendWholeSuffix(backupPath, LOG_FILE_CCH, WTXT("2.log"));
    // Cut to make room, a full-length "...2.log" (in any case) comes out as
    // the log; a rotation would delete the log as its own backup.
    size_t length = util::Utf16Length(backupPath);
    if (length > 5 && SameFileName(backupPath, logPath)) {
        backupPath[length - 6] = 0;
        BoundedCat(backupPath, LOG_FILE_CCH, WTXT("2.log"));
    }
}

void MakeLogFileLockName(const WCHAR* canonicalPath, WCHAR* name) {
    // Upper case, because the file system compares names without case, and
    // no "\" after the namespace, which the system reserves for namespaces.
    WCHAR key[LOG_FILE_CCH];
    memset(key, 0, sizeof(key));
    util::BoundedCopy(key, LOG_FILE_CCH, canonicalPath);
    g_win32.CharUpperW(key);
    for (WCHAR* p = key; *p != 0; ++p) {
        if (*p == WTXT('\\')) *p = WTXT('/');
    }
    memset(name, 0, LOG_LOCK_NAME_CCH * sizeof(WCHAR));
    util::BoundedCopy(name, LOG_LOCK_NAME_CCH, kLockPrefix);
    size_t prefixLen = util::Utf16Length(name);
    size_t keyLen = util::Utf16Length(key);
    if (prefixLen + keyLen < LOG_LOCK_NAME_CCH) {
        BoundedCat(name, LOG_LOCK_NAME_CCH, key);
    } else {
        // Too long for an object name: a hash of the whole path and its tail.
        WCHAR hash[16];
        memset(hash, 0, sizeof(hash));
        util::BoundedPrintf(hash, 16, WTXT("%08X."), HashUnits(key));
        BoundedCat(name, LOG_LOCK_NAME_CCH, hash);
        size_t room = LOG_LOCK_NAME_CCH - 1 - util::Utf16Length(name);
        BoundedCat(name, LOG_LOCK_NAME_CCH, key + (keyLen - room));
    }
}

void FullLogPath(const WCHAR* resolved, WCHAR* full) {
    memset(full, 0, LOG_FILE_CCH * sizeof(WCHAR));
    DWORD n = g_win32.GetFullPathNameW(resolved, LOG_FILE_CCH, full, nullptr);
    if (n == 0 || n >= LOG_FILE_CCH) memset(full, 0, LOG_FILE_CCH * sizeof(WCHAR));
}

void ResolveFromFullPath(const WCHAR* full, LogFileTarget* target) {
    util::BoundedCopy(target->full, LOG_FILE_CCH, full);
    CanonicalLogPath(target->resolved, target->full, target->path);
    MakeBackupLogPath(target->path, target->backup);
    MakeLogFileLockName(target->path, target->lockName);
}

bool NamesFromRoot(const WCHAR* path) {
    const bool drive = ((path[0] | 0x20) >= WTXT('a') && (path[0] | 0x20) <= WTXT('z')) && path[1] == WTXT(':') &&
                       (path[2] == WTXT('\\') || path[2] == WTXT('/'));
    const bool share = (path[0] == WTXT('\\') || path[0] == WTXT('/')) && (path[1] == WTXT('\\') || path[1] == WTXT('/'));
    return drive || share;
}

void ResolveLogFile(const WCHAR* path, LogFileTarget* target) {
    memset(target, 0, sizeof(*target));
    ResolveLogPath(path, target->resolved);
    WCHAR full[LOG_FILE_CCH];
    FullLogPath(target->resolved, full);
    ResolveFromFullPath(full, target);
    target->mutex = nullptr;
    target->sessionOnly = false;
}

void GetLogFilePaths(WCHAR* path, WCHAR* backup) {
    // The two steps of a refresh, on buffers of our own: nothing is published.
    WCHAR configured[LOG_FILE_CCH];
    BuildLogFilePath(configured);
    LogFileTarget target;
    ResolveLogFile(configured, &target);
    memset(path, 0, LOG_FILE_CCH * sizeof(WCHAR));
    memset(backup, 0, LOG_FILE_CCH * sizeof(WCHAR));
    util::BoundedCopy(path, LOG_FILE_CCH, target.path);
    util::BoundedCopy(backup, LOG_FILE_CCH, target.backup);
}

}  // namespace log
}  // namespace vtl
