// What the files of the .reg text share (reg_text.cpp, reg_decode.cpp,
// reg_parse.cpp, reg_compare.cpp, reg_format.cpp): small text helpers, and
// the decoder that the parser starts from. Not for use outside them.
#ifndef VTL_PLATFORM_POSIX_REG_TEXT_INTERNAL_H
#define VTL_PLATFORM_POSIX_REG_TEXT_INTERNAL_H

#include <string>
#include <string_view>

#include "platform/posix/reg_text.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {
namespace reg_text {

inline constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
inline constexpr char kHeader4[] = "REGEDIT4";

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view TrimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    return s.substr(i);
}

inline std::string_view TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1])) --n;
    return s.substr(0, n);
}

inline bool IsBlankText(std::string_view s) {
    for (char c : s)
        if (!IsBlank(c)) return false;
    return true;
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool Damaged(RegDamage* damage, size_t line, std::string what) {
    damage->line = line;
    damage->what = std::move(what);
    return false;
}

// A piece of a line for a message: at most 40 bytes (cut at a character), in quotes.
std::string Quoted(std::string_view s);

// Well-formed UTF-8 as UTF-16; ASCII, the common case, without a decoder.
vtl::platform::WString ToUtf16(std::string_view utf8);
// The same into *out, whose buffer is used again.
void ToUtf16(std::string_view utf8, vtl::platform::WString* out);

// Splits the bytes into lines and decodes each; fills encoding, eol, text and
// lines (of kind kBlankLine until parsed). A UTF-8 file's bytes become the
// text as they are; a UTF-16 file's lines are converted into it. A CR is part
// of the line end only before an LF.
bool DecodeLines(std::string&& bytes, RegDocument* doc, RegDamage* damage);

}  // namespace reg_text

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_TEXT_INTERNAL_H
