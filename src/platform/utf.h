// The one UTF-8 / UTF-16 converter of the project, built on both targets.
//
// Strict in both directions: overlong forms, encoded surrogates, values above
// U+10FFFF, stray continuation bytes and cut sequences are malformed UTF-8,
// and an unpaired surrogate is malformed UTF-16. Malformed input becomes
// U+FFFD; nothing malformed ever becomes a 0 unit or any other character.
//
// By default one U+FFFD stands for each maximal ill-formed subpart (Unicode
// ch. 3, "U+FFFD Substitution of Maximal Subparts"): the longest start of a
// well-formed sequence, or else one byte. Windows' MultiByteToWideChar counts
// a lead byte and the continuation byte after it as one subpart even where
// that second byte is out of range for the lead (E0 80, ED A0, F0 8F, F4 90);
// Utf8Errors::kWindows gives that count for the platform's CP_UTF8.
#ifndef VTL_PLATFORM_UTF_H
#define VTL_PLATFORM_UTF_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/win32.h"

namespace vtl {
namespace platform {

// A UTF-16 text: the one name for it on both sides of the platform layer
// (util/utf.h gives it to the rest of the tree).
typedef std::basic_string<WCHAR> WString;

constexpr uint32_t kReplacementChar = 0xFFFD;

enum class Utf8Errors { kMaximalSubpart, kWindows };

// The code point at s[*i] (n bytes in all); *i moves past it. A malformed
// sequence moves *i past its subpart (at least one byte), sets *bad and gives
// U+FFFD. Requires *i < n.
uint32_t DecodeUtf8(const char* s, size_t n, size_t* i, bool* bad,
                    Utf8Errors errors = Utf8Errors::kMaximalSubpart);

// The code point at s[*i] (n units in all): a surrogate pair is one code
// point; an unpaired surrogate moves one unit, sets *bad and gives U+FFFD.
// Requires *i < n.
uint32_t DecodeUtf16(const WCHAR* s, size_t n, size_t* i, bool* bad);

// Encodes a code point (at most U+10FFFF, no surrogate); returns the units.
size_t EncodeUtf8(uint32_t c, char out[4]);
size_t EncodeUtf16(uint32_t c, WCHAR out[2]);

// The units of a UTF-16 text before its terminator; 0 for a null pointer.
size_t Utf16Length(const WCHAR* s);
// The same, at most max; nothing past the terminator nor past max units is
// read. Four units to a step, for the log's lines.
size_t Utf16LengthBounded(const WCHAR* s, size_t max);

// Whether the bytes are well-formed UTF-8 throughout.
bool IsValidUtf8(const char* s, size_t n);

// Whole texts: n units or bytes, up to the terminator, or a whole string (a
// null pointer is the empty text). They allocate: std::bad_alloc is the
// caller's to handle.
std::string Utf16ToUtf8(const WCHAR* s, size_t n);
std::string Utf16ToUtf8(const WCHAR* s);
inline std::string Utf16ToUtf8(const WString& s) { return Utf16ToUtf8(s.data(), s.size()); }
WString Utf8ToUtf16(const char* s, size_t n, Utf8Errors errors = Utf8Errors::kMaximalSubpart);
inline WString Utf8ToUtf16(const std::string& s) { return Utf8ToUtf16(s.data(), s.size()); }

}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_UTF_H
