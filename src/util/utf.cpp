/*
 * Forwards UTF-16 and UTF-8 conversions to the platform layer, measuring terminated input first.
 */
#include "util/utf.h"

#include "platform/utf.h"

namespace vtl {
namespace util {

std::string Utf16ToUtf8(const WCHAR* s, size_t units) { return platform::Utf16ToUtf8(s, units); }

std::string Utf16ToUtf8(const WCHAR* s) {
    size_t n = 0;
    // A null s keeps n at 0, so it is passed on as zero units.
    if (s != nullptr)
        while (s[n] != 0) ++n;
    return platform::Utf16ToUtf8(s, n);
}

WString Utf8ToUtf16(const std::string& s) { return platform::Utf8ToUtf16(s.data(), s.size()); }

}  // namespace util
}  // namespace vtl
