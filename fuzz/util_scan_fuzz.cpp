// Fuzzes the readings of %o, %x and %d (ScanOctal, ScanHex, ScanDecimal) on
// arbitrary UTF-16 texts, against the C library's strtoull on the same text:
// the same white space, sign and digits, the value taken modulo 2^32. Texts
// whose digits could pass 64 bits are only run (the C library saturates there,
// the scans wrap).
#include <errno.h>
#include <string.h>

#include "fuzz_support.h"
#include "util/wstr.h"

using namespace vtlfuzz;

namespace {

// What strtoull reads from the start of text in base, or false when it finds
// no number. Sets *wrapped when the digits could pass 64 bits.
bool Reference(const std::string& text, int base, uint32_t* value, bool* tooLong) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, base);
    *tooLong = errno == ERANGE;
    if (end == s) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

template <class T, class F>
void Check(const WString& text, const char* name, int base, F scan) {
    const std::string narrow = Narrow(text.c_str());
    // Digits past 15 could pass 64 bits in the C library's reading.
    size_t digits = 0, longest = 0;
    for (char ch : narrow) {
        digits = isxdigit(static_cast<unsigned char>(ch)) ? digits + 1 : 0;
        if (digits > longest) longest = digits;
    }
    T value = static_cast<T>(0x5A5A5A5A);
    const int r = scan(text.c_str(), &value);
    FUZZ_CHECK(r == 0 || r == 1, "%s returned %d", name, r);
    if (r == 0) FUZZ_CHECK(value == static_cast<T>(0x5A5A5A5A), "%s wrote its value without a number", name);

    uint32_t expected = 0;
    bool tooLong = false;
    const bool found = Reference(narrow, base, &expected, &tooLong);
    if (tooLong || longest > 15) return;
    FUZZ_CHECK(r == (found ? 1 : 0), "%s(\"%s\") returned %d, the C library %s a number", name,
               Printable(text.c_str()).c_str(), r, found ? "finds" : "finds no");
    if (found)
        FUZZ_CHECK(static_cast<uint32_t>(value) == expected, "%s(\"%s\") = 0x%08X, expected 0x%08X", name,
                   Printable(text.c_str()).c_str(), static_cast<unsigned>(value), expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    WString text = BytesToUnits(data, size);
    text = text.substr(0, text.find(WCHAR(0)));
    Check<DWORD>(text, "ScanOctal", 8, vtl::util::ScanOctal);
    Check<DWORD>(text, "ScanHex", 16, vtl::util::ScanHex);
    Check<LONG>(text, "ScanDecimal", 10, vtl::util::ScanDecimal);
    // A null text reads as no number.
    DWORD d = 7;
    FUZZ_CHECK(vtl::util::ScanHex(nullptr, &d) == 0 && d == 7, "ScanHex(null) read a number");
    return 0;
}
