// The UTF-8 / UTF-16 converter and the platform's CP_UTF8 conversions. The
// same table runs on both targets: on Windows (Wine) the Win32 columns are the
// system's own functions, the oracle for the Linux layer.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf.h"
#include "test_support.h"
#include "util/utf.h"

using vtl::platform::g_win32;
using vtltest::WString;

namespace {

// With this flag ill-formed input must make the call fail instead of being replaced;
// WideCharToMultiByte has a different value for the same demand.
constexpr DWORD kMbErrInvalidChars = 0x8;
constexpr DWORD kWcErrInvalidChars = 0x80;

WString Units(const std::u16string& s) { return WString(s.begin(), s.end()); }

std::string Hex(const std::string& s) {
    std::string out;
    char buf[4];
    // Unsigned, or where char is signed the byte C3 would be widened to FFFFFFC3 and cut off by
    // buf, which holds two digits, a space and the NUL.
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

std::string Hex(const WString& s) {
    std::string out;
    char buf[8];
    for (WCHAR c : s) {
        snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(static_cast<uint16_t>(c)));
        out += buf;
    }
    return out;
}

// Converts through the platform table with an explicit length, so a NUL in s is converted like any
// other character and no terminator is counted. A result of 0 gives an empty string, and *error
// has a meaning only then. The output of a case must fit in 64 units.
WString Mb2Wc(DWORD flags, const std::string& s, int* result, DWORD* error) {
    WCHAR buf[64];
    // A unit that the call counts but does not write shows up as CCCC in the Hex comparison.
    for (WCHAR& c : buf) c = 0xCCCC;
    *result = g_win32.MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), buf, 64);
    *error = g_win32.GetLastError();
    return WString(buf, *result > 0 ? static_cast<size_t>(*result) : 0);
}

// The way back from Mb2Wc, under the same rules. The two null arguments are the default character
// and its used flag, which CP_UTF8 does not accept.
std::string Wc2Mb(DWORD flags, const WString& s, int* result, DWORD* error) {
    char buf[64];
    *result = g_win32.WideCharToMultiByte(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), buf, 64, nullptr,
                                          nullptr);
    *error = g_win32.GetLastError();
    return std::string(buf, *result > 0 ? static_cast<size_t>(*result) : 0);
}

// The replacement character as a char16_t, so that it fits the braced unit lists below.
const char16_t R = 0xFFFD;

// A row with a NUL in it must give the length of its literal. An empty windows means the same as
// unicode, so a row cannot expect an empty result from Windows alone.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u16string unicode;  // one U+FFFD per maximal ill-formed subpart
    std::u16string windows;  // MultiByteToWideChar(CP_UTF8, 0); empty: as unicode
};

// After E0 only A0 to BF may follow, so in E0 80 80 the lead and both 80 bytes each stand alone:
// three R, where the windows column has two. F0 9F 98 is a correct beginning cut short and gives
// one R for its three bytes. The z after an escape is no hex digit, so it ends the escape.
const Utf8Case kUtf8Cases[] = {
    // Well-formed, 1 to 4 bytes, at the edges of each length and around the surrogates.
    {"ascii and NUL", std::string("a\0~\x7F", 4), std::u16string(u"a\0~\x7F", 4), u""},
    {"2 bytes", "\xC2\x80\xDF\xBF", u"\u0080\u07FF", u""},
    {"3 bytes", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", u"\u0800\uD7FF\uE000\uFFFF", u""},
    {"4 bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF", u""},
    {"BOM and noncharacter", "\xEF\xBB\xBF\xEF\xBF\xBE", u"\uFEFF\uFFFE", u""},
    // Overlong forms: never the character they spell (C0 80 would be a NUL).
    {"overlong NUL C0 80", "a\xC0\x80z", {u'a', R, R, u'z'}, u""},
    {"overlong slash C0 AF", "\xC0\xAF", {R, R}, u""},
    {"overlong C1 BF", "\xC1\xBF", {R, R}, u""},
    {"overlong 3 bytes E0 80 80", "\xE0\x80\x80", {R, R, R}, {R, R}},
    {"overlong 3 bytes E0 9F BF", "\xE0\x9F\xBF", {R, R, R}, {R, R}},
    {"overlong 4 bytes F0 80 80 80", "\xF0\x80\x80\x80", {R, R, R, R}, {R, R, R}},
    {"overlong 4 bytes F0 8F BF BF", "\xF0\x8F\xBF\xBF", {R, R, R, R}, {R, R, R}},
    // Encoded surrogates, alone and as a pair.
    {"surrogate ED A0 80", "\xED\xA0\x80", {R, R, R}, {R, R}},
    {"surrogate ED BB 8A", "abc\xED\xBB\x8A=", {u'a', u'b', u'c', R, R, R, u'='}, {u'a', u'b', u'c', R, R, u'='}},
    {"surrogate ED BF BF", "\xED\xBF\xBF", {R, R, R}, {R, R}},
    {"encoded pair", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, {R, R, R, R}},
    // Above U+10FFFF and leads that begin nothing.
    {"above F4 90 80 80", "\xF4\x90\x80\x80", {R, R, R, R}, {R, R, R}},
    {"lead F5", "\xF5\x80\x80\x80", {R, R, R, R}, u""},
    {"lead F7 BF BF BF", "\xF7\xBF\xBF\xBF", {R, R, R, R}, u""},
    {"5 bytes F8", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}, u""},
    {"FE FF", "\xFE\xFF", {R, R}, u""},
    {"stray continuations", "a\x80\xBFz", {u'a', R, R, u'z'}, u""},
    // Cut sequences: one U+FFFD for what was there, the next character kept.
    {"cut 2 of 3", "\xE2\x82z", {R, u'z'}, u""},
    {"cut 3 of 4", "\xF0\x9F\x98z", {R, u'z'}, u""},
    {"cut by a lead", "\xC3\xE2\x82\xAC", {R, u'\u20AC'}, u""},
    {"cut by a valid pair", "\xE0\xC3\xA9", {R, u'\u00E9'}, u""},
    {"cut at the end", "a\xF0\x9F\x98", {u'a', R}, u""},
    {"cut at the end, 1 of 2", "a\xC3", {u'a', R}, u""},
    {"cut out of range at the end", "\xE0\x80", {R, R}, {R}},
};

TEST(Utf, Utf8ToUtf16Cases) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(testing::Message() << c.name << ": " << Hex(c.bytes));
        const WString unicode = Units(c.unicode);
        const WString windows = c.windows.empty() ? unicode : Units(c.windows);
        // Validity is read off the expected text, so a well-formed row must not contain U+FFFD
        // itself.
        const bool valid = unicode.find(static_cast<WCHAR>(R)) == WString::npos;

        EXPECT_EQ(Hex(unicode), Hex(vtl::platform::Utf8ToUtf16(c.bytes.data(), c.bytes.size())));
        EXPECT_EQ(Hex(unicode), Hex(vtl::util::Utf8ToUtf16(c.bytes)));
        EXPECT_EQ(valid, vtl::platform::IsValidUtf8(c.bytes.data(), c.bytes.size()));

        int result;
        DWORD error;
        EXPECT_EQ(Hex(windows), Hex(Mb2Wc(0, c.bytes, &result, &error)));
        EXPECT_EQ(static_cast<int>(windows.size()), result);
        // The strict call must take well-formed text in full and reject anything else as a whole:
        // result 0, even when good characters come before the bad byte.
        Mb2Wc(kMbErrInvalidChars, c.bytes, &result, &error);
        if (valid) {
            EXPECT_EQ(static_cast<int>(windows.size()), result);
            // Well-formed text goes back to the same bytes.
            EXPECT_EQ(Hex(c.bytes), Hex(vtl::util::Utf16ToUtf8(unicode)));
            EXPECT_EQ(Hex(c.bytes), Hex(Wc2Mb(0, unicode, &result, &error)));
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), error);
        }
    }
}

TEST(Utf, Utf16ToUtf8Cases) {
    const std::string kR = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::u16string units;
        std::string utf8;
    } cases[] = {
        {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"lowest and highest pair", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"NUL and BMP edges", {u'a', 0, 0x7FF, 0xD7FF, 0xE000, 0xFFFF},
         std::string("a\0\xDF\xBF\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", 13)},
        {"lone high", {u'x', 0xD800, u'y'}, "x" + kR + "y"},
        {"lone low", {u'x', 0xDC00, u'y'}, "x" + kR + "y"},
        {"low then high", {0xDC00, 0xD800}, kR + kR},
        {"low then low: a low never leads", {0xDC00, 0xDFFF}, kR + kR},
        {"lows before a pair", {u'x', 0xDFFF, 0xDC00, 0xD800, 0xDC00}, "x" + kR + kR + "\xF0\x90\x80\x80"},
        {"high at the end", {u'x', 0xDBFF}, "x" + kR},
        {"high, high, low", {0xD800, 0xD800, 0xDC00}, kR + "\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WString units = Units(c.units);
        const bool valid = c.utf8.find(kR) == std::string::npos;
        EXPECT_EQ(Hex(c.utf8), Hex(vtl::util::Utf16ToUtf8(units)));
        EXPECT_EQ(Hex(c.utf8), Hex(vtl::platform::Utf16ToUtf8(units.data(), units.size())));
        int result;
        DWORD error;
        EXPECT_EQ(Hex(c.utf8), Hex(Wc2Mb(0, units, &result, &error)));
        Wc2Mb(kWcErrInvalidChars, units, &result, &error);
        if (valid) {
            EXPECT_EQ(static_cast<int>(c.utf8.size()), result);
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), error);
        }
    }
}

// A sequence cut short at the end of the input: the layer gives one U+FFFD
// for what was there and keeps the characters after it; Wine's
// MultiByteToWideChar takes every byte up to the end into the cut sequence,
// characters included.
TEST(Utf, CutSequenceAtTheEndOfTheInput) {
    const struct {
        std::string bytes;
        std::u16string layer, wine;
    } cases[] = {
        {"\xE2" "A", {R, u'A'}, {R}},
        {std::string("\xF0\x9F\0", 3), {R, 0}, {R}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.bytes));
        int result;
        DWORD error;
#ifdef _WIN32
        const WString want = Units(c.wine);
#else
        const WString want = Units(c.layer);
#endif
        EXPECT_EQ(Hex(want), Hex(Mb2Wc(0, c.bytes, &result, &error)));
        EXPECT_EQ(static_cast<int>(want.size()), result);
    }
}

}  // namespace
