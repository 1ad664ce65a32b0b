// Shared pieces of the Linux implementation of the Win32 subset: the thread's
// last-error code, UTF-16 <-> UTF-8, Windows path mapping and the private
// runtime folder.
#ifndef VTL_PLATFORM_POSIX_INTERNAL_H
#define VTL_PLATFORM_POSIX_INTERNAL_H

#include <string.h>

#include <string>

#include "platform/posix/programs.h"
#include "platform/posix/unique_fd.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The value GetLastError() returns on this thread.
void SetLastErrorCode(DWORD code);

// Maps an errno value to the Win32 error that says the same (ENOSPC to
// ERROR_DISK_FULL, EROFS to ERROR_WRITE_PROTECT, ...); ERROR_GEN_FAILURE for
// what has no counterpart.
DWORD ErrnoToWin32(int err);

// Text for a message: the control characters (C0, DEL and the C1 controls
// U+0080..U+009F) as \xNN, so that a quoted name never drives the terminal.
std::string EscapeControls(const std::string& text);

// Copies the eight units at units into block and tells whether all eight are
// ASCII (below 0x80): the step of the conversions that take ASCII eight units
// at a time (one test for the eight, a copy from a local block that the
// compiler makes with vector instructions).
inline bool LoadAsciiBlock(const WCHAR* units, WCHAR (&block)[8]) {
    memcpy(block, units, sizeof(block));
    WCHAR any = 0;
    for (int k = 0; k < 8; ++k) any |= block[k];
    return any < 0x80;
}

// ToPosixPath and ToWindowsPath, the path mapping, are in programs.h.

// The per-user private folder for the viewer socket and the lock files of
// named mutexes: the first of VTL_RUNTIME_DIR, $XDG_RUNTIME_DIR/vtlscancfg and
// $TMPDIR/vtlscancfg-<uid> (/tmp without TMPDIR) that is an absolute path to a
// real folder of this account which neither its group nor others may write.
// A missing one is made with mode 0700; an existing one is never changed.
// Each folder refused is named on standard error, with the reason, once per
// process. Empty when none may be used. With dirFd, *dirFd receives an O_PATH
// descriptor of the very folder that was checked: what is made in it is made
// through that descriptor, never by its path again.
std::string RuntimeDir(UniqueFd* dirFd = nullptr);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_INTERNAL_H
