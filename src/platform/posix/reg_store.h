// The registry file behind the posix registry functions.
#ifndef VTL_PLATFORM_POSIX_REG_STORE_H
#define VTL_PLATFORM_POSIX_REG_STORE_H

#include <string>

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The registry file named by VTL_REGISTRY_FILE, read anew at every call; empty
// when the variable is unset or empty.
std::string RegistryFilePath();

// Merges a .reg text (as regedit would import it: keys created, values set,
// "[-KEY]" and "name"=- deleted) into the registry file, under the same lock and
// with the same atomic rewrite as every other write. ERROR_SUCCESS, or the
// error of opening, locking or writing the file.
LONG ImportRegText(const std::string& bytes);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_STORE_H
