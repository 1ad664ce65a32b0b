// Windows paths converted for the system calls at the edge of each buffer
// that holds them: the file calls convert a path of up to 340 units on the
// stack and longer ones on the heap; each unit outside ASCII takes up to three
// bytes. A path at the edge must reach the same file as any other. Windows
// (Wine) refuses the names too long as well.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "platform/win32.h"
#include "test_support.h"

using vtl::platform::g_win32;
using vtltest::TempDir;
using vtltest::WString;

namespace {

const char16_t kCjk = u'\x4E2D';  // three bytes in UTF-8

// Faults caught: the stack buffer's bound off by a unit or two ("Z:\" and
// 341 units of three bytes overflow it: the address sanitizer sees it), and a
// path at the edge cut or converted wrong. No file of a name this long can
// exist, so each call fails; only calls that make nothing are used, since
// Wine cuts such a name to what the file system takes.
TEST(PathBounds, PathsOfThreeByteUnitsAroundTheStackBuffer) {
    for (size_t units = 336; units <= 346; ++units) {
        for (const char* prefix : {"Z:\\", "Z:", ""}) {
            SCOPED_TRACE(testing::Message() << prefix << " + " << units << " units");
            const WString path = vtltest::Utf8ToUtf16(prefix) + WString(units, kCjk);
            EXPECT_EQ(INVALID_HANDLE_VALUE, g_win32.CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                                 OPEN_EXISTING, 0, nullptr));
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, g_win32.GetFileAttributesW(path.c_str()));
            EXPECT_FALSE(g_win32.DeleteFileW(path.c_str()));
            EXPECT_FALSE(g_win32.RemoveDirectoryW(path.c_str()));
        }
    }
    // A surrogate pair (two units, four bytes) at the edge.
    for (size_t units = 336; units <= 342; ++units) {
        const WString path = WTXT("Z:\\") + WString(units - 2, kCjk) + WTXT("\xD83D\xDE00");
        EXPECT_EQ(INVALID_HANDLE_VALUE, g_win32.CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                             0, nullptr)) << units;
    }
}

#ifndef _WIN32
// Paths that exist, of total length around the edge (folders of 80 CJK
// units each): each one opens the file it names and no other. Fault caught:
// a conversion at the edge that drops or doubles a unit.
TEST(PathBounds, FilesAtTheEdgeAreReachedByTheirWholePath) {
    TempDir dir;
    const WString base = dir.WinPath();
    const WString folder(80, kCjk);
    std::string native = dir.Path();
    WString win = base;
    for (int i = 0; i < 3; ++i) {
        native += "/" + vtltest::Utf16ToUtf8(folder);
        win += WTXT("\\") + folder;
        ASSERT_TRUE(vtltest::MakeDir(native)) << strerror(errno);
    }
    // Names that bring the whole path to 338..343 units.
    for (size_t total = 338; total <= 343; ++total) {
        if (win.size() + 2 > total) continue;
        const size_t nameUnits = total - win.size() - 1;
        const WString name(nameUnits, kCjk);
        const WString path = win + WTXT("\\") + name;
        ASSERT_EQ(total, path.size());
        SCOPED_TRACE(total);
        HANDLE h = g_win32.CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DWORD n = 0;
        EXPECT_TRUE(g_win32.WriteFile(h, "x", 1, &n, nullptr));
        EXPECT_TRUE(g_win32.CloseHandle(h));
        std::string bytes;
        EXPECT_TRUE(vtltest::ReadTextFile(native + "/" + vtltest::Utf16ToUtf8(name), &bytes));
        EXPECT_EQ("x", bytes);
        EXPECT_TRUE(g_win32.DeleteFileW(path.c_str()));
        EXPECT_FALSE(vtltest::FileExists(native + "/" + vtltest::Utf16ToUtf8(name)));
    }
}
#endif  // !_WIN32

}  // namespace
