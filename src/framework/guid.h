// Identifier equality: two identifiers are equal when all 16 bytes are.
#ifndef VTL_FRAMEWORK_GUID_H
#define VTL_FRAMEWORK_GUID_H

#include <string.h>

#include "platform/win32.h"
#include "vtlscancfg_qkcom.h"

namespace qkdk {
namespace qkcom {

inline bool GuidEqual(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

static_assert(sizeof(GUID) == 16, "identifiers are 16 bytes");

}  // namespace qkcom
}  // namespace qkdk

#endif  // VTL_FRAMEWORK_GUID_H
