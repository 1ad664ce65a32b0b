// Last error, text conversion, path mapping and the runtime folder.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/posix/posix_internal.h"
#include "platform/utf.h"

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
        case EROFS:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG: return ERROR_PATH_NOT_FOUND;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        default: return ERROR_ACCESS_DENIED;
    }
}

size_t Utf16Length(const WCHAR* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

std::string Utf16ToUtf8(const WCHAR* s, size_t n) {
    if (!s) return std::string();
    if (n == std::string::npos) n = Utf16Length(s);
    return vtl::platform::Utf16ToUtf8(s, n);
}

std::u16string Utf8ToUtf16(const std::string& s) { return vtl::platform::Utf8ToUtf16(s.data(), s.size()); }

bool ToPosixPath(const WCHAR* winPath, std::string* out) {
    out->clear();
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
    std::string rest = Utf16ToUtf8(winPath + start, n - start);
    for (char& c : rest)
        if (c == '\\') c = '/';
    result += rest;
    *out = result;
    return true;
}

std::u16string ToWindowsPath(const std::string& posixPath) {
    std::u16string w = Utf8ToUtf16(posixPath);
    for (char16_t& c : w)
        if (c == u'/') c = u'\\';
    if (!posixPath.empty() && posixPath[0] == '/') w = u"Z:" + w;
    return w;
}

namespace {
bool EnsurePrivateDir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid()) return false;
    if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}
}  // namespace

std::string RuntimeDir() {
    std::string dir;
    if (const char* v = getenv("VTL_RUNTIME_DIR"); v && *v) {
        dir = v;
    } else if (const char* x = getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = std::string(x) + "/vtlscancfg";
    } else {
        const char* t = getenv("TMPDIR");
        dir = std::string(t && *t ? t : "/tmp") + "/vtlscancfg-" + std::to_string(geteuid());
    }
    return EnsurePrivateDir(dir) ? dir : std::string();
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl

DWORD WINAPI GetLastError(void) { return vtl::platform::posix::t_lastError; }
