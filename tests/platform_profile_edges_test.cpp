// Profile reads at the edges that Windows defines oddly: a list of names that
// just fits its buffer, and a default made of blanks. The same cases run
// against Windows' own functions under Wine.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "test_support.h"

using vtl::platform::g_win32;
using vtltest::TempDir;
using vtltest::WString;

namespace {

struct ListCase {
    DWORD size;
    DWORD ret;
    const char16_t* units;  // the buffer's first ret + 1 units
    size_t count;
};

// Fault caught: a list of key names that fits its buffer only without the
// list's end not cut as Windows cuts it (size - 2 returned).
TEST(ProfileEdges, AKeyListAtTheEdgeOfItsBuffer) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("p.ini"), "[S]\r\nKey=1\r\nAb=2\r\n"));
    const WString file = dir.WinFile("p.ini");
    // The whole list: "Key\0Ab\0\0", 8 units.
    const ListCase cases[] = {
        {9, 7, u"Key\0Ab\0\0", 8}, {8, 6, u"Key\0Ab\0", 7}, {7, 5, u"Key\0A\0", 6},
        {6, 4, u"Key\0\0", 5},     {5, 3, u"Key\0", 4},     {4, 2, u"Ke\0", 3},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.size);
        WCHAR buf[16];
        std::fill(buf, buf + 16, WCHAR(0xCCCC));
        EXPECT_EQ(c.ret, g_win32.GetPrivateProfileStringW(WTXT("S"), nullptr, WTXT("d"), buf, c.size, file.c_str()));
        EXPECT_EQ(std::u16string(c.units, c.count), std::u16string(buf, buf + c.count));
        EXPECT_EQ(WCHAR(0xCCCC), buf[c.size]);
    }
}

// Faults caught: a default of blanks alone trimmed to nothing (its first
// character stays), or a default's leading blanks trimmed.
TEST(ProfileEdges, ADefaultLosesItsTrailingBlanksButItsFirstCharacter) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("p.ini"), "[S]\r\nKey=1\r\n"));
    const WString file = dir.WinFile("p.ini");
    struct Case {
        const WCHAR* def;
        const WCHAR* text;
    } cases[] = {{WTXT("   "), WTXT(" ")}, {WTXT(" "), WTXT(" ")}, {WTXT(" a  "), WTXT(" a")}, {WTXT(""), WTXT("")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(vtltest::Utf16ToUtf8(c.def));
        WCHAR buf[16];
        const DWORD n = g_win32.GetPrivateProfileStringW(WTXT("S"), WTXT("Missing"), c.def, buf, 16, file.c_str());
        EXPECT_EQ(WString(c.text), WString(buf, buf + n));
    }
}

}  // namespace
