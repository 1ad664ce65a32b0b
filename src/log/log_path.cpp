#include "log/log_path.h"

#include <string.h>

#include "log/log_internal.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

void GetLogFilePaths(WCHAR* path, WCHAR* backup) {
    // The two steps of a refresh, on buffers of our own: nothing is published.
    WCHAR configured[kLogFileCch];
    BuildLogFilePath(configured);
    LogFileTarget target;
    ResolveLogFile(configured, &target);
    memset(path, 0, kLogFileCch * sizeof(WCHAR));
    memset(backup, 0, kLogFileCch * sizeof(WCHAR));
    util::BoundedCopy(path, kLogFileCch, target.path);
    util::BoundedCopy(backup, kLogFileCch, target.backup);
}

}  // namespace log
}  // namespace vtl
