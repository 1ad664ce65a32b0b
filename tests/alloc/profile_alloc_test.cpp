// Allocation failure in the Linux layer's profile and text functions: each
// call is run with its first, second, ... allocation failing until a run
// needs no more, and every run must end normally with Windows' result for a
// failure (the default, or FALSE, and ERROR_NOT_ENOUGH_MEMORY) or the whole
// result.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "alloc/alloc_failure.h"
#include "platform/win32.h"
#include "test_support.h"
#include "util/utf.h"

namespace {

using vtlalloc::EveryAllocationFails;

// The run's own temporary folder (under TMPDIR), removed with what it holds.
struct Folder {
    vtltest::TempDir dir;
    std::string path = dir.Path();

    // The entries but the write lock of a file ("<name>.lock"), which stays.
    size_t Entries() const {
        size_t n = 0;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                const bool lock = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0;
                if (name[0] != '.' && !lock) ++n;
            }
            closedir(d);
        }
        return n;
    }
};

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Read(const std::string& path) {
    std::ostringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

// Widens byte by byte, which is right only for ASCII paths. The slashes stay as they are:
// "/tmp/x/a.ini" becomes "Z:/tmp/x/a.ini".
vtl::util::WString WinPath(const std::string& path) { return u"Z:" + vtl::util::WString(path.begin(), path.end()); }

const std::string kIni = "[Main]\r\nKey=a long enough value to be allocated\r\nNumber=42\r\n";

TEST(AllocationFailure, ProfileReadsGiveTheDefault) {
    Folder dir;
    Write(dir.path + "/a.ini", kIni);
    const vtl::util::WString file = WinPath(dir.path + "/a.ini");
    WCHAR buf[64];
    DWORD n = 0, error = 0;
    EveryAllocationFails(
        [&] {
            // The default ends in two blanks on purpose: the call drops trailing blanks from a
            // default, so a failed run gives "default" and the length 7.
            n = GetPrivateProfileStringW(u"Main", u"Key", u"default  ", buf, 64, file.c_str());
            // Read inside the run, straight after the call, before the expectations can disturb
            // the last error.
            error = GetLastError();
        },
        [&](bool failed) {
            if (failed) {
                EXPECT_EQ(vtl::util::WString(u"default"), vtl::util::WString(buf));
                EXPECT_EQ(7u, n);
                EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error);
            } else {
                EXPECT_EQ(vtl::util::WString(u"a long enough value to be allocated"), vtl::util::WString(buf));
            }
        });
    // A null section asks for the list of section names. The file has one, so the whole list is
    // "Main" and its terminator, 5 characters, then the final null. A failed run gives the empty
    // default: length 0 and two nulls.
    EveryAllocationFails(
        [&] { n = GetPrivateProfileStringW(nullptr, nullptr, u"", buf, 64, file.c_str()); },
        [&](bool failed) {
            EXPECT_EQ(failed ? 0u : 5u, n);
            EXPECT_EQ(0, buf[n]);  // the list's end, after the terminator of its last name
            EXPECT_EQ(0, failed ? buf[1] : buf[n - 1]);
        });
    UINT value = 0;
    EveryAllocationFails([&] { value = GetPrivateProfileIntW(u"Main", u"Number", 7, file.c_str()); },
                         [&](bool failed) { EXPECT_EQ(failed ? 7u : 42u, value); });
}

TEST(AllocationFailure, ProfileWriteFailsAndLeavesTheFile) {
    Folder dir;
    const std::string path = dir.path + "/w.ini";
    const vtl::util::WString file = WinPath(path);
    BOOL ok = FALSE;
    DWORD error = 0;
    // Each run starts from the same file; the allocation count starts after it.
    Write(path, kIni);
    // A failed run must leave kIni intact, and the check writes it afresh before the next. The run
    // in which nothing fails comes last, so it needs no restoring.
    EveryAllocationFails(
        [&] {
            ok = WritePrivateProfileStringW(u"Main", u"Key", u"new", file.c_str());
            error = GetLastError();
        },
        [&](bool failed) {
            // The one entry is w.ini itself; its lock file isn't counted.
            EXPECT_EQ(1u, dir.Entries()) << "a temporary file was left behind";
            if (!failed) {
                EXPECT_TRUE(ok);
                EXPECT_EQ("[Main]\r\nKey=new\r\nNumber=42\r\n", Read(path));
                return;
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error);
            EXPECT_EQ(kIni, Read(path));
            Write(path, kIni);
        });
}

TEST(AllocationFailure, TextConversionsAllocateNothing) {
    // One ASCII letter, a two-byte and a four-byte sequence, then a three-byte encoded surrogate,
    // which UTF-8 forbids.
    const char utf8[] = "a\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80";
    WCHAR wide[16];
    char narrow[32];
    // Refuses from the very first allocation on. The expectations wait until the failure is
    // disarmed, because the test framework may allocate.
    vtlalloc::FailAllocationsAfter(0);
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 16);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, narrow, sizeof narrow, nullptr, nullptr);
    const int ansi = WideCharToMultiByte(CP_THREAD_ACP, 0, wide, units, narrow, sizeof narrow, nullptr, nullptr);
    const bool refused = vtlalloc::RefusedOne();
    vtlalloc::FailAllocationsAfter(-1);
    EXPECT_FALSE(refused);
    // 1 + 1 + 2 units for the valid characters, 2 for the forbidden sequence and 1 for the
    // terminator, which the length -1 includes. Back in UTF-8 that is 1 + 2 + 4 + 2 * 3 + 1 = 14
    // bytes.
    EXPECT_EQ(7, units);
    EXPECT_EQ(14, bytes);
    EXPECT_LT(0, ansi);
}

}  // namespace
