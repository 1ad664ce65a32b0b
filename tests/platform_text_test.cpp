// Damaged text: bytes that are not UTF-8 where the layer reads UTF-8, and
// items of a registry file's hex list that are no byte. Each is refused (or,
// where Windows substitutes, replaced), never taken as what it resembles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

#ifndef _WIN32
#include "platform/registry_file.h"
#endif

using vtl::platform::g_win32;
using vtltest::WString;

namespace {

#ifndef MB_ERR_INVALID_CHARS
#define MB_ERR_INVALID_CHARS 0x00000008  // the layer takes it; its header names only what the module uses
#endif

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
