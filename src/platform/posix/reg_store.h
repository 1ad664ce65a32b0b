// The registry file behind the posix registry functions.
#ifndef VTL_PLATFORM_POSIX_REG_STORE_H
#define VTL_PLATFORM_POSIX_REG_STORE_H

#include <functional>
#include <mutex>
#include <string>

#include "platform/posix/reg_text.h"
#include "platform/registry_file.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The registry file named by VTL_REGISTRY_FILE, read anew at every call; empty
// when the variable is unset or empty.
std::string RegistryFilePath();

// Merges a .reg text (as regedit would import it: keys created, values set,
// "[-KEY]" and "name"=- deleted) into the registry file, under the same lock and
// with the same atomic rewrite as every other write. ERROR_SUCCESS; the
// registry file's own refusal (see CheckRegistryFile); ERROR_REGISTRY_CORRUPT
// when the text does not parse completely; or the error of locking or writing.
LONG ImportRegText(const std::string& bytes);

// The lock that serialises every registry call of the process; the functions
// below but ImportRegText and SetRegistryImage are called with it held.
std::mutex& RegistryMutex();

// The current document of the registry file (or image), read again only when
// the file changed: ERROR_SUCCESS, or what a call that needs the file answers
// (a refused file, ERROR_REGISTRY_CORRUPT and the like). *doc is set either
// way; a refused or missing file reads as a document without keys.
LONG LoadRegistry(const RegDocument** doc);

// The data of value, a value of the document LoadRegistry gave: decoded from
// the file's text at most once while the document is unchanged. Valid until
// the next registry function.
RegData RegistryValueData(const RegValue& value);

// Runs change on the current document under the file's write lock and writes
// the file when change reports a change (*changed). A refused file is
// neither locked nor written. change returns a Win32 error; a document that a
// failed change may have touched is read again at the next call.
LONG ChangeRegistry(const std::function<LONG(RegDocument&, bool*)>& change);

// For fuzzing and tests in memory: while image is set, the registry functions
// read *image in place of the file (as if it were the registry file) and
// write their changes into it, with no file and no lock. Setting it again
// (also to the same string with new contents) makes the next call read it
// anew. Null: the file again.
void SetRegistryImage(std::string* image);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_STORE_H
