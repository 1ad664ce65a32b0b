// Profile (INI) files on Linux, with Windows' rules for names, white space,
// quotes, comments, truncation and return values.
//
// A file name without a folder (and a null name, which means "win.ini") is
// looked for in the folder named by VTL_WINDOWS_DIR; with that variable unset
// such a file is missing. A file read before is parsed again only when it
// changed (device, inode, size, modification and change times, as for the
// registry file), so every change is seen at the next call and an unchanged
// file costs one stat of its name. A write changes only the lines it edits
// (every other line keeps its bytes) and replaces the file atomically (replace_file.h: temporary file,
// rename; links, owner, mode and the read-only attribute as for the registry
// file). Its read, change and write run under the file's write lock
// (write_lock.h, the registry file's scheme), so that writers in several
// processes lose none of each other's changes.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/file_read.h"
#include "platform/posix/ini_parse.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/replace_file.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/walk.h"
#include "platform/posix/write_lock.h"

namespace vtl {
namespace platform {
namespace posix {
namespace {

std::mutex g_writeMutex;

bool HasFolder(const vtl::platform::WString& name) {
    if (name.size() >= 2 && name[1] == u':') return true;
    return name.find(u'\\') != vtl::platform::WString::npos || name.find(u'/') != vtl::platform::WString::npos;
}

bool ResolveIniPath(LPCWSTR fileName, std::string* out, DWORD* error = nullptr) {
    vtl::platform::WString name = fileName ? vtl::platform::WString(fileName) : vtl::platform::WString(u"win.ini");
    if (!HasFolder(name)) {
        const char* dir = getenv("VTL_WINDOWS_DIR");
        if (!dir || !*dir) return false;
        if (PosixNameUnmappable(dir)) {
            // A "\" in it would be read back as a separator: another folder.
            if (error) *error = ERROR_INVALID_NAME;
            return false;
        }
        vtl::platform::WString full = vtl::platform::Utf8ToUtf16(dir);
        if (full.back() != u'/' && full.back() != u'\\') full += u'\\';
        full += name;
        return ToPosixPath(full.c_str(), out, error);
    }
    return ToPosixPath(name.c_str(), out, error);
}

// A parsed file, kept while its name leads to it unchanged. The descriptor
// held on it keeps its inode number from being given to a later file, so a
// replaced file never passes for it.
struct CachedIni {
    std::string path;
    FileId id;
    UniqueFd fd;
    std::shared_ptr<const IniFile> file;
};

// The files a process reads are few (the installation file, the log
// settings): a handful kept, the least recently used one dropped.
constexpr size_t kCachedFiles = 4;

struct IniCache {
    std::mutex mu;
    std::vector<CachedIni> entries;  // most recently used last
};

IniCache& TheCache() {
    static IniCache c;
    return c;
}

// The parse of the file at path while it is unchanged: one stat of the name
// shows that it still leads to the very file held open, with the size and
// times it was read with (any write, and a touch that puts the mtime back,
// moves the ctime). Whichever way the name leads there now, it is the file
// already read; anything else is walked and read again.
std::shared_ptr<const IniFile> CachedParse(IniCache& c, const std::string& path) {
    for (size_t i = 0; i < c.entries.size(); ++i) {
        if (c.entries[i].path != path) continue;
        struct stat now;
        if (stat(path.c_str(), &now) != 0 || !(IdOf(now) == c.entries[i].id)) {
            c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));  // read again below
            return nullptr;
        }
        std::shared_ptr<const IniFile> file = c.entries[i].file;
        const auto at = c.entries.begin() + static_cast<std::ptrdiff_t>(i);
        std::rotate(at, at + 1, c.entries.end());
        return file;
    }
    return nullptr;
}

// The parsed file at path, read through the walk (walk.h) unless the cache
// holds it unchanged; null when it can't be read, with the errno in *err.
std::shared_ptr<const IniFile> ReadIni(const std::string& path, int* err) {
    IniCache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (std::shared_ptr<const IniFile> file = CachedParse(c, path)) return file;
    // Read before the file's status is taken: a file changed within the
    // current tick is not kept (file_read.h).
    const SettledClock clock;
    std::string bytes;
    struct stat st;
    int fd = -1;
    if (ReadRegularFile(path, kMaxProfileFileBytes, &bytes, err, &st, &fd) != FileReadStatus::kOk) return nullptr;
    UniqueFd held(fd);
    std::shared_ptr<const IniFile> file = std::make_shared<const IniFile>(ParseIniText(bytes));
    if (clock.Settled(st)) {
        CachedIni entry;
        entry.path = path;
        entry.id = IdOf(st);
        entry.fd = std::move(held);
        entry.file = file;
        if (c.entries.size() >= kCachedFiles) c.entries.erase(c.entries.begin());
        c.entries.push_back(std::move(entry));
    }
    return file;
}

// The parsed file, or null when it can't be read, with the error to report:
// running out of memory while reading says so, anything else reads as a
// missing file.
std::shared_ptr<const IniFile> LoadIni(LPCWSTR fileName, DWORD* error) {
    std::string path;
    int err = 0;
    *error = ERROR_FILE_NOT_FOUND;
    if (!ResolveIniPath(fileName, &path)) return nullptr;
    std::shared_ptr<const IniFile> file = ReadIni(path, &err);
    if (!file && err == ENOMEM) *error = ERROR_NOT_ENOUGH_MEMORY;
    return file;
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

// No exception leaves these functions: a failed allocation ends the call as
// a file that can't be read does (the default, or FALSE), with the error
// ERROR_NOT_ENOUGH_MEMORY.

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    if (!lpReturnedString || nSize == 0) return 0;
    try {
        DWORD error = ERROR_SUCCESS;
        const std::shared_ptr<const IniFile> file = LoadIni(lpFileName, &error);
        if (!file) SetLastErrorCode(error);
        return IniGetString(file.get(), lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize);
    } catch (...) {  // out of memory (std::bad_alloc, std::length_error)
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return IniCopyDefault(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize);
    }
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
    try {
        DWORD error = ERROR_SUCCESS;
        const std::shared_ptr<const IniFile> file = LoadIni(lpFileName, &error);
        if (!file) SetLastErrorCode(error);
        return IniGetInt(file.get(), lpAppName, lpKeyName, nDefault);
    } catch (...) {  // out of memory (std::bad_alloc, std::length_error)
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return static_cast<UINT>(nDefault);
    }
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                       LPCWSTR lpFileName) {
    if (!lpAppName) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::string path;
        DWORD error = ERROR_PATH_NOT_FOUND;
        if (!ResolveIniPath(lpFileName, &path, &error)) {
            SetLastErrorCode(error == ERROR_INVALID_NAME ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        Walked target;
        if (DWORD r = static_cast<DWORD>(ResolveWriteTarget(path, &target))) {
            SetLastErrorCode(r);
            return FALSE;
        }
        // A write that changes nothing (a key set to what it holds, a key
        // deleted from a file that lacks it or does not exist) neither takes
        // the lock nor touches the file; one that does runs again under the lock
        // on the file as it is then.
        std::lock_guard<std::mutex> lock(g_writeMutex);
        WriteLock fileLock;
        for (int pass = 0; pass < 2; ++pass) {
            std::string bytes;
            int err = 0;
            IniFile file;
            // The file at the target's name as it is now (under the lock on
            // the second pass), read through its own descriptor.
            Walked now;
            err = Reexamine(target, &now);
            if (err == 0 && now.Exists() && S_ISLNK(now.info.st_mode)) err = ELOOP;  // put there since the walk
            if (err == 0 && ReadWalkedFile(now, kMaxProfileFileBytes, &bytes, &err) == FileReadStatus::kOk) {
                file = ParseIniText(bytes);
            } else if (err != ENOENT) {
                SetLastErrorCode(ErrnoToWin32(err));
                return FALSE;
            }
            bool changed = false;
            DWORD r = IniWriteString(&file, lpAppName, lpKeyName, lpString, &changed);
            if (r == ERROR_SUCCESS && changed) {
                if (pass == 0) r = static_cast<DWORD>(fileLock.Acquire(target));
                else r = static_cast<DWORD>(ReplaceFileAtomically(target, EncodeIniFile(file), kMaxProfileFileBytes));
            }
            if (r != ERROR_SUCCESS) {
                SetLastErrorCode(r);
                return FALSE;
            }
            if (!changed) return TRUE;
        }
        return TRUE;
    } catch (...) {  // out of memory (std::bad_alloc, std::length_error)
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
