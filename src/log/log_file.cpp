// The log file writer: one line appended per call, with rotation to a single
// backup file once the file is larger than its limit.
//
// The file, its backup and the named mutex that serialises its writers (in
// this process and in others, in any session and account) are worked out once
// per settings refresh: ResolveLogFile and OpenLogFileMutex. A line then costs
// the mutex's wait and release and the file's open, seek to the end (which
// gives the size), write and close; a write that falls short adds a seek back
// and a cut.
#include <string.h>

#include <atomic>

#include "install/install.h"
#include "log/log_internal.h"
#include "util/handle.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;
using util::BoundedCat;

namespace {

const WCHAR kLockPrefix[] = WTXT("vtlscancfg.log.");

// The namespaces tried in turn: the whole machine, then the session.
const WCHAR* const kLockNamespaces[] = {WTXT("Global\\"), WTXT("Local\\")};

// Everyone may wait on the mutex and release it (SYNCHRONIZE and
// MUTEX_MODIFY_STATE), and do nothing else with it.
const WCHAR kLockSecurity[] = WTXT("D:(A;;0x00100001;;;WD)");
static_assert((SYNCHRONIZE | MUTEX_MODIFY_STATE) == 0x00100001u, "the rights in kLockSecurity");
constexpr DWORD kLockAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The most bytes that one UTF-16 unit takes in the thread's ANSI code page: 2
// in a Windows double-byte page, 3 in UTF-8 (a surrogate pair takes 4 for its
// 2 units), 4 in GB18030, which a Linux locale may use.
constexpr size_t kMaxBytesPerUnit = 4;

// The converted line lives on the stack; it holds the longest line that the
// writer takes (2047 units) in any code page.
constexpr size_t kLineTextBytes = LOG_LINE_CCH * kMaxBytesPerUnit;
static_assert(kLineTextBytes >= (LOG_LINE_CCH - 1) * kMaxBytesPerUnit + 1,
              "the converted line and its terminator fit the stack buffer");

// Takes the log file's mutex for one line: the held mutex, released at the
// end of the line, and in *mayWrite whether the line may be written.
//   - No mutex (none could be had at the refresh), or the wait fails (a
//     platform fault): the line is still written, unguarded, rather than the
//     log going silent for good.
//   - Another writer holds it beyond kLogFileLockTimeoutMs: the line is
//     dropped; writing without the lock could tear that writer's line.
//   - WAIT_ABANDONED (a writer died while holding it) counts as owning: its
//     line may be cut short at the end of the file, but the file is usable.
util::HeldMutex LockLogFile(HANDLE mutex, bool* mayWrite) {
    *mayWrite = true;
    if (mutex == nullptr) return util::HeldMutex();
    DWORD wait = g_win32.WaitForSingleObject(mutex, kLogFileLockTimeoutMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return util::HeldMutex(mutex);
    if (wait == WAIT_TIMEOUT) *mayWrite = false;
    return util::HeldMutex();
}

HANDLE OpenLogFile(const WCHAR* path) {
    return g_win32.CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
}

// The configured path as the writer takes it, for the executable D:\app\host.exe:
//   (null or empty)    ->  D:\app\host.exe.log
//   trace.txt          ->  D:\app\trace.txt
//   E:\logs\trace.txt  ->  E:\logs\trace.txt
//   logs\trace.txt     ->  logs\trace.txt (the canonical form takes it from the current folder)
void ResolveLogPath(const WCHAR* path, WCHAR* resolved) {
    if (path == nullptr || path[0] == 0) {
        install::GetHostExecutablePath(resolved, kLogFileCch);
        AppendWholeSuffix(resolved, kLogFileCch, WTXT(".log"));
    } else if (util::WChr(path, WTXT('\\')) == nullptr) {
        install::GetHostExecutablePath(resolved, kLogFileCch);
        WCHAR* slash = util::WRChr(resolved, WTXT('\\'));
        if (slash != nullptr) slash[1] = 0;
        BoundedCat(resolved, kLogFileCch, path);
    } else {
        memset(resolved, 0, kLogFileCch * sizeof(WCHAR));
        util::BoundedCopy(resolved, kLogFileCch, path);
    }
}

// The long form of the folder of full (which ends in its "\"), followed by
// the file name. False when the folder has no long form or the result is too
// long.
bool LongFolderAndName(const WCHAR* full, WCHAR* canonical) {
    const WCHAR* slash = util::WRChr(full, WTXT('\\'));
    if (slash == nullptr || slash[1] == 0) return false;
    WCHAR folder[kLogFileCch];
    memset(folder, 0, sizeof(folder));
    memcpy(folder, full, static_cast<size_t>(slash - full + 1) * sizeof(WCHAR));
    DWORD n = g_win32.GetLongPathNameW(folder, canonical, kLogFileCch);
    if (n == 0 || n >= kLogFileCch) return false;
    size_t length = util::WLen(canonical);
    if (length == 0 || canonical[length - 1] != WTXT('\\')) {
        if (BoundedCat(canonical, kLogFileCch, WTXT("\\")) != S_OK) return false;
    }
    return BoundedCat(canonical, kLogFileCch, slash + 1) == S_OK;
}

// One spelling for every way of naming the file: the full path ("." and
// ".." folded, a relative path taken from the current folder) with long names
// (of the whole path when the file exists, else of its folder). When there is
// no full path within the buffer, the resolved path stands.
void CanonicalLogPath(const WCHAR* resolved, const WCHAR* full, WCHAR* canonical) {
    memset(canonical, 0, kLogFileCch * sizeof(WCHAR));
    if (full[0] == 0) {
        util::BoundedCopy(canonical, kLogFileCch, resolved);
        return;
    }
    DWORD n = g_win32.GetLongPathNameW(full, canonical, kLogFileCch);
    if (n != 0 && n < kLogFileCch) return;
    memset(canonical, 0, kLogFileCch * sizeof(WCHAR));
    if (LongFolderAndName(full, canonical)) return;
    util::BoundedCopy(canonical, kLogFileCch, full);
}

// Whether two paths name the same file as the file system compares names:
// without regard to case.
bool SameFileName(const WCHAR* a, const WCHAR* b) {
    WCHAR upperA[kLogFileCch];
    WCHAR upperB[kLogFileCch];
    memset(upperA, 0, sizeof(upperA));
    memset(upperB, 0, sizeof(upperB));
    util::BoundedCopy(upperA, kLogFileCch, a);
    util::BoundedCopy(upperB, kLogFileCch, b);
    g_win32.CharUpperW(upperA);
    g_win32.CharUpperW(upperB);
    size_t length = util::WLen(upperA);
    return length == util::WLen(upperB) && memcmp(upperA, upperB, length * sizeof(WCHAR)) == 0;
}

// FNV-1a over the units, for names too long to carry the whole path.
DWORD HashUnits(const WCHAR* s) {
    DWORD h = 2166136261u;
    for (; *s != 0; ++s) {
        h ^= static_cast<DWORD>(*s);
        h *= 16777619u;
    }
    return h;
}

// Moves the file's pointer to its end, which is also the file's size, into
// *end. The low half alone is 0xFFFFFFFF for a file of 4 GiB - 1 bytes (or
// any multiple of 4 GiB more), a valid end: the call failed only when it set
// the last error, which is cleared before it.
bool SeekEnd(HANDLE file, unsigned long long* end) {
    LONG high = 0;
    g_win32.SetLastError(ERROR_SUCCESS);
    DWORD low = g_win32.SetFilePointer(file, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && g_win32.GetLastError() != ERROR_SUCCESS) return false;
    *end = (static_cast<unsigned long long>(static_cast<DWORD>(high)) << 32) | low;
    return true;
}

// Moves the open file's pointer to its end, into *end: no call for the size
// besides. A file larger than limit bytes (one of 4 GiB or more always is, so
// that a limit of 0xFFFFFFFF still ends the file) is rotated to its backup
// first and the new file's end taken. False when the seek fails or the file
// could not be opened again: the line is lost, as a line written after a
// failed seek would overwrite the start of the log.
bool SeekEndRotatingWhenLarger(const LogFileTarget& target, util::FileHandle* file, DWORD limit,
                               unsigned long long* end) {
    if (!SeekEnd(file->Get(), end)) return false;
    if (*end <= limit) return true;
    file->Reset();
    g_win32.SetFileAttributesW(target.backup, FILE_ATTRIBUTE_NORMAL);
    g_win32.DeleteFileW(target.backup);
    // A backup that can't be replaced (a link or a folder that another account
    // put there, a file in use) fails this line's rotation: the line is lost
    // rather than the log growing past its limit, and the next line tries
    // again, so rotating resumes as soon as the backup name is free.
    if (!g_win32.MoveFileW(target.path, target.backup)) return false;
    file->Reset(OpenLogFile(target.path));
    return file->Valid() && SeekEnd(file->Get(), end);
}

// The units of s before its terminator, at most max. Each unit is read only
// after the ones before it were found nonzero (nothing past the terminator is
// read), four to a step: the loop's count and bound are checked once a step.
size_t BoundedUnits(const WCHAR* s, size_t max) {
    size_t n = 0;
    for (; n + 4 <= max; n += 4) {
        if (s[n] == 0) return n;
        if (s[n + 1] == 0) return n + 1;
        if (s[n + 2] == 0) return n + 2;
        if (s[n + 3] == 0) return n + 3;
    }
    while (n < max && s[n] != 0) ++n;
    return n;
}

// The line in the thread's ANSI code page, into text (kLineTextBytes), as a
// zero-terminated string; returns the bytes before the terminator, or -1 when
// the conversion failed and the line is dropped. A line longer than 2047 units
// (no line that the log composes) is cut there.
int ConvertLine(const WCHAR* line, char* text) {
    size_t units = BoundedUnits(line, LOG_LINE_CCH - 1);
    const bool cut = line[units] != 0;
    // A cut never parts a surrogate pair: its first half alone would come out as "?".
    if (cut && line[units - 1] >= 0xD800 && line[units - 1] <= 0xDBFF) --units;
    // Over the whole line with its terminator (line[units]), or its first
    // 2047 units; the length is known here, so the conversion need not
    // measure it again.
    int count = static_cast<int>(cut ? units : units + 1);
    int converted = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, line, count, text,
                                                static_cast<int>(kLineTextBytes) - 1, nullptr, nullptr);
    if (converted <= 0) return -1;
    text[converted] = 0;
    return static_cast<int>(strlen(text));
}

// Appends the line to the open file, whose pointer is at its end, start. A
// write that falls short (a full disk, a quota, the file size limit) may have
// put the first part of the line there: the file is cut back to start, so
// that it holds whole lines only and the next line does not run on from a
// torn one.
void AppendLine(HANDLE file, unsigned long long start, const WCHAR* line) {
    char text[kLineTextBytes];
    int length = ConvertLine(line, text);
    if (length < 0) return;
    DWORD written = 0;
    if (g_win32.WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr) &&
        written == static_cast<DWORD>(length))
        return;
    LONG high = static_cast<LONG>(static_cast<DWORD>(start >> 32));
    g_win32.SetLastError(ERROR_SUCCESS);
    DWORD low = g_win32.SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(start)), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && g_win32.GetLastError() != ERROR_SUCCESS) return;
    g_win32.SetEndOfFile(file);
}

}  // namespace

DWORD LogSizeLimitBytes(DWORD sizeLimitKB) {
    const unsigned long long bytes = static_cast<unsigned long long>(sizeLimitKB) << 10;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(bytes);
}

void MakeBackupLogPath(const WCHAR* logPath, WCHAR* backupPath) {
    memset(backupPath, 0, kLogFileCch * sizeof(WCHAR));
    g_win32.lstrcpynW(backupPath, logPath, static_cast<int>(kLogFileCch));
    // The last dot even in a folder name: the backup name that existing
    // installations and readers know.
    WCHAR* dot = util::WRChr(backupPath, WTXT('.'));
    if (dot != nullptr) *dot = 0;
    AppendWholeSuffix(backupPath, kLogFileCch, WTXT("2.log"));
    // Cut to make room, a full-length "...2.log" (in any case) comes out as
    // the log; a rotation would delete the log as its own backup.
    size_t length = util::WLen(backupPath);
    if (length > 5 && SameFileName(backupPath, logPath)) {
        backupPath[length - 6] = 0;
        BoundedCat(backupPath, kLogFileCch, WTXT("2.log"));
    }
}

void MakeLogFileLockName(const WCHAR* canonicalPath, WCHAR* name) {
    // Upper case, because the file system compares names without case, and
    // no "\" after the namespace, which the system reserves for namespaces.
    WCHAR key[kLogFileCch];
    memset(key, 0, sizeof(key));
    util::BoundedCopy(key, kLogFileCch, canonicalPath);
    g_win32.CharUpperW(key);
    for (WCHAR* p = key; *p != 0; ++p) {
        if (*p == WTXT('\\')) *p = WTXT('/');
    }
    memset(name, 0, kLogLockNameCch * sizeof(WCHAR));
    util::BoundedCopy(name, kLogLockNameCch, kLockPrefix);
    size_t prefixLen = util::WLen(name);
    size_t keyLen = util::WLen(key);
    if (prefixLen + keyLen < kLogLockNameCch) {
        BoundedCat(name, kLogLockNameCch, key);
    } else {
        // Too long for an object name: a hash of the whole path and its tail.
        WCHAR hash[16];
        memset(hash, 0, sizeof(hash));
        util::BoundedPrintf(hash, 16, WTXT("%08X."), HashUnits(key));
        BoundedCat(name, kLogLockNameCch, hash);
        size_t room = kLogLockNameCch - 1 - util::WLen(name);
        BoundedCat(name, kLogLockNameCch, key + (keyLen - room));
    }
}

void FullLogPath(const WCHAR* resolved, WCHAR* full) {
    memset(full, 0, kLogFileCch * sizeof(WCHAR));
    DWORD n = g_win32.GetFullPathNameW(resolved, kLogFileCch, full, nullptr);
    if (n == 0 || n >= kLogFileCch) memset(full, 0, kLogFileCch * sizeof(WCHAR));
}

namespace {

// The file, backup and mutex name of target->resolved at the full path full.
void ResolveFromFullPath(const WCHAR* full, LogFileTarget* target) {
    util::BoundedCopy(target->full, kLogFileCch, full);
    CanonicalLogPath(target->resolved, target->full, target->path);
    MakeBackupLogPath(target->path, target->backup);
    MakeLogFileLockName(target->path, target->lockName);
}

// Whether a path starts at a drive's root (X:\) or a share (\\): its full
// path is the same whatever folder is current.
bool NamesFromRoot(const WCHAR* path) {
    const bool drive = ((path[0] | 0x20) >= WTXT('a') && (path[0] | 0x20) <= WTXT('z')) && path[1] == WTXT(':') &&
                       (path[2] == WTXT('\\') || path[2] == WTXT('/'));
    const bool share = (path[0] == WTXT('\\') || path[0] == WTXT('/')) && (path[1] == WTXT('\\') || path[1] == WTXT('/'));
    return drive || share;
}

bool SameUnits(const WCHAR* a, const WCHAR* b) {
    size_t length = util::WLen(a);
    return length == util::WLen(b) && memcmp(a, b, length * sizeof(WCHAR)) == 0;
}

}  // namespace

void ResolveLogFile(const WCHAR* path, LogFileTarget* target) {
    memset(target, 0, sizeof(*target));
    ResolveLogPath(path, target->resolved);
    WCHAR full[kLogFileCch];
    FullLogPath(target->resolved, full);
    ResolveFromFullPath(full, target);
    target->mutex = nullptr;
    target->sessionOnly = false;
}

HANDLE OpenLogFileMutex(const WCHAR* lockName, bool machineOnly, bool* sessionOnly) {
    util::LocalMemory owned;
    if (!g_win32.ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockSecurity, SDDL_REVISION_1,
                                                                     owned.Receive(), nullptr)) {
        owned.Detach();  // nothing was allocated: the system's default, the mutex is this account's
    }
    PSECURITY_DESCRIPTOR descriptor = owned.Get();
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    HANDLE mutex = nullptr;
    if (sessionOnly != nullptr) *sessionOnly = false;
    const size_t tries = machineOnly ? 1 : sizeof(kLockNamespaces) / sizeof(kLockNamespaces[0]);
    for (size_t i = 0; i < tries; ++i) {
        const WCHAR* ns = kLockNamespaces[i];
        WCHAR name[MAX_PATH];
        memset(name, 0, sizeof(name));
        util::BoundedCopy(name, MAX_PATH, ns);
        BoundedCat(name, MAX_PATH, lockName);
        // Only the rights that every account has: asking for more would fail
        // on a mutex that another account made.
        mutex = g_win32.CreateMutexExW(descriptor != nullptr ? &attributes : nullptr, name, 0, kLockAccess);
        if (mutex != nullptr) {
            if (sessionOnly != nullptr) *sessionOnly = i > 0;
            break;
        }
    }
    return mutex;
}

namespace {

// The log file that lines worked out for a full path other than their
// settings' (a relative path after the current folder changed), kept for the
// lines after them while the full path stays the same; the next refresh
// resolves the path from the new folder, and the first line that goes by its
// settings' own file drops it. It holds a use of its mutex (mutexRef), and
// each line that writes to it one of its own. Short copies under g_movedGuard.
LogFileTarget g_moved;  // empty full path: nothing kept
std::atomic<bool> g_movedGuard{false};
std::atomic<bool> g_movedKept{false};

class MovedGuard {
public:
    MovedGuard() {
        while (g_movedGuard.exchange(true, std::memory_order_acquire)) g_win32.Sleep(0);
    }
    ~MovedGuard() { g_movedGuard.store(false, std::memory_order_release); }
    MovedGuard(const MovedGuard&) = delete;
    MovedGuard& operator=(const MovedGuard&) = delete;
};

// Under the guard: the kept file gives way and lets go of its mutex.
void DropMovedFile() {
    ReleaseLogMutex(g_moved.mutexRef);
    memset(&g_moved, 0, sizeof(g_moved));
    g_movedKept.store(false);
}

// The file of resolved at the full path full, into *moved, with this line's
// use of its mutex in *use (none when it is the settings' mutex, which the
// line's pin keeps open).
void TakeMovedFile(const LogFileTarget& settings, const WCHAR* full, LogFileTarget* moved, LogMutexUse* use) {
    {
        MovedGuard guard;
        if (g_movedKept.load() && SameUnits(g_moved.full, full) && SameUnits(g_moved.resolved, settings.resolved)) {
            *moved = g_moved;
            moved->mutexRef = 0;
            *use = ShareLogMutex(g_moved.mutexRef);
            return;
        }
    }
    memset(moved, 0, sizeof(*moved));
    util::BoundedCopy(moved->resolved, kLogFileCch, settings.resolved);
    ResolveFromFullPath(full, moved);
    if (SameUnits(moved->lockName, settings.lockName)) {
        moved->mutex = settings.mutex;  // the same file by another name: the settings' mutex
        return;
    }
    if (LogFileMutexesClosed()) return;
    *use = AcquireLogMutex(moved->lockName);
    moved->mutex = use->Get();
    // A mutex that the table had no room for is this line's alone: not kept.
    if (use->Get() != nullptr && use->Ref() == 0) return;
    LogMutexUse kept = ShareLogMutex(use->Ref());
    MovedGuard guard;
    if (LogFileMutexesClosed()) return;
    DropMovedFile();
    g_moved = *moved;
    g_moved.mutexRef = kept.Keep(&g_moved.mutex);
    g_movedKept.store(true);
}

// A line goes by its settings' own file: a kept one gives way.
void DropKeptMovedFile() {
    if (!g_movedKept.load()) return;
    MovedGuard guard;
    if (g_movedKept.load()) DropMovedFile();
}

}  // namespace

void DropMovedLogFile() {
    MovedGuard guard;
    DropMovedFile();
}

void WriteLogFile(const LogFileTarget& target, const WCHAR* line, DWORD sizeLimitKB) {
    if (line == nullptr || target.path[0] == 0) return;
    DWORD limit = LogSizeLimitBytes(sizeLimitKB);

    // A relative path names the file in the folder that is current now. The
    // full path costs no system call on Windows; the file, its backup and its
    // mutex are worked out again only when it is not the one they were
    // worked out from. A path from a root needs no second look.
    const LogFileTarget* t = &target;
    LogFileTarget moved;
    LogMutexUse use;  // the moved file's mutex, for this line
    WCHAR full[kLogFileCch];
    if (!NamesFromRoot(target.resolved)) FullLogPath(target.resolved, full);
    if (NamesFromRoot(target.resolved) || SameUnits(full, target.full)) {
        DropKeptMovedFile();
    } else {
        TakeMovedFile(target, full, &moved, &use);
        t = &moved;
    }

    {
        bool mayWrite = true;
        util::HeldMutex lock = LockLogFile(LogFileMutexesClosed() ? nullptr : t->mutex, &mayWrite);
        if (mayWrite) {
            util::FileHandle file(OpenLogFile(t->path));
            unsigned long long end = 0;
            if (file.Valid() && SeekEndRotatingWhenLarger(*t, &file, limit, &end)) AppendLine(file.Get(), end, line);
        }
    }
}

}  // namespace log
}  // namespace vtl
