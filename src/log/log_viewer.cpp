// The channel to the debug viewer window: one DebugViewRecord per entry,
// delivered with WM_COPYDATA and bounded in time.
#include <string.h>

#include "log/debug_view_record.h"
#include "log/log_internal.h"

namespace vtl {
namespace log {

using platform::g_win32;

bool SendLogToViewer(HWND viewer, const WCHAR* line, DWORD level) {
    DebugViewRecord record;
    memset(&record, 0, sizeof(record));
    record.cbSize = kDebugViewRecordSize;
    record.dwProcessId = g_win32.GetCurrentProcessId();
    record.dwThreadId = g_win32.GetCurrentThreadId();
    record.dwLevel = level;
    g_win32.lstrcpynW(record.szText, line, static_cast<int>(kDebugViewTextCch));
    record.dwConstant = 1;

    COPYDATASTRUCT data;
    data.dwData = 0;
    data.cbData = kDebugViewRecordSize;
    data.lpData = &record;
    DWORD_PTR answer = 0;
    // The module has no window of its own: wParam 0. A viewer that hangs or
    // takes longer than the bound is given up on.
    LRESULT sent = g_win32.SendMessageTimeoutW(viewer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                               SMTO_ABORTIFHUNG | SMTO_BLOCK, kViewerSendTimeoutMs, &answer);
    return sent != 0;
}

}  // namespace log
}  // namespace vtl
