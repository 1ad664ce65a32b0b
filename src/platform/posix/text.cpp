// Code-page conversion and the small string functions.
//
// CP_UTF8 is UTF-8 with Windows' rules, by the converter of platform/utf.h: an
// unpaired surrogate or a malformed byte sequence becomes U+FFFD (counted as
// Windows counts them) unless the caller asks for an error. Nothing here
// allocates, so no conversion fails for want of memory. The ANSI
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

#include "platform/posix/posix_internal.h"
#include "platform/utf.h"

#ifndef WC_ERR_INVALID_CHARS
#define WC_ERR_INVALID_CHARS 0x00000080
#endif
#ifndef MB_ERR_INVALID_CHARS
#define MB_ERR_INVALID_CHARS 0x00000008
#endif

using vtl::platform::posix::LoadAsciiBlock;
using vtl::platform::posix::SetLastErrorCode;

namespace {

const char* ThreadCodeSet() {
    locale_t loc = uselocale(static_cast<locale_t>(0));
    const char* cs = loc == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, loc);
    return cs ? cs : "";
}

bool IsUtf8CodeSet(const char* cs) {
    if ((cs[0] | 0x20) != 'u') return false;  // most code sets' names fail here, at no call
    return strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0;
}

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

// Where a conversion's output goes: the units are counted, and stored while
// they fit the caller's buffer (a capacity of 0 only counts). Nothing is
// allocated, so that no conversion can fail for want of memory.
template <class Unit>
class Output {
public:
    Output(Unit* dst, int capacity) : m_dst(dst), m_capacity(static_cast<size_t>(capacity)) {}

    void Put(const Unit* units, size_t n) {
        for (size_t k = 0; k < n; ++k, ++m_count)
            if (m_count < m_capacity) m_dst[m_count] = units[k];
    }

    // The run of ASCII units (below 0x80) at units[i..n), each its own byte
    // in every code set: stored while they fit, counted all. Returns the
    // length of the run.
    size_t PutAsciiRun(const WCHAR* units, size_t i, size_t n) {
        const size_t start = i;
        const size_t room = m_count < m_capacity ? m_capacity - m_count : 0;
        const size_t storeEnd = n - i < room ? n : i + room;
        // A size query has no buffer: nothing is stored, and no pointer is
        // made past a null one.
        Unit* dst = room > 0 ? m_dst + m_count : nullptr;
        // Eight units to a step while all eight are ASCII.
        while (storeEnd - i >= 8) {
            WCHAR block[8];
            if (!LoadAsciiBlock(units + i, block)) break;
            for (int k = 0; k < 8; ++k) dst[k] = static_cast<Unit>(block[k]);
            dst += 8;
            i += 8;
        }
        for (; i < storeEnd && units[i] < 0x80; ++i) *dst++ = static_cast<Unit>(units[i]);
        if (i == storeEnd)
            while (i < n && units[i] < 0x80) ++i;
        m_count += i - start;
        return i - start;
    }

    // The result by Windows' rules: the length, or for a size query the
    // length needed; 0 with ERROR_INSUFFICIENT_BUFFER when it didn't fit.
    int Finish() const {
        if (m_count > 0x7FFFFFFF) {
            SetLastErrorCode(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (m_capacity != 0 && m_count > m_capacity) {
            SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        return static_cast<int>(m_count);
    }

private:
    Unit* m_dst;
    size_t m_capacity;
    size_t m_count = 0;
};

locale_t UnicodeLocale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// A conversion refused for its arguments.
int InvalidParameter() {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return 0;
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
        return InvalidParameter();
    }
    const bool utf8Asked = CodePage == CP_UTF8;
    if (utf8Asked && ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0 || lpDefaultChar || lpUsedDefaultChar)) {
        return InvalidParameter();
    }
    Page page = PageOf(CodePage);
    if (page == Page::Unknown) return InvalidParameter();
    size_t n = cchWideChar < 0 ? vtl::platform::Utf16Length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    Output<char> out(lpMultiByteStr, cbMultiByte);
    bool usedDefault = false;
    if (page == Page::Utf8) {
        char buf[4];
        for (size_t i = 0; i < n;) {
            // ASCII encodes as itself: a run of it is copied at once.
            if (const size_t run = out.PutAsciiRun(lpWideCharStr, i, n)) {
                i += run;
                continue;
            }
            bool bad;
            const uint32_t c = vtl::platform::DecodeUtf16(lpWideCharStr, n, &i, &bad);
            if (bad && (dwFlags & WC_ERR_INVALID_CHARS)) {
                SetLastErrorCode(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            out.Put(buf, vtl::platform::EncodeUtf8(c, buf));
        }
    } else {
        const char* defaultChar = "?";
        size_t defaultLen = 1;
        if (lpDefaultChar && lpDefaultChar[0]) {
            defaultChar = lpDefaultChar;
            defaultLen = strnlen(lpDefaultChar, 2);
        }
        mbstate_t state;
        memset(&state, 0, sizeof state);
        bool initial = true;  // no shift state pending; only wcrtomb changes that
        char buf[MB_LEN_MAX];
        for (size_t i = 0; i < n;) {
            // ASCII is itself in every code set a locale can have, while no
            // shift state is pending: no call into the C library for it.
            if (initial) {
                if (const size_t run = out.PutAsciiRun(lpWideCharStr, i, n)) {
                    i += run;
                    continue;
                }
            }
            bool bad;
            const uint32_t c = vtl::platform::DecodeUtf16(lpWideCharStr, n, &i, &bad);
            size_t len = bad ? static_cast<size_t>(-1) : wcrtomb(buf, static_cast<wchar_t>(c), &state);
            if (len == static_cast<size_t>(-1)) {
                memset(&state, 0, sizeof state);
                initial = true;
                out.Put(defaultChar, defaultLen);
                usedDefault = true;
            } else {
                out.Put(buf, len);
                initial = mbsinit(&state) != 0;
            }
        }
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return out.Finish();
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr) ||
        static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)) {
        return InvalidParameter();
    }
    Page page = PageOf(CodePage);
    if (page == Page::Unknown) return InvalidParameter();
    size_t n = cbMultiByte < 0 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    Output<WCHAR> out(lpWideCharStr, cchWideChar);
    WCHAR buf[2];
    if (page == Page::Utf8) {
        for (size_t i = 0; i < n;) {
            bool bad;
            const uint32_t c =
                vtl::platform::DecodeUtf8(lpMultiByteStr, n, &i, &bad, vtl::platform::Utf8Errors::kWindows);
            if (bad && strict) {
                SetLastErrorCode(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            out.Put(buf, vtl::platform::EncodeUtf16(c, buf));
        }
    } else {
        mbstate_t state;
        memset(&state, 0, sizeof state);
        for (size_t i = 0; i < n;) {
            if (lpMultiByteStr[i] == 0) {  // mbrtowc gives 0 for the terminator: keep it as a unit
                buf[0] = 0;
                out.Put(buf, 1);
                ++i;
                continue;
            }
            wchar_t wc;
            size_t len = mbrtowc(&wc, lpMultiByteStr + i, n - i, &state);
            uint32_t c = static_cast<uint32_t>(wc);
            if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2) || len == 0 || c > 0x10FFFF ||
                (c >= 0xD800 && c <= 0xDFFF)) {
                if (strict) {
                    SetLastErrorCode(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                memset(&state, 0, sizeof state);
                buf[0] = static_cast<WCHAR>(vtl::platform::kReplacementChar);
                out.Put(buf, 1);
                ++i;
                continue;
            }
            out.Put(buf, vtl::platform::EncodeUtf16(c, buf));
            i += len;
        }
    }
    return out.Finish();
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
