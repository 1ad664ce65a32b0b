// Files with Windows semantics over POSIX files.
//
// The read-only attribute is the owner's write bit. The checks that Windows
// makes on it (no write access, no delete) are made here explicitly, so that
// they hold for root as well, for whom the kernel would allow both.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/handles.h"
#include "platform/posix/no_throw.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/walk.h"

#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif
#ifndef ERROR_DIR_NOT_EMPTY
#define ERROR_DIR_NOT_EMPTY 145L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif

using vtl::platform::posix::SetLastErrorCode;

namespace vtl {
namespace platform {
namespace posix {

// --- files --------------------------------------------------------------------

namespace {

HandleRef LookupFile(HANDLE h) {
    HandleRef f = LookupFileHandle(h);
    if (!f) SetLastErrorCode(ERROR_INVALID_HANDLE);
    return f;
}

bool IsReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

// Changes the mode of what a walk found (a regular file or a folder), through
// /proc/self/fd so that no name is looked up again; without /proc, the object
// is opened again by its name in its folder and checked to be the same one.
// False with errno set on failure.
bool ChangeMode(const Walked& w, mode_t mode) {
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", w.object.Get());
    if (chmod(self, mode) == 0) return true;
    if (errno != ENOENT) return false;
    UniqueFd object(ReopenObject(w.object.Get(), w.folder.Get(), w.name, w.info, O_RDONLY | O_NONBLOCK));
    return object.Valid() && fchmod(object.Get(), mode) == 0;
}

// The Windows error of a walk that failed: a folder on the way missing (or
// not a folder) is ERROR_PATH_NOT_FOUND, a link not followed
// ERROR_ACCESS_DENIED.
DWORD WalkError(int err) {
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return ErrnoToWin32(err);
}

// The Windows error for an open of path that failed with err: for a missing
// file, whether it is the file (ERROR_FILE_NOT_FOUND) or a folder on the way
// (ERROR_PATH_NOT_FOUND) that is missing.
DWORD PathError(const char* path, int err) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err != ENOENT) return ErrnoToWin32(err);
    Walked w;
    const int walked = WalkPath(path, LastLink::kKeep, &w);
    return walked == 0 ? ERROR_FILE_NOT_FOUND : WalkError(walked);
}

bool ConvertPath(LPCWSTR winPath, std::string* out) {
    if (!winPath) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (!ToPosixPath(winPath, out, &error) || out->empty()) {
        SetLastErrorCode(error == ERROR_SUCCESS ? ERROR_PATH_NOT_FOUND : error);
        return false;
    }
    return true;
}

// Walks a converted path: false with the last error set when the walk
// fails.
bool WalkOrFail(const std::string& path, LastLink last, Walked* w) {
    if (const int err = WalkPath(path.c_str(), last, w)) {
        SetLastErrorCode(WalkError(err));
        return false;
    }
    return true;
}

// Whether a regular file that was opened (st) falls under the hard-link rule:
// its folder is found by a walk of its path and must hold the same file.
// Only a file with more than one link needs the walk.
bool HardLinkedInSharedFolder(const char* path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;
    Walked w;
    if (WalkPath(path, LastLink::kFollow, &w) != 0 || !w.Exists() || w.info.st_dev != st.st_dev ||
        w.info.st_ino != st.st_ino)
        return true;  // can't tell which folder holds it: refused
    return HardLinkRefused(w.folder.Get(), st);
}

// The bytes of a path converted on the stack: every path of up to 340 units.
constexpr size_t kStackPathBytes = 1024;

// A Windows path converted for the system calls as ToPosixPath converts it,
// into a buffer on the stack when it fits (so that opening a file allocates
// nothing), else into a string.
class StackPosixPath {
public:
    StackPosixPath() { m_short[0] = 0; }
    StackPosixPath(const StackPosixPath&) = delete;
    StackPosixPath& operator=(const StackPosixPath&) = delete;

    // False, with the last error set, where ConvertPath fails.
    bool Convert(LPCWSTR winPath) {
        if (!winPath) {
            SetLastErrorCode(ERROR_INVALID_PARAMETER);
            return false;
        }
        const size_t n = Utf16Length(winPath);
        size_t start = 0;
        size_t used = 0;
        if (n >= 2 && winPath[1] == u':' &&
            ((winPath[0] >= u'a' && winPath[0] <= u'z') || (winPath[0] >= u'A' && winPath[0] <= u'Z'))) {
            if (winPath[0] != u'z' && winPath[0] != u'Z') {
                SetLastErrorCode(ERROR_PATH_NOT_FOUND);
                return false;
            }
            start = 2;
            m_short[used++] = '/';
            if (start < n && (winPath[start] == u'\\' || winPath[start] == u'/')) ++start;
        }
        // At most 3 bytes a unit (a pair of 2 units takes 4), the root and
        // the terminator.
        if (3 * (n - start) + 2 > sizeof(m_short)) return ConvertPath(winPath, &m_long);
        size_t i = start;
        // ASCII eight units to a step, the rest one by one.
        while (n - i >= 8) {
            WCHAR block[8];
            if (!LoadAsciiBlock(winPath + i, block)) break;
            for (int k = 0; k < 8; ++k) m_short[used + k] = block[k] == u'\\' ? '/' : static_cast<char>(block[k]);
            used += 8;
            i += 8;
        }
        while (i < n) {
            const WCHAR unit = winPath[i];
            if (static_cast<uint16_t>(unit) < 0x80) {
                m_short[used++] = unit == u'\\' ? '/' : static_cast<char>(unit);
                ++i;
                continue;
            }
            bool bad = false;
            const uint32_t c = DecodeUtf16(winPath, n, &i, &bad);
            if (bad) {
                // An unpaired surrogate: as U+FFFD it would name another file.
                SetLastErrorCode(ERROR_INVALID_NAME);
                return false;
            }
            used += EncodeUtf8(c, &m_short[used]);
        }
        m_short[used] = 0;
        if (used == 0) {
            SetLastErrorCode(ERROR_PATH_NOT_FOUND);
            return false;
        }
        return true;
    }

    const char* c_str() const { return m_long.empty() ? m_short : m_long.c_str(); }

private:
    char m_short[kStackPathBytes];
    std::string m_long;
};

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return NoThrow<HANDLE>(INVALID_HANDLE_VALUE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> HANDLE {
        StackPosixPath path;
        if (!path.Convert(lpFileName)) return INVALID_HANDLE_VALUE;
        if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
            SetLastErrorCode(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        const bool wantRead = (dwDesiredAccess & GENERIC_READ) != 0;
        const bool wantWrite = (dwDesiredAccess & GENERIC_WRITE) != 0;
        const bool truncates = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
        OpenRequest request;
        // Truncating needs a writable descriptor even when only read access
        // was asked for. O_NONBLOCK: a FIFO is neither waited on by the open
        // nor read or written afterwards (it is refused below).
        request.flags = (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : truncates ? O_RDWR : O_RDONLY) | O_NONBLOCK;
        request.mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        request.create = dwCreationDisposition == CREATE_NEW || dwCreationDisposition == CREATE_ALWAYS ||
                         dwCreationDisposition == OPEN_ALWAYS;
        // CREATE_NEW makes the file or fails, as open(O_CREAT | O_EXCL): a link
        // at the name is an existing file. The others follow the caller's own
        // link, dangling or not, as open(O_CREAT) does.
        request.exclusive = dwCreationDisposition == CREATE_NEW;
        Opened opened;
        if (OpenByRule(path.c_str(), request, &opened) < 0) {
            const int err = errno;
            if (err == EEXIST && request.exclusive) SetLastErrorCode(ERROR_FILE_EXISTS);
            else if (err == EISDIR || err == ENXIO) SetLastErrorCode(ERROR_ACCESS_DENIED);  // a folder; a FIFO or socket
            else SetLastErrorCode(PathError(path.c_str(), err));
            return INVALID_HANDLE_VALUE;
        }
        auto refuse = [&](DWORD error) {
            if (opened.created) unlinkat(opened.madeIn.Get(), opened.madeName, 0);
            SetLastErrorCode(error);
            return INVALID_HANDLE_VALUE;
        };
        if (!opened.created) {
            // Nothing is changed before these checks on the opened file: only
            // a regular file is a file here (a folder, a FIFO, a socket or a
            // device is refused before any read or write); read-only keeps
            // writers out, root too; and a hard-linked file in a folder that
            // others may write in is not written or truncated.
            struct stat st;
            if (fstat(opened.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(ERROR_ACCESS_DENIED);
            if ((wantWrite || truncates) &&
                (IsReadOnlyMode(st.st_mode) || HardLinkedInSharedFolder(path.c_str(), st)))
                return refuse(ERROR_ACCESS_DENIED);
            if (truncates && ftruncate(opened.fd.Get(), 0) != 0) return refuse(ErrnoToWin32(errno));
        }
        HANDLE h = AddFileHandle(std::move(opened.fd));
        if (!h) return refuse(ERROR_NOT_ENOUGH_MEMORY);
        // Windows reports an existing file found by these two.
        const bool existed = !opened.created &&
                             (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS);
        SetLastErrorCode(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return h;
    });
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    return NoThrow<DWORD>(INVALID_FILE_SIZE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        auto f = LookupFile(hFile);
        if (!f) return INVALID_FILE_SIZE;
        struct stat st;
        if (fstat(f.fd(), &st) != 0) {
            SetLastErrorCode(ErrnoToWin32(errno));
            return INVALID_FILE_SIZE;
        }
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
        DWORD low = static_cast<DWORD>(size);
        // A size whose low part looks like the failure value is told apart by a
        // last error of 0.
        if (low == INVALID_FILE_SIZE) SetLastErrorCode(ERROR_SUCCESS);
        return low;
    });
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    return NoThrow<DWORD>(INVALID_SET_FILE_POINTER, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        auto f = LookupFile(hFile);
        if (!f) return INVALID_SET_FILE_POINTER;
        int64_t distance;
        if (lpDistanceToMoveHigh)
            distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                            static_cast<uint32_t>(lDistanceToMove));
        else
            distance = lDistanceToMove;
        int whence;
        switch (dwMoveMethod) {
            case FILE_BEGIN: whence = SEEK_SET; break;
            case FILE_CURRENT: whence = SEEK_CUR; break;
            case FILE_END: whence = SEEK_END; break;
            default: SetLastErrorCode(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
        }
        if (whence == SEEK_SET && distance < 0) {
            SetLastErrorCode(ERROR_NEGATIVE_SEEK);
            return INVALID_SET_FILE_POINTER;
        }
        // One call from the current position or the end as the descriptor
        // knows them. The system refuses a result before the start (EINVAL,
        // the pointer unmoved) as Windows does.
        off_t pos = lseek(f.fd(), static_cast<off_t>(distance), whence);
        if (pos < 0) {
            const int err = errno;
            SetLastErrorCode(err == EINVAL && distance < 0 ? ERROR_NEGATIVE_SEEK : ErrnoToWin32(err));
            return INVALID_SET_FILE_POINTER;
        }
        uint64_t upos = static_cast<uint64_t>(pos);
        if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(upos >> 32);
        DWORD low = static_cast<DWORD>(upos);
        if (low == INVALID_SET_FILE_POINTER) SetLastErrorCode(ERROR_SUCCESS);
        return low;
    });
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
        auto f = LookupFile(hFile);
        if (!f) return FALSE;
        if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) {
            SetLastErrorCode(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        size_t done = 0;
        while (done < nNumberOfBytesToRead) {
            ssize_t n = read(f.fd(), static_cast<char*>(lpBuffer) + done, nNumberOfBytesToRead - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(done);
                SetLastErrorCode(errno == EBADF ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
                return FALSE;
            }
            if (n == 0) break;  // end of file: success with what was read
            done += static_cast<size_t>(n);
        }
        if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(done);
        return TRUE;
    });
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
        auto f = LookupFile(hFile);
        if (!f) return FALSE;
        if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
            SetLastErrorCode(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        size_t done = 0;
        while (done < nNumberOfBytesToWrite) {
            ssize_t n = write(f.fd(), static_cast<const char*>(lpBuffer) + done, nNumberOfBytesToWrite - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
                // A handle opened without write access.
                SetLastErrorCode(errno == EBADF ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
                return FALSE;
            }
            done += static_cast<size_t>(n);
        }
        if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
        return TRUE;
    });
}

// The file ends at the handle's pointer: cut there, or grown with zeros
// (sparse) up to it.
BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        auto f = LookupFile(hFile);
        if (!f) return FALSE;
        off_t pos = lseek(f.fd(), 0, SEEK_CUR);
        if (pos < 0 || ftruncate(f.fd(), pos) != 0) {
            // EBADF or EINVAL: a handle opened without write access.
            SetLastErrorCode(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        if (!RemoveHandle(hObject)) {
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    });
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    return NoThrow<DWORD>(INVALID_FILE_ATTRIBUTES, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        std::string path;
        if (!ConvertPath(lpFileName, &path)) return INVALID_FILE_ATTRIBUTES;
        Walked w;
        if (const int err = FindPath(path.c_str(), &w)) {
            SetLastErrorCode(WalkError(err));
            return INVALID_FILE_ATTRIBUTES;
        }
        if (!w.Exists()) {
            SetLastErrorCode(ERROR_FILE_NOT_FOUND);
            return INVALID_FILE_ATTRIBUTES;
        }
        DWORD attrs = S_ISDIR(w.info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if (IsReadOnlyMode(w.info.st_mode)) attrs |= FILE_ATTRIBUTE_READONLY;
        return attrs;
    });
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        std::string path;
        if (!ConvertPath(lpFileName, &path)) return FALSE;
        // The object itself, never what a link at the end of the path names:
        // the mode is read from and changed on the walk's descriptor.
        Walked w;
        if (!WalkOrFail(path, LastLink::kKeep, &w)) return FALSE;
        if (!w.Exists()) {
            SetLastErrorCode(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        const struct stat& st = w.info;
        const bool readOnly = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (S_ISLNK(st.st_mode)) {
            // As on Windows the attributes are the link's own. A Linux link has
            // no mode: it is never read-only and can't be made so. Another
            // account's link is not touched at all.
            if (readOnly || !w.linkTrusted) {
                SetLastErrorCode(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            return TRUE;
        }
        mode_t mode = st.st_mode & 07777;
        if (readOnly) mode &= ~static_cast<mode_t>(0222);  // Windows' read-only keeps every writer out
        else mode |= S_IWUSR;  // clearing it gives write back to the owner, to no one else
        // Hidden, system and archive have no POSIX counterpart; they are accepted.
        if (mode == (st.st_mode & 07777)) return TRUE;
        if (HardLinkRefused(w.folder.Get(), st)) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        WalkBeforeAct(w.name);
        if (!ChangeMode(w, mode)) {
            SetLastErrorCode(ErrnoToWin32(errno));
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        std::string path;
        if (!ConvertPath(lpFileName, &path)) return FALSE;
        Walked w;
        if (!WalkOrFail(path, LastLink::kKeep, &w)) return FALSE;
        if (!w.Exists()) {
            SetLastErrorCode(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        const struct stat& st = w.info;
        // A link is deleted itself (unlinkat never follows it), unless another
        // account planted it: that is not ours to remove.
        if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode)) ||
            (S_ISLNK(st.st_mode) && !w.linkTrusted)) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        WalkBeforeAct(w.name);
        if (unlinkat(w.folder.Get(), w.name.c_str(), 0) != 0) {
            const int err = errno;
            SetLastErrorCode(err == ENOENT ? ERROR_FILE_NOT_FOUND : err == EISDIR ? ERROR_ACCESS_DENIED
                                                                                    : ErrnoToWin32(err));
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        std::string from, to;
        if (!ConvertPath(lpExistingFileName, &from) || !ConvertPath(lpNewFileName, &to)) return FALSE;
        Walked source, dest;
        if (!WalkOrFail(from, LastLink::kKeep, &source)) return FALSE;
        if (!source.Exists()) {
            SetLastErrorCode(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        // A rename moves a link itself; another account's link is not moved.
        if (S_ISLNK(source.info.st_mode) && !source.linkTrusted) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (const int err = WalkPath(to.c_str(), LastLink::kKeep, &dest)) {
            SetLastErrorCode(WalkError(err));
            return FALSE;
        }
        const int fromDir = source.folder.Get(), toDir = dest.folder.Get();
        const char* fromName = source.name.c_str();
        const char* toName = dest.name.c_str();
        WalkBeforeAct(source.name);
        if (renameat2(fromDir, fromName, toDir, toName, RENAME_NOREPLACE) == 0) return TRUE;
        int err = errno;
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            // A file system without the no-replace rename: a hard link refuses an
            // existing target; folders (which can't be linked) check first.
            if (!S_ISDIR(source.info.st_mode)) {
                if (linkat(fromDir, fromName, toDir, toName, 0) == 0) {
                    if (unlinkat(fromDir, fromName, 0) == 0) return TRUE;
                    err = errno;
                    unlinkat(toDir, toName, 0);
                } else {
                    err = errno;
                }
            } else if (dest.Exists()) {
                err = EEXIST;
            } else if (renameat(fromDir, fromName, toDir, toName) == 0) {
                return TRUE;
            } else {
                err = errno;
            }
        }
        switch (err) {
            case EEXIST:
            case ENOTEMPTY: SetLastErrorCode(ERROR_ALREADY_EXISTS); break;
            case EXDEV: SetLastErrorCode(ERROR_NOT_SAME_DEVICE); break;
            case ENOENT:
            case ENOTDIR: SetLastErrorCode(ERROR_PATH_NOT_FOUND); break;
            default: SetLastErrorCode(ErrnoToWin32(err)); break;
        }
        return FALSE;
    });
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        std::string path;
        if (!ConvertPath(lpPathName, &path)) return FALSE;
        Walked w;
        if (!WalkOrFail(path, LastLink::kKeep, &w)) return FALSE;
        WalkBeforeAct(w.name);
        if (w.Exists() || mkdirat(w.folder.Get(), w.name.c_str(), 0777) != 0) {
            const int err = w.Exists() ? EEXIST : errno;
            SetLastErrorCode(err == EEXIST ? ERROR_ALREADY_EXISTS
                             : (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                                 : ErrnoToWin32(err));
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        std::string path;
        if (!ConvertPath(lpPathName, &path)) return FALSE;
        Walked w;
        if (!WalkOrFail(path, LastLink::kKeep, &w)) return FALSE;
        if (!w.Exists()) {
            SetLastErrorCode(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        if (!S_ISDIR(w.info.st_mode)) {
            SetLastErrorCode(ERROR_DIRECTORY);
            return FALSE;
        }
        WalkBeforeAct(w.name);
        if (unlinkat(w.folder.Get(), w.name.c_str(), AT_REMOVEDIR) != 0) {
            int err = errno;
            SetLastErrorCode(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY
                             : err == ENOENT                   ? ERROR_FILE_NOT_FOUND
                                                               : ErrnoToWin32(err));
            return FALSE;
        }
        return TRUE;
    });
}
