#include "scancfg_errors.h"

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/resource.h>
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

namespace {

// The Win32 codes that the registry (and on Linux its layer) can answer a
// read or write of the store with, beyond those of the platform header.
constexpr LONG kTooManyOpenFiles = 4, kOutOfMemory = 14, kGenFailure = 31, kNotSupported = 50,
               kCallNotImplemented = 120, kBadDb = 1009, kBadKey = 1010, kCantOpen = 1011, kCantRead = 1012,
               kCantWrite = 1013, kRegistryIoFailed = 1016, kKeyDeleted = 1018, kIoDevice = 1117;

std::string RegistryFile() {
#ifdef _WIN32
    return std::string();
#else
    const char* env = std::getenv("VTL_REGISTRY_FILE");
    return env != nullptr ? env : "";
#endif
}

// Why a write of the registry file passed a size limit: the process's file
// size limit when it is below the layer's cap of 16 MiB, else that cap.
std::string WhyTooLarge(const std::string& where) {
#ifndef _WIN32
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(kRegistryFileCap))
        return "writing " + where + " would pass the file size limit of this process (ulimit -f, " +
               std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) +
               " bytes); raise the limit and run again";
    return "writing " + where + " would make it larger than 16 MiB, the most a registry file may hold; remove "
           "what does not belong in it (a value or key of another program) and run again";
#else
    return "the registry refused to grow " + where + " (a value or hive past its size limit); remove what does "
           "not belong there and run again";
#endif
}

}  // namespace

std::string WhyFailed(LONG code, RegistryAccess access, const std::string& what) {
    const bool write = access == RegistryAccess::kWrite;
    const std::string verb = write ? "writing " : "reading ";
#ifdef _WIN32
    const std::string file = "the registry";
    const std::string where = what;
#else
    const std::string path = RegistryFile();
    const std::string file = "the registry file " + QuotePath(path);
    const std::string where = file;
#endif
    switch (code) {
        case ERROR_LOCK_VIOLATION:
            return "another process is writing " + file +
                   " (it held the file's lock for more than 5 s); run again when it is done";
        case ERROR_SHARING_VIOLATION:
            return "another process holds " + where + " open so that it can't be " + (write ? "written" : "read") +
                   "; run again when that process is done with it";
        case ERROR_DISK_FULL:
            return "the disk that holds " + where + " is full; free some space on it and run again";
        case ERROR_WRITE_PROTECT:
            return "the file system that holds " + where + " is read-only (write-protected or mounted read-only); "
                   "remount it writable or move the file";
        case ERROR_FILE_TOO_LARGE:
            return WhyTooLarge(where);
        case ERROR_FILENAME_EXCED_RANGE:
            return write ? "the path of " + where + " is too long for the temporary file that a write needs; "
                           "give the file a shorter name or path"
                         : "the path of " + where + " is too long to be opened; give the file a shorter name or path";
        case ERROR_INVALID_NAME:
            return "a folder in the path of " + where +
                   " has a name that a Windows path can't carry (a \\ in it, or bytes that are not UTF-8); rename "
                   "that folder or move the file";
        case ERROR_REGISTRY_CORRUPT:
        case kBadDb:
            return file + " is damaged and was left as it is (scancfg show names the line); repair it or put "
                   "back a copy";
        case kRegistryIoFailed:
        case kCantOpen:
        case kCantRead:
        case kCantWrite:
        case kIoDevice:
            return verb + where + " failed in the storage below it (an input/output error, or the file is no "
                   "longer a regular file of at most 16 MiB); check the disk and the file, and run again";
        case ERROR_NOT_ENOUGH_MEMORY:
        case kOutOfMemory:
            return "the process ran out of memory " + verb + where +
                   " (a memory limit such as ulimit -v, or the machine); raise the limit or free memory and run again";
        case kTooManyOpenFiles:
            return "the process may open no more files (ulimit -n) while " + verb + where +
                   "; raise the limit and run again";
        case ERROR_ACCESS_DENIED:
#ifdef _WIN32
            return "access to " + what + " is denied; run as an administrator";
#else
            if (!write) return "this account may not read " + file + " (access denied): give it read access";
            return WhyDenied(path);
#endif
        case kKeyDeleted:
            return "another program deleted the key " + what + " while this one used it; run again";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return what + " disappeared while this program used it (another program removed it); run again";
        case kNotSupported:
        case kCallNotImplemented:
            return "this system does not support " + verb + what + " (the Win32 layer lacks the call)";
        case ERROR_NO_UNICODE_TRANSLATION:
            return file + " holds text that is not valid Unicode; repair that value";
        case kGenFailure:
            return verb + where + " failed in the system below it with an error that has no Win32 name; check "
                   "the file, its folder and the disk, and run again";
        case kBadKey:
        case ERROR_MORE_DATA:
        case ERROR_INSUFFICIENT_BUFFER:
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_HANDLE:
            return verb + what + " was refused as a wrong call (Win32 code " + std::to_string(code) +
                   "): a fault of this program or the module, not of the store; report it with the command that "
                   "was run";
        default:
            break;
    }
    // A code without words of its own: what failed, and the code for a search.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(code));
    return verb + what + " failed for a reason this program can't tell apart (Win32 code " + std::to_string(code) +
           ", " + hex + "); check " + where + " and run again";
}

std::string WhyWriteFailed(LONG code, const std::string& what) { return WhyFailed(code, RegistryAccess::kWrite, what); }

std::string WhyReadFailed(LONG code, const std::string& what) { return WhyFailed(code, RegistryAccess::kRead, what); }

std::string FolderProblem(const std::string& nativeFolder, const std::string& longest) {
    size_t bad = 0;
    if (!IsUtf8(nativeFolder, &bad)) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(nativeFolder[bad]));
        return "the folder " + QuotePath(nativeFolder) + " has a name that is not UTF-8 (byte " + byte +
               " at offset " + std::to_string(bad) +
               "): the module works with Unicode paths and cannot find an installation there; rename the folder";
    }
#ifndef _WIN32
    // The module sees Windows paths, where "\\" separates names: a folder whose
    // name holds one would be reached as another folder, which someone else may
    // have made.
    if (const size_t slash = nativeFolder.find('\\'); slash != std::string::npos)
        return "the folder " + QuotePath(nativeFolder) + " has a name holding \"\\\" (at offset " +
               std::to_string(slash) +
               "), which the module reads as a separator: it would use another folder; rename the folder";
#endif
    const WString winFolder = WinPathOf(nativeFolder);
    if (winFolder.empty())
        return "the folder " + QuotePath(nativeFolder) +
               " has no Windows path that names it alone; use a folder with a plain absolute path";
    // The longest of the paths the module builds in the folder.
    const size_t units = winFolder.size() + Utf16Units(longest);
    if (units > kModulePathUnits)
        return "the folder " + QuotePath(nativeFolder) + " is too deep: its paths reach " + std::to_string(units) +
               " UTF-16 units (" + longest.substr(1) + "), and the module handles paths of at most " +
               std::to_string(kModulePathUnits) + "; use a folder with a shorter path";
    return std::string();
}

}  // namespace scancfg
