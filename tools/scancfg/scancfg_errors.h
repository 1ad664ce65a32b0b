// What a failed write of the registry means for the user, and the checks of
// the installation's folder that the module cannot make itself (a name that
// is not UTF-8, a path too long for its 260-unit buffers).
#ifndef VTL_TOOLS_SCANCFG_ERRORS_H
#define VTL_TOOLS_SCANCFG_ERRORS_H

#include <string>

#include "platform/win32.h"

namespace scancfg {

// The longest path, in UTF-16 units without the terminator, that the module
// builds in its buffers (MAX_PATH units with the terminator).
constexpr size_t kModulePathUnits = MAX_PATH - 1;

// Why a write of `what` (e.g. "HKLM\Software\...") failed with the Win32
// error code, in words that name what must change: another process writing
// the registry file, the folder, the disk, the file's mode. On Linux it looks
// at the registry file that VTL_REGISTRY_FILE names.
std::string WhyWriteFailed(LONG code, const std::string& what);
// The same for a read.
std::string WhyReadFailed(LONG code, const std::string& what);

enum class RegistryAccess { kRead, kWrite };
std::string WhyFailed(LONG code, RegistryAccess access, const std::string& what);

// The largest registry file the Linux layer reads or writes.
constexpr unsigned long long kRegistryFileCap = 16ull << 20;

// Why a folder cannot hold an installation the module finds, or empty: its
// name is not UTF-8 (Linux), or the path of `longest` in it (a name the
// module builds there, "\NetConfig.ini" by default) passes kModulePathUnits.
std::string FolderProblem(const std::string& nativeFolder, const std::string& longest = "\\NetConfig.ini");

// The UTF-16 length of a UTF-8 text.
size_t Utf16Units(const std::string& utf8);

}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_ERRORS_H
