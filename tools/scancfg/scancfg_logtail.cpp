#include "scancfg_logtail.h"

#include "platform/win32.h"
#include "util/handle.h"
#include "util/utf.h"
#ifndef _WIN32
#include <sys/stat.h>

#include "platform/posix/programs.h"
#endif

namespace scancfg {

namespace {

using vtl::platform::g_win32;

// The file at a path, opened through the platform as the module opens its
// log, sharing everything (the module may rename or delete it at any time),
// and what it is.
struct OpenedFile {
    vtl::util::FileHandle handle;
    FileIdentity id;
    bool refused = false;  // something is there, but not a regular file that may be read
};

// What the open handle names; exists stays false for anything but a regular
// file (a device, a FIFO, a folder), which is then not read.
FileIdentity IdentityOfHandle(HANDLE h) {
    FileIdentity id;
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.changed = (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                 info.ftLastWriteTime.dwLowDateTime;
#else
    struct stat st;
    if (!vtl::platform::posix::StatFileHandle(h, &st) || !S_ISREG(st.st_mode)) return id;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    id.index = static_cast<unsigned long long>(st.st_ino);
    id.size = static_cast<unsigned long long>(st.st_size);
    id.changed = static_cast<unsigned long long>(st.st_ctim.tv_sec) * 1000000000ull +
                 static_cast<unsigned long long>(st.st_ctim.tv_nsec);
#endif
    id.exists = true;
    return id;
}

OpenedFile OpenFile(const std::string& nativePath) {
    OpenedFile f;
    if (nativePath.empty()) return f;
    f.handle.Reset(g_win32.CreateFileW(vtl::util::Utf8ToUtf16(nativePath).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.handle.Valid()) {
        f.id = IdentityOfHandle(f.handle.Get());
        f.refused = !f.id.exists;
    } else {
        const DWORD err = g_win32.GetLastError();
        f.refused = err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
    }
    if (!f.id.exists) f.handle.Reset();
    return f;
}

// Appends the lines of the open file from byte `from` to the size it had when
// opened, at most kMaxTailBytes of them; false when it can't be read.
bool AppendLines(const OpenedFile& f, unsigned long long from, std::vector<std::string>* lines, bool* cut) {
    if (!f.handle.Valid()) return false;
    if (from >= f.id.size) return true;
    unsigned long long left = f.id.size - from;
    if (left > kMaxTailBytes) {
        left = kMaxTailBytes;
        *cut = true;
    }
    LONG high = static_cast<LONG>(from >> 32);
    if (g_win32.SetFilePointer(f.handle.Get(), static_cast<LONG>(from & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER &&
        g_win32.GetLastError() != ERROR_SUCCESS)
        return false;
    std::string text;
    text.reserve(static_cast<size_t>(left));
    char buf[65536];
    while (left > 0) {
        const DWORD want = left < sizeof buf ? static_cast<DWORD>(left) : static_cast<DWORD>(sizeof buf);
        DWORD got = 0;
        if (!g_win32.ReadFile(f.handle.Get(), buf, want, &got, nullptr)) return false;
        if (got == 0) break;  // cut shorter since it was measured
        text.append(buf, got);
        left -= got;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

// Whether the file at a path is no longer as it was: another file, or one
// written or renamed since.
bool Changed(const FileIdentity& before, const FileIdentity& now) {
    return before.exists != now.exists ||
           (now.exists && (!now.SameFile(before) || now.size != before.size || now.changed != before.changed));
}

}  // namespace

FileIdentity IdentityOf(const std::string& nativePath) { return OpenFile(nativePath).id; }

LogMark MarkLog(const std::string& path, const std::string& backup) {
    LogMark m;
    m.path = path;
    m.backup = backup;
    m.log = IdentityOf(path);
    m.backupFile = IdentityOf(backup);
    return m;
}

LogTail ReadLogSince(const LogMark& mark) {
    LogTail t;
    const OpenedFile now = OpenFile(mark.path);
    const OpenedFile backup = OpenFile(mark.backup);
    unsigned long long from = 0;
    if (backup.id.SameFile(mark.log) && backup.id.size >= mark.log.size) {
        // Rotated once: the marked file is the backup now.
        t.rotated = true;
        t.found = AppendLines(backup, mark.log.size, &t.lines, &t.cut);
    } else if (backup.id.exists && Changed(mark.backupFile, backup.id)) {
        // Rotated again: the backup is a file begun since the mark, and the
        // marked file was deleted to make room for it.
        t.rotated = true;
        t.lost = mark.log.exists;
        t.found = AppendLines(backup, 0, &t.lines, &t.cut);
    } else if (now.id.SameFile(mark.log) && now.id.size >= mark.log.size) {
        from = mark.log.size;
    }
    if (AppendLines(now, from, &t.lines, &t.cut)) t.found = true;
    t.refused = now.refused || backup.refused;
    return t;
}

}  // namespace scancfg
