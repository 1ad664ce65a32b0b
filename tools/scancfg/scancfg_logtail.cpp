#include "scancfg_logtail.h"

#include <filesystem>
#include <fstream>

#include "platform/win32.h"
#include "util/handle.h"
#include "util/utf.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace scancfg {

FileIdentity IdentityOf(const std::string& nativePath) {
    FileIdentity id;
#ifdef _WIN32
    // Opened for its attributes only, sharing everything, and closed at once:
    // the module may rename or delete the file at any time.
    vtl::util::FileHandle h(vtl::platform::g_win32.CreateFileW(
        vtl::util::Utf8ToUtf16(nativePath).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.Valid() || !GetFileInformationByHandle(h.Get(), &info)) return id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.changed = (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                 info.ftLastWriteTime.dwLowDateTime;
#else
    struct stat st;
    if (stat(nativePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return id;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    id.index = static_cast<unsigned long long>(st.st_ino);
    id.size = static_cast<unsigned long long>(st.st_size);
    id.changed = static_cast<unsigned long long>(st.st_ctim.tv_sec) * 1000000000ull +
                 static_cast<unsigned long long>(st.st_ctim.tv_nsec);
#endif
    id.exists = true;
    return id;
}

LogMark MarkLog(const std::string& path, const std::string& backup) {
    LogMark m;
    m.path = path;
    m.backup = backup;
    m.log = IdentityOf(path);
    m.backupFile = IdentityOf(backup);
    return m;
}

namespace {

// Appends the lines of the file from byte `from`; false when it can't be read.
bool AppendLines(const std::string& path, unsigned long long from, std::vector<std::string>* lines) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return false;
    if (from > 0) in.seekg(static_cast<std::streamoff>(from));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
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

LogTail ReadLogSince(const LogMark& mark) {
    LogTail t;
    const FileIdentity now = IdentityOf(mark.path);
    const FileIdentity backup = mark.backup.empty() ? FileIdentity() : IdentityOf(mark.backup);
    unsigned long long from = 0;
    if (backup.SameFile(mark.log) && backup.size >= mark.log.size) {
        // Rotated once: the marked file is the backup now.
        t.rotated = true;
        t.found = AppendLines(mark.backup, mark.log.size, &t.lines);
    } else if (backup.exists && Changed(mark.backupFile, backup)) {
        // Rotated again: the backup is a file begun since the mark, and the
        // marked file was deleted to make room for it.
        t.rotated = true;
        t.lost = mark.log.exists;
        t.found = AppendLines(mark.backup, 0, &t.lines);
    } else if (now.SameFile(mark.log) && now.size >= mark.log.size) {
        from = mark.log.size;
    }
    if (AppendLines(mark.path, from, &t.lines)) t.found = true;
    return t;
}

}  // namespace scancfg
