// Code-page conversion and the small string functions.
//
// CP_UTF8 is UTF-8 with Windows' rules (an unpaired surrogate or an invalid
// byte sequence becomes U+FFFD unless the caller asks for an error). The ANSI
// code pages (CP_ACP, CP_OEMCP, CP_THREAD_ACP) are the code set of the calling
// thread's locale (uselocale), converted one character at a time by the C
// library in that locale; a character the code set lacks becomes the default
// character, "?" unless the caller gives one.
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <string>

#include "platform/posix/posix_internal.h"

#ifndef WC_ERR_INVALID_CHARS
#define WC_ERR_INVALID_CHARS 0x00000080
#endif
#ifndef MB_ERR_INVALID_CHARS
#define MB_ERR_INVALID_CHARS 0x00000008
#endif

using vtl::platform::posix::SetLastErrorCode;

namespace {

const char* ThreadCodeSet() {
    locale_t loc = uselocale(static_cast<locale_t>(0));
    const char* cs = loc == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, loc);
    return cs ? cs : "";
}

bool IsUtf8CodeSet(const char* cs) { return strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0; }

enum class Page { Utf8, Locale, Unknown };

Page PageOf(UINT codePage) {
    switch (codePage) {
        case CP_UTF8: return Page::Utf8;
        case CP_ACP:
        case CP_OEMCP:
        case CP_THREAD_ACP: return IsUtf8CodeSet(ThreadCodeSet()) ? Page::Utf8 : Page::Locale;
        default: return Page::Unknown;
    }
}

void AppendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string* out, uint32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        *out += static_cast<char16_t>(0xD800 + (c >> 10));
        *out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        *out += static_cast<char16_t>(c);
    }
}

// The next code point of UTF-16 text; an unpaired surrogate comes back as
// itself with *bad set.
uint32_t NextCodePoint(const WCHAR* s, size_t n, size_t* i, bool* bad) {
    uint32_t c = s[*i];
    *bad = false;
    ++*i;
    if (c >= 0xD800 && c <= 0xDBFF && *i < n && s[*i] >= 0xDC00 && s[*i] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[*i] - 0xDC00);
        ++*i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
        *bad = true;
    }
    return c;
}

// The next code point of UTF-8 text; an invalid sequence (overlong, a
// surrogate, beyond U+10FFFF, cut short) consumes its longest valid prefix,
// at least one byte, and sets *bad.
uint32_t NextUtf8(const unsigned char* s, size_t n, size_t* i, bool* bad) {
    unsigned char b = s[*i];
    *bad = false;
    if (b < 0x80) {
        ++*i;
        return b;
    }
    size_t len;
    uint32_t c, min;
    if (b >= 0xC2 && b <= 0xDF) { len = 2; c = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; c = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; c = b & 0x07; min = 0x10000; }
    else { ++*i; *bad = true; return 0xFFFD; }
    size_t k = 1;
    for (; k < len && *i + k < n; ++k) {
        unsigned char cb = s[*i + k];
        if ((cb & 0xC0) != 0x80) break;
        uint32_t next = (c << 6) | (cb & 0x3F);
        // Reject as early as Windows does: overlong, surrogate or too-large
        // forms end the sequence at the byte that makes them so.
        if (k == 1 && ((len == 3 && next < (0x800 >> 6)) || (len == 3 && next >= (0xD800 >> 6) && next <= (0xDFFF >> 6)) ||
                       (len == 4 && (next < (0x10000 >> 12) || next > (0x10FFFF >> 12)))))
            break;
        c = next;
    }
    if (k < len) {
        *i += k;
        *bad = true;
        return 0xFFFD;
    }
    *i += len;
    if (c < min) {
        *bad = true;
        return 0xFFFD;
    }
    return c;
}

// Writes the result into the caller's buffer by Windows' rules: size query
// when the capacity is 0, else ERROR_INSUFFICIENT_BUFFER when it doesn't fit.
template <class Unit>
int Deliver(const std::basic_string<Unit>& result, Unit* dst, int capacity) {
    if (result.size() > 0x7FFFFFFF) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int need = static_cast<int>(result.size());
    if (capacity == 0) return need;
    if (need > capacity) {
        memcpy(dst, result.data(), static_cast<size_t>(capacity) * sizeof(Unit));
        SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dst, result.data(), result.size() * sizeof(Unit));
    return need;
}

locale_t UnicodeLocale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

WCHAR UpperUnit(WCHAR c) {
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 0x20) : c;
    if (locale_t loc = UnicodeLocale()) {
        wint_t u = towupper_l(static_cast<wint_t>(c), loc);
        return u <= 0xFFFF ? static_cast<WCHAR>(u) : c;
    }
    // Latin-1 without a Unicode locale.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<WCHAR>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
}

}  // namespace

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr) ||
        static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool utf8Asked = CodePage == CP_UTF8;
    if (utf8Asked && ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0 || lpDefaultChar || lpUsedDefaultChar)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Page page = PageOf(CodePage);
    if (page == Page::Unknown) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cchWideChar < 0 ? vtl::platform::posix::Utf16Length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string out;
    out.reserve(n);
    bool usedDefault = false;
    if (page == Page::Utf8) {
        for (size_t i = 0; i < n;) {
            bool bad;
            uint32_t c = NextCodePoint(lpWideCharStr, n, &i, &bad);
            if (bad) {
                if (dwFlags & WC_ERR_INVALID_CHARS) {
                    SetLastErrorCode(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                c = 0xFFFD;
            }
            AppendUtf8(&out, c);
        }
    } else {
        std::string defaultChar = "?";
        if (lpDefaultChar && lpDefaultChar[0]) defaultChar.assign(lpDefaultChar, strnlen(lpDefaultChar, 2));
        mbstate_t state;
        memset(&state, 0, sizeof state);
        char buf[MB_LEN_MAX];
        for (size_t i = 0; i < n;) {
            bool bad;
            uint32_t c = NextCodePoint(lpWideCharStr, n, &i, &bad);
            size_t len = bad ? static_cast<size_t>(-1) : wcrtomb(buf, static_cast<wchar_t>(c), &state);
            if (len == static_cast<size_t>(-1)) {
                memset(&state, 0, sizeof state);
                out += defaultChar;
                usedDefault = true;
            } else {
                out.append(buf, len);
            }
        }
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return Deliver<char>(out, lpMultiByteStr, cbMultiByte);
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr) ||
        static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Page page = PageOf(CodePage);
    if (page == Page::Unknown) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cbMultiByte < 0 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    std::u16string out;
    out.reserve(n);
    if (page == Page::Utf8) {
        for (size_t i = 0; i < n;) {
            bool bad;
            uint32_t c = NextUtf8(s, n, &i, &bad);
            if (bad && strict) {
                SetLastErrorCode(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            AppendUtf16(&out, c);
        }
    } else {
        mbstate_t state;
        memset(&state, 0, sizeof state);
        for (size_t i = 0; i < n;) {
            if (s[i] == 0) {  // mbrtowc gives 0 for the terminator: keep it as a unit
                out += u'\0';
                ++i;
                continue;
            }
            wchar_t wc;
            size_t len = mbrtowc(&wc, lpMultiByteStr + i, n - i, &state);
            if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2) || len == 0) {
                if (strict) {
                    SetLastErrorCode(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                memset(&state, 0, sizeof state);
                out += u'\uFFFD';
                ++i;
                continue;
            }
            AppendUtf16(&out, static_cast<uint32_t>(wc) <= 0x10FFFF ? static_cast<uint32_t>(wc) : 0xFFFD);
            i += len;
        }
    }
    return Deliver<char16_t>(out, lpWideCharStr, cchWideChar);
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    // Windows guards the copy: a null pointer that would be touched fails with
    // a null result instead of a crash.
    if (iMaxLength <= 0) return lpString1;
    if (!lpString1 || (!lpString2 && iMaxLength > 1)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int i = 0;
    for (; i + 1 < iMaxLength && lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

LPWSTR WINAPI CharUpperW(LPWSTR lpsz) {
    // A pointer whose upper 16 bits are zero carries one character by value.
    uintptr_t value = reinterpret_cast<uintptr_t>(lpsz);
    if ((value >> 16) == 0) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(UpperUnit(static_cast<WCHAR>(value))));
    for (WCHAR* p = lpsz; *p; ++p) *p = UpperUnit(*p);
    return lpsz;
}
