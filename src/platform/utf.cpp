#include "platform/utf.h"

namespace vtl {
namespace platform {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

uint32_t DecodeUtf8(const char* str, size_t n, size_t* i, bool* bad, Utf8Errors errors) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
    const unsigned char b = s[*i];
    *bad = false;
    if (b < 0x80) {
        ++*i;
        return b;
    }
    // The well-formed sequences: the lead byte gives the length and the range
    // of the second byte, which is what rules out overlong forms, surrogates
    // and values above U+10FFFF; later bytes are any continuation byte.
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t c;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0F;
        // E0 80 to E0 9F would encode values below U+0800, which have shorter forms; ED A0 to ED
        // BF would be surrogates.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++*i;  // C0, C1, F5 to FF, or a continuation byte without a lead
        *bad = true;
        return kReplacementChar;
    }
    // k counts the bytes taken. A byte that breaks the sequence is left for the next call: E2 82
    // 41 moves *i by 2 and gives U+FFFD, then 41 decodes as itself.
    size_t k = 1;
    for (; k < len && *i + k < n; ++k) {
        const unsigned char cb = s[*i + k];
        if (k == 1 && (cb < lo || cb > hi)) {
            // For E0 80, k becomes 2 here and one U+FFFD covers both bytes; otherwise 80 is
            // decoded again alone and gives a second one.
            if (errors == Utf8Errors::kWindows && IsContinuation(cb)) ++k;
            break;
        }
        if (!IsContinuation(cb)) break;
        c = (c << 6) | (cb & 0x3Fu);
    }
    *i += k;
    if (k < len) {
        *bad = true;
        return kReplacementChar;
    }
    return c;
}

uint32_t DecodeUtf16(const WCHAR* s, size_t n, size_t* i, bool* bad) {
    const uint32_t c = static_cast<uint16_t>(s[*i]);
    ++*i;
    *bad = false;
    if (c < 0xD800 || c > 0xDFFF) return c;
    if (c <= 0xDBFF && *i < n) {
        const uint32_t lo = static_cast<uint16_t>(s[*i]);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            ++*i;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            return 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        }
    }
    *bad = true;
    return kReplacementChar;
}

size_t EncodeUtf8(uint32_t c, char out[4]) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

size_t EncodeUtf16(uint32_t c, WCHAR out[2]) {
    if (c < 0x10000) {
        out[0] = static_cast<WCHAR>(c);
        return 1;
    }
    // U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give DE00.
    c -= 0x10000;
    out[0] = static_cast<WCHAR>(0xD800 + (c >> 10));
    out[1] = static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
    return 2;
}

size_t Utf16Length(const WCHAR* s) {
    if (s == nullptr) return 0;
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

size_t Utf16LengthBounded(const WCHAR* s, size_t max) {
    // Each unit is read only after the ones before it were found nonzero;
    // the loop's count and bound are checked once a step.
    size_t n = 0;
    for (; n + 4 <= max; n += 4) {
        if (s[n] == 0) return n;
        if (s[n + 1] == 0) return n + 1;
        if (s[n + 2] == 0) return n + 2;
        if (s[n + 3] == 0) return n + 3;
    }
    while (n < max && s[n] != 0) ++n;
    return n;
}

bool IsValidUtf8(const char* s, size_t n) {
    for (size_t i = 0; i < n;) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        bool bad;
        DecodeUtf8(s, n, &i, &bad);
        if (bad) return false;
    }
    return true;
}

std::string Utf16ToUtf8(const WCHAR* s, size_t n) {
    std::string out;
    if (s == nullptr) return out;
    // At most 3 bytes per unit (a pair of 2 units takes 4): written in place,
    // then cut to what was written.
    out.resize(n * 3);
    size_t used = 0;
    for (size_t i = 0; i < n;) {
        if (static_cast<uint16_t>(s[i]) < 0x80) {
            out[used++] = static_cast<char>(s[i++]);
            continue;
        }
        bool bad;
        const uint32_t c = DecodeUtf16(s, n, &i, &bad);
        // An unpaired surrogate also fits its unit's 3 bytes, since U+FFFD encodes as three.
        used += EncodeUtf8(c, &out[used]);
    }
    out.resize(used);
    return out;
}

std::string Utf16ToUtf8(const WCHAR* s) { return Utf16ToUtf8(s, Utf16Length(s)); }

WString Utf8ToUtf16(const char* s, size_t n, Utf8Errors errors) {
    WString out;
    if (s == nullptr) return out;
    // Enough for any input: a unit comes from at least one byte, and the two units of a pair from
    // four.
    out.reserve(n);
    WCHAR buf[2];
    for (size_t i = 0; i < n;) {
        bool bad;
        const uint32_t c = DecodeUtf8(s, n, &i, &bad, errors);
        // EncodeUtf16 fills buf while the arguments are evaluated, before append reads it.
        out.append(buf, EncodeUtf16(c, buf));
    }
    return out;
}

}  // namespace platform
}  // namespace vtl
