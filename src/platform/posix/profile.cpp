// Profile (INI) files on Linux, with Windows' rules for names, white space,
// quotes, comments, truncation and return values.
//
// A file name without a folder (and a null name, which means "win.ini") is
// looked for in the folder named by VTL_WINDOWS_DIR; with that variable unset
// such a file is missing. Files are read at every call, so every change is seen
// at once. A write replaces the file atomically (temporary file, rename); writes
// of one process are serialised, those of several processes are not locked
// against each other (the last one wins, as on Windows).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/posix/file_read.h"
#include "platform/posix/ini_parse.h"
#include "platform/posix/posix_internal.h"

namespace vtl {
namespace platform {
namespace posix {
namespace {

std::mutex g_writeMutex;

bool HasFolder(const std::u16string& name) {
    if (name.size() >= 2 && name[1] == u':') return true;
    return name.find(u'\\') != std::u16string::npos || name.find(u'/') != std::u16string::npos;
}

bool ResolveIniPath(LPCWSTR fileName, std::string* out) {
    std::u16string name = fileName ? std::u16string(fileName) : std::u16string(u"win.ini");
    if (!HasFolder(name)) {
        const char* dir = getenv("VTL_WINDOWS_DIR");
        if (!dir || !*dir) return false;
        std::u16string full = Utf8ToUtf16(dir);
        if (full.back() != u'/' && full.back() != u'\\') full += u'\\';
        full += name;
        return ToPosixPath(full.c_str(), out);
    }
    return ToPosixPath(name.c_str(), out);
}

// The file's bytes; false when it can't be read (missing, not a regular file,
// over the cap, no access). A FIFO or a device is never waited on.
bool ReadIniFile(const std::string& path, std::string* bytes, int* err) {
    return ReadRegularFile(path, kMaxProfileFileBytes, bytes, err) == FileReadStatus::kOk;
}

bool LoadIni(LPCWSTR fileName, IniFile* file) {
    std::string path, bytes;
    int err = 0;
    if (!ResolveIniPath(fileName, &path) || !ReadIniFile(path, &bytes, &err)) {
        SetLastErrorCode(ERROR_FILE_NOT_FOUND);
        return false;
    }
    *file = ParseIniText(bytes);
    return true;
}

// Copies at most size - 1 units and terminates; returns the length copied.
DWORD CopyTruncated(LPWSTR out, DWORD size, const std::u16string& text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    for (size_t i = 0; i < n; ++i) out[i] = text[i];
    out[n] = 0;
    return static_cast<DWORD>(n);
}

// A value in matching single or double quotes loses them.
std::u16string Unquote(const std::u16string& v) {
    if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
    return v;
}

// Writes names as a list: each one terminated, the list ended by a second
// terminator. A list that doesn't fit has its last name cut and returns
// size - 2.
DWORD CopyList(LPWSTR out, DWORD size, const std::vector<std::u16string>& names) {
    if (size == 1) {
        out[0] = 0;
        return 0;
    }
    size_t pos = 0;
    size_t room = size - 1;  // units left, keeping one for the list's end
    for (const auto& name : names) {
        if (name.size() + 1 >= room) {
            // Doesn't fit with the list's end: cut it and end the list.
            size_t n = room - 1;
            for (size_t i = 0; i < n; ++i) out[pos + i] = name[i];
            out[pos + n] = 0;
            out[pos + n + 1] = 0;
            return size - 2;
        }
        for (size_t i = 0; i < name.size(); ++i) out[pos + i] = name[i];
        out[pos + name.size()] = 0;
        pos += name.size() + 1;
        room -= name.size() + 1;
    }
    out[pos] = 0;
    if (pos == 0 && size >= 2) out[1] = 0;
    return static_cast<DWORD>(pos);
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    if (!lpReturnedString || nSize == 0) return 0;
    std::u16string def = lpDefault ? std::u16string(lpDefault) : std::u16string();
    IniFile file;
    bool loaded = LoadIni(lpFileName, &file);

    if (!lpAppName) {
        // Every section name.
        std::vector<std::u16string> names;
        if (loaded)
            for (const auto& s : file.sections)
                if (!s.name.empty()) names.push_back(s.name);
        return CopyList(lpReturnedString, nSize, names);
    }
    if (!lpKeyName) {
        // Every key name of the section that has a value; the default when none.
        std::vector<std::u16string> names;
        if (loaded)
            if (const IniSection* s = FindIniSection(file, lpAppName))
                for (const auto& k : s->keys)
                    if (k.hasValue) names.push_back(k.name);
        if (names.empty()) return CopyTruncated(lpReturnedString, nSize, def);
        return CopyList(lpReturnedString, nSize, names);
    }

    // The default loses its trailing blanks (its first character stays).
    size_t end = def.size();
    while (end > 1 && def[end - 1] == u' ') --end;
    def.resize(end);
    if (loaded)
        if (const IniSection* s = FindIniSection(file, IniTrim(lpAppName)))
            if (const IniKey* k = FindIniKey(*s, IniTrim(lpKeyName)))
                if (k->hasValue) return CopyTruncated(lpReturnedString, nSize, Unquote(k->value));
    return CopyTruncated(lpReturnedString, nSize, def);
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
    WCHAR buf[30];
    if (GetPrivateProfileStringW(lpAppName, lpKeyName, u"", buf, 30, lpFileName) == 0) return static_cast<UINT>(nDefault);
    // Leading blanks, an optional sign, then "0x" hexadecimal, "0o" octal, "0b"
    // binary or decimal digits up to the first other character.
    const WCHAR* p = buf;
    while (*p && *p <= u' ') ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    unsigned base = 10;
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) base = 16;
    else if (p[0] == u'0' && (p[1] == u'o' || p[1] == u'O')) base = 8;
    else if (p[0] == u'0' && (p[1] == u'b' || p[1] == u'B')) base = 2;
    if (base != 10) p += 2;
    uint32_t value = 0;
    for (;; ++p) {
        unsigned d;
        if (*p >= u'0' && *p <= u'9') d = *p - u'0';
        else if (*p >= u'a' && *p <= u'z') d = *p - u'a' + 10;
        else if (*p >= u'A' && *p <= u'Z') d = *p - u'A' + 10;
        else break;
        if (d >= base) break;
        value = value * base + d;
    }
    return negative ? 0u - value : value;
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                       LPCWSTR lpFileName) {
    if (!lpAppName) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path;
    if (!ResolveIniPath(lpFileName, &path)) {
        SetLastErrorCode(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_writeMutex);
    std::string bytes;
    int err = 0;
    IniFile file;
    if (ReadIniFile(path, &bytes, &err)) {
        file = ParseIniText(bytes);
    } else if (err != ENOENT) {
        SetLastErrorCode(ErrnoToWin32(err));
        return FALSE;
    }
    bool changed;
    if (!lpKeyName) changed = IniDeleteSection(&file, lpAppName);
    else if (!lpString) changed = IniDeleteKey(&file, lpAppName, lpKeyName);
    else changed = IniSetKey(&file, lpAppName, lpKeyName, lpString);
    if (!changed) return TRUE;
    LONG r = ReplaceFileAtomically(path, EncodeIniFile(file));
    if (r != ERROR_SUCCESS) {
        SetLastErrorCode(static_cast<DWORD>(r));
        return FALSE;
    }
    return TRUE;
}
