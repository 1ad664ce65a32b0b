// Where the log of this process goes: the log file and its backup as the log
// works them out from the log settings file, the host executable and the
// folder "logfiles" beside it. For hosts and tools that read the log the
// module writes, so that they name the very same file.
#ifndef VTL_LOG_LOG_PATH_H
#define VTL_LOG_LOG_PATH_H

#include "platform/win32.h"

namespace vtl {
namespace log {

// Capacity of the log file path, terminator included.
constexpr DWORD LOG_FILE_CCH = MAX_PATH + 1;

// The log file and its backup (buffers of LOG_FILE_CCH units) for the settings
// as they stand now, as a settings refresh works them out: LOGNAME, else the
// executable's path and ".log" (in "logfiles" when that folder exists); a
// name without "\" beside the executable, another relative path taken from the
// current folder; then the canonical form (full path, long names). When no
// full path can be had, path is the configured path as the writer takes it.
void GetLogFilePaths(WCHAR* path, WCHAR* backup);

}  // namespace log
}  // namespace vtl

#endif  // VTL_LOG_LOG_PATH_H
