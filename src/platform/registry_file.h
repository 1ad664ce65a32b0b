// The registry file of the Linux layer as the tools see it: which file the
// registry functions use and, when they refuse it, why. On Windows the
// registry is the system's own, not a file of ours, and there is nothing to
// report.
#ifndef VTL_PLATFORM_REGISTRY_FILE_H
#define VTL_PLATFORM_REGISTRY_FILE_H

#include <stddef.h>

#include <string>

#include "platform/win32.h"

#ifndef ERROR_REGISTRY_CORRUPT
#define ERROR_REGISTRY_CORRUPT 1015L
#endif
#ifndef ERROR_REGISTRY_IO_FAILED
#define ERROR_REGISTRY_IO_FAILED 1016L
#endif

namespace vtl {
namespace platform {

// The largest registry file that is read: 16 MiB. The largest value that
// Windows' standard hive format holds is 1 MB of data; written as a .reg hex
// list that is about 3.2 MB of text, 6.4 MB in UTF-16, which leaves room for
// such a value and the rest of an export. This installation's keys take a few
// kilobytes.
constexpr size_t kMaxRegistryFileBytes = size_t{16} << 20;

enum class RegistryFileState {
    kSystem,      // Windows: the system's registry
    kNoVariable,  // VTL_REGISTRY_FILE unset or empty: an empty registry that takes no writes
    kMissing,     // no file at the path: an empty registry; the first write creates the file
    kOk,          // a regular file that parses completely
    kNotRegular,  // a folder, a FIFO, a socket or a device: refused
    kTooLarge,    // more than kMaxRegistryFileBytes: refused
    kUnreadable,  // can't be opened or read: refused
    kDamaged,     // does not parse completely: refused, and never written
};

struct RegistryFileReport {
    RegistryFileState state = RegistryFileState::kSystem;
    std::string path;     // native path (UTF-8); empty for kSystem and kNoVariable
    size_t line = 0;      // kDamaged: the 1-based line
    std::string problem;  // what is wrong there, one line for a person
};

// What the registry functions make of their file now. While the file is
// refused, every registry call that needs it fails: ERROR_REGISTRY_CORRUPT for
// a damaged file, ERROR_REGISTRY_IO_FAILED for one that is not a regular file
// or is too large, the error of the open or read otherwise.
#ifdef _WIN32
inline RegistryFileReport CheckRegistryFile() { return RegistryFileReport(); }
#else
RegistryFileReport CheckRegistryFile();
#endif

}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_REGISTRY_FILE_H
