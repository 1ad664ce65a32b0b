// The helpers that the files of the .reg text share.
#include "platform/posix/reg_text_internal.h"

#include <stdio.h>

#include <string_view>

#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {
namespace reg_text {

std::string Quoted(std::string_view s) {
    size_t n = s.size();
    bool cut = false;
    if (n > 40) {
        n = 40;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        cut = true;
    }
    // Control characters are escaped, so that a message never drives the
    // terminal: C0, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F),
    // which a terminal reads as CSI and the like.
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const unsigned char next = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            c = next;  // a C1 control: its code point, as one escape
            ++i;
        } else if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out + (cut ? "...\"" : "\"");
}

vtl::platform::WString ToUtf16(std::string_view utf8) {
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) return vtl::platform::Utf8ToUtf16(std::string(utf8));
    return vtl::platform::WString(utf8.begin(), utf8.end());
}

void ToUtf16(std::string_view utf8, vtl::platform::WString* out) {
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            *out = vtl::platform::Utf8ToUtf16(std::string(utf8));
            return;
        }
    out->assign(utf8.begin(), utf8.end());
}

}  // namespace reg_text

}  // namespace posix
}  // namespace platform
}  // namespace vtl
