// The log file writer: one line appended per call, with rotation to a single
// backup file once the file is larger than its limit.
//
// Writers of the same file, in this process or in others, are serialised by a
// named mutex whose name comes from the resolved path, so that an append never
// lands in the middle of another writer's rotation or line.
#include <new>
#include <string.h>

#include "log/log_internal.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;
using util::BoundedCat;

namespace {

const WCHAR kLockPrefix[] = WTXT("Local\\vtlscancfg.log.");

// Holds the log file's mutex for one call.
//   - The mutex can't be made or waited for (a platform fault): the line is
//     still written, unguarded, rather than the log going silent for good.
//   - Another writer holds it beyond kLogFileLockTimeoutMs: the line is
//     dropped; writing without the lock could tear that writer's line.
//   - WAIT_ABANDONED (a writer died while holding it) counts as owning: its
//     line may be cut short at the end of the file, but the file is usable.
class LogFileLock {
public:
    explicit LogFileLock(const WCHAR* resolvedPath) : m_mutex(nullptr), m_owned(false), m_mayWrite(true) {
        WCHAR name[MAX_PATH];
        MakeLogFileLockName(resolvedPath, name);
        m_mutex = g_win32.CreateMutexW(nullptr, FALSE, name);
        if (m_mutex == nullptr) return;
        DWORD wait = g_win32.WaitForSingleObject(m_mutex, kLogFileLockTimeoutMs);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
            m_owned = true;
        } else if (wait == WAIT_TIMEOUT) {
            m_mayWrite = false;
        }
    }
    ~LogFileLock() {
        if (m_owned) g_win32.ReleaseMutex(m_mutex);
        if (m_mutex != nullptr) g_win32.CloseHandle(m_mutex);
    }
    LogFileLock(const LogFileLock&) = delete;
    LogFileLock& operator=(const LogFileLock&) = delete;
    bool MayWrite() const { return m_mayWrite; }

private:
    HANDLE m_mutex;
    bool m_owned;
    bool m_mayWrite;
};

// A file handle closed at the end of its scope.
class FileHandle {
public:
    FileHandle() : m_handle(INVALID_HANDLE_VALUE) {}
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    void Reset(HANDLE h) {
        Close();
        m_handle = h;
    }
    void Close() {
        if (m_handle != INVALID_HANDLE_VALUE) g_win32.CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

HANDLE OpenLogFile(const WCHAR* path) {
    return g_win32.CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
}

void ResolveLogPath(const WCHAR* path, WCHAR* resolved) {
    memset(resolved, 0, kLogFileCch * sizeof(WCHAR));
    if (path == nullptr || path[0] == 0) {
        if (g_win32.GetModuleFileNameW(nullptr, resolved, kLogFileCch) == 0) resolved[0] = 0;
        resolved[kLogFileCch - 1] = 0;
        AppendWholeSuffix(resolved, kLogFileCch, WTXT(".log"));
    } else if (util::WChr(path, WTXT('\\')) == nullptr) {
        // A bare name lies in the executable's folder.
        if (g_win32.GetModuleFileNameW(nullptr, resolved, kLogFileCch) == 0) resolved[0] = 0;
        resolved[kLogFileCch - 1] = 0;
        WCHAR* slash = util::WRChr(resolved, WTXT('\\'));
        if (slash != nullptr) slash[1] = 0;
        BoundedCat(resolved, kLogFileCch, path);
    } else {
        util::BoundedCopy(resolved, kLogFileCch, path);
    }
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

}  // namespace

void MakeBackupLogPath(const WCHAR* resolvedPath, WCHAR* backupPath) {
    memset(backupPath, 0, kLogFileCch * sizeof(WCHAR));
    g_win32.lstrcpynW(backupPath, resolvedPath, static_cast<int>(kLogFileCch));
    // The last dot anywhere in the path, also in a folder name: the backup
    // name that existing installations and readers know.
    WCHAR* dot = util::WRChr(backupPath, WTXT('.'));
    if (dot != nullptr) *dot = 0;
    AppendWholeSuffix(backupPath, kLogFileCch, WTXT("2.log"));
    // A full-length log name that itself ends in "2.log" comes out unchanged
    // when the cut lands just before its own suffix; one unit more goes, so
    // that a rotation never deletes the log as its own backup.
    size_t length = util::WLen(backupPath);
    if (length > 5 && util::WLen(resolvedPath) == length &&
        memcmp(backupPath, resolvedPath, length * sizeof(WCHAR)) == 0) {
        backupPath[length - 6] = 0;
        BoundedCat(backupPath, kLogFileCch, WTXT("2.log"));
    }
}

void MakeLogFileLockName(const WCHAR* resolvedPath, WCHAR* name) {
    // Upper case, because the file system compares names without case, and
    // no "\" after the prefix, which the system reserves for namespaces.
    WCHAR key[kLogFileCch];
    memset(key, 0, sizeof(key));
    util::BoundedCopy(key, kLogFileCch, resolvedPath);
    g_win32.CharUpperW(key);
    for (WCHAR* p = key; *p != 0; ++p) {
        if (*p == WTXT('\\')) *p = WTXT('/');
    }
    memset(name, 0, MAX_PATH * sizeof(WCHAR));
    util::BoundedCopy(name, MAX_PATH, kLockPrefix);
    size_t prefixLen = util::WLen(name);
    size_t keyLen = util::WLen(key);
    if (prefixLen + keyLen < MAX_PATH) {
        BoundedCat(name, MAX_PATH, key);
    } else {
        // Too long for an object name: a hash of the whole path and its tail.
        WCHAR hash[16];
        memset(hash, 0, sizeof(hash));
        util::BoundedPrintf(hash, 16, WTXT("%08X."), HashUnits(key));
        BoundedCat(name, MAX_PATH, hash);
        size_t room = MAX_PATH - 1 - util::WLen(name);
        BoundedCat(name, MAX_PATH, key + (keyLen - room));
    }
}

void WriteLogFile(const WCHAR* path, const WCHAR* line, DWORD sizeLimitKB) {
    if (line == nullptr) return;
    DWORD limit = sizeLimitKB << 10;

    WCHAR resolved[kLogFileCch];
    ResolveLogPath(path, resolved);

    LogFileLock lock(resolved);
    if (!lock.MayWrite()) return;

    FileHandle file;
    file.Reset(OpenLogFile(resolved));
    if (!file.Valid()) return;

    DWORD size = g_win32.GetFileSize(file.Get(), nullptr);
    if (size != INVALID_FILE_SIZE && size > limit) {
        file.Close();
        WCHAR backup[kLogFileCch];
        MakeBackupLogPath(resolved, backup);
        g_win32.SetFileAttributesW(backup, FILE_ATTRIBUTE_NORMAL);
        g_win32.DeleteFileW(backup);
        g_win32.MoveFileW(resolved, backup);
        file.Reset(OpenLogFile(resolved));
        if (!file.Valid()) return;
    }

    // A line written after a failed seek would overwrite the start of the
    // log: it is dropped instead. (The log never reaches 4 GiB, so the low
    // 32 bits of the position are the whole answer.)
    if (g_win32.SetFilePointer(file.Get(), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) return;

    // Most lines fit the buffer on the stack (a line of up to 2047 units takes
    // at most 4 bytes per unit); a longer text is converted on the heap. A
    // failed conversion drops the line.
    char stackText[LOG_LINE_CCH * 4];
    char* text = stackText;
    char* heapText = nullptr;
    int converted = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, line, -1, stackText,
                                                static_cast<int>(sizeof(stackText)), nullptr, nullptr);
    if (converted <= 0) {
        int needed = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, line, -1, nullptr, 0, nullptr, nullptr);
        if (needed > 0) {
            heapText = new (std::nothrow) char[static_cast<size_t>(needed)];
            if (heapText != nullptr) {
                converted = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, line, -1, heapText, needed, nullptr,
                                                        nullptr);
                text = heapText;
            }
        }
    }
    if (converted > 0) {
        // Bytes before the first zero byte; never past what was converted.
        size_t length = strnlen(text, static_cast<size_t>(converted));
        DWORD written = 0;
        g_win32.WriteFile(file.Get(), text, static_cast<DWORD>(length), &written, nullptr);
    }
    delete[] heapText;
}

}  // namespace log
}  // namespace vtl
