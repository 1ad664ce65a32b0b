// Bounded UTF-16 helpers, the UTF-16 formatted print and the number scans.
//
// The print is our own so that it behaves the same on both targets: the C
// library's wide printf takes wchar_t, which is 32 bits on Linux, and reads
// "%s" as a narrow string there.
#include "util/wstr.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

namespace vtl {
namespace util {

namespace {

// The largest capacity the bounded helpers accept; anything above it is
// almost certainly a negative count or a byte size gone wrong.
constexpr size_t kMaxCapacity = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Output sink: counts every unit, stores the ones that fit.

class Sink {
public:
    Sink(WCHAR* dst, size_t maxUnits) : m_dst(dst), m_max(dst ? maxUnits : 0) {}

    void Put(WCHAR c) {
        if (m_count < m_max) m_dst[m_count] = c;
        Add(1);
    }

    void Repeat(WCHAR c, size_t n) {
        // Only the units that still fit are stored; the rest are counted, so
        // that a huge width costs no time past the end of the buffer.
        size_t room = m_count < m_max ? m_max - m_count : 0;
        size_t stored = n < room ? n : room;
        for (size_t i = 0; i < stored; ++i) m_dst[m_count + i] = c;
        Add(n);
    }

    void Wide(const WCHAR* s, size_t n) {
        size_t room = m_count < m_max ? m_max - m_count : 0;
        size_t stored = n < room ? n : room;
        for (size_t i = 0; i < stored; ++i) m_dst[m_count + i] = s[i];
        Add(n);
    }

    // A terminated string in one pass: stored while it fits, counted to its end.
    void WideToEnd(const WCHAR* s) {
        size_t n = 0;
        for (; m_count + n < m_max && s[n] != 0; ++n) m_dst[m_count + n] = s[n];
        while (s[n] != 0) ++n;
        Add(n);
    }

    void Narrow(const char* s, size_t n) {
        size_t room = m_count < m_max ? m_max - m_count : 0;
        size_t stored = n < room ? n : room;
        // Bytes widen one to one (ASCII / Latin-1).
        for (size_t i = 0; i < stored; ++i) m_dst[m_count + i] = static_cast<unsigned char>(s[i]);
        Add(n);
    }

    // Terminates when the output is shorter than the buffer.
    void Finish() {
        if (m_count < m_max) m_dst[m_count] = 0;
    }

    bool Overflowed() const { return m_overflow; }
    size_t Count() const { return m_count; }

private:
    void Add(size_t n) {
        if (n > static_cast<size_t>(INT_MAX) - m_count) {
            m_overflow = true;
            m_count = INT_MAX;  // saturate; the call fails anyway
        } else {
            m_count += n;
        }
    }

    WCHAR* m_dst;
    size_t m_max;
    size_t m_count = 0;
    bool m_overflow = false;
};

// ---------------------------------------------------------------------------
// One conversion: its flags, width, precision, length and type.

enum class Size { kDefault, kShort, kLong, kLongLong, kPtr, kWide, kNarrow };

struct Directive {
    bool left = false;    // '-'
    bool plus = false;    // '+'
    bool space = false;   // ' '
    bool alt = false;     // '#'
    bool zero = false;    // '0'
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    Size size = Size::kDefault;
};

bool IsDigit(WCHAR c) { return c >= '0' && c <= '9'; }

// Reads a decimal field (width or precision). False when it exceeds INT_MAX.
bool ReadNumber(const WCHAR*& p, size_t* out) {
    size_t v = 0;
    while (IsDigit(*p)) {
        size_t d = static_cast<size_t>(*p - '0');
        if (v > (static_cast<size_t>(INT_MAX) - d) / 10) return false;
        v = v * 10 + d;
        ++p;
    }
    *out = v;
    return true;
}

// Pads a field of len units to the width: spaces on the left or right, or
// zeros between the prefix and the digits.
void EmitInteger(Sink& out, const Directive& directive, const char* prefix, size_t prefixLen, const char* digits,
                 size_t digitCount) {
    size_t zeros = 0;
    if (directive.hasPrecision && directive.precision > digitCount) zeros = directive.precision - digitCount;
    size_t body = prefixLen + zeros + digitCount;
    size_t pad = directive.width > body ? directive.width - body : 0;
    // '0' pads with zeros only when right-aligned and no precision is given.
    bool zeroPad = directive.zero && !directive.left && !directive.hasPrecision;
    if (zeroPad) {
        zeros += pad;
        pad = 0;
    }
    if (!directive.left) out.Repeat(' ', pad);
    out.Narrow(prefix, prefixLen);
    out.Repeat('0', zeros);
    out.Narrow(digits, digitCount);
    if (directive.left) out.Repeat(' ', pad);
}

void FormatInteger(Sink& out, const Directive& directive, WCHAR conv, uint64_t magnitude, bool negative) {
    char digits[24];  // 22 octal digits hold 64 bits
    size_t n = 0;
    unsigned base = 10;
    const char* set = "0123456789abcdef";
    if (conv == 'x' || conv == 'p') base = 16;
    if (conv == 'X') {
        base = 16;
        set = "0123456789ABCDEF";
    }
    if (conv == 'o') base = 8;

    // Digits, least significant first, then reversed in place.
    for (uint64_t v = magnitude; v != 0; v /= base) digits[n++] = set[v % base];
    // A zero value has one digit "0", or none at an explicit precision of 0.
    if (n == 0 && !(directive.hasPrecision && directive.precision == 0)) digits[n++] = '0';
    for (size_t i = 0; i < n / 2; ++i) {
        char t = digits[i];
        digits[i] = digits[n - 1 - i];
        digits[n - 1 - i] = t;
    }

    char prefix[2];
    size_t prefixLen = 0;
    Directive s = directive;
    if (conv == 'd' || conv == 'i') {
        if (negative) prefix[prefixLen++] = '-';
        else if (directive.plus) prefix[prefixLen++] = '+';
        else if (directive.space) prefix[prefixLen++] = ' ';
    } else if (directive.alt && (conv == 'x' || conv == 'X') && magnitude != 0) {
        prefix[prefixLen++] = '0';
        prefix[prefixLen++] = static_cast<char>(conv);
    } else if (directive.alt && conv == 'o' && magnitude != 0 && !(s.hasPrecision && s.precision > n)) {
        // '#' with octal: a nonzero value starts with a 0 digit. That digit is
        // no precision: the '0' flag still pads (%#05o of 278 is 00426).
        for (size_t i = n; i > 0; --i) digits[i] = digits[i - 1];
        digits[0] = '0';
        ++n;
    }
    EmitInteger(out, s, prefix, prefixLen, digits, n);
}

void EmitPadded(Sink& out, const Directive& directive, size_t len) {
    if (directive.width > len) out.Repeat(' ', directive.width - len);
}

size_t WideLen(const WCHAR* s, const Directive& directive) {
    size_t n = 0;
    // With a precision, never read past that many units.
    while ((!directive.hasPrecision || n < directive.precision) && s[n] != 0) ++n;
    return n;
}

size_t NarrowLen(const char* s, const Directive& directive) {
    size_t n = 0;
    while ((!directive.hasPrecision || n < directive.precision) && s[n] != 0) ++n;
    return n;
}

void FormatWideString(Sink& out, const Directive& directive, const WCHAR* s) {
    static const WCHAR kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (s == nullptr) s = kNull;
    if (directive.width == 0 && !directive.hasPrecision) {
        out.WideToEnd(s);  // no padding and no cut: no need to measure first
        return;
    }
    size_t len = WideLen(s, directive);
    if (!directive.left) EmitPadded(out, directive, len);
    out.Wide(s, len);
    if (directive.left) EmitPadded(out, directive, len);
}

void FormatNarrowString(Sink& out, const Directive& directive, const char* s) {
    if (s == nullptr) s = "(null)";
    size_t len = NarrowLen(s, directive);
    if (!directive.left) EmitPadded(out, directive, len);
    out.Narrow(s, len);
    if (directive.left) EmitPadded(out, directive, len);
}

void FormatChar(Sink& out, const Directive& directive, WCHAR c) {
    if (!directive.left) EmitPadded(out, directive, 1);
    out.Put(c);
    if (directive.left) EmitPadded(out, directive, 1);
}

// Reads the argument of an integer conversion. "l" is 32 bits, as on Windows
// where long is 32 bits, so that DWORD and LONG arguments read the same on
// both targets.
void ReadInteger(va_list& args, Size size, bool isSigned, uint64_t* magnitude, bool* negative) {
    *negative = false;
    if (isSigned) {
        int64_t v;
        switch (size) {
        case Size::kLongLong: v = va_arg(args, long long); break;
        case Size::kPtr: v = static_cast<int64_t>(va_arg(args, intptr_t)); break;
        case Size::kShort: v = static_cast<short>(va_arg(args, int)); break;
        default: v = static_cast<int32_t>(va_arg(args, int)); break;
        }
        *negative = v < 0;
        // Negation in unsigned arithmetic, so that INT64_MIN is fine.
        *magnitude = *negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
        switch (size) {
        case Size::kLongLong: *magnitude = va_arg(args, unsigned long long); break;
        case Size::kPtr: *magnitude = static_cast<uint64_t>(va_arg(args, uintptr_t)); break;
        case Size::kShort: *magnitude = static_cast<unsigned short>(va_arg(args, unsigned int)); break;
        default: *magnitude = static_cast<uint32_t>(va_arg(args, unsigned int)); break;
        }
    }
}

// Formats one conversion starting after its '%'. Returns false for a
// malformed or unsupported conversion; p is left after it otherwise.
bool FormatOne(Sink& out, const WCHAR*& p, va_list& args) {
    Directive directive;

    for (;; ++p) {
        if (*p == '-') directive.left = true;
        else if (*p == '+') directive.plus = true;
        else if (*p == ' ') directive.space = true;
        else if (*p == '#') directive.alt = true;
        else if (*p == '0') directive.zero = true;
        else break;
    }

    if (*p == '*') {
        int w = va_arg(args, int);
        ++p;
        if (w < 0) {
            // A negative width from the arguments means left alignment.
            directive.left = true;
            directive.width = w == INT_MIN ? static_cast<size_t>(INT_MAX) + 1 : static_cast<size_t>(-w);
        } else {
            directive.width = static_cast<size_t>(w);
        }
    } else if (!ReadNumber(p, &directive.width)) {
        return false;
    }

    if (*p == '.') {
        ++p;
        directive.hasPrecision = true;
        if (*p == '*') {
            int v = va_arg(args, int);
            ++p;
            // A negative precision from the arguments counts as none.
            if (v < 0) directive.hasPrecision = false;
            else directive.precision = static_cast<size_t>(v);
        } else if (!ReadNumber(p, &directive.precision)) {
            return false;
        }
    }

    if (*p == 'h') {
        directive.size = Size::kShort;
        ++p;
    } else if (*p == 'l') {
        ++p;
        if (*p == 'l') {
            directive.size = Size::kLongLong;
            ++p;
        } else {
            directive.size = Size::kLong;
        }
    } else if (*p == 'w') {
        directive.size = Size::kWide;
        ++p;
    } else if (*p == 'I') {
        if (p[1] == '6' && p[2] == '4') {
            directive.size = Size::kLongLong;
            p += 3;
        } else if (p[1] == '3' && p[2] == '2') {
            directive.size = Size::kLong;
            p += 3;
        } else {
            directive.size = Size::kPtr;
            ++p;
        }
    }

    WCHAR conv = *p;
    if (conv == 0) return false;  // the format ends inside a conversion
    ++p;

    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
        if (directive.size == Size::kWide) return false;
        uint64_t magnitude;
        bool negative;
        ReadInteger(args, directive.size, conv == 'd' || conv == 'i', &magnitude, &negative);
        FormatInteger(out, directive, conv, magnitude, negative);
        return true;
    }
    case 'p': {
        // The pointer in upper-case hexadecimal, as many digits as a pointer has.
        Directive s;
        s.left = directive.left;
        s.width = directive.width;
        s.hasPrecision = true;
        s.precision = sizeof(void*) * 2;
        FormatInteger(out, s, 'X', static_cast<uint64_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*))), false);
        return true;
    }
    case 'c':
    case 'C': {
        int v = va_arg(args, int);
        bool narrow = directive.size == Size::kShort || (conv == 'C' && directive.size != Size::kLong && directive.size != Size::kWide);
        if (directive.size == Size::kLongLong || directive.size == Size::kPtr) return false;
        FormatChar(out, directive, narrow ? static_cast<WCHAR>(static_cast<unsigned char>(v)) : static_cast<WCHAR>(v));
        return true;
    }
    case 's':
    case 'S': {
        if (directive.size == Size::kLongLong || directive.size == Size::kPtr) return false;
        bool narrow = directive.size == Size::kShort || (conv == 'S' && directive.size != Size::kLong && directive.size != Size::kWide);
        if (narrow) FormatNarrowString(out, directive, va_arg(args, const char*));
        else FormatWideString(out, directive, va_arg(args, const WCHAR*));
        return true;
    }
    case '%':
        out.Put('%');
        return true;
    default:
        // Floating point, %n and anything unknown.
        return false;
    }
}

bool IsSpace(WCHAR c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The common part of the three scans: white space, sign, digits in base.
int ScanUnsigned(const WCHAR* text, unsigned base, bool hexPrefix, uint32_t* value) {
    if (text == nullptr) return 0;
    const WCHAR* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    bool any = false;
    if (hexPrefix && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // The 0 of the prefix is a digit of its own: "0x" alone reads as 0.
        any = true;
        p += 2;
    }
    uint32_t v = 0;
    for (;; ++p) {
        unsigned d;
        WCHAR c = *p;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a') + 10;
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A') + 10;
        else break;
        if (d >= base) break;
        v = v * base + d;  // wraps modulo 2^32
        any = true;
    }
    if (!any) return 0;
    *value = negative ? 0u - v : v;
    return 1;
}

}  // namespace

bool WEqual(const WCHAR* a, const WCHAR* b) {
    size_t length = Utf16Length(a);
    return length == Utf16Length(b) && (length == 0 || memcmp(a, b, length * sizeof(WCHAR)) == 0);
}

const WCHAR* WChr(const WCHAR* s, WCHAR c) {
    if (s == nullptr) return nullptr;
    for (;; ++s) {
        if (*s == c) return s;
        if (*s == 0) return nullptr;
    }
}

const WCHAR* WRChr(const WCHAR* s, WCHAR c) {
    if (s == nullptr) return nullptr;
    const WCHAR* last = nullptr;
    for (;; ++s) {
        if (*s == c) last = s;
        if (*s == 0) return last;
    }
}

WCHAR* WChr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(WChr(static_cast<const WCHAR*>(s), c)); }
WCHAR* WRChr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(WRChr(static_cast<const WCHAR*>(s), c)); }

int VFormatW(WCHAR* dst, size_t maxUnits, const WCHAR* format, va_list args) {
    if (format == nullptr) return -1;
    Sink out(dst, maxUnits);
    va_list ap;
    va_copy(ap, args);
    bool ok = true;
    for (const WCHAR* p = format; *p != 0;) {
        if (*p != '%') {
            // The text up to the next conversion, at once.
            const WCHAR* run = p;
            while (*p != 0 && *p != '%') ++p;
            out.Wide(run, static_cast<size_t>(p - run));
            continue;
        }
        ++p;
        if (!FormatOne(out, p, ap)) {
            ok = false;
            break;
        }
    }
    va_end(ap);
    // Whatever came before a bad conversion stays, terminated if it fits.
    out.Finish();
    if (!ok || out.Overflowed()) return -1;
    return static_cast<int>(out.Count());
}

int FormatW(WCHAR* dst, size_t maxUnits, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = VFormatW(dst, maxUnits, format, args);
    va_end(args);
    return n;
}

HRESULT BoundedVPrintf(WCHAR* dst, size_t capacity, const WCHAR* format, va_list args) {
    if (dst == nullptr || capacity == 0 || capacity > kMaxCapacity) return E_INVALIDARG;
    if (format == nullptr) {
        dst[0] = 0;
        return E_INVALIDARG;
    }
    size_t room = capacity - 1;
    int n = VFormatW(dst, room, format, args);
    if (n < 0 || static_cast<size_t>(n) > room) {
        dst[room] = 0;
        return kHrInsufficientBuffer;
    }
    if (static_cast<size_t>(n) == room) dst[room] = 0;
    return S_OK;
}

HRESULT BoundedPrintf(WCHAR* dst, size_t capacity, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    HRESULT hr = BoundedVPrintf(dst, capacity, format, args);
    va_end(args);
    return hr;
}

HRESULT BoundedCopy(WCHAR* dst, size_t capacity, const WCHAR* src) {
    if (dst == nullptr || capacity == 0 || capacity > kMaxCapacity) return E_INVALIDARG;
    static const WCHAR kEmpty[] = {0};
    if (src == nullptr) src = kEmpty;
    for (size_t i = 0; i < capacity; ++i) {
        dst[i] = src[i];
        if (src[i] == 0) return S_OK;
    }
    // capacity units written and no terminator among them.
    dst[capacity - 1] = 0;
    return kHrInsufficientBuffer;
}

HRESULT BoundedCat(WCHAR* dst, size_t capacity, const WCHAR* src) {
    if (dst == nullptr || capacity == 0 || capacity > kMaxCapacity) return E_INVALIDARG;
    size_t len = 0;
    while (len < capacity && dst[len] != 0) ++len;
    if (len == capacity) return E_INVALIDARG;
    return BoundedCopy(dst + len, capacity - len, src);
}

int ScanOctal(const WCHAR* text, DWORD* value) {
    uint32_t v;
    if (value == nullptr || !ScanUnsigned(text, 8, false, &v)) return 0;
    *value = v;
    return 1;
}

int ScanHex(const WCHAR* text, DWORD* value) {
    uint32_t v;
    if (value == nullptr || !ScanUnsigned(text, 16, true, &v)) return 0;
    *value = v;
    return 1;
}

int ScanDecimal(const WCHAR* text, LONG* value) {
    uint32_t v;
    if (value == nullptr || !ScanUnsigned(text, 10, false, &v)) return 0;
    *value = static_cast<LONG>(v);
    return 1;
}

}  // namespace util
}  // namespace vtl
