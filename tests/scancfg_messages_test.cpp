// What scancfg tells a user, computed without running it: the words for each
// Win32 error a write of the store can end with, control characters made
// visible, and the folders the module cannot work in.
#if __has_include("scancfg_errors.h")
#include <gtest/gtest.h>

#include <string>

#include "platform/registry_file.h"
#include "reg_fixture.h"
#include "scancfg_errors.h"
#include "scancfg_fields.h"
#include "scancfg_install.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each error the registry layer gives a failed write names what must change.
TEST(ScancfgMessages, EveryWriteErrorSaysWhatMustChange) {
    vtltest::ScopedRegistry registry;
#ifndef _WIN32
    ASSERT_TRUE(vtltest::WriteTextFile(registry.FilePath(), "Windows Registry Editor Version 5.00\r\n"));
    const std::string file = "the registry file \"" + registry.FilePath() + "\"";
#else
    const std::string file = "the registry";
#endif
    const struct {
        LONG code;
        std::string says;
    } cases[] = {
        {ERROR_LOCK_VIOLATION, "another process is writing " + file + " (it held the file's lock for more than 5 s)"},
        {ERROR_DISK_FULL, "is full; free some space on it"},
        {ERROR_WRITE_PROTECT, "is read-only (write-protected or mounted read-only)"},
        {ERROR_FILE_TOO_LARGE, "would pass the file size limit of this process (ulimit -f)"},
        {ERROR_FILENAME_EXCED_RANGE, "is too long for the temporary file that a write needs"},
        {ERROR_REGISTRY_CORRUPT, "is damaged and was left as it is"},
        {1234, "failed with Windows error 1234"},
    };
    for (const auto& c : cases) {
        const std::string why = scancfg::WhyWriteFailed(c.code, "HKLM\\Software\\Store");
        EXPECT_TRUE(Contains(why, c.says)) << c.code << ": " << why;
    }
#ifndef _WIN32
    // Access denied: the file's mode, which binds its owner and root alike here.
    ASSERT_EQ(0, chmod(registry.FilePath().c_str(), 0444));
    EXPECT_TRUE(Contains(scancfg::WhyWriteFailed(ERROR_ACCESS_DENIED, "HKLM\\S"),
                         file + " is read-only (mode 0444): make it writable (chmod u+w)"));
#else
    EXPECT_TRUE(Contains(scancfg::WhyWriteFailed(ERROR_ACCESS_DENIED, "HKLM\\S"), "access to HKLM\\S is denied"));
#endif
}

TEST(ScancfgMessages, ControlCharactersAndBrokenUtf8AreShownEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain J\xC3\xBCrgen \xCE\xA9mega", "plain J\xC3\xBCrgen \xCE\xA9mega"},
        {"a\x1b[31mb", "a\\x1b[31mb"},
        {"tab\tline\nend\r", "tab\\x09line\\x0aend\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"csi\xC2\x9b", "csi\\u009b"},      // C1 as UTF-8
        {"bad\xff\xC3", "bad\\xff\\xc3"},   // no UTF-8 at all, and a cut sequence
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate written as UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, scancfg::Printable(c.in));
        EXPECT_EQ("\"" + c.out + "\"", scancfg::QuotePath(c.in));
    }
    EXPECT_EQ("\"a\\x1b\"", scancfg::QuoteArg("a\x1b"));
}

TEST(ScancfgMessages, FoldersTheModuleCannotWorkInAreNamed) {
#ifdef _WIN32
    const std::string root = "C:\\";
#else
    const std::string root = "/";
#endif
    EXPECT_EQ("", scancfg::FolderProblem(root + "inst"));
    // 259 units in all are the most: "Z:" on Linux, then the folder, then "\NetConfig.ini".
    const size_t prefix = scancfg::WinPathOf(root).size() - 1;
    const std::string fits = root + std::string(scancfg::kModulePathUnits - prefix - 1 - 14, 'a');
    EXPECT_EQ("", scancfg::FolderProblem(fits));
    EXPECT_TRUE(Contains(scancfg::FolderProblem(fits + "a"), "is too deep: its paths reach 260 UTF-16 units (NetConfig.ini)"));
    // Units, not bytes: each of these is one unit in three bytes.
    const std::string wide = root + [] {
        std::string s;
        for (size_t i = 0; i < 200; ++i) s += "\xE2\x82\xAC";
        return s;
    }();
    EXPECT_EQ("", scancfg::FolderProblem(wide));
#ifndef _WIN32
    EXPECT_TRUE(Contains(scancfg::FolderProblem("/inst\xff/x"), "has a name that is not UTF-8 (byte 0xff at offset 5)"));
#endif
}

}  // namespace
#endif
