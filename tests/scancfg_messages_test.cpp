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
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each Win32 code that a read or write of the store can end with has words
// that name what must change; none is left as a bare number.
TEST(ScancfgMessages, EveryRegistryErrorSaysWhatMustChange) {
    vtltest::ScopedRegistry registry;
#ifndef _WIN32
    ASSERT_TRUE(vtltest::WriteTextFile(registry.FilePath(), "Windows Registry Editor Version 5.00\r\n"));
    const std::string file = "the registry file \"" + registry.FilePath() + "\"";
    const char* tooLarge = "would make it larger than 16 MiB, the most a registry file may hold";
#else
    const std::string file = "the registry";
    const char* tooLarge = "the registry refused to grow";
#endif
    using scancfg::RegistryAccess;
    const RegistryAccess kRead = RegistryAccess::kRead, kWrite = RegistryAccess::kWrite;
    const struct {
        LONG code;
        RegistryAccess access;
        std::string says;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, kRead, "disappeared while this program used it"},
        {ERROR_PATH_NOT_FOUND, kWrite, "disappeared while this program used it"},
        {4, kRead, "may open no more files (ulimit -n)"},
        {ERROR_INVALID_HANDLE, kRead, "a fault of this program or the module, not of the store"},
        {ERROR_NOT_ENOUGH_MEMORY, kRead, "ran out of memory reading"},
        {14, kWrite, "ran out of memory writing"},
        {ERROR_WRITE_PROTECT, kWrite, "is read-only (write-protected or mounted read-only)"},
        {31, kRead, "failed in the system below it with an error that has no Win32 name"},
        {ERROR_SHARING_VIOLATION, kRead, "another process holds"},
        {ERROR_LOCK_VIOLATION, kWrite, "another process is writing " + file + " (it held the file's lock for more than 5 s)"},
        {50, kRead, "does not support"},
        {ERROR_INVALID_PARAMETER, kWrite, "was refused as a wrong call"},
        {ERROR_DISK_FULL, kWrite, "is full; free some space on it"},
        {120, kRead, "does not support"},
        {ERROR_INSUFFICIENT_BUFFER, kRead, "was refused as a wrong call"},
        {ERROR_INVALID_NAME, kRead, "has a name that a Windows path can't carry (a \\ in it, or bytes that are not UTF-8)"},
        {ERROR_FILENAME_EXCED_RANGE, kWrite, "is too long for the temporary file that a write needs"},
        {ERROR_FILENAME_EXCED_RANGE, kRead, "is too long to be opened"},
        {ERROR_FILE_TOO_LARGE, kWrite, tooLarge},
        {ERROR_MORE_DATA, kRead, "was refused as a wrong call"},
        {1009, kRead, "is damaged and was left as it is"},
        {1010, kRead, "was refused as a wrong call"},
        {1011, kRead, "failed in the storage below it"},
        {1012, kRead, "failed in the storage below it"},
        {1013, kWrite, "failed in the storage below it"},
        {ERROR_REGISTRY_CORRUPT, kWrite, "is damaged and was left as it is"},
        {ERROR_REGISTRY_IO_FAILED, kRead, "no longer a regular file of at most 16 MiB"},
        {1018, kWrite, "deleted the key"},
        {ERROR_NO_UNICODE_TRANSLATION, kRead, "holds text that is not valid Unicode"},
        {1117, kRead, "failed in the storage below it"},
    };
    for (const auto& c : cases) {
        const std::string why = scancfg::WhyFailed(c.code, c.access, "HKLM\\Software\\Store");
        EXPECT_TRUE(Contains(why, c.says)) << c.code << ": " << why;
        EXPECT_FALSE(Contains(why, "can't tell apart")) << c.code << ": " << why;
        EXPECT_FALSE(Contains(why, "Windows error")) << c.code << ": " << why;
    }
    // A code of no table still says what failed and where to look.
    EXPECT_TRUE(Contains(scancfg::WhyReadFailed(9999, "HKLM\\S"), "reading HKLM\\S failed for a reason this program can't tell apart (Win32 code 9999, 0x270f)"));
#ifndef _WIN32
    // The file size limit of the process, when it is what stopped the write.
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const std::string why = scancfg::WhyWriteFailed(ERROR_FILE_TOO_LARGE, "HKLM\\S");
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
    EXPECT_TRUE(Contains(why, "would pass the file size limit of this process (ulimit -f, 4096 bytes)")) << why;
    // Access denied: the file's mode, which binds its owner and root alike here.
    ASSERT_EQ(0, chmod(registry.FilePath().c_str(), 0444));
    EXPECT_TRUE(Contains(scancfg::WhyWriteFailed(ERROR_ACCESS_DENIED, "HKLM\\S"),
                         file + " is read-only (mode 0444): make it writable (chmod u+w)"));
    EXPECT_TRUE(Contains(scancfg::WhyReadFailed(ERROR_ACCESS_DENIED, "HKLM\\S"), "may not read " + file));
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
