// The file of this layer: on Linux the posix layer is one shared library,
// libvtlwin32.so, that the module and every program link (one registry cache,
// one handle table and one mutex table per process), found beside each of
// them. Whatever copies a program or the module elsewhere copies it too.
#ifndef VTL_PLATFORM_POSIX_LAYER_LIBRARY_H
#define VTL_PLATFORM_POSIX_LAYER_LIBRARY_H

#include <string>

namespace vtl {
namespace platform {
namespace posix {

// The library's file name, as the binaries that link it name it.
constexpr const char kLayerLibraryName[] = "libvtlwin32.so";

// The absolute path of the library this process loaded; empty when the
// dynamic linker can't say.
std::string LayerLibraryPath();

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_LAYER_LIBRARY_H
