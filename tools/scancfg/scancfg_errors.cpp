/*
 * Turns a failed registry write or an unusable folder into a sentence that tells the user what to
 * change. WhyWriteFailed picks the text by Windows error code; outside Windows it names the
 * registry file from VTL_REGISTRY_FILE and passes a denied access on to WhyDenied, which looks at
 * the file first and then at its folder. FolderProblem is a check to make before a folder is used,
 * and an empty result means it found no problem. The texts have no final full stop, so a caller
 * can add to them, as RunDemo does.
 */
#include "scancfg_errors.h"

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/registry_file.h"
#include "scancfg_fields.h"
#include "scancfg_install.h"
#include "util/utf.h"

namespace scancfg {

using vtl::util::Utf8ToUtf16;

size_t Utf16Units(const std::string& utf8) { return Utf8ToUtf16(utf8).size(); }

namespace {

#ifndef _WIN32
// "/a/b.reg" gives "/a", "/b.reg" gives "/" rather than an empty string, and a bare "b.reg" gives
// ".".
std::string FolderOfFile(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

// Access denied on Linux: the file's mode or its folder's, for this account.
std::string WhyDenied(const std::string& file) {
    struct stat st;
    const std::string folder = FolderOfFile(file);
    // When stat fails, for instance because the file does not exist yet, only the folder can
    // explain the refusal.
    if (stat(file.c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        // The layer refuses to write a file without its owner's write bit, also for root.
        if ((st.st_mode & S_IWUSR) == 0 || access(file.c_str(), W_OK) != 0)
            return "the registry file " + QuotePath(file) + " is read-only (mode " + mode +
                   "): make it writable (chmod u+w) to change it";
    }
    // Making a new entry in a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "the folder " + QuotePath(folder) +
               " that holds the registry file is not writable for this account: a write replaces the file "
               "through a new file in that folder; make the folder writable (or move the file to one that is)";
    return "this account may not write the registry file " + QuotePath(file) + " (access denied)";
}
#endif

}  // namespace

std::string WhyWriteFailed(LONG code, const std::string& what) {
#ifdef _WIN32
    const std::string file = "the registry";
    const std::string where = what;
#else
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* env = std::getenv("VTL_REGISTRY_FILE");
    const std::string path = env != nullptr ? env : "";
    const std::string file = "the registry file " + QuotePath(path);
    const std::string where = file;
#endif
    switch (code) {
        case ERROR_LOCK_VIOLATION:
            return "another process is writing " + file +
                   " (it held the file's lock for more than 5 s); run again when it is done";
        case ERROR_DISK_FULL:
            return "the disk that holds " + where + " is full; free some space on it and run again";
        case ERROR_WRITE_PROTECT:
            return "the file system that holds " + where + " is read-only (write-protected or mounted read-only); "
                   "remount it writable or move the file";
        case ERROR_FILE_TOO_LARGE:
            return "writing " + where + " would pass the file size limit of this process (ulimit -f); "
                   "raise the limit and run again";
        case ERROR_FILENAME_EXCED_RANGE:
            return "the path of " + where + " is too long for the temporary file that a write needs; "
                   "give the file a shorter name or path";
        case ERROR_REGISTRY_CORRUPT:
            return file + " is damaged and was left as it is (scancfg show names the line)";
        case ERROR_ACCESS_DENIED:
#ifdef _WIN32
            return "access to " + what + " is denied; run as an administrator";
#else
            return WhyDenied(path);
#endif
        default:
            return "writing " + what + " failed with Windows error " + std::to_string(code);
    }
}

std::string FolderProblem(const std::string& nativeFolder, const std::string& longest) {
    size_t bad = 0;
    if (!IsUtf8(nativeFolder, &bad)) {
        // Without the cast, a byte such as 0xe9 would be sign-extended where char is signed and
        // print as 0xffffffe9, cut off by the buffer.
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(nativeFolder[bad]));
        return "the folder " + QuotePath(nativeFolder) + " has a name that is not UTF-8 (byte " + byte +
               " at offset " + std::to_string(bad) +
               "): the module works with Unicode paths and cannot find an installation there; rename the folder";
    }
    // The longest of the paths the module builds in the folder.
    const size_t units = WinPathOf(nativeFolder).size() + Utf16Units(longest);
    // A path of exactly kModulePathUnits passes. longest must begin with its separator, which
    // counts towards the length and which substr(1) drops from the message: "\scancfg.log" adds 12
    // units and is shown as "scancfg.log".
    if (units > kModulePathUnits)
        return "the folder " + QuotePath(nativeFolder) + " is too deep: its paths reach " + std::to_string(units) +
               " UTF-16 units (" + longest.substr(1) + "), and the module handles paths of at most " +
               std::to_string(kModulePathUnits) + "; use a folder with a shorter path";
    return std::string();
}

}  // namespace scancfg
