// What the programs take from the layer beyond the Win32 functions, where it
// is not the layer's own code already (the path mapping, the viewer window).
#include "platform/posix/programs.h"

#include "platform/posix/handles.h"

namespace vtl {
namespace platform {
namespace posix {

bool StatFileHandle(HANDLE file, struct stat* st) {
    const HandleRef ref = LookupFileHandle(file);
    return ref && fstat(ref.fd(), st) == 0;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
