// Full and long path names, with Windows' rules as far as the module relies on
// them: the full path is worked out from the text alone ("." and ".." folded,
// "/" read as "\", a relative path taken from the current folder as Z:\...),
// and the long form of a path that exists is the path itself, since Linux has
// no short names.
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"
#include "platform/posix/walk.h"

using namespace vtl::platform::posix;

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The current folder as the module sees it; empty when it can't be had, with
// *invalidName set when its name can't be carried in a Windows path (a "\"
// or bytes that are not UTF-8 in it).
vtl::platform::WString CurrentFolder(bool* invalidName = nullptr) {
    char buf[PATH_MAX + 1];
    vtl::platform::WString w;
    if (getcwd(buf, sizeof buf) == nullptr) return w;
    if (!ToWindowsPath(buf, &w) && invalidName != nullptr) *invalidName = true;
    return w;
}

// Folds "." and ".." and repeated separators in rest, which follows root
// (which ends in its separator), in one pass over rest into the result.
// A ".." at the root stays at the root, as on Windows.
vtl::platform::WString Fold(const vtl::platform::WString& root, const vtl::platform::WString& rest) {
    vtl::platform::WString out;
    out.reserve(root.size() + rest.size() + 1);
    out = root;
    const size_t base = root.size();
    for (size_t i = 0; i < rest.size();) {
        size_t end = i;
        while (end < rest.size() && !IsSep(rest[end])) ++end;
        const size_t len = end - i;
        if (len == 2 && rest[i] == u'.' && rest[i + 1] == u'.') {
            // Drops the last part, with the separator before it.
            size_t cut = out.size() > base ? out.find_last_of(u'\\') : base;
            out.resize(cut == vtl::platform::WString::npos || cut < base ? base : cut);
        } else if (len > 0 && !(len == 1 && rest[i] == u'.')) {
            if (out.size() > base) out += u'\\';
            out.append(rest, i, len);
        }
        i = end + 1;
    }
    if (!rest.empty() && IsSep(rest.back()) && out.size() > base) out += u'\\';
    return out;
}

// The full path of a path, or false when it has none (empty, or a relative
// path without a current folder; *invalidName when the current folder has a
// name that a Windows path can't carry).
bool FullPathOf(const vtl::platform::WString& in, vtl::platform::WString* out, bool* invalidName) {
    if (in.empty()) return false;
    // "\\?\" and "\\.\" paths are handed on untouched.
    if (in.size() >= 4 && IsSep(in[0]) && IsSep(in[1]) && (in[2] == u'?' || in[2] == u'.') && IsSep(in[3])) {
        *out = in;
        return true;
    }
    if (in.size() >= 2 && IsSep(in[0]) && IsSep(in[1])) {
        // \\server\share\rest: the server and share are the root.
        size_t server = 2;
        size_t shareStart = server;
        while (shareStart < in.size() && !IsSep(in[shareStart])) ++shareStart;
        size_t shareEnd = shareStart < in.size() ? shareStart + 1 : shareStart;
        while (shareEnd < in.size() && !IsSep(in[shareEnd])) ++shareEnd;
        vtl::platform::WString root = u"\\\\" + in.substr(server, shareStart - server);
        if (shareStart < in.size()) root += u"\\" + in.substr(shareStart + 1, shareEnd - shareStart - 1);
        vtl::platform::WString rest = shareEnd < in.size() ? in.substr(shareEnd + 1) : vtl::platform::WString();
        *out = rest.empty() ? root : Fold(root + u"\\", rest);
        return true;
    }
    if (in.size() >= 2 && IsDriveLetter(in[0]) && in[1] == u':') {
        vtl::platform::WString drive = in.substr(0, 2);
        if (in.size() >= 3 && IsSep(in[2])) {
            *out = Fold(drive + u"\\", in.substr(3));
            return true;
        }
        // "X:name": relative to the current folder when that is on drive X.
        vtl::platform::WString cwd = CurrentFolder(invalidName);
        if (*invalidName) return false;
        if (cwd.size() >= 3 && (cwd[0] | 0x20) == (in[0] | 0x20) && cwd[1] == u':') {
            *out = Fold(drive + u"\\", cwd.substr(3) + u"\\" + in.substr(2));
        } else {
            *out = Fold(drive + u"\\", in.substr(2));
        }
        return true;
    }
    vtl::platform::WString cwd = CurrentFolder(invalidName);
    if (cwd.size() < 3) return false;
    vtl::platform::WString root = cwd.substr(0, 3);  // "Z:\"
    if (IsSep(in[0])) {
        *out = Fold(root, in.substr(1));  // rooted: on the current drive
    } else {
        *out = Fold(root, cwd.substr(3) + u"\\" + in);
    }
    return true;
}

// Hands text to a caller's buffer the way both functions do: the length
// without the terminator when it fits, else the units needed with it.
DWORD Deliver(const vtl::platform::WString& text, LPWSTR buffer, DWORD capacity) {
    if (text.size() + 1 > capacity || buffer == nullptr) return static_cast<DWORD>(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        SetLastErrorCode(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return 0;
    }
    try {
        vtl::platform::WString full;
        bool invalidName = false;
        if (!FullPathOf(vtl::platform::WString(lpFileName), &full, &invalidName)) {
            SetLastErrorCode(invalidName ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
            return 0;
        }
        DWORD n = Deliver(full, lpBuffer, nBufferLength);
        if (n < nBufferLength && lpFilePart != nullptr) {
            size_t slash = full.find_last_of(u'\\');
            *lpFilePart = (slash == vtl::platform::WString::npos || slash + 1 == full.size()) ? nullptr : lpBuffer + slash + 1;
        }
        SetLastErrorCode(ERROR_SUCCESS);
        return n;
    } catch (...) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
    if (lpszShortPath == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        vtl::platform::WString path(lpszShortPath);
        std::string posix;
        DWORD error = ERROR_PATH_NOT_FOUND;
        if (path.empty() || !ToPosixPath(path.c_str(), &posix, &error)) {
            SetLastErrorCode(path.empty() || error == ERROR_SUCCESS ? ERROR_PATH_NOT_FOUND : error);
            return 0;
        }
        Walked w;
        const int err = FindPath(posix.c_str(), &w);
        if (err != 0 || !w.Exists()) {
            SetLastErrorCode(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
            return 0;
        }
        SetLastErrorCode(ERROR_SUCCESS);
        return Deliver(path, lpszLongPath, cchBuffer);  // the same buffer may be given for both
    } catch (...) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
