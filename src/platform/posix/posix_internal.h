// Shared pieces of the Linux implementation of the Win32 subset: the thread's
// last-error code, UTF-16 <-> UTF-8, Windows path mapping and the private
// runtime folder.
#ifndef VTL_PLATFORM_POSIX_INTERNAL_H
#define VTL_PLATFORM_POSIX_INTERNAL_H

#include <string>

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The value GetLastError() returns on this thread.
void SetLastErrorCode(DWORD code);

// Maps an errno value to the nearest Win32 error code.
DWORD ErrnoToWin32(int err);

// Length of a NUL-terminated UTF-16 text.
size_t Utf16Length(const WCHAR* s);

// UTF-16 (n units, or up to the terminator when n is npos) to UTF-8 and back,
// by the strict converter of platform/utf.h: malformed input becomes U+FFFD.
std::string Utf16ToUtf8(const WCHAR* s, size_t n = std::string::npos);
std::u16string Utf8ToUtf16(const std::string& s);

// A Windows path as the module sees it to a POSIX path. "Z:\" (any case) is the
// root "/", "\" and "/" both separate, a path without a drive stays relative or
// rooted as written. Other drive letters have no mapping: returns false.
bool ToPosixPath(const WCHAR* winPath, std::string* out);

// A POSIX path as a Windows path: absolute paths get "Z:" and backslashes.
std::u16string ToWindowsPath(const std::string& posixPath);

// The per-user private folder (mode 0700) for the viewer socket and the lock
// files of named mutexes: VTL_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vtlscancfg,
// else /tmp/vtlscancfg-<uid>. Created on first use; empty when it can't be made
// or is not private.
std::string RuntimeDir();

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_INTERNAL_H
