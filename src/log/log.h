// The diagnostic log: levels, output flags and the entry points.
//
// A log call refreshes the log settings from the suite's log settings file
// (at most once every 10,000 ms), and when the level passes the mask and the
// log switch is on, composes one line and hands it to the log file, the
// debugger output and the viewer window as the output flags say. The log never
// reports anything to its caller.
#ifndef VTL_LOG_LOG_H
#define VTL_LOG_LOG_H

#include <stddef.h>

#include "platform/win32.h"

namespace vtl {
namespace log {

// Levels: bits against the level mask, exact values against the tag table.
constexpr DWORD LOG_LEVEL_FATAL = 1;
constexpr DWORD LOG_LEVEL_ALERT = 4;
constexpr DWORD LOG_LEVEL_WARNING = 8;
constexpr DWORD LOG_LEVEL_ACTION = 64;
constexpr DWORD LOG_LEVEL_DETAIL = 128;

// Output flags of the "OUTPUT" setting.
constexpr DWORD LOG_OUTPUT_FILE = 1;
constexpr DWORD LOG_OUTPUT_DEBUGGER = 2;
constexpr DWORD LOG_OUTPUT_VIEWER = 4;

// Capacity in UTF-16 units, terminator included, of the message, the line and
// the viewer text.
constexpr size_t LOG_LINE_CCH = 2048;

// Formats the message (at most 2047 units) and logs it. A null format only
// refreshes the settings.
void LogPrintf(DWORD level, const WCHAR* format, ...);

// Logs a formatted message; a null message only refreshes the settings.
void LogMessage(const WCHAR* message, DWORD level);

}  // namespace log
}  // namespace vtl

#endif  // VTL_LOG_LOG_H
