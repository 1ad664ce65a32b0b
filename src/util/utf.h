// UTF-16 <-> UTF-8 for the module's folders above the platform layer, the
// tools and the tests: the platform layer's strict converter under util's
// names (unpaired surrogates and malformed UTF-8 become U+FFFD), and the one
// name for a UTF-16 text.
#ifndef VTL_UTIL_UTF_H
#define VTL_UTIL_UTF_H

#include "platform/utf.h"

namespace vtl {
namespace util {

using platform::DecodeUtf8;
using platform::IsValidUtf8;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using platform::WString;

}  // namespace util
}  // namespace vtl

#endif  // VTL_UTIL_UTF_H
