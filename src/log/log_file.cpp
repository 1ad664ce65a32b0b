// The log file writer: one line appended per call, with rotation to a single
// backup file once the file is larger than its limit.
//
// The file, its backup and the named mutex that serialises its writers (in
// this process and in others, in any session and account) are worked out once
// per settings refresh (log_path.cpp, log_mutex.cpp). A line then costs
// the mutex's wait and release and the file's open, seek to the end (which
// gives the size), write and close; a write that falls short adds a seek back
// and a cut.
#include <string.h>

#include <atomic>

#include "log/log_internal.h"
#include "util/handle.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;
using util::BoundedCat;

namespace {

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

// The line in the thread's ANSI code page, into text (kLineTextBytes), as a
// zero-terminated string; returns the bytes before the terminator, or -1 when
// the conversion failed and the line is dropped. A line longer than 2047 units
// (no line that the log composes) is cut there.
int ConvertLine(const WCHAR* line, char* text) {
    size_t units = util::Utf16LengthBounded(line, LOG_LINE_CCH - 1);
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

struct MovedGuard : SpinGuard {
    MovedGuard() : SpinGuard(g_movedGuard) {}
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
        if (g_movedKept.load() && util::WEqual(g_moved.full, full) && util::WEqual(g_moved.resolved, settings.resolved)) {
            *moved = g_moved;
            moved->mutexRef = 0;
            *use = ShareLogMutex(g_moved.mutexRef);
            return;
        }
    }
    memset(moved, 0, sizeof(*moved));
    util::BoundedCopy(moved->resolved, LOG_FILE_CCH, settings.resolved);
    ResolveFromFullPath(full, moved);
    if (util::WEqual(moved->lockName, settings.lockName)) {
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
    WCHAR full[LOG_FILE_CCH];
    if (!NamesFromRoot(target.resolved)) FullLogPath(target.resolved, full);
    if (NamesFromRoot(target.resolved) || util::WEqual(full, target.full)) {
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
