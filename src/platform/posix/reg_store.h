// The registry file behind the posix registry functions.
#ifndef VTL_PLATFORM_POSIX_REG_STORE_H
#define VTL_PLATFORM_POSIX_REG_STORE_H

#include <string>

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
