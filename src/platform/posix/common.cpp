// Last error, text conversion, path mapping and the runtime folder.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/posix_internal.h"
#include "platform/posix/walk.h"
#include "platform/utf.h"

#ifndef ERROR_TOO_MANY_OPEN_FILES
#define ERROR_TOO_MANY_OPEN_FILES 4L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50L
#endif
#ifndef ERROR_BROKEN_PIPE
#define ERROR_BROKEN_PIPE 109L
#endif
#ifndef ERROR_CALL_NOT_IMPLEMENTED
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#endif
#ifndef ERROR_DIR_NOT_EMPTY
#define ERROR_DIR_NOT_EMPTY 145L
#endif
#ifndef ERROR_IO_DEVICE
#define ERROR_IO_DEVICE 1117L
#endif

namespace vtl {
namespace platform {
namespace posix {

thread_local DWORD t_lastError = 0;

void SetLastErrorCode(DWORD code) { t_lastError = code; }

DWORD ErrnoToWin32(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:  // a folder opened as a file
        case ELOOP:   // a link that the layer does not follow (O_NOFOLLOW), or a loop of links
            return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EFBIG: return ERROR_FILE_TOO_LARGE;  // also past the process's file size limit
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EWOULDBLOCK: return ERROR_LOCK_VIOLATION;  // a lock that another process holds
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EIO: return ERROR_IO_DEVICE;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        // What has no closer Win32 error; Wine answers the same.
        default: return ERROR_GEN_FAILURE;
    }
}

std::string EscapeControls(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            c = next;  // a C1 control (U+0080..U+009F), which a terminal reads as CSI and the like
            ++i;
        } else if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        static const char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

bool ToPosixPath(const WCHAR* winPath, std::string* out, DWORD* error) {
    out->clear();
    if (error) *error = ERROR_PATH_NOT_FOUND;
    if (!winPath) return false;
    size_t n = Utf16Length(winPath);
    size_t start = 0;
    std::string result;
    if (n >= 2 && winPath[1] == u':' &&
        ((winPath[0] >= u'a' && winPath[0] <= u'z') || (winPath[0] >= u'A' && winPath[0] <= u'Z'))) {
        if (winPath[0] != u'z' && winPath[0] != u'Z') return false;
        start = 2;
        result = "/";
        if (start < n && (winPath[start] == u'\\' || winPath[start] == u'/')) ++start;
    }
    // An unpaired surrogate has no UTF-8 form: as U+FFFD it would name
    // another file.
    for (size_t i = start; i < n;) {
        bool bad = false;
        DecodeUtf16(winPath, n, &i, &bad);
        if (bad) {
            if (error) *error = ERROR_INVALID_NAME;
            return false;
        }
    }
    std::string rest = vtl::platform::Utf16ToUtf8(winPath + start, n - start);
    for (char& c : rest)
        if (c == '\\') c = '/';
    result += rest;
    *out = result;
    if (error) *error = ERROR_SUCCESS;
    return true;
}

bool ToWindowsPath(const std::string& posixPath, vtl::platform::WString* out) {
    out->clear();
    // A "\" in a name would come back as a separator, bytes that are not
    // UTF-8 as U+FFFD: either way another path.
    if (posixPath.find('\\') != std::string::npos || !IsValidUtf8(posixPath.data(), posixPath.size())) return false;
    vtl::platform::WString w = vtl::platform::Utf8ToUtf16(posixPath);
    for (char16_t& c : w)
        if (c == u'/') c = u'\\';
    if (!posixPath.empty() && posixPath[0] == '/') w = u"Z:" + w;
    out->swap(w);
    return true;
}

namespace {

std::mutex g_reportedLock;
std::vector<std::string>* g_reported = nullptr;  // the folders refused so far, never freed

// Says once per process, on standard error, why a runtime folder is not used.
void ReportRefusedOnce(const std::string& dir, const std::string& why, bool last) {
    {
        std::lock_guard<std::mutex> guard(g_reportedLock);
        if (g_reported == nullptr) g_reported = new std::vector<std::string>();
        for (const std::string& d : *g_reported)
            if (d == dir) return;
        if (g_reported->size() < 64) g_reported->push_back(dir);
    }
    std::string line = "vtlscancfg: the runtime folder \"" + EscapeControls(dir) + "\" is not used: " + why +
                       (last ? "; there is no other (set VTL_RUNTIME_DIR to a folder of your own)\n"
                             : "; the next one is tried\n");
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// Whether dir may hold the lock files and the viewer socket: an absolute
// path to a real folder (not a link) of this account that neither its group
// nor others may write, walked by descriptors (walk.h). A folder that does not
// exist is made, mode 0700, through the descriptor of the folder above it;
// one that exists is taken as it is and never changed. *why tells what is
// wrong otherwise; *fd receives the folder that was checked.
bool UsablePrivateDir(const std::string& dir, std::string* why, UniqueFd* fd) {
    if (dir[0] != '/') {
        // Taken from the current folder it would be another folder whenever
        // that changes.
        *why = "it is a relative path";
        return false;
    }
    Walked w;
    if (const int err = WalkPath(dir.c_str(), LastLink::kKeep, &w)) {
        *why = err == ENOENT || err == ENOTDIR ? std::string("it can't be made (") + strerror(err) + ")"
               : err == ELOOP ? "a symbolic link on its way belongs to another account and is not followed"
                              : std::string("it can't be examined (") + strerror(err) + ")";
        return false;
    }
    if (!w.Exists()) {
        WalkBeforeAct(w.name);
        if (mkdirat(w.folder.Get(), w.name.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::string("it can't be made (") + strerror(errno) + ")";
            return false;
        }
        w.object.Reset(openat(w.folder.Get(), w.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!w.object.Valid() || fstat(w.object.Get(), &w.info) != 0) {
            *why = std::string("it can't be examined (") + strerror(errno) + ")";
            return false;
        }
    }
    const struct stat& st = w.info;
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
        *why = "it is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "it is not a folder";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "it belongs to uid " + std::to_string(st.st_uid) + ", not to this account (uid " +
               std::to_string(geteuid()) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const char* who = (st.st_mode & S_IWGRP) == 0 ? "others" : (st.st_mode & S_IWOTH) == 0 ? "its group"
                                                                                             : "its group and others";
        *why = std::string("it is writable by ") + who + " (mode " + mode + ")";
        return false;
    }
    if (fd != nullptr) *fd = std::move(w.object);
    return true;
}

}  // namespace

std::string RuntimeDir(UniqueFd* dirFd) {
    std::string candidates[3];
    size_t count = 0;
    if (const char* v = getenv("VTL_RUNTIME_DIR"); v && *v) candidates[count++] = v;
    if (const char* x = getenv("XDG_RUNTIME_DIR"); x && *x) candidates[count++] = std::string(x) + "/vtlscancfg";
    const char* t = getenv("TMPDIR");
    candidates[count++] = std::string(t && *t ? t : "/tmp") + "/vtlscancfg-" + std::to_string(geteuid());
    for (size_t i = 0; i < count; ++i) {
        std::string why;
        UniqueFd fd;
        if (UsablePrivateDir(candidates[i], &why, &fd)) {
            if (dirFd != nullptr) *dirFd = std::move(fd);
            return candidates[i];
        }
        ReportRefusedOnce(candidates[i], why, i + 1 == count);
    }
    return std::string();
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl

DWORD WINAPI GetLastError(void) { return vtl::platform::posix::t_lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { vtl::platform::posix::SetLastErrorCode(dwErrCode); }
