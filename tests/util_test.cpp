// The UTF-16 formatted print, the bounded string helpers and the number scans.
//
// Buffers start filled with a marker so that every unit a call should not
// touch shows. Expected buffers are written as patterns: '~' is a unit still
// holding the marker, '@' a terminator, anything else literal text.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/command_line.h"
#include "util/wstr.h"

using vtltest::Utf8ToUtf16;
using vtltest::WString;
using namespace vtl::util;

namespace {

// Neither zero nor a surrogate, so a unit left alone can be told from a terminator and from the
// texts in the tables. FromPattern writes it for '~' and Show prints it back as '~'.
constexpr WCHAR kMark = static_cast<WCHAR>(0xCCCC);
// One above 0x7FFFFFFF, the greatest capacity the tables show as accepted. The buffers behind it
// hold 16 units, so a call has to refuse this value before it writes anything.
constexpr size_t kTooBig = static_cast<size_t>(0x80000000u);

std::vector<WCHAR> MarkedBuffer(size_t units) { return std::vector<WCHAR>(units, kMark); }

// Converts the whole text first and then swaps single units, so "ab@~" becomes 'a', 'b', 0 and the
// marker. The zero stays inside the string and counts in its size, which lets BufferIs compare
// terminators like other units. A literal '~' or '@' can't be expected this way.
WString FromPattern(const std::string& pattern) {
    WString w = Utf8ToUtf16(pattern);
    for (WCHAR& c : w) {
        if (c == '~') c = kMark;
        else if (c == '@') c = 0;
    }
    return w;
}

// The reverse of FromPattern, for failure messages. It goes by the unit count and doesn't stop at
// a zero, so what lies behind a terminator shows too.
std::string Show(const WCHAR* buf, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        if (buf[i] == kMark) out += '~';
        else if (buf[i] == 0) out += '@';
        else {
            // Room for a surrogate pair and the zero that ends the text for the conversion. For a
            // single unit one[1] stays zero and ends it.
            WCHAR one[3] = {buf[i], 0, 0};
            // Keep a surrogate pair together so that it shows as one character.
            if (buf[i] >= 0xD800 && buf[i] <= 0xDBFF && i + 1 < units) one[1] = buf[++i];
            out += vtl::util::Utf16ToUtf8(one);
        }
    }
    return out;
}

// The buffer starts with the pattern and holds the marker everywhere after it.
testing::AssertionResult BufferIs(const std::vector<WCHAR>& buf, const std::string& pattern) {
    WString want = FromPattern(pattern);
    // A pattern longer than the buffer could match in each unit compared and still have a missing
    // tail, so the sizes are checked first.
    bool same = want.size() <= buf.size();
    // The walk covers the whole buffer, not just the pattern: with "ab@" and 16 units, the 13
    // units from index 3 on must still be markers. An empty pattern therefore demands an untouched
    // buffer.
    for (size_t i = 0; same && i < buf.size(); ++i) same = buf[i] == (i < want.size() ? want[i] : kMark);
    if (same) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "buffer is \"" << Show(buf.data(), buf.size()) << "\", expected \""
                                       << pattern << "\" then markers";
}

// ---------------------------------------------------------------------------
// FormatW: each conversion, then the limits of the output.

struct FormatCase {
    const char* name;
    // The arguments are variadic and differ in type from row to row, so each row wraps its own
    // call. The tests choose just the destination and its capacity, and can repeat the call with
    // other values.
    std::function<int(WCHAR*, size_t)> call;
    // In kFormatCases this is the bare text, to which the test adds '@' where a terminator fits.
    // In kMalformedCases it is the full pattern with its own '@'.
    const char* expected;  // UTF-8
};

// The lambda captures nothing and evaluates the arguments anew at each call. A temporary such as
// Utf8ToUtf16(...).c_str() lives until FormatW has returned, so rows may pass its pointer.
#define FMT(name, expected, ...) \
    FormatCase { name, [](WCHAR* d, size_t n) { return FormatW(d, n, __VA_ARGS__); }, expected }

// %p prints without a prefix and fills with zeros to two digits per byte of a pointer: 8 digits
// for 4 bytes, 16 otherwise.
const char* kPointerText = sizeof(void*) == 4 ? "00001234" : "0000000000001234";

// Some rows rest on arithmetic. 278 is octal 426, so '#' makes it 0426 and "%#0+5o" pads that to
// 00426. %hd keeps 16 bits, which turns 65535 into -1, and %hu turns 65536 + 5 into 5. "%lld,%d"
// shows that a 64-bit argument is taken whole, as otherwise the 2 after it would be misread. The
// surrogate and "%d" rows show that the text of a %s argument is copied as it stands.
const FormatCase kFormatCases[] = {
    FMT("plain text", "plain text", WTXT("plain text")),
    FMT("empty", "", WTXT("")),
    FMT("%d", "42", WTXT("%d"), 42),
    FMT("%d negative", "-42", WTXT("%d"), -42),
    FMT("%i minimum", "-2147483648", WTXT("%i"), INT32_MIN),
    FMT("%u maximum", "4294967295", WTXT("%u"), 0xFFFFFFFFu),
    FMT("%u of -1", "4294967295", WTXT("%u"), -1),
    FMT("%x", "beef", WTXT("%x"), 0xBEEFu),
    FMT("%X", "BEEF", WTXT("%X"), 0xBEEFu),
    FMT("%o", "17", WTXT("%o"), 15u),
    FMT("%d zero", "0", WTXT("%d"), 0),
    FMT("%#x", "0xff", WTXT("%#x"), 255u),
    FMT("%#X", "0XFF", WTXT("%#X"), 255u),
    FMT("%#x zero has no prefix", "0", WTXT("%#x"), 0u),
    FMT("%#o", "017", WTXT("%#o"), 15u),
    FMT("%#o zero", "0", WTXT("%#o"), 0u),
    FMT("%#.0o zero prints nothing", "[]", WTXT("[%#.0o]"), 0u),
    FMT("%#.3o: precision already gives the 0", "010", WTXT("%#.3o"), 8u),
    FMT("%#0+5o: the 0 of '#' is no precision, the zeros still pad", "00426", WTXT("%#0+5o"), 278u),
    FMT("%#5o", " 0426", WTXT("%#5o"), 278u),
    FMT("%#08x", "0x0000ff", WTXT("%#08x"), 255u),
    FMT("%+d", "+5", WTXT("%+d"), 5),
    FMT("%+d negative", "-5", WTXT("%+d"), -5),
    FMT("% d", " 5", WTXT("% d"), 5),
    FMT("%+ d: plus wins", "+5", WTXT("%+ d"), 5),
    FMT("%+u: no sign for unsigned", "5", WTXT("%+u"), 5u),
    FMT("%5d", "   42", WTXT("%5d"), 42),
    FMT("%-5d", "42   |", WTXT("%-5d|"), 42),
    FMT("%05d negative", "-0042", WTXT("%05d"), -42),
    FMT("%-05d: minus wins", "42   |", WTXT("%-05d|"), 42),
    FMT("%+05d", "+0042", WTXT("%+05d"), 42),
    FMT("%.3d", "007", WTXT("%.3d"), 7),
    FMT("%.3d negative", "-007", WTXT("%.3d"), -7),
    FMT("%8.3d", "     007", WTXT("%8.3d"), 7),
    FMT("%08.3d: zero ignored with precision", "     007", WTXT("%08.3d"), 7),
    FMT("%.0d of zero prints nothing", "[]", WTXT("[%.0d]"), 0),
    FMT("%2d: width below length", "12345", WTXT("%2d"), 12345),
    FMT("%*d", "   42", WTXT("%*d"), 5, 42),
    FMT("%*d negative width", "42   |", WTXT("%*d|"), -5, 42),
    FMT("%.*d", "007", WTXT("%.*d"), 3, 7),
    FMT("%.*d negative precision", "7", WTXT("%.*d"), -1, 7),
    FMT("%*.*d", "  007", WTXT("%*.*d"), 5, 3, 7),
    FMT("%hd", "-1", WTXT("%hd"), 65535),
    FMT("%hu", "5", WTXT("%hu"), 65536 + 5),
    FMT("%hx", "ffff", WTXT("%hx"), 0x1FFFF),
    FMT("%ld", "-7", WTXT("%ld"), static_cast<LONG>(-7)),
    FMT("%lu", "4294967295", WTXT("%lu"), static_cast<DWORD>(0xFFFFFFFFu)),
    FMT("%lx", "deadbeef", WTXT("%lx"), static_cast<DWORD>(0xDEADBEEFu)),
    FMT("%lld", "-1234567890123", WTXT("%lld"), -1234567890123LL),
    FMT("%llu", "18446744073709551615", WTXT("%llu"), 18446744073709551615ULL),
    FMT("%I64d minimum", "-9223372036854775808", WTXT("%I64d"), static_cast<long long>(INT64_MIN)),
    FMT("%I64x", "123456789abcdef0", WTXT("%I64x"), 0x123456789ABCDEF0ULL),
    FMT("%I64o", "1777777777777777777777", WTXT("%I64o"), 18446744073709551615ULL),
    FMT("%I32u", "4000000000", WTXT("%I32u"), 4000000000u),
    FMT("%Iu", "77", WTXT("%Iu"), static_cast<size_t>(77)),
    FMT("%lld then %d", "-1,2", WTXT("%lld,%d"), -1LL, 2),
    FMT("%c", "x", WTXT("%c"), 'x'),
    FMT("%c beyond Latin-1", "\xE2\x82\xAC", WTXT("%c"), 0x20AC),
    FMT("%lc", "\xC3\xA9", WTXT("%lc"), 0xE9),
    FMT("%wc", "\xE2\x82\xAC", WTXT("%wc"), 0x20AC),
    FMT("%C narrow", "A", WTXT("%C"), 'A'),
    FMT("%hc narrow byte widened", "\xC3\xA9", WTXT("%hc"), static_cast<char>(0xE9)),
    FMT("%hc keeps only the byte", "A", WTXT("%hc"), 0x141),
    FMT("%3c", "  x", WTXT("%3c"), 'x'),
    FMT("%-3c", "x  |", WTXT("%-3c|"), 'x'),
    FMT("%s", "abc", WTXT("%s"), WTXT("abc")),
    FMT("%ls", "abc", WTXT("%ls"), WTXT("abc")),
    FMT("%ws", "abc", WTXT("%ws"), WTXT("abc")),
    FMT("%S narrow", "abc", WTXT("%S"), "abc"),
    FMT("%hs narrow", "abc", WTXT("%hs"), "abc"),
    FMT("%S bytes widened one to one", "\xC3\xA9t\xC3\xA9", WTXT("%S"), "\xE9t\xE9"),
    FMT("%lS is wide", "abc", WTXT("%lS"), WTXT("abc")),
    FMT("%5s", "  abc", WTXT("%5s"), WTXT("abc")),
    FMT("%-5s", "abc  |", WTXT("%-5s|"), WTXT("abc")),
    FMT("%.2s", "ab", WTXT("%.2s"), WTXT("abc")),
    FMT("%.2S", "ab", WTXT("%.2S"), "abc"),
    FMT("%5.1s", "    a", WTXT("%5.1s"), WTXT("abc")),
    FMT("%.*s", "ab", WTXT("%.*s"), 2, WTXT("abcdef")),
    FMT("%s null", "(null)", WTXT("%s"), static_cast<const WCHAR*>(nullptr)),
    FMT("%S null", "(null)", WTXT("%S"), static_cast<const char*>(nullptr)),
    FMT("%s empty", "[]", WTXT("[%s]"), WTXT("")),
    FMT("%s surrogate pair unchanged", "a\xF0\x9F\x98\x80" "b", WTXT("%s"), Utf8ToUtf16("a\xF0\x9F\x98\x80" "b").c_str()),
    FMT("%s lone surrogate unchanged", "\xED\xA0\x80", WTXT("%s"), Utf8ToUtf16("\xED\xA0\x80").c_str()),
    FMT("%s not read as a format", "%d", WTXT("%s"), WTXT("%d")),
    FMT("%%", "%", WTXT("%%")),
    FMT("100%%", "100% done", WTXT("100%% done")),
    FMT("%p", kPointerText, WTXT("%p"), reinterpret_cast<void*>(0x1234)),
    FMT("date", "2024-03-07", WTXT("%04d-%02d-%02d"), 2024, 3, 7),
    FMT("%03d", "007", WTXT("%03d"), 7),
    FMT("%03d wider value", "1234", WTXT("%03d"), 1234),
    FMT("%04u", "0042", WTXT("%04u"), 42u),
    FMT("0x%08x", "0x0000beef", WTXT("0x%08x"), 0xBEEFu),
    FMT("0x%08X", "0x0000BEEF", WTXT("0x%08X"), 0xBEEFu),
    FMT("[0x%08X]", "[0xFFFFFFFF]", WTXT("[0x%08X]"), 0xFFFFFFFFu),
    FMT("path join", "Z:\\data\\JQV.INI", WTXT("%s\\%s"), WTXT("Z:\\data"), WTXT("JQV.INI")),
    FMT("registry key with product code", "SOFTWARE\\vantel\\PRD1\\NQT",
        WTXT("SOFTWARE\\vantel\\%s\\NQT"), WTXT("PRD1")),
    FMT("broadcast log line",
        "SendMsg(BroadcastMsg): MonID=1003 ChangeArea=0x0000001f Resver2=0x00000000 return=-2147467259",
        WTXT("SendMsg(BroadcastMsg): MonID=%d ChangeArea=0x%08x Resver2=0x%08x return=%d"), 1003, 0x1Fu, 0u,
        static_cast<int>(E_FAIL)),
};

// Each case with plenty of room, with room for the text but not the
// terminator, and with one unit too few.
TEST(UtilFormatW, Conversions) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.expected;
        // Counted in UTF-16 units, as FormatW counts. The euro sign takes three bytes in the
        // expected text but is one unit here.
        const size_t len = Utf8ToUtf16(expected).size();

        // The eight spare units lie past the text, so a write beyond the given capacity destroys a
        // marker and BufferIs reports it.
        const size_t units = len + 8;
        std::vector<WCHAR> buf = MarkedBuffer(units);
        EXPECT_EQ(static_cast<int>(len), c.call(buf.data(), buf.size()));
        EXPECT_TRUE(BufferIs(buf, expected + "@"));

        buf = MarkedBuffer(units);
        // The capacity equals the length, so the text is stored whole and no terminator follows. A
        // caller that needs one must see that the result is not below the capacity.
        EXPECT_EQ(static_cast<int>(len), c.call(buf.data(), len));
        EXPECT_TRUE(BufferIs(buf, expected));

        // Empty text has no shorter capacity to try: len - 1 would wrap around to the greatest
        // size_t.
        if (len > 0) {
            buf = MarkedBuffer(units);
            // The result is the full length even when the text is cut. "plain text" with capacity
            // 9 gives 10 and stores "plain tex" without a terminator.
            EXPECT_EQ(static_cast<int>(len), c.call(buf.data(), len - 1));
            // The text is cut as UTF-16 and turned back into UTF-8 for the pattern. Cutting the
            // UTF-8 bytes would split a character such as the euro sign.
            EXPECT_TRUE(BufferIs(buf, vtl::util::Utf16ToUtf8(Utf8ToUtf16(expected).substr(0, len - 1))));
        }

        // A null destination is accepted together with capacity 0, so a caller can ask for the
        // length first and then allocate.
        EXPECT_EQ(static_cast<int>(len), c.call(nullptr, 0)) << "measuring";
    }
}

// Malformed formats give -1; the text before the bad conversion stays.
const FormatCase kMalformedCases[] = {
    FMT("lone % at the end", "abc@", WTXT("abc%")),
    FMT("only %", "@", WTXT("%")),
    FMT("flags then end", "a@", WTXT("a%-05")),
    FMT("precision then end", "@", WTXT("%.")),
    FMT("length then end", "@", WTXT("%l")),
    FMT("unknown conversion", "x@", WTXT("x%q"), 1),
    FMT("floating point unsupported", "@", WTXT("%f"), 1.0),
    FMT("%n refused", "ab@", WTXT("ab%n"), static_cast<int*>(nullptr)),
    FMT("bad conversion after good ones", "1-2-@", WTXT("%d-%d-%k"), 1, 2),
    FMT("ll with a string", "@", WTXT("%lls"), WTXT("x")),
    FMT("w with an integer", "@", WTXT("%wd"), 1),
    FMT("width above INT_MAX", "@", WTXT("%2147483648d"), 1),
    FMT("precision above INT_MAX", "@", WTXT("%.9999999999d"), 1),
    // The text fills the buffer and is counted on past it without being
    // stored; the total overflows int.
    FMT("output above INT_MAX", "        ", WTXT("%2147483647d%2147483647d"), 1, 2),
};

TEST(UtilFormatW, MalformedFormats) {
    for (const FormatCase& c : kMalformedCases) {
        SCOPED_TRACE(c.name);
        // Eight units leave room for a terminator in these rows, except in the overflow row, whose
        // eight spaces fill the buffer to the end.
        std::vector<WCHAR> buf = MarkedBuffer(8);
        EXPECT_EQ(-1, c.call(buf.data(), buf.size()));
        // The output ends where the bad conversion begins: "%d-%d-%k" leaves "1-2-" and a
        // terminator. What was printed before it is neither taken back nor followed by a part of
        // the conversion.
        EXPECT_TRUE(BufferIs(buf, c.expected));
    }
}

// A width far beyond the buffer is counted, not written unit by unit.
TEST(UtilFormatW, HugeWidthIsMeasured) {
    // One unit more than the capacity passed below, so that a fourth write would show.
    std::vector<WCHAR> buf = MarkedBuffer(4);
    // The 7 comes after 1999999999 spaces, far past the capacity, so three spaces are stored and
    // the rest is just counted. The width stays below INT_MAX, and the total can be returned as an
    // int.
    EXPECT_EQ(2000000000, FormatW(buf.data(), 3, WTXT("%2000000000d"), 7));
    EXPECT_TRUE(BufferIs(buf, "   "));
}

// ---------------------------------------------------------------------------
// BoundedPrintf: capacity checks, exact fits and cuts.

struct PrintfCase {
    const char* name;
    // The value passed to the call, not the size of the buffer, which has 16 units in each row.
    size_t capacity;
    const WCHAR* format;  // takes a string and an int
    HRESULT hr;
    const char* pattern;
};

// "ab-12" is five units, so capacity 6 fits it with its terminator and 5 leaves "ab-1". Unlike
// FormatW, the result is terminated even when cut. After a malformed format the last unit of the
// capacity is zero as well: with capacity 8, index 2 ends "ab" and index 7 is also cleared. A null
// format still empties the destination, while a bad capacity leaves it untouched.
const PrintfCase kPrintfCases[] = {
    {"plenty of room", 16, WTXT("%s-%d"), S_OK, "ab-12@"},
    {"exact fit: capacity - 1 units", 6, WTXT("%s-%d"), S_OK, "ab-12@"},
    {"one unit too many", 5, WTXT("%s-%d"), kHrInsufficientBuffer, "ab-1@"},
    {"cut short", 3, WTXT("%s-%d"), kHrInsufficientBuffer, "ab@"},
    {"capacity 1 holds the terminator only", 1, WTXT("%s-%d"), kHrInsufficientBuffer, "@"},
    {"capacity 1 and empty output", 1, WTXT(""), S_OK, "@"},
    {"capacity 0", 0, WTXT("%s-%d"), E_INVALIDARG, ""},
    {"capacity above 0x7FFFFFFF", kTooBig, WTXT("%s-%d"), E_INVALIDARG, ""},
    {"capacity 0x7FFFFFFF accepted", 0x7FFFFFFF, WTXT("%s-%d"), S_OK, "ab-12@"},
    {"malformed format", 8, WTXT("%s%q"), kHrInsufficientBuffer, "ab@~~~~@"},
    {"null format", 8, nullptr, E_INVALIDARG, "@"},
};

TEST(UtilBoundedPrintf, CapacityAndCutting) {
    for (const PrintfCase& c : kPrintfCases) {
        SCOPED_TRACE(c.name);
        std::vector<WCHAR> buf = MarkedBuffer(16);
        // The string and the int are passed in each row, also where the format is empty or null
        // and doesn't use them. With capacity 0x7FFFFFFF the call must write no more than the text
        // needs, as the buffer is far smaller than claimed.
        EXPECT_EQ(c.hr, BoundedPrintf(buf.data(), c.capacity, c.format, WTXT("ab"), 12));
        EXPECT_TRUE(BufferIs(buf, c.pattern));
    }
}

TEST(UtilBoundedPrintf, NullDestination) {
    // A usable capacity doesn't make up for a null destination; the error is the one for a bad
    // capacity.
    EXPECT_EQ(E_INVALIDARG, BoundedPrintf(nullptr, 8, WTXT("x")));
}

// ---------------------------------------------------------------------------
// BoundedCopy and BoundedCat.

struct CopyCase {
    const char* name;
    // An empty pattern leaves the buffer as markers, without any terminator. BoundedCopy has to
    // cope with that, because it doesn't read the old content.
    const char* before;  // pattern of the destination before the call
    // Counts the whole destination with its terminator. For BoundedCat it includes the text
    // already there, so it isn't the room that is left.
    size_t capacity;
    const WCHAR* source;
    HRESULT hr;
    const char* after;
};

// "abc" needs four units, so capacity 3 stores "ab" and a terminator and reports the cut. A copy
// writes no further than its terminator: "ab" over "zzzzzz" leaves the three z from index 3 on and
// the old terminator at index 6. A refused capacity changes nothing.
const CopyCase kCopyCases[] = {
    {"fits", "", 8, WTXT("abc"), S_OK, "abc@"},
    {"exact fit", "", 4, WTXT("abc"), S_OK, "abc@"},
    {"one unit too many", "", 3, WTXT("abc"), kHrInsufficientBuffer, "ab@"},
    {"capacity 1", "", 1, WTXT("abc"), kHrInsufficientBuffer, "@"},
    {"empty source", "", 1, WTXT(""), S_OK, "@"},
    {"capacity 0", "", 0, WTXT("abc"), E_INVALIDARG, ""},
    {"capacity above 0x7FFFFFFF", "", kTooBig, WTXT("abc"), E_INVALIDARG, ""},
    {"null source copies as empty", "", 4, nullptr, S_OK, "@"},
    {"overwrites a longer text", "zzzzzz@", 8, WTXT("ab"), S_OK, "ab@zzz@"},
};

// Each case on a marked buffer that holds its `before` pattern.
template <size_t N>
void ExpectCopyCases(HRESULT (*copy)(WCHAR*, size_t, const WCHAR*), const CopyCase (&cases)[N]) {
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WCHAR> buf = MarkedBuffer(16);
        WString before = FromPattern(c.before);
        // Lays the starting text over the markers. The patterns must fit the 16 units, because the
        // copy isn't bounded; the longest one has 9.
        std::copy(before.begin(), before.end(), buf.begin());
        EXPECT_EQ(c.hr, copy(buf.data(), c.capacity, c.source));
        // The check covers the old content too, so a row also states what the call must leave
        // alone.
        EXPECT_TRUE(BufferIs(buf, c.after));
    }
}

// Both helpers have the same signature, so one runner takes either as a function pointer with its
// own table.
TEST(UtilBoundedCopy, CapacityAndCutting) { ExpectCopyCases(BoundedCopy, kCopyCases); }

// "ab" and "cd" need five units together, so capacity 4 stores "abc". The end of the old text is
// looked for within the capacity: "ab" has its terminator at index 2, so capacity 2 doesn't reach
// it and the call refuses without a change. In the last row the path takes 8 of 12 units and the
// terminator one, which leaves three for "JQV".
const CopyCase kCatCases[] = {
    {"fits", "ab@", 8, WTXT("cd"), S_OK, "abcd@"},
    {"exact fit", "ab@", 5, WTXT("cd"), S_OK, "abcd@"},
    {"one unit too many", "ab@", 4, WTXT("cd"), kHrInsufficientBuffer, "abc@"},
    {"no room after the text", "ab@", 3, WTXT("cd"), kHrInsufficientBuffer, "ab@"},
    {"empty destination", "@", 4, WTXT("xyz"), S_OK, "xyz@"},
    {"empty source", "ab@", 3, WTXT(""), S_OK, "ab@"},
    {"no terminator within capacity", "ab@", 2, WTXT("cd"), E_INVALIDARG, "ab@"},
    {"unterminated destination", "abcd", 4, WTXT("x"), E_INVALIDARG, "abcd"},
    {"capacity 0", "ab@", 0, WTXT("cd"), E_INVALIDARG, "ab@"},
    {"capacity above 0x7FFFFFFF", "ab@", kTooBig, WTXT("cd"), E_INVALIDARG, "ab@"},
    {"data path and file name", "Z:\\data\\@", 12, WTXT("JQV.INI"), kHrInsufficientBuffer, "Z:\\data\\JQV@"},
};

TEST(UtilBoundedCat, CapacityAndCutting) { ExpectCopyCases(BoundedCat, kCatCases); }

// ---------------------------------------------------------------------------
// The three scans, each read from the start of the same text.

constexpr DWORD kUntouched = 0xCCCCCCCCu;

// One text with what each of the three scans makes of it. The Read fields hold the return value, 1
// for a number found and 0 for none; with 0 the output variable must keep its earlier value.
struct ScanCase {
    const char* text;
    int octalRead;
    DWORD octal;
    int hexRead;
    DWORD hex;
    int decimalRead;
    LONG decimal;
};

// Each scan skips leading white space, takes one sign and stops at the first unit that is no digit
// of its base, so "4294967296" is 042 in octal. A prefix 0x is read by the hex scan alone; the
// others take the 0 and stop. Numbers too large keep their low 32 bits: 0x4294967296 becomes
// 0x94967296. The sign applies to that: 0x2147483648 is cut to 0x47483648 and negated to
// 0xB8B7C9B8.
const ScanCase kScanCases[] = {
    {"017", 1, 017, 1, 0x17, 1, 17},
    {"17", 1, 017, 1, 0x17, 1, 17},
    {"  -12", 1, static_cast<DWORD>(-012), 1, static_cast<DWORD>(-0x12), 1, -12},
    {"+7", 1, 7, 1, 7, 1, 7},
    {"1F", 1, 1, 1, 0x1F, 1, 1},
    {"0X1F", 1, 0, 1, 0x1F, 1, 0},
    {"0x1f", 1, 0, 1, 0x1F, 1, 0},
    {" -0X10", 1, 0, 1, static_cast<DWORD>(-16), 1, 0},
    {"0X", 1, 0, 1, 0, 1, 0},
    {"0XG", 1, 0, 1, 0, 1, 0},
    {"G", 0, kUntouched, 0, kUntouched, 0, static_cast<LONG>(kUntouched)},
    {"", 0, kUntouched, 0, kUntouched, 0, static_cast<LONG>(kUntouched)},
    {"-", 0, kUntouched, 0, kUntouched, 0, static_cast<LONG>(kUntouched)},
    {"+ 1", 0, kUntouched, 0, kUntouched, 0, static_cast<LONG>(kUntouched)},
    {"X1F", 0, kUntouched, 0, kUntouched, 0, static_cast<LONG>(kUntouched)},
    {"8", 0, kUntouched, 1, 8, 1, 8},
    {"\t\r\n 9z", 0, kUntouched, 1, 9, 1, 9},
    {"4294967296", 1, 042, 1, 0x94967296u, 1, 0},
    {"4294967295", 1, 042, 1, 0x94967295u, 1, -1},
    {"-2147483648", 1, static_cast<DWORD>(-021474), 1, 0xB8B7C9B8u, 1, INT32_MIN},
    {"FFFFFFFF", 0, kUntouched, 1, 0xFFFFFFFFu, 0, static_cast<LONG>(kUntouched)},
    {"1FFFFFFFF", 1, 1, 1, 0xFFFFFFFFu, 1, 1},
    {"37777777777", 1, 0xFFFFFFFFu, 1, 0x77777777u, 1, static_cast<LONG>(37777777777LL & 0xFFFFFFFF)},
};

TEST(UtilScan, OctalHexDecimal) {
    for (const ScanCase& c : kScanCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        WString text = Utf8ToUtf16(c.text);
        // Set afresh for each text, so that a scan that finds no number is seen to leave its
        // output alone instead of storing 0.
        DWORD octal = kUntouched;
        DWORD hex = kUntouched;
        LONG decimal = static_cast<LONG>(kUntouched);
        EXPECT_EQ(c.octalRead, ScanOctal(text.c_str(), &octal));
        EXPECT_EQ(c.octal, octal) << "octal";
        EXPECT_EQ(c.hexRead, ScanHex(text.c_str(), &hex));
        EXPECT_EQ(c.hex, hex) << "hex";
        EXPECT_EQ(c.decimalRead, ScanDecimal(text.c_str(), &decimal));
        // Checked even when the scan returned 0, since the table then expects the marker value.
        EXPECT_EQ(c.decimal, decimal) << "decimal";
    }
}

// How the log settings reader calls them: past a leading "0", past "0X".
TEST(UtilScan, AfterAPrefix) {
    WString octal = Utf8ToUtf16("017");
    WString hex = Utf8ToUtf16("0X1F");
    DWORD value = kUntouched;
    // The scan starts at "17", which is 1 * 8 + 7 = 15. The octal scan needs no prefix, so the
    // result is the same with the leading 0.
    EXPECT_EQ(1, ScanOctal(octal.c_str() + 1, &value));
    EXPECT_EQ(15u, value);
    // Reset, so that the second scan can't pass on a value left by the first.
    value = kUntouched;
    // Starts at "1F", 16 + 15 = 31, which shows that the hex scan doesn't depend on the prefix
    // being there.
    EXPECT_EQ(1, ScanHex(hex.c_str() + 2, &value));
    EXPECT_EQ(0x1Fu, value);
}

// ---------------------------------------------------------------------------
// Utf16Length, WChr, WRChr.

struct SearchCase {
    const char* text;
    WCHAR unit;
    int first;  // index, or -1 for none
    int last;
};

// The positions count UTF-16 units. In "Z:\a\b.log" the backslashes are at 2 and 4, so the two
// directions differ. The emoji takes two units, which puts the 'a' behind it at 2, not at 4 as in
// the UTF-8 bytes.
const SearchCase kSearchCases[] = {
    {"Z:\\a\\b.log", '\\', 2, 4},
    {"Z:\\a\\b.log", '.', 6, 6},
    {"abc", 'x', -1, -1},
    {"", 'x', -1, -1},
    {"abc", 0, 3, 3},  // the terminator itself is found
    {"\xF0\x9F\x98\x80" "a", 'a', 2, 2},
};

TEST(UtilWStr, LengthAndSearch) {
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        WString text = Utf8ToUtf16(c.text);
        EXPECT_EQ(text.size(), Utf16Length(text.c_str()));
        const WCHAR* first = WChr(text.c_str(), c.unit);
        const WCHAR* last = WRChr(text.c_str(), c.unit);
        EXPECT_EQ(c.first, first ? static_cast<int>(first - text.c_str()) : -1);
        EXPECT_EQ(c.last, last ? static_cast<int>(last - text.c_str()) : -1);
        // The mutable overloads find the same units.
        EXPECT_EQ(first, WChr(&text[0], c.unit));
        EXPECT_EQ(last, WRChr(&text[0], c.unit));
    }
    EXPECT_EQ(0u, Utf16Length(nullptr));
}

// Each length up to and across a step of four, with max below, at and above
// it; the text lies at the end of a buffer of exactly max units (no
// terminator when it is max units long), so a read past max is out of bounds
// for the sanitizers.
TEST(UtilWStr, BoundedLengthStopsAtTheTerminatorOrMax) {
    for (size_t length = 0; length <= 9; ++length) {
        for (size_t max = 0; max <= 10; ++max) {
            if (length > max) continue;
            std::vector<WCHAR> buffer(max == 0 ? 1 : max, WTXT('x'));
            if (length < max) buffer[length] = 0;
            SCOPED_TRACE("length " + std::to_string(length) + ", max " + std::to_string(max));
            EXPECT_EQ(length, vtl::util::Utf16LengthBounded(buffer.data(), max));
        }
    }
    const WString text = Utf8ToUtf16("abcdefgh");
    EXPECT_EQ(5u, vtl::util::Utf16LengthBounded(text.c_str(), 5)) << "cut at max";
    EXPECT_TRUE(vtl::util::WEqual(text.c_str(), Utf8ToUtf16("abcdefgh").c_str()));
    EXPECT_FALSE(vtl::util::WEqual(text.c_str(), Utf8ToUtf16("abcdefg").c_str()));
    EXPECT_FALSE(vtl::util::WEqual(text.c_str(), Utf8ToUtf16("abcdefgi").c_str()));
}

}  // namespace

#include "util/utf.h"

TEST(UtilUtf, ConversionsBothWays) {
    struct Case {
        const char* name;
        std::string utf8;
        // Written as units, so the expectation doesn't depend on the conversion under test. For
        // U+1F600, 0xF600 remains after taking off 0x10000; its upper ten bits give 0xD83D and its
        // lower ten 0xDE00.
        vtl::util::WString utf16;
    } cases[] = {
        {"ascii", "abc", {u'a', u'b', u'c'}},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", {0x00E9, 0x20AC}},
        {"surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.utf16, vtl::util::Utf8ToUtf16(c.utf8));
        EXPECT_EQ(c.utf8, vtl::util::Utf16ToUtf8(c.utf16));
    }
    // What can't be converted becomes U+FFFD.
    const vtl::util::WString lone = {u'a', 0xD800, u'b'};
    // The literal is split because 'b' is a hex digit and would be read as part of the escape
    // before it. The letters around the lone surrogate must survive.
    EXPECT_EQ("a\xEF\xBF\xBD" "b", vtl::util::Utf16ToUtf8(lone));
    // 0xC3 announces a second byte, but 'x' can't be one. The lead byte alone is replaced, and 'x'
    // is kept as a character of its own.
    EXPECT_EQ((vtl::util::WString{0xFFFD, u'x'}), vtl::util::Utf8ToUtf16("\xC3x"));
    // The cast picks the overload that takes a pointer; null gives an empty string.
    EXPECT_EQ("", vtl::util::Utf16ToUtf8(static_cast<const WCHAR*>(nullptr)));
}

#ifdef _WIN32
#include <windows.h>

// The platform's own wide print (msvcrt's _snwprintf, looked up in the DLL so
// that no runtime of the toolchain stands in for it) prints the integer
// formats as our formatter does. Left out: a precision together with the '0'
// flag, where Wine's msvcrt pads with zeros although Microsoft documents that
// the '0' is then ignored (as the C standard says and our formatter does).
TEST(UtilFormat, IntegerFormatsPrintAsThePlatformsWidePrint) {
    typedef int(__cdecl * SnwPrintf)(wchar_t*, size_t, const wchar_t*, ...);
    HMODULE msvcrt = LoadLibraryW(L"msvcrt.dll");
    ASSERT_NE(nullptr, msvcrt);
    // The step through void* turns the generic function pointer of GetProcAddress into one with
    // this signature.
    SnwPrintf snw = reinterpret_cast<SnwPrintf>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "_snwprintf")));
    ASSERT_NE(nullptr, snw);
    const struct {
        const wchar_t* format;
        // Passed as an int to the unsigned formats too, which read the same bits: -2 under
        // "0x%08X" prints 0xFFFFFFFE.
        int value;
    } cases[] = {
        {L"[%#0+5o]", 278}, {L"[%#05o]", 278}, {L"[%#5o]", 278},  {L"[%#-6o]", 8},    {L"[%#o]", 0},
        {L"[%#.0o]", 0},    {L"[%#.2o]", 8},   {L"[%#03o]", 1},   {L"[%#08x]", 255},  {L"[%#05X]", 255},
        {L"[%#x]", 0},      {L"[%+05d]", 42},  {L"[% 05d]", 42},  {L"[%-05d]", 42},   {L"[%03d]", -5},
        {L"[%.0d]", 0},     {L"[%04u]", 7},    {L"[0x%08X]", -2}, {L"[%02d]", 123},   {L"[%+.3d]", 7},
    };
    for (const auto& c : cases) {
        // Both buffers are zeroed and one unit larger than the count passed. Neither print ends
        // its text when it fills the count, so the last zero keeps the conversion below within
        // bounds.
        wchar_t platform[64] = {0};
        WCHAR ours[64] = {0};
        snw(platform, 63, c.format, c.value);
        FormatW(ours, 63, c.format, c.value);
        EXPECT_EQ(vtl::util::Utf16ToUtf8(platform), vtl::util::Utf16ToUtf8(ours)) << "format " << vtl::util::Utf16ToUtf8(c.format);
    }
    // Comes after the last call through snw, which points into this DLL.
    FreeLibrary(msvcrt);
}
#endif

// Quoted as the Windows command-line parser reads it back: backslashes are
// literal unless a quote follows them, which includes the closing quote.
TEST(UtilCommandLine, ArgumentsAreQuotedOnlyWhereTheParserNeedsIt) {
    // Empty text needs quotes, or the argument would vanish. A backslash before a quote is doubled
    // and the quote gets one of its own, so a\"b holds three in a row. The closing quote counts as
    // well: "C:\Program Files\" ends in two backslashes, and with two at the end of the argument
    // it ends in four. In a\b nothing is doubled or quoted.
    const struct {
        const wchar_t* arg;
        const wchar_t* quoted;
    } cases[] = {
        {L"plain", L"plain"},
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\\b", L"a\\b"},
        {L"a\"b", L"\"a\\\"b\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},
        {L"C:\\Program Files\\\\", L"\"C:\\Program Files\\\\\\\\\""},
    };
    for (const auto& c : cases) EXPECT_EQ(std::wstring(c.quoted), QuoteCommandLineArg(c.arg)) << c.quoted;
}
