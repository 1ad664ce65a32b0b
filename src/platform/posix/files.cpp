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
#include "platform/posix/link_rule.h"
#include "platform/posix/no_throw.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/unique_fd.h"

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

// Changes the mode of the object that an O_PATH descriptor holds, found
// through /proc/self/fd so that no path is looked up again. Without /proc, a
// regular file or folder at path is opened (never following a link) and
// checked to be the same object first. False with errno set on failure.
bool ChangeMode(const std::string& path, int pathFd, const struct stat& st, mode_t mode) {
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    if (chmod(self.c_str(), mode) == 0) return true;
    if (errno != ENOENT || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
    UniqueFd object(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (object.Get() < 0) return false;
    struct stat now;
    if (fstat(object.Get(), &now) != 0) return false;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = EAGAIN;
        return false;
    }
    return fchmod(object.Get(), mode) == 0;
}

// The folder part of a path ("." when there is none).
std::string ParentOf(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The Windows error for a path that could not be found: a missing file in an
// existing folder, or a missing (or non-folder) folder on the way.
DWORD NotFoundError(const std::string& path, int err) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    struct stat st;
    std::string parent = ParentOf(path);
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

DWORD PathError(const std::string& path, int err) {
    if (err == ENOENT || err == ENOTDIR) return NotFoundError(path, err);
    return ErrnoToWin32(err);
}

bool ConvertPath(LPCWSTR winPath, std::string* out) {
    if (!winPath) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!ToPosixPath(winPath, out) || out->empty()) {
        SetLastErrorCode(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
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
    // For the calls that take a string: the error paths and links.
    std::string str() const { return c_str(); }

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
        int accessFlags = wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
        const mode_t createMode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        const bool mayCreate = dwCreationDisposition == CREATE_NEW || dwCreationDisposition == CREATE_ALWAYS ||
                               dwCreationDisposition == OPEN_ALWAYS;
        const bool mayOpen = dwCreationDisposition != CREATE_NEW;
        const bool truncates = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;

        // Open an existing file first; create only when there is none, so that the
        // "already exists" answer is exact even when another process races us.
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (mayOpen) {
                // Truncating needs a writable descriptor even when only read
                // access was asked for. Nothing is changed before the checks
                // on the opened file.
                const int flags = (truncates && !wantWrite ? O_RDWR : accessFlags) | O_CLOEXEC | O_NOCTTY;
                // A path without a link at its end (the common case) costs this
                // one open. Only where it ends in a link (ELOOP) is the link
                // examined: followed when the protected-links rule allows it.
                UniqueFd fd(open(path.c_str(), flags | O_NOFOLLOW));
                if (!fd.Valid() && errno == ELOOP) {
                    int linkErr = 0;
                    const LinkCheck link = CheckFinalLink(path.str(), nullptr, &linkErr);
                    if (link == LinkCheck::kError) {
                        SetLastErrorCode(PathError(path.str(), linkErr));
                        return INVALID_HANDLE_VALUE;
                    }
                    if (link == LinkCheck::kForeignLink) {
                        SetLastErrorCode(ERROR_ACCESS_DENIED);
                        return INVALID_HANDLE_VALUE;
                    }
                    if (link == LinkCheck::kNoLink) continue;  // the link went away meanwhile: look again
                    fd.Reset(open(path.c_str(), flags));
                }
                if (!fd.Valid()) {
                    const int err = errno;
                    if (err == ENOENT && mayCreate) {
                        // missing (or removed meanwhile): create it below
                    } else {
                        SetLastErrorCode(err == EISDIR ? ERROR_ACCESS_DENIED : PathError(path.str(), err));
                        return INVALID_HANDLE_VALUE;
                    }
                } else {
                    struct stat st;
                    if (fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode) ||
                        ((wantWrite || truncates) && IsReadOnlyMode(st.st_mode))) {
                        SetLastErrorCode(ERROR_ACCESS_DENIED);
                        return INVALID_HANDLE_VALUE;
                    }
                    if (truncates && ftruncate(fd.Get(), 0) != 0) {
                        SetLastErrorCode(ErrnoToWin32(errno));
                        return INVALID_HANDLE_VALUE;
                    }
                    HANDLE h = AddFileHandle(std::move(fd));
                    if (!h) {
                        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
                        return INVALID_HANDLE_VALUE;
                    }
                    // Windows reports an existing file found by these two.
                    bool existed = dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS;
                    SetLastErrorCode(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
                    return h;
                }
            }
            UniqueFd fd(open(path.c_str(), accessFlags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, createMode));
            if (!fd.Valid()) {
                if (errno == EEXIST) {
                    if (dwCreationDisposition == CREATE_NEW) {
                        SetLastErrorCode(ERROR_FILE_EXISTS);
                        return INVALID_HANDLE_VALUE;
                    }
                    continue;  // appeared meanwhile: open it
                }
                const int err = errno;
                SetLastErrorCode(PathError(path.str(), err));
                return INVALID_HANDLE_VALUE;
            }
            HANDLE h = AddFileHandle(std::move(fd));
            if (!h) {
                unlink(path.c_str());
                SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
                return INVALID_HANDLE_VALUE;
            }
            SetLastErrorCode(ERROR_SUCCESS);
            return h;
        }
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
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
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            SetLastErrorCode(PathError(path, errno));
            return INVALID_FILE_ATTRIBUTES;
        }
        DWORD attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if (IsReadOnlyMode(st.st_mode)) attrs |= FILE_ATTRIBUTE_READONLY;
        return attrs;
    });
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        std::string path;
        if (!ConvertPath(lpFileName, &path)) return FALSE;
        // The object itself, never what a link at the end of the path names:
        // the mode is read from and changed on this one descriptor.
        UniqueFd object(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (object.Get() < 0 || fstat(object.Get(), &st) != 0) {
            SetLastErrorCode(PathError(path, errno));
            return FALSE;
        }
        const bool readOnly = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (S_ISLNK(st.st_mode)) {
            // As on Windows the attributes are the link's own. A Linux link has
            // no mode: it is never read-only and can't be made so. Another
            // account's link is not touched at all.
            if (readOnly || CheckFinalLink(path) == LinkCheck::kForeignLink) {
                SetLastErrorCode(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            return TRUE;
        }
        mode_t mode = st.st_mode & 07777;
        if (readOnly) mode &= ~static_cast<mode_t>(0222);  // Windows' read-only keeps every writer out
        else mode |= S_IWUSR;  // clearing it gives write back to the owner, to no one else
        // Hidden, system and archive have no POSIX counterpart; they are accepted.
        if (mode != (st.st_mode & 07777) && !ChangeMode(path, object.Get(), st, mode)) {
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
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            SetLastErrorCode(PathError(path, errno));
            return FALSE;
        }
        // A link is deleted itself (unlink never follows it), unless another
        // account planted it: that is not ours to remove.
        if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode)) ||
            (S_ISLNK(st.st_mode) && CheckFinalLink(path) == LinkCheck::kForeignLink)) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (unlink(path.c_str()) != 0) {
            SetLastErrorCode(PathError(path, errno));
            return FALSE;
        }
        return TRUE;
    });
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        std::string from, to;
        if (!ConvertPath(lpExistingFileName, &from) || !ConvertPath(lpNewFileName, &to)) return FALSE;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) {
            SetLastErrorCode(PathError(from, errno));
            return FALSE;
        }
        // A rename moves a link itself; another account's link is not moved.
        if (S_ISLNK(st.st_mode) && CheckFinalLink(from) == LinkCheck::kForeignLink) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
        int err = errno;
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            // A file system without the no-replace rename: a hard link refuses an
            // existing target; folders (which can't be linked) check first.
            if (!S_ISDIR(st.st_mode)) {
                if (link(from.c_str(), to.c_str()) == 0) {
                    if (unlink(from.c_str()) == 0) return TRUE;
                    err = errno;
                    unlink(to.c_str());
                } else {
                    err = errno;
                }
            } else {
                struct stat tst;
                if (lstat(to.c_str(), &tst) == 0) err = EEXIST;
                else if (rename(from.c_str(), to.c_str()) == 0) return TRUE;
                else err = errno;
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
        if (mkdir(path.c_str(), 0777) != 0) {
            int err = errno;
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
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            SetLastErrorCode(PathError(path, errno));
            return FALSE;
        }
        if (!S_ISDIR(st.st_mode)) {
            SetLastErrorCode(ERROR_DIRECTORY);
            return FALSE;
        }
        if (rmdir(path.c_str()) != 0) {
            int err = errno;
            SetLastErrorCode(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : PathError(path, err));
            return FALSE;
        }
        return TRUE;
    });
}
