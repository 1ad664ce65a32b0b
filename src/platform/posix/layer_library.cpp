/*
 * Asks the dynamic loader which loaded file contains this code's own address; any failure gives an
 * empty string.
 */
#include "platform/posix/layer_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace vtl {
namespace platform {
namespace posix {

std::string LayerLibraryPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&LayerLibraryPath), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0')
        return std::string();
    char resolved[PATH_MAX];
    // The loader's name may be relative, which resolves against the current directory at the time
    // of this call.
    if (realpath(info.dli_fname, resolved) == nullptr) return std::string();
    return resolved;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
