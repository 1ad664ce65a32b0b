// The profile (INI) functions of the platform layer: the same cases run on
// Linux and, under Wine, against the system's own functions.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "reg_fixture.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "platform/posix/ini_parse.h"
#endif

using vtl::platform::g_win32;
using vtltest::PlatformFixture;
using vtltest::TempDir;
using vtltest::ToWinPath;
using vtl::util::Utf16ToUtf8;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

const WCHAR kMarker = 0xCCCC;

// Reads one entry into a buffer prefilled with a marker. Nulls stay null.
struct Read {
    DWORD ret;
    std::vector<WCHAR> buf;
};

Read GetString(const char* app, const char* key, const char* def, DWORD size, const WString& file) {
    Read r;
    r.buf.assign(size + 4, kMarker);
    WString a = app ? Utf8ToUtf16(app) : WString(), k = key ? Utf8ToUtf16(key) : WString(), d = def ? Utf8ToUtf16(def) : WString();
    r.ret = g_win32.GetPrivateProfileStringW(app ? a.c_str() : nullptr, key ? k.c_str() : nullptr,
                                             def ? d.c_str() : nullptr, r.buf.data(), size, file.c_str());
    return r;
}

// The buffer as text up to its first terminator.
std::string Text(const Read& r) { return Utf16ToUtf8(r.buf.data()); }

// The buffer as a list of names up to the double terminator (within size units).
std::vector<std::string> List(const Read& r, DWORD size) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < size && r.buf[i]) {
        names.push_back(Utf16ToUtf8(&r.buf[i]));
        while (i < size && r.buf[i]) ++i;
        ++i;
    }
    return names;
}

WString Fixture() { return ToWinPath(PlatformFixture("profile.ini")); }

struct StringCase {
    int line;
    const char* app;
    const char* key;
    const char* def;
    DWORD size;
    const char* text;
    DWORD ret;
};

TEST(Profile, GetStringCases) {
    const StringCase cases[] = {
        {__LINE__, "Main", "Plain", "def", 64, "value", 5},
        {__LINE__, "MAIN", "plain", "def", 64, "value", 5},
        {__LINE__, "  Main ", "  Plain  ", "def", 64, "value", 5},
        {__LINE__, "Main", "Spaced", "def", 64, "spaced value", 12},
        {__LINE__, "Main", "Quoted", "def", 64, "  quoted  ", 10},
        {__LINE__, "Main", "Single", "def", 64, "single", 6},
        {__LINE__, "Main", "Mismatch", "def", 64, "\"open", 5},
        {__LINE__, "Main", "Inner", "def", 64, "a \"b\" c", 7},
        {__LINE__, "Main", "Empty", "def", 64, "", 0},
        {__LINE__, "Main", "NoEquals", "def", 64, "def", 3},
        {__LINE__, "Main", "Commented", "def", 64, "def", 3},
        {__LINE__, "Main", "Indented", "def", 64, "def", 3},
        {__LINE__, "Main", "Dup", "def", 64, "first", 5},
        {__LINE__, "Main", "Second", "def", 64, "def", 3},  // only the first [Main] counts
        {__LINE__, "Main", "stray", "def", 64, "def", 3},   // before any section
        {__LINE__, "Other", "Key", "def", 64, "other", 5},
        {__LINE__, "Nowhere", "Key", "def", 64, "def", 3},
        {__LINE__, "Main", "Missing", "abc   ", 64, "abc", 3},  // the default loses trailing blanks
        {__LINE__, "Main", "Missing", "  abc", 64, "  abc", 5},  // but not leading ones
        {__LINE__, "Main", "Missing", nullptr, 64, "", 0},
        // Truncation: at most size - 1 units, terminated, size - 1 returned.
        {__LINE__, "Main", "Plain", "def", 6, "value", 5},
        {__LINE__, "Main", "Plain", "def", 5, "valu", 4},
        {__LINE__, "Main", "Plain", "def", 2, "v", 1},
        {__LINE__, "Main", "Plain", "def", 1, "", 0},
        {__LINE__, "Main", "Missing", "defaults", 4, "def", 3},
        {__LINE__, "Main", "Quoted", "def", 6, "  quo", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        Read r = GetString(c.app, c.key, c.def, c.size, Fixture());
        EXPECT_EQ(c.ret, r.ret);
        EXPECT_EQ(c.text, Text(r));
        EXPECT_EQ(kMarker, r.buf[c.size]);  // nothing beyond the buffer
    }
}

TEST(Profile, KeyAndSectionListsAndTheirTruncation) {
    // Keys with a value, in file order; bare names and comments are left out.
    Read r = GetString("main", nullptr, "def", 256, Fixture());
    const std::vector<std::string> keys = {"Plain",  "Spaced", "Quoted", "Single",   "Mismatch", "Inner", "Empty",
                                           "Number", "Hex",    "Neg",    "Octal",    "Trailing", "Letters",
                                           "Dup",    "dup"};
    EXPECT_EQ(keys, List(r, 256));
    size_t total = 0;
    for (const auto& k : keys) total += k.size() + 1;
    EXPECT_EQ(total, r.ret);
    EXPECT_EQ(0, r.buf[total]);

    r = GetString("Other", nullptr, "def", 64, Fixture());
    EXPECT_EQ(4u, r.ret);
    EXPECT_EQ(std::vector<std::string>({"Key"}), List(r, 64));
    EXPECT_EQ(0, r.buf[4]);

    // Cut short: the last name is cut, two terminators follow, size - 2 returned.
    r = GetString("Main", nullptr, "def", 9, Fixture());
    EXPECT_EQ(7u, r.ret);
    EXPECT_EQ(std::vector<std::string>({"Plain", "S"}), List(r, 9));
    EXPECT_EQ(0, r.buf[7]);
    EXPECT_EQ(0, r.buf[8]);
    EXPECT_EQ(kMarker, r.buf[9]);

    // A section without keys, or a missing one, gives the default.
    r = GetString("Nowhere", nullptr, "def", 64, Fixture());
    EXPECT_EQ(3u, r.ret);
    EXPECT_EQ("def", Text(r));

    r = GetString(nullptr, nullptr, "def", 64, Fixture());
    EXPECT_EQ(std::vector<std::string>({"Main", "main", "Other"}), List(r, 64));
    EXPECT_EQ(16u, r.ret);
    r = GetString(nullptr, nullptr, "def", 8, Fixture());
    EXPECT_EQ(6u, r.ret);
    EXPECT_EQ(std::vector<std::string>({"Main", "m"}), List(r, 8));
    EXPECT_EQ(0, r.buf[7]);
}

TEST(Profile, MissingFileGivesTheDefault) {
    TempDir dir;
    WString missing = dir.WinFile("absent.ini");
    Read r = GetString("Main", "Plain", "fallback  ", 64, missing);
    EXPECT_EQ(8u, r.ret);
    EXPECT_EQ("fallback", Text(r));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_win32.GetLastError());
    r = GetString("Main", "Plain", "fallback", 5, missing);
    EXPECT_EQ(4u, r.ret);
    EXPECT_EQ("fall", Text(r));
    EXPECT_EQ(33u, g_win32.GetPrivateProfileIntW(WTXT("Main"), WTXT("Number"), 33, missing.c_str()));
}

TEST(Profile, IntCases) {
    struct {
        int line;
        const char* key;
        INT def;
        UINT expected;
    } cases[] = {
        {__LINE__, "Number", 7, 42},  {__LINE__, "Hex", 7, 31},       {__LINE__, "Neg", 7, static_cast<UINT>(-5)},
        {__LINE__, "Octal", 7, 17},   {__LINE__, "Trailing", 7, 12},  {__LINE__, "Letters", 7, 0},
        {__LINE__, "Empty", 7, 7},    {__LINE__, "Missing", -3, static_cast<UINT>(-3)},
        {__LINE__, "NoEquals", 9, 9}, {__LINE__, "Plain", 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        WString key = Utf8ToUtf16(c.key);
        EXPECT_EQ(c.expected, g_win32.GetPrivateProfileIntW(WTXT("Main"), key.c_str(), c.def, Fixture().c_str()));
    }
}

TEST(Profile, Utf16AndUtf8WithBomAreRead) {
    TempDir dir;
    const std::string text = "[S]\r\nK = Gr\xc3\xbc\xc3\x9f\x65 \xe2\x80\x93 ok\r\n";
    WString w = Utf8ToUtf16(text);
    std::string utf16 = "\xff\xfe";
    for (WCHAR c : w) {
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("u16.ini"), utf16));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("u8.ini"), "\xef\xbb\xbf" + text));
    for (const char* name : {"u16.ini", "u8.ini"}) {
        SCOPED_TRACE(name);
        Read r = GetString("s", "k", "", 64, dir.WinFile(name));
        EXPECT_EQ("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x80\x93 ok", Text(r));
        EXPECT_EQ(10u, r.ret);
    }
}

TEST(Profile, WriteSetsReplacesAndDeletes) {
    TempDir dir;
    const std::string path = dir.File("w.ini");
    ASSERT_TRUE(vtltest::WriteTextFile(path, "; keep me\r\n[A]\r\nOne=1\r\n; inside\r\n\r\n[B]\r\nX=x\r\n"));
    const WString file = dir.WinFile("w.ini");
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("a"), WTXT("two"), WTXT("2"), file.c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("A"), WTXT("ONE"), WTXT("uno"), file.c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("C"), WTXT("New"), WTXT("n"), file.c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("B"), WTXT("X"), nullptr, file.c_str()));
    EXPECT_EQ("uno", Text(GetString("A", "One", "", 64, file)));
    EXPECT_EQ("2", Text(GetString("A", "Two", "", 64, file)));
    EXPECT_EQ("n", Text(GetString("C", "New", "", 64, file)));
    EXPECT_EQ("gone", Text(GetString("B", "X", "gone", 64, file)));
    EXPECT_EQ(std::vector<std::string>({"One", "two"}), List(GetString("A", nullptr, "", 64, file), 64));

    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("A"), nullptr, nullptr, file.c_str()));
    EXPECT_EQ("gone", Text(GetString("A", "One", "gone", 64, file)));
    EXPECT_EQ("n", Text(GetString("C", "New", "", 64, file)));

    // A new file is made.
    const WString fresh = dir.WinFile("fresh.ini");
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("K"), WTXT("v"), fresh.c_str()));
    EXPECT_EQ("v", Text(GetString("S", "K", "", 64, fresh)));
#ifndef _WIN32
    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(path, &bytes));
    EXPECT_EQ("; keep me\r\n[B]\r\n\r\n[C]\r\nNew=n\r\n", bytes);
#endif
}

// A write that changes nothing touches nothing: deleting a key or a section
// from a file that does not exist makes no file.
TEST(Profile, AWriteThatChangesNothingLeavesTheFileAlone) {
    TempDir dir;
    const WString missing = dir.WinFile("missing.ini");
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("K"), nullptr, missing.c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("S"), nullptr, nullptr, missing.c_str()));
    EXPECT_FALSE(vtltest::FileExists(dir.File("missing.ini")));
#ifndef _WIN32
    // Linux: nor its lock. A key set to what it holds, a key deleted that is
    // not there: the file keeps its inode and times. (On Windows the
    // question is the system's.)
    EXPECT_FALSE(vtltest::FileExists(dir.File("missing.ini.lock")));
    const std::string path = dir.File("same.ini");
    ASSERT_TRUE(vtltest::WriteTextFile(path, "[S]\r\nK=v\r\n"));
    struct stat before, after;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    const WString file = dir.WinFile("same.ini");
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("K"), WTXT("v"), file.c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("s"), WTXT("k"), WTXT("v"), file.c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("Other"), nullptr, file.c_str()));
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("T"), nullptr, nullptr, file.c_str()));
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_FALSE(vtltest::FileExists(path + ".lock"));
#endif
}

#ifndef _WIN32
// Linux only: on Windows a name without a folder is found in the Windows
// directory, which the tests don't write to; and an ANSI file there is read
// in the system's code page.

TEST(Profile, NameWithoutFolderIsFoundInTheWindowsDir) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("vtltest.ini"), "[S]\nK=from windows dir\n"));
    const char* old = getenv("VTL_WINDOWS_DIR");
    std::string saved = old ? old : "";
    setenv("VTL_WINDOWS_DIR", dir.Path().c_str(), 1);
    EXPECT_EQ("from windows dir", Text(GetString("S", "K", "", 64, Utf8ToUtf16("vtltest.ini"))));
    unsetenv("VTL_WINDOWS_DIR");
    EXPECT_EQ("none", Text(GetString("S", "K", "none", 64, Utf8ToUtf16("vtltest.ini"))));
    if (old) setenv("VTL_WINDOWS_DIR", saved.c_str(), 1);
}

TEST(Profile, Utf8WithoutBomAndLatin1AreRead) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("u8.ini"), "[S]\nK=Gr\xc3\xbc\xc3\x9f\x65\n"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("l1.ini"), "[S]\nK=Gr\xfc\xdf\x65\n"));
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f\x65", Text(GetString("S", "K", "", 64, dir.WinFile("u8.ini"))));
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f\x65", Text(GetString("S", "K", "", 64, dir.WinFile("l1.ini"))));
    // Writing keeps a Latin-1 file Latin-1.
    EXPECT_TRUE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("L"), WTXT("\u00e9"), dir.WinFile("l1.ini").c_str()));
    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("l1.ini"), &bytes));
    EXPECT_EQ("[S]\nK=Gr\xfc\xdf\x65\nL=\xe9\n", bytes);
    // A character that Latin-1 lacks is refused; the file stays as it was.
    EXPECT_FALSE(g_win32.WritePrivateProfileStringW(WTXT("S"), WTXT("L"), WTXT("\u20ac"), dir.WinFile("l1.ini").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), g_win32.GetLastError());
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("l1.ini"), &bytes));
    EXPECT_EQ("[S]\nK=Gr\xfc\xdf\x65\nL=\xe9\n", bytes);
}

// A write changes the lines it edits and keeps every other line byte for
// byte, whatever the bytes: invalid UTF-8 (an encoded surrogate after a lone
// CR), Latin-1, a lone surrogate in UTF-16, an odd last byte, a last line
// without a line end. Wine's own profile writer changes such lines (every
// case but the UTF-16 one), so these are checked on Linux only.
std::string Utf16Le(const vtl::util::WString& s) {
    std::string out = "\xff\xfe";
    for (char16_t c : s) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

TEST(Profile, WriteKeepsTheBytesOfEveryLineItDoesNotChange) {
    const std::string kBomFile = "\xef\xbb\xbf[Main]\r\nLetters=abc\r\xed\xbb\x8a=first\r\nOther=1\r\n\r\n[Next]\r\nX=1\r\n";
    const struct {
        int line;
        std::string before;
        const char16_t* section;
        const char16_t* key;
        const char16_t* value;  // null: delete the key
        std::string after;
    } cases[] = {
        {__LINE__, kBomFile, u"Main", u"Other", u"2",
         "\xef\xbb\xbf[Main]\r\nLetters=abc\r\xed\xbb\x8a=first\r\nOther=2\r\n\r\n[Next]\r\nX=1\r\n"},
        {__LINE__, kBomFile, u"Main", u"New", u"\u00e9",
         "\xef\xbb\xbf[Main]\r\nLetters=abc\r\xed\xbb\x8a=first\r\nOther=1\r\nNew=\xc3\xa9\r\n\r\n[Next]\r\nX=1\r\n"},
        {__LINE__, kBomFile, u"Main", u"Other", nullptr,
         "\xef\xbb\xbf[Main]\r\nLetters=abc\r\xed\xbb\x8a=first\r\n\r\n[Next]\r\nX=1\r\n"},
        {__LINE__, kBomFile, u"Next", nullptr, nullptr, "\xef\xbb\xbf[Main]\r\nLetters=abc\r\xed\xbb\x8a=first\r\nOther=1\r\n\r\n"},
        // The replaced line keeps its own bytes up to the end of the key's name.
        {__LINE__, "\xef\xbb\xbf[S]\nK\xff = old\n  K\xc3\xa9y = old\n", u"S", u"K\ufffd", u"new",
         "\xef\xbb\xbf[S]\nK\xff=new\n  K\xc3\xa9y = old\n"},
        {__LINE__, "\xef\xbb\xbf[S]\nK\xff = old\n  K\xc3\xa9y = old\n", u"S", u"k\u00c9Y", u"new",
         "\xef\xbb\xbf[S]\nK\xff = old\n  K\xc3\xa9y=new\n"},
        // Not UTF-8, so Latin-1: each byte stays one character.
        {__LINE__, "[S]\nA=\xff\xfe\xed\xbb\x8a\n", u"S", u"B", u"\u00e9", "[S]\nA=\xff\xfe\xed\xbb\x8a\nB=\xe9\n"},
        // A last line without a line end gets one before the new line.
        {__LINE__, "[S]\r\nA=1", u"S", u"B", u"2", "[S]\r\nA=1\r\nB=2\r\n"},
        {__LINE__, "[S]\nA=1", u"T", u"B", u"2", "[S]\nA=1\n\n[T]\nB=2\n"},
        // UTF-16: a lone surrogate stays, and so does an odd last byte.
        {__LINE__, Utf16Le(u"[S]\r\nA=\xdc00\r\n") + "\x41", u"T", u"B", u"2",
         Utf16Le(u"[S]\r\nA=\xdc00\r\n\r\n[T]\r\nB=2\r\n") + "\x41"},
    };
    TempDir dir;
    const std::string path = dir.File("keep.ini");
    const WString file = dir.WinFile("keep.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        ASSERT_TRUE(vtltest::WriteTextFile(path, c.before));
        if (c.before == kBomFile) {  // read as text, U+FFFD for each byte of the surrogate
            EXPECT_EQ("abc\r\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd=first", Text(GetString("Main", "Letters", "", 64, file)));
        }
        EXPECT_TRUE(g_win32.WritePrivateProfileStringW(c.section, c.key, c.value, file.c_str()));
        std::string bytes;
        ASSERT_TRUE(vtltest::ReadTextFile(path, &bytes));
        EXPECT_EQ(c.after, bytes);
    }
}

TEST(ProfileParser, ArbitraryBytesNeverCrashAndEditsKeepTheRest) {
    using namespace vtl::platform::posix;
    uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const std::string pieces[] = {"[", "]", "=", ";", "\"", "'", "\r\n", "\n", " ", "\xff\xfe", "\xef\xbb\xbf",
                                  "\xc3", "A", "k", "\x1a", std::string(1, '\0')};
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        int n = next() % 48;
        for (int i = 0; i < n; ++i) s += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        IniFile f = ParseIniText(s);
        IniSetKey(&f, u"Sec", u"Key", u"v");
        const IniSection* sec = FindIniSection(f, u"sec");
        ASSERT_NE(nullptr, sec) << "round " << round;
        const IniKey* key = FindIniKey(*sec, u"KEY");
        ASSERT_NE(nullptr, key) << "round " << round;
        EXPECT_EQ(u"v", key->value);
        IniFile again = ParseIniText(EncodeIniFile(f));
        ASSERT_NE(nullptr, FindIniSection(again, u"Sec")) << "round " << round;
    }
}
#endif

}  // namespace
