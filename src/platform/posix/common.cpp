// Last error, text conversion, path mapping and the runtime folder.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/posix_internal.h"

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
    std::string out;
    if (!s) return out;
    if (n == std::string::npos) n = Utf16Length(s);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            c = b & 0x07;
        } else {
            len = 0;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (cb & 0x3F);
        }
        if (!ok) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += len;
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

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

LONG ReplaceFileAtomically(const std::string& path, const std::string& bytes, int* keptFd) {
    static std::atomic<unsigned> counter{0};
    // Every allocation comes before the temporary file exists, so that running
    // out of memory leaves nothing behind.
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return static_cast<LONG>(ErrnoToWin32(errno));
    struct stat old;
    if (stat(path.c_str(), &old) == 0) fchmod(fd, old.st_mode & 07777);
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && fsync(fd) != 0) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        close(fd);
        unlink(tmp.c_str());
        return static_cast<LONG>(ErrnoToWin32(err));
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    if (keptFd != nullptr) *keptFd = fd;
    else close(fd);
    return ERROR_SUCCESS;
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
