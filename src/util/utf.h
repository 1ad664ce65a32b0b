// UTF-16 <-> UTF-8 for the tools and tests (names, paths and texts they print
// or take from a command line). Unpaired surrogates and malformed UTF-8 become
// U+FFFD.
#ifndef VTL_UTIL_UTF_H
#define VTL_UTIL_UTF_H

#include <stddef.h>

#include <string>

#include "platform/win32.h"

namespace vtl {
namespace util {

typedef std::basic_string<WCHAR> WString;

std::string Utf16ToUtf8(const WCHAR* s, size_t units);
std::string Utf16ToUtf8(const WCHAR* s);  // up to the terminator; null gives ""
inline std::string Utf16ToUtf8(const WString& s) { return Utf16ToUtf8(s.data(), s.size()); }
WString Utf8ToUtf16(const std::string& s);

}  // namespace util
}  // namespace vtl

#endif  // VTL_UTIL_UTF_H
