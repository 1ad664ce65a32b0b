// The record that the log sends to the debug viewer window ("QK_DEBUG_VIEW")
// with WM_COPYDATA; the whole contract between the log and the viewer.
#ifndef VTL_LOG_DEBUG_VIEW_RECORD_H
#define VTL_LOG_DEBUG_VIEW_RECORD_H

#include <stddef.h>

#include "platform/win32.h"

namespace vtl {
namespace log {

constexpr DWORD kDebugViewRecordSize = 4116;
constexpr size_t kDebugViewTextCch = 2048;

// Little-endian, no gaps. The text is the log line, terminated, zero behind
// the terminator.
struct DebugViewRecord {
    DWORD cbSize;       // always kDebugViewRecordSize
    DWORD dwProcessId;  // sending process
    DWORD dwThreadId;   // sending thread
    DWORD dwLevel;      // the level as the caller gave it
    DWORD dwConstant;   // always 1
    WCHAR szText[kDebugViewTextCch];
};

static_assert(sizeof(WCHAR) == 2, "UTF-16 units");
static_assert(offsetof(DebugViewRecord, cbSize) == 0, "layout");
static_assert(offsetof(DebugViewRecord, dwProcessId) == 4, "layout");
static_assert(offsetof(DebugViewRecord, dwThreadId) == 8, "layout");
static_assert(offsetof(DebugViewRecord, dwLevel) == 12, "layout");
static_assert(offsetof(DebugViewRecord, dwConstant) == 16, "layout");
static_assert(offsetof(DebugViewRecord, szText) == 20, "layout");
static_assert(sizeof(DebugViewRecord) == kDebugViewRecordSize, "layout");

// The class name of the viewer's window.
#define VTL_DEBUG_VIEW_CLASS WTXT("QK_DEBUG_VIEW")

}  // namespace log
}  // namespace vtl

#endif  // VTL_LOG_DEBUG_VIEW_RECORD_H
