// The security descriptors of the Linux layer: what an SDDL string grants
// Everyone, as far as named mutexes need it.
#ifndef VTL_PLATFORM_POSIX_SECURITY_H
#define VTL_PLATFORM_POSIX_SECURITY_H

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The access rights that the security descriptor of sa allows Everyone (the
// SID "WD"), less what it denies them; 0 without a descriptor, or for one that
// ConvertStringSecurityDescriptorToSecurityDescriptorW did not make.
DWORD EveryoneAccess(const SECURITY_ATTRIBUTES* sa);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_SECURITY_H
