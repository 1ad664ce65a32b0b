// Fuzzes the UTF-16 formatted print (FormatW / VFormatW) and BoundedPrintf
// with fuzzer-chosen formats. Each conversion gets an argument of the type it
// reads; a format that would need more than kMaxArgs arguments is skipped.
//
// Invariants:
//  - a measuring call, a call with room to spare and a call with a cut buffer
//    of exactly the offered size agree on the length and the units written;
//    nothing is written past the offered size (AddressSanitizer);
//  - the terminator follows exactly when the output is shorter than the room;
//  - BoundedPrintf: S_OK with the whole text when it fits in capacity - 1,
//    else 0x8007007A with the first capacity - 1 units and a terminator at
//    capacity - 1; a malformed format counts as cut;
//  - a format our parser reads as malformed fails, and a well-formed one does
//    not (unless its output could pass INT_MAX);
//  - formats of the integer conversions alone print what the C library's
//    snprintf prints.
#include <fuzzer/FuzzedDataProvider.h>
#include <type_traits>
#include <limits.h>
#include <string.h>

#include <memory>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "util/wstr.h"

using namespace vtlfuzz;
using vtl::util::BoundedPrintf;
using vtl::util::FormatW;
using vtl::util::kHrInsufficientBuffer;

namespace {

constexpr size_t kMaxArgs = 4;
constexpr int kMaxFull = 1 << 16;  // outputs up to this long are checked whole
constexpr WCHAR kMarker = 0xCCCC;

enum Kind { kInt, kLongLong, kIntPtr, kVoidPtr, kWideStr, kNarrowStr };

const WCHAR kWide[] = {'w', 0x00EF, 'd', 'e', ' ', 0x2603, ' ', 0xD83D, 0xDE00, 0};
const WCHAR kWideEmpty[] = {0};
const char kNarrowText[] = "narrow \xE9!";

struct Parsed {
    std::vector<Kind> kinds;
    bool malformed = false;      // the formatter stops at a bad conversion
    bool mayOverflow = false;    // widths or precisions that could pass INT_MAX together
    bool libcComparable = true;  // only integer conversions the C library prints alike
    std::string narrow;          // the format for snprintf
};

bool IsDigit(WCHAR c) { return c >= '0' && c <= '9'; }

// Reads a width or precision; false above INT_MAX (the formatter fails then).
bool Number(const WCHAR*& p, unsigned long long* v) {
    *v = 0;
    while (IsDigit(*p)) {
        *v = *v * 10 + static_cast<unsigned>(*p - '0');
        if (*v > INT_MAX) return false;
        ++p;
    }
    return true;
}

// The documented grammar of the formatter: %[flags][width][.precision][size]conv.
Parsed Parse(const WCHAR* f) {
    Parsed r;
    for (const WCHAR* p = f; *p != 0;) {
        if (*p != '%') {
            if (*p >= 0x80) r.libcComparable = false;
            r.narrow.push_back(static_cast<char>(*p));
            ++p;
            continue;
        }
        const WCHAR* start = p++;
        bool alt = false, hasPrecision = false, starWidthOrPrecision = false;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            alt |= *p == '#';
            ++p;
        }
        unsigned long long n;
        if (*p == '*') {
            r.kinds.push_back(kInt);
            starWidthOrPrecision = true;
            r.mayOverflow = true;
            ++p;
        } else if (!Number(p, &n)) {
            r.malformed = true;
            return r;
        } else if (n > (1u << 20)) {
            r.mayOverflow = true;
        }
        if (*p == '.') {
            ++p;
            hasPrecision = true;
            if (*p == '*') {
                r.kinds.push_back(kInt);
                starWidthOrPrecision = true;
                r.mayOverflow = true;
                ++p;
            } else if (!Number(p, &n)) {
                r.malformed = true;
                return r;
            } else if (n > (1u << 20)) {
                r.mayOverflow = true;
            }
        }
        enum { kNone, kH, kL, kLL, kW, kI64, kI32, kI } size = kNone;
        if (*p == 'h') {
            size = kH;
            ++p;
        } else if (*p == 'l') {
            ++p;
            if (*p == 'l') {
                size = kLL;
                ++p;
            } else {
                size = kL;
            }
        } else if (*p == 'w') {
            size = kW;
            ++p;
        } else if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                size = kI64;
                p += 3;
            } else if (p[1] == '3' && p[2] == '2') {
                size = kI32;
                p += 3;
            } else {
                size = kI;
                ++p;
            }
        }
        const WCHAR* sizeEnd = p;
        WCHAR conv = *p;
        if (conv == 0) {
            r.malformed = true;
            return r;
        }
        ++p;
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            if (size == kW) {
                r.malformed = true;
                return r;
            }
            r.kinds.push_back(size == kLL || size == kI64 ? kLongLong : size == kI ? kIntPtr : kInt);
            if (size == kI) r.libcComparable = false;
            // '#' with %o and a precision: the platform prints nothing for a
            // zero at precision 0 where the C library prints "0".
            if (conv == 'o' && alt && hasPrecision) r.libcComparable = false;
            // The same conversion for snprintf, with the sizes it knows.
            std::string directive;
            for (const WCHAR* q = start; q < sizeEnd; ++q) directive.push_back(static_cast<char>(*q));
            size_t at = directive.find_first_of("hlwI", 1);
            std::string head = at == std::string::npos ? directive : directive.substr(0, at);
            const char* libcSize = size == kH ? "h" : (size == kLL || size == kI64) ? "ll" : "";
            r.narrow += head + libcSize + static_cast<char>(conv);
            (void)starWidthOrPrecision;
            break;
        }
        case 'p':
            r.kinds.push_back(kVoidPtr);
            r.libcComparable = false;
            break;
        case 'c':
        case 'C':
            r.kinds.push_back(kInt);  // read before the size is checked
            r.libcComparable = false;
            if (size == kLL || size == kI64 || size == kI) {
                r.malformed = true;
                return r;
            }
            break;
        case 's':
        case 'S': {
            if (size == kLL || size == kI64 || size == kI) {
                r.malformed = true;
                return r;
            }
            // I32 is the same size as l.
            bool narrow = size == kH || (conv == 'S' && size != kL && size != kI32 && size != kW);
            r.kinds.push_back(narrow ? kNarrowStr : kWideStr);
            r.libcComparable = false;
            break;
        }
        case '%':
            if (p - start != 2) r.libcComparable = false;  // "%5%" and the like
            r.narrow += "%%";
            break;
        default:
            r.malformed = true;
            return r;
        }
        if (r.kinds.size() > kMaxArgs) return r;
    }
    return r;
}

struct Ctx {
    WString format;
    Parsed parsed;
    int64_t values[kMaxArgs];
    uint32_t cap;
    uint32_t cap2;
};

std::unique_ptr<WCHAR[]> Marked(size_t n) {
    std::unique_ptr<WCHAR[]> p(new WCHAR[n]);
    for (size_t i = 0; i < n; ++i) p[i] = kMarker;
    return p;
}

// One call of a printer with the fuzzed arguments; Leaf<A...> makes it with
// each argument of its exact type.
enum Op { kOpFormat, kOpBounded, kOpLibc };
struct Job {
    Op op;
    WCHAR* dst;
    size_t size;
    char* narrowDst;
    const char* narrowFormat;
    const WCHAR* format;
    const int64_t* values;
};
typedef long long (*Printer)(const Job&);

template <class T>
T Arg(int64_t v);
template <>
int Arg<int>(int64_t v) { return static_cast<int>(v); }
template <>
long long Arg<long long>(int64_t v) { return static_cast<long long>(v); }
template <>
long Arg<long>(int64_t v) { return static_cast<long>(v); }
// %p reads a void*, which a char* may stand for; it is never dereferenced.
// The values of string arguments are already the addresses of fixed texts.
template <>
const char* Arg<const char*>(int64_t v) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(v)); }
template <>
const WCHAR* Arg<const WCHAR*>(int64_t v) { return reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(v)); }

template <class... A, size_t... I>
long long LeafImpl(const Job& j, std::index_sequence<I...>) {
    switch (j.op) {
    case kOpFormat: return FormatW(j.dst, j.size, j.format, Arg<A>(j.values[I])...);
    case kOpBounded: return BoundedPrintf(j.dst, j.size, j.format, Arg<A>(j.values[I])...);
    case kOpLibc:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        return snprintf(j.narrowDst, j.size, j.narrowFormat, Arg<A>(j.values[I])...);
#pragma GCC diagnostic pop
    }
    return 0;
}

template <class... A>
long long Leaf(const Job& j) {
    return LeafImpl<A...>(j, std::index_sequence_for<A...>());
}

struct Printers {
    Printers(Printer p, const Ctx& c) : m_p(p), m_c(c) {}
    int Format(WCHAR* dst, size_t maxUnits) const {
        return static_cast<int>(m_p(Job{kOpFormat, dst, maxUnits, nullptr, nullptr, m_c.format.c_str(), m_c.values}));
    }
    HRESULT Bounded(WCHAR* dst, size_t capacity) const {
        return static_cast<HRESULT>(
            m_p(Job{kOpBounded, dst, capacity, nullptr, nullptr, m_c.format.c_str(), m_c.values}));
    }
    int Libc(char* dst, size_t size, const char* format) const {
        return static_cast<int>(m_p(Job{kOpLibc, nullptr, size, dst, format, m_c.format.c_str(), m_c.values}));
    }
    Printer m_p;
    const Ctx& m_c;
};

void RunChecks(const Ctx& c, const Printers& print) {
    const WCHAR* fmt = c.format.c_str();
    const std::string shown = Printable(fmt);
    const int n0 = print.Format(nullptr, 0);

    if (c.parsed.malformed) {
        FUZZ_CHECK(n0 == -1, "format \"%s\": malformed but measured %d", shown.c_str(), n0);
    } else if (!c.parsed.mayOverflow) {
        FUZZ_CHECK(n0 >= 0, "format \"%s\": well-formed but failed", shown.c_str());
    }

    // A cut buffer of exactly cap units, and BoundedPrintf into capB units.
    const size_t span = n0 >= 0 && n0 <= kMaxFull ? static_cast<size_t>(n0) + 2 : 4096;
    const size_t cap = c.cap % span;
    const size_t capB = 1 + c.cap2 % span;
    auto cut = Marked(cap);
    const int n1 = print.Format(cut.get(), cap);
    FUZZ_CHECK(n1 == n0, "format \"%s\": %d units into %zu, measured %d", shown.c_str(), n1, cap, n0);
    auto bounded = Marked(capB);
    const HRESULT hr = print.Bounded(bounded.get(), capB);
    if (n0 >= 0 && static_cast<size_t>(n0) <= capB - 1) {
        FUZZ_CHECK(hr == S_OK, "format \"%s\": BoundedPrintf(%zu) of %d units gave 0x%08X", shown.c_str(), capB, n0,
                   static_cast<unsigned>(hr));
        FUZZ_CHECK(bounded[n0] == 0, "format \"%s\": no terminator after %d units", shown.c_str(), n0);
    } else {
        FUZZ_CHECK(hr == kHrInsufficientBuffer, "format \"%s\": BoundedPrintf(%zu) of %d units gave 0x%08X",
                   shown.c_str(), capB, n0, static_cast<unsigned>(hr));
        FUZZ_CHECK(bounded[capB - 1] == 0, "format \"%s\": cut text not terminated", shown.c_str());
    }
    if (n0 >= 0 && static_cast<size_t>(n0) < cap)
        FUZZ_CHECK(cut[n0] == 0, "format \"%s\": no terminator in room %zu", shown.c_str(), cap);

    // Both cut outputs are prefixes of one stream.
    const size_t common = cap < capB - 1 ? cap : capB - 1;
    const size_t produced = n0 >= 0 ? static_cast<size_t>(n0) : common;
    for (size_t i = 0; i < common && i < produced; ++i)
        FUZZ_CHECK(cut[i] == bounded[i], "format \"%s\": unit %zu differs between room %zu and %zu", shown.c_str(), i,
                   cap, capB);

    if (n0 < 0 || n0 > kMaxFull) return;

    auto full = Marked(static_cast<size_t>(n0) + 1);
    const int n2 = print.Format(full.get(), static_cast<size_t>(n0) + 1);
    FUZZ_CHECK(n2 == n0 && full[n0] == 0, "format \"%s\": whole output %d, measured %d", shown.c_str(), n2, n0);
    for (size_t i = 0; i < cap && i < static_cast<size_t>(n0); ++i)
        FUZZ_CHECK(cut[i] == full[i], "format \"%s\": unit %zu of room %zu differs from the whole", shown.c_str(), i,
                   cap);

    if (!c.parsed.libcComparable) return;
    std::vector<char> expected(static_cast<size_t>(n0) + 64);
    const int m = print.Libc(expected.data(), expected.size(), c.parsed.narrow.c_str());
    FUZZ_CHECK(m == n0, "format \"%s\": %d units, the C library prints %d (\"%s\")", shown.c_str(), n0, m,
               c.parsed.narrow.c_str());
    for (int i = 0; i < n0; ++i)
        FUZZ_CHECK(full[i] == static_cast<unsigned char>(expected[static_cast<size_t>(i)]),
                   "format \"%s\": \"%s\" where the C library prints \"%s\"", shown.c_str(),
                   Printable(full.get()).c_str(), expected.data());
}

// Picks the printer whose parameter types match the kinds, one by one.
template <class... A>
Printer Select(const std::vector<Kind>& kinds, size_t i) {
    if (i == kinds.size()) return &Leaf<A...>;
    if constexpr (sizeof...(A) < kMaxArgs) {
        switch (kinds[i]) {
        case kInt: return Select<A..., int>(kinds, i + 1);
        case kLongLong: return Select<A..., long long>(kinds, i + 1);
        case kIntPtr: return Select<A..., long>(kinds, i + 1);
        case kVoidPtr:
        case kNarrowStr: return Select<A..., const char*>(kinds, i + 1);
        case kWideStr: return Select<A..., const WCHAR*>(kinds, i + 1);
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    Ctx c;
    c.cap = fdp.ConsumeIntegral<uint32_t>();
    c.cap2 = fdp.ConsumeIntegral<uint32_t>();
    for (size_t i = 0; i < kMaxArgs; ++i) {
        // Mostly small values (widths, characters), sometimes the extremes.
        switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: c.values[i] = fdp.ConsumeIntegralInRange<int64_t>(-300, 300); break;
        case 1: c.values[i] = fdp.ConsumeIntegral<int32_t>(); break;
        default: c.values[i] = fdp.ConsumeIntegral<int64_t>(); break;
        }
    }
    std::vector<uint8_t> rest = fdp.ConsumeRemainingBytes<uint8_t>();
    c.format = BytesToUnits(rest.data(), rest.size());
    c.format = c.format.substr(0, c.format.find(WCHAR(0)));
    c.parsed = Parse(c.format.c_str());
    if (c.parsed.kinds.size() > kMaxArgs) return 0;
    for (size_t i = 0; i < c.parsed.kinds.size(); ++i) {
        const int64_t v = c.values[i];
        const int which = static_cast<int>(static_cast<uint64_t>(v) % 3);
        const void* text = nullptr;
        if (c.parsed.kinds[i] == kWideStr) text = which == 0 ? kWide : which == 1 ? kWideEmpty : nullptr;
        if (c.parsed.kinds[i] == kNarrowStr) text = which == 0 ? kNarrowText : which == 1 ? "" : nullptr;
        if (c.parsed.kinds[i] == kWideStr || c.parsed.kinds[i] == kNarrowStr)
            c.values[i] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(text));
    }
    Printer p = Select<>(c.parsed.kinds, 0);
    if (p != nullptr) RunChecks(c, Printers(p, c));
    return 0;
}
