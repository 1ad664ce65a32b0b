// Fuzzes the UTF-8 / UTF-16 converter and the Linux layer's CP_UTF8
// conversions. The input is read both as UTF-8 bytes and as UTF-16LE units.
//
// Invariants:
//  - no output holds a 0 unit or byte that the input did not: the number of
//    zeros is the same before and after, in either direction;
//  - the output is well-formed (no lone surrogate, valid UTF-8), and so
//    converts back unchanged: valid text round-trips exactly, and malformed
//    text is replaced once and for all;
//  - the validating form agrees with the conversion (valid exactly when no
//    sequence was replaced);
//  - Windows' count of U+FFFD differs only in how many stand in a row: the
//    characters between them are the same as with the Unicode count;
//  - MultiByteToWideChar and WideCharToMultiByte (CP_UTF8) give the
//    converter's results, measure what they write, and fail with the strict
//    flags exactly on malformed input.
#include <string.h>

#include <algorithm>

#include <string>

#include "fuzz_support.h"
#include "platform/utf.h"

using namespace vtlfuzz;
using vtl::platform::IsValidUtf8;
using vtl::platform::Utf16ToUtf8;
using vtl::platform::Utf8Errors;
using vtl::platform::Utf8ToUtf16;

namespace {

constexpr DWORD kMbErrInvalidChars = 0x8;
constexpr DWORD kWcErrInvalidChars = 0x80;

size_t Zeros(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\0')); }
size_t Zeros(const WString& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), WCHAR(0))); }

// Every high surrogate followed by a low one, and no low one alone.
bool WellFormed(const WString& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) return false;
        if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

WString WithoutReplacements(const WString& s) {
    WString out;
    for (WCHAR c : s)
        if (c != 0xFFFD) out.push_back(c);
    return out;
}

void CheckUtf8Input(const std::string& bytes) {
    const WString u16 = Utf8ToUtf16(bytes.data(), bytes.size());
    const bool valid = IsValidUtf8(bytes.data(), bytes.size());
    FUZZ_CHECK(Zeros(u16) == Zeros(bytes), "%zu zero bytes became %zu zero units", Zeros(bytes), Zeros(u16));
    FUZZ_CHECK(WellFormed(u16), "UTF-8 gave malformed UTF-16");
    const std::string back = Utf16ToUtf8(u16.data(), u16.size());
    FUZZ_CHECK(IsValidUtf8(back.data(), back.size()), "UTF-16 gave invalid UTF-8");
    FUZZ_CHECK(Utf8ToUtf16(back.data(), back.size()) == u16, "a second pass changed the text");
    if (valid) FUZZ_CHECK(back == bytes, "valid UTF-8 did not round-trip");
    else FUZZ_CHECK(u16.find(WCHAR(0xFFFD)) != WString::npos, "malformed UTF-8 without a U+FFFD");

    const WString windows = Utf8ToUtf16(bytes.data(), bytes.size(), Utf8Errors::kWindows);
    FUZZ_CHECK(windows.size() <= u16.size(), "Windows' count gave more units");
    FUZZ_CHECK(WithoutReplacements(windows) == WithoutReplacements(u16), "the two counts differ in a character");

    if (bytes.empty() || bytes.size() > 0x10000) return;
    const int n = static_cast<int>(bytes.size());
    const int need = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), n, nullptr, 0);
    FUZZ_CHECK(need == static_cast<int>(windows.size()), "size query %d for %zu units", need, windows.size());
    WString api(windows.size() + 1, WCHAR(0xCCCC));
    FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), n, &api[0], need) == need, "conversion failed");
    FUZZ_CHECK(api.compare(0, windows.size(), windows) == 0, "MultiByteToWideChar differs from the converter");
    FUZZ_CHECK(api[windows.size()] == 0xCCCC, "MultiByteToWideChar wrote past its count");
    const int strict = MultiByteToWideChar(CP_UTF8, kMbErrInvalidChars, bytes.data(), n, nullptr, 0);
    FUZZ_CHECK((strict != 0) == valid, "MB_ERR_INVALID_CHARS gave %d for %s input", strict, valid ? "valid" : "malformed");
}

void CheckUtf16Input(const WString& units) {
    const std::string u8 = Utf16ToUtf8(units.data(), units.size());
    const bool wellFormed = WellFormed(units);
    FUZZ_CHECK(Zeros(u8) == Zeros(units), "%zu zero units became %zu zero bytes", Zeros(units), Zeros(u8));
    FUZZ_CHECK(IsValidUtf8(u8.data(), u8.size()), "UTF-16 gave invalid UTF-8");
    const WString back = Utf8ToUtf16(u8.data(), u8.size());
    FUZZ_CHECK(WellFormed(back), "a round trip left a lone surrogate");
    if (wellFormed) FUZZ_CHECK(back == units, "well-formed UTF-16 did not round-trip");
    else FUZZ_CHECK(back.size() == units.size() && back != units, "a lone surrogate is not one U+FFFD");

    if (units.empty() || units.size() > 0x10000) return;
    const int n = static_cast<int>(units.size());
    const int need = WideCharToMultiByte(CP_UTF8, 0, units.data(), n, nullptr, 0, nullptr, nullptr);
    FUZZ_CHECK(need == static_cast<int>(u8.size()), "size query %d for %zu bytes", need, u8.size());
    std::string api(u8.size() + 1, '\xCC');
    FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, 0, units.data(), n, &api[0], need, nullptr, nullptr) == need,
               "conversion failed");
    FUZZ_CHECK(api.compare(0, u8.size(), u8) == 0, "WideCharToMultiByte differs from the converter");
    FUZZ_CHECK(api[u8.size()] == '\xCC', "WideCharToMultiByte wrote past its count");
    const int strict = WideCharToMultiByte(CP_UTF8, kWcErrInvalidChars, units.data(), n, nullptr, 0, nullptr, nullptr);
    FUZZ_CHECK((strict != 0) == wellFormed, "WC_ERR_INVALID_CHARS gave %d", strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    CheckUtf8Input(bytes);
    WString units;
    units.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    CheckUtf16Input(units);
    return 0;
}
