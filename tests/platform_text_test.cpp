// The text functions: UTF-8 and the thread's ANSI page both ways, lstrcpynW
// and CharUpperW. And damaged text: bytes that are not UTF-8 where the layer
// reads UTF-8, and items of a registry file's hex list that are no byte. Each
// is refused (or, where Windows substitutes, replaced), never taken as what it
// resembles.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

#ifndef _WIN32
#include <locale.h>

#include "platform/registry_file.h"
#endif

using vtl::platform::g_win32;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

#ifndef MB_ERR_INVALID_CHARS
#define MB_ERR_INVALID_CHARS 0x00000008  // the layer takes it; its header names only what the module uses
#endif

constexpr DWORD kMarkerError = 0xDEADBEEFu;

// --- text -------------------------------------------------------------------------

TEST(PlatformText, WideToUtf8) {
    const WString text = Utf8ToUtf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");  // a, e-acute, a CJK character, an emoji
    const std::string utf8 = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    // Size queries: with -1 the terminator counts.
    EXPECT_EQ(static_cast<int>(utf8.size()) + 1,
              g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<int>(utf8.size()), g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(),
                                                                         static_cast<int>(text.size()), nullptr, 0,
                                                                         nullptr, nullptr));
    char buf[32];
    memset(buf, 0xCC, sizeof buf);
    ASSERT_EQ(static_cast<int>(utf8.size()) + 1,
              g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buf, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(utf8, std::string(buf));
    EXPECT_EQ(static_cast<char>(0xCC), buf[utf8.size() + 1]);

    g_win32.SetLastError(kMarkerError);
    EXPECT_EQ(0, g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buf, 4, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());

    // An unpaired surrogate becomes U+FFFD.
    const WCHAR lone[] = {u'x', 0xD800, u'y', 0};
    ASSERT_EQ(6, g_win32.WideCharToMultiByte(CP_UTF8, 0, lone, -1, buf, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(std::string("x\xEF\xBF\xBDy"), std::string(buf));

}

TEST(PlatformText, Utf8ToWide) {
    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";
    WCHAR buf[16];
    for (auto& c : buf) c = 0xCCCC;
    ASSERT_EQ(5, g_win32.MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, buf, 16));
    EXPECT_EQ(Utf8ToUtf16(utf8), WString(buf));
    EXPECT_EQ(0xCCCC, buf[5]);
    EXPECT_EQ(4, g_win32.MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), nullptr, 0));

    const char bad[] = "a\xFF" "b";
    ASSERT_EQ(4, g_win32.MultiByteToWideChar(CP_UTF8, 0, bad, -1, buf, 16));
    EXPECT_EQ(0xFFFD, buf[1]);
    g_win32.SetLastError(kMarkerError);
    EXPECT_EQ(0, g_win32.MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, buf, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), g_win32.GetLastError());
    g_win32.SetLastError(kMarkerError);
    EXPECT_EQ(0, g_win32.MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, buf, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());
}

// The thread's ANSI code set lacks a CJK character: it becomes the default
// character. On Linux the test thread runs in the C (ASCII) locale; under Wine
// the code page is a Western one, which lacks it as well.
TEST(PlatformText, ThreadCodePageUsesDefaultCharacter) {
    std::string plain, custom;
    BOOL usedPlain = 7, usedCustom = 7, usedAscii = 7;
    int nPlain = 0, nCustom = 0, nAscii = 0;
    std::thread worker([&] {
#ifndef _WIN32
        locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        locale_t before = uselocale(c);
#endif
        const WString text = Utf8ToUtf16("a\xE4\xB8\xAD" "b");
        char buf[16];
        nPlain = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, buf, sizeof buf, nullptr, &usedPlain);
        plain = buf;
        nCustom = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, buf, sizeof buf, "#", &usedCustom);
        custom = buf;
        nAscii = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, Utf8ToUtf16("plain").c_str(), -1, buf, sizeof buf, nullptr,
                                             &usedAscii);
        // The terminator-free form of the log writer: no flag pointer at all.
        EXPECT_EQ(3, g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), 3, buf, sizeof buf, nullptr,
                                                 nullptr));
#ifndef _WIN32
        uselocale(before);
        freelocale(c);
#endif
    });
    worker.join();
    EXPECT_EQ(4, nPlain);
    EXPECT_EQ("a?b", plain);
    EXPECT_TRUE(usedPlain);
    EXPECT_EQ(4, nCustom);
    EXPECT_EQ("a#b", custom);
    EXPECT_TRUE(usedCustom);
    EXPECT_EQ(6, nAscii);
    EXPECT_FALSE(usedAscii);
}

#ifndef _WIN32
// Linux only: a thread in a UTF-8 locale gets UTF-8 from the ANSI code page.
TEST(PlatformText, ThreadCodePageFollowsTheThreadLocale) {
    std::string out;
    std::thread worker([&] {
        locale_t u = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!u) return;
        locale_t before = uselocale(u);
        char buf[16] = {0};
        g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, Utf8ToUtf16("a\xE4\xB8\xAD").c_str(), -1, buf, sizeof buf, nullptr, nullptr);
        out = buf;
        uselocale(before);
        freelocale(u);
    });
    worker.join();
    EXPECT_EQ("a\xE4\xB8\xAD", out);
}
#endif

// ASCII is copied in runs: a buffer that ends inside a run is filled to its
// end and not past it, the call fails as too small, and a size query counts
// every unit; mixed text converts the same around the runs. In the thread's
// page in the C locale and in UTF-8.
TEST(PlatformText, AsciiRunsStopAtTheBuffersEnd) {
    const WString ascii = Utf8ToUtf16("plain text");
    const WString mixed = Utf8ToUtf16("ab\xE4\xB8\xAD" "cd");  // a CJK character: no ANSI page of the tests has it
    for (UINT page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_THREAD_ACP)}) {
        SCOPED_TRACE(page);
        std::thread worker([&] {
#ifndef _WIN32
            locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
            locale_t before = uselocale(c);
#endif
            EXPECT_EQ(11, g_win32.WideCharToMultiByte(page, 0, ascii.c_str(), -1, nullptr, 0, nullptr, nullptr));
            char buf[16];
            memset(buf, 0xCC, sizeof buf);
            g_win32.SetLastError(kMarkerError);
            EXPECT_EQ(0, g_win32.WideCharToMultiByte(page, 0, ascii.c_str(), -1, buf, 4, nullptr, nullptr));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());
            EXPECT_EQ(static_cast<char>(0xCC), buf[4]) << "written past the buffer";
            memset(buf, 0xCC, sizeof buf);
            ASSERT_EQ(11, g_win32.WideCharToMultiByte(page, 0, ascii.c_str(), -1, buf, 11, nullptr, nullptr));
            EXPECT_EQ("plain text", std::string(buf));
            memset(buf, 0xCC, sizeof buf);
            const std::string want = page == CP_UTF8 ? "ab\xE4\xB8\xAD" "cd" : "ab?cd";
            ASSERT_EQ(static_cast<int>(want.size()) + 1,
                      g_win32.WideCharToMultiByte(page, 0, mixed.c_str(), -1, buf, sizeof buf, nullptr, nullptr));
            EXPECT_EQ(want, std::string(buf));
#ifndef _WIN32
            uselocale(before);
            freelocale(c);
#endif
        });
        worker.join();
    }
}

TEST(PlatformText, LstrcpynCutsAndTerminates) {
    const struct {
        int max;
        const char* expect;
    } cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {100, "abcdef"}};
    const WString src = Utf8ToUtf16("abcdef");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        WCHAR buf[16];
        for (auto& u : buf) u = 0xCCCC;
        EXPECT_EQ(buf, g_win32.lstrcpynW(buf, src.c_str(), c.max));
        EXPECT_EQ(Utf8ToUtf16(c.expect), WString(buf));
        size_t len = strlen(c.expect);
        if (len + 1 < 16) {
            EXPECT_EQ(0xCCCC, buf[len + 1]) << "wrote past the terminator";
        }
    }
}

TEST(PlatformText, CharUpper) {
    WString text = Utf8ToUtf16("abc-xyz \xC3\xA9\xC3\xBF 09");  // ..., e-acute, y-diaeresis
    EXPECT_EQ(&text[0], g_win32.CharUpperW(&text[0]));
    EXPECT_EQ(Utf8ToUtf16("ABC-XYZ \xC3\x89\xC5\xB8 09"), text);
    // A "pointer" below 0x10000 carries one character by value.
    EXPECT_EQ(static_cast<uintptr_t>(u'Q'),
              reinterpret_cast<uintptr_t>(g_win32.CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(u'q')))));
}

// --- damaged text ---------------------------------------------------------------

struct Utf8Case {
    std::string bytes;
    bool valid;       // taken with MB_ERR_INVALID_CHARS
    WString without;  // converted without the flag
};

// A stray byte at each place of the eight-byte ASCII steps and the tail.
std::vector<Utf8Case> Utf8Cases() {
    std::vector<Utf8Case> cases;
    for (size_t at : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 23u}) {
        for (unsigned stray : {0x80u, 0xBFu, 0xFFu}) {
            std::string bytes(24, 'a');
            bytes[at] = static_cast<char>(stray);
            WString without(24, u'a');
            without[at] = u'\xFFFD';
            cases.push_back({bytes, false, without});
        }
    }
    cases.push_back({std::string(16, 'a') + "\xC3\xA9", true, WString(16, u'a') + WString(1, u'\xE9')});
    cases.push_back({"abcdefg\xE4\xB8\xAD" "abcdefgh", true, WTXT("abcdefg\x4E2D") WTXT("abcdefgh")});
    return cases;
}

// Faults caught: a stray 0x80 (or another byte above 0x7F) taken as ASCII
// by the eight-byte steps or the tail; a bad byte accepted under
// MB_ERR_INVALID_CHARS; a replacement that swallows the next character.
TEST(DamagedText, StrayBytesInUtf8AreRefusedOrReplacedWhereverTheyStand) {
    for (const Utf8Case& c : Utf8Cases()) {
        SCOPED_TRACE(testing::Message() << "at " << c.bytes.find_first_not_of('a') << ": "
                                        << testing::PrintToString(c.bytes));
        const int n = static_cast<int>(c.bytes.size());
        WCHAR out[64];
        const int strict = g_win32.MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), n, out, 64);
        if (c.valid) {
            EXPECT_EQ(static_cast<int>(c.without.size()), strict);
        } else {
            EXPECT_EQ(0, strict);
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), g_win32.GetLastError());
        }
        std::fill(out, out + 64, WCHAR(0xCCCC));
        const int loose = g_win32.MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), n, out, 64);
        ASSERT_EQ(static_cast<int>(c.without.size()), loose);
        EXPECT_EQ(c.without, WString(out, out + loose));
        EXPECT_EQ(WCHAR(0xCCCC), out[loose]);
        EXPECT_EQ(loose, g_win32.MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), n, nullptr, 0));  // the size alone
    }
}

// Faults caught: a conversion that needs one unit more than the buffer holds
// reported as done (the caller then reads a text without its end), or one
// that writes past the buffer. Each length up to past one eight-unit step,
// with a unit of three bytes at its end or none.
TEST(DamagedText, AConversionOneUnitLongerThanItsBufferFails) {
    for (size_t ascii = 0; ascii <= 17; ++ascii) {
        for (bool wide : {false, true}) {
            SCOPED_TRACE(testing::Message() << ascii << " ASCII units" << (wide ? " and U+4E2D" : ""));
            WString text(ascii, u'a');
            if (wide) text += u'\x4E2D';
            if (text.empty()) continue;
            const int units = static_cast<int>(text.size());
            const int bytes = g_win32.WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
            ASSERT_EQ(static_cast<int>(ascii + (wide ? 3 : 0)), bytes);
            std::vector<char> narrow(static_cast<size_t>(bytes) + 1, '\x5A');
            if (bytes > 1) {  // (a buffer of 0 asks for the size)
                EXPECT_EQ(0, g_win32.WideCharToMultiByte(CP_UTF8, 0, text.data(), units, narrow.data(), bytes - 1,
                                                         nullptr, nullptr));
                EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());
                EXPECT_EQ('\x5A', narrow[static_cast<size_t>(bytes) - 1]) << "written past the buffer";
            }
            ASSERT_EQ(bytes, g_win32.WideCharToMultiByte(CP_UTF8, 0, text.data(), units, narrow.data(), bytes, nullptr,
                                                         nullptr));
            EXPECT_EQ('\x5A', narrow[static_cast<size_t>(bytes)]);
            std::vector<WCHAR> back(text.size() + 1, WCHAR(0xCCCC));
            if (units > 1) {
                EXPECT_EQ(0, g_win32.MultiByteToWideChar(CP_UTF8, 0, narrow.data(), bytes, back.data(), units - 1));
                EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());
                EXPECT_EQ(WCHAR(0xCCCC), back[text.size() - 1]) << "written past the buffer";
            }
            ASSERT_EQ(units, g_win32.MultiByteToWideChar(CP_UTF8, 0, narrow.data(), bytes, back.data(), units));
            EXPECT_EQ(text, WString(back.data(), back.data() + units));
        }
    }
}

#ifndef _WIN32
// Faults caught: a registry file with a stray byte taken as text, or with a
// hex item of one or three digits taken as a byte; each is damage at its
// line, and nothing is read from the file.
TEST(DamagedText, ARegistryFileWithAByteThatIsNoTextOrNoByteIsRefused) {
    const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest]\r\n";
    struct Case {
        std::string line;
        const char* says;
    } cases[] = {
        {"\"A\"=\"\x80\"", "not valid UTF-8"},
        {"\"abcdefgh\x80\"=dword:00000001", "not valid UTF-8"},
        {"\"A\"=\"abcdefghijklmnop\x80q\"", "not valid UTF-8"},
        {"\"A\"=hex:100", "not a hexadecimal byte"},
        {"\"A\"=hex:01,100,02", "not a hexadecimal byte"},
        {"\"A\"=hex(7):0g", "not a hexadecimal byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        vtltest::ScopedRegistry reg;
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), head + c.line + "\r\n"));
        const vtl::platform::RegistryFileReport report = vtl::platform::CheckRegistryFile();
        EXPECT_EQ(vtl::platform::RegistryFileState::kDamaged, report.state);
        EXPECT_EQ(4u, report.line);
        EXPECT_NE(std::string::npos, report.problem.find(c.says)) << report.problem;
        vtl::util::RegKey k;
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT,
                  g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, KEY_READ, k.Receive()));
    }
    // The same items well formed are read.
    vtltest::ScopedRegistry reg;
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), head + "\"A\"=hex:01,ff,0A\r\n\"B\"=\"\xC3\xA9\"\r\n"));
    EXPECT_EQ(vtl::platform::RegistryFileState::kOk, vtl::platform::CheckRegistryFile().state);
}
#endif

}  // namespace
