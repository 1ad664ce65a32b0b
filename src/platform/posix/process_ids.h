// The identifiers of the calling process and thread (getpid, gettid), each
// fetched from the system once: the log asks for both on every line, and the
// mutex's wait and release ask for the thread's.
#ifndef VTL_PLATFORM_POSIX_PROCESS_IDS_H
#define VTL_PLATFORM_POSIX_PROCESS_IDS_H

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

DWORD CurrentProcessId();
DWORD CurrentThreadId();

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_PROCESS_IDS_H
