// The file, named-mutex and text functions of the platform layer. The same
// tests run against Windows' own functions under Wine, which is what keeps the
// Linux layer honest.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <iostream>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

#include "child_modes.h"
#include "platform/win32.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include "platform/posix/posix_internal.h"
#include "platform/posix/unique_fd.h"
#endif

using vtl::platform::g_win32;
using vtltest::TempDir;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

// Put into the thread's last error before a call, so that the code read afterwards is known to
// come from that call. It also shows a call that must clear the error: where ERROR_SUCCESS is
// expected, a leftover marker fails the test. The tests here call through g_win32, which leads to
// the Linux layer or to the Windows functions, and compare results, last errors and the files left
// on disk. Read the last error before making another platform call, which may change it.
constexpr DWORD kMarkerError = 0xDEADBEEFu;
constexpr DWORD kErrorNotOwner = 288;
constexpr DWORD kErrorDirNotEmpty = 145;

// Sets the value that g_win32.GetLastError() reads back: the system's own on Windows, the layer's
// on Linux.
void SetLastErrorForTest(DWORD code) {
#ifdef _WIN32
    SetLastError(code);
#else
    vtl::platform::posix::SetLastErrorCode(code);
#endif
}

// --- files ------------------------------------------------------------------

enum class Target { Missing, Existing, ReadOnly, Directory, MissingFolder };

// The switch has no default, so a compiler can warn when a new target is not named here. The
// return after it serves values outside the enum.
const char* TargetName(Target t) {
    switch (t) {
        case Target::Missing: return "missing";
        case Target::Existing: return "existing";
        case Target::ReadOnly: return "read-only";
        case Target::Directory: return "directory";
        case Target::MissingFolder: return "in a missing folder";
    }
    return "?";
}

// Makes the target of a case in dir and returns its path as the module sees it.
WString MakeTarget(const TempDir& dir, Target t) {
    // The file names are fixed, so a folder serves one case. Existing files hold "abc", which is
    // where the size 3 in the table comes from. The checks are EXPECT because gtest's ASSERT needs
    // a function that returns void.
    switch (t) {
        case Target::Missing: return dir.WinFile("new.txt");
        case Target::Existing:
            EXPECT_TRUE(vtltest::WriteTextFile(dir.File("old.txt"), "abc"));
            return dir.WinFile("old.txt");
        case Target::ReadOnly:
            EXPECT_TRUE(vtltest::WriteTextFile(dir.File("ro.txt"), "abc"));
            // Set after the text is written, since the attribute would stand in the way of writing
            // it.
            EXPECT_TRUE(g_win32.SetFileAttributesW(dir.WinFile("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
            return dir.WinFile("ro.txt");
        case Target::Directory:
            EXPECT_TRUE(vtltest::MakeDir(dir.File("sub")));
            return dir.WinFile("sub");
        // The folder itself is absent, which must give ERROR_PATH_NOT_FOUND instead of
        // ERROR_FILE_NOT_FOUND.
        case Target::MissingFolder: return dir.WinFile("nofolder\\new.txt");
    }
    return WString();
}

// One row of the table: how the file is opened, what is at the path, and the expected outcome.
// sizeAfter is looked at only when the open succeeds.
struct CreateCase {
    DWORD disposition;
    DWORD access;
    Target target;
    bool opens;
    DWORD lastError;
    DWORD sizeAfter;  // size of the opened file
};

const DWORD RW = GENERIC_READ | GENERIC_WRITE;

// CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still set ERROR_ALREADY_EXISTS,
// which is how a caller tells an old file from a new one. They differ in what they leave:
// CREATE_ALWAYS empties the 3 bytes to 0, OPEN_ALWAYS keeps them. A directory in the way is
// ERROR_FILE_EXISTS for CREATE_NEW but ERROR_ACCESS_DENIED for the two OPEN dispositions.
const CreateCase kCreateCases[] = {
    {CREATE_NEW, RW, Target::Missing, true, ERROR_SUCCESS, 0},
    {CREATE_NEW, RW, Target::Existing, false, ERROR_FILE_EXISTS, 0},
    {CREATE_NEW, RW, Target::Directory, false, ERROR_FILE_EXISTS, 0},
    {CREATE_ALWAYS, RW, Target::Missing, true, ERROR_SUCCESS, 0},
    {CREATE_ALWAYS, RW, Target::Existing, true, ERROR_ALREADY_EXISTS, 0},
    {CREATE_ALWAYS, RW, Target::ReadOnly, false, ERROR_ACCESS_DENIED, 0},
    {OPEN_EXISTING, GENERIC_READ, Target::Missing, false, ERROR_FILE_NOT_FOUND, 0},
    {OPEN_EXISTING, RW, Target::Existing, true, ERROR_SUCCESS, 3},
    {OPEN_EXISTING, GENERIC_READ, Target::ReadOnly, true, ERROR_SUCCESS, 3},
    {OPEN_EXISTING, RW, Target::ReadOnly, false, ERROR_ACCESS_DENIED, 0},
    {OPEN_EXISTING, GENERIC_WRITE, Target::ReadOnly, false, ERROR_ACCESS_DENIED, 0},
    {OPEN_EXISTING, GENERIC_READ, Target::Directory, false, ERROR_ACCESS_DENIED, 0},
    {OPEN_EXISTING, GENERIC_READ, Target::MissingFolder, false, ERROR_PATH_NOT_FOUND, 0},
    {OPEN_ALWAYS, RW, Target::Missing, true, ERROR_SUCCESS, 0},
    {OPEN_ALWAYS, RW, Target::Existing, true, ERROR_ALREADY_EXISTS, 3},
    {OPEN_ALWAYS, RW, Target::ReadOnly, false, ERROR_ACCESS_DENIED, 0},
    {OPEN_ALWAYS, RW, Target::Directory, false, ERROR_ACCESS_DENIED, 0},
    {OPEN_ALWAYS, RW, Target::MissingFolder, false, ERROR_PATH_NOT_FOUND, 0},
    {TRUNCATE_EXISTING, GENERIC_WRITE, Target::Existing, true, ERROR_SUCCESS, 0},
    {TRUNCATE_EXISTING, GENERIC_WRITE, Target::Missing, false, ERROR_FILE_NOT_FOUND, 0},
    {TRUNCATE_EXISTING, GENERIC_WRITE, Target::ReadOnly, false, ERROR_ACCESS_DENIED, 0},
};

// Whether the file functions under test let a read-only file be opened for
// writing. Windows never does; Wine leaves the check to the Unix permissions,
// which root passes, so Wine run as root can't stand for Windows there.
bool OracleIgnoresReadOnly() {
#ifdef _WIN32
    // Wine's ntdll exports this function and Windows' own does not, so on Windows the probe ends
    // here.
    if (!GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) return false;
    TempDir dir;
    WString path = dir.WinFile("probe.txt");
    // Creating a read-only file with write access succeeds, because the attribute applies to later
    // opens. The second open below is the actual probe.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    bool opened = h != INVALID_HANDLE_VALUE;
    if (opened) CloseHandle(h);
    // Clears the attribute so that the temporary folder can be removed.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return opened;
#else
    // The Linux layer is held to the read-only rows even when the tests run as root.
    return false;
#endif
}

TEST(PlatformFiles, CreateFileDispositions) {
    const bool skipReadOnlyWrites = OracleIgnoresReadOnly();
    if (skipReadOnlyWrites) std::cout << "[ NOTE     ] Wine runs as root here: writing to read-only files is not checked\n";
    for (const CreateCase& c : kCreateCases) {
        // Leaves out only the rows that ask to write to a read-only file; opening one for reading
        // is still checked.
        if (skipReadOnlyWrites && c.target == Target::ReadOnly && (c.access & GENERIC_WRITE)) continue;
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << ", access 0x" << std::hex << c.access
                                        << ", target " << TargetName(c.target));
        // A fresh folder for each row: a new.txt left by an earlier row would turn a "missing"
        // target into an existing one.
        TempDir dir;
        WString path = MakeTarget(dir, c.target);
        // Set after MakeTarget, which makes platform calls of its own.
        SetLastErrorForTest(kMarkerError);
        HANDLE h = g_win32.CreateFileW(path.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Fetched before the checks, since GetFileSize and CloseHandle below may change it.
        DWORD err = g_win32.GetLastError();
        EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE);
        // A successful open must set its code too, even if that is ERROR_SUCCESS. A refused row
        // that names no code would have its error left unchecked.
        if (c.opens || c.lastError != ERROR_SUCCESS) {
            EXPECT_EQ(c.lastError, err);
        }
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(c.sizeAfter, g_win32.GetFileSize(h, nullptr));
            EXPECT_TRUE(g_win32.CloseHandle(h));
        }
        if (c.target == Target::ReadOnly)
            g_win32.SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // so TempDir can clean up
    }
}

TEST(PlatformFiles, ReadWriteSeekAndSize) {
    TempDir dir;
    WString path = dir.WinFile("data.bin");
    HANDLE h = g_win32.CreateFileW(path.c_str(), RW, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_ARCHIVE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Filled with a wrong value so that the check shows the call wrote the count.
    DWORD n = 0xCCCC;
    ASSERT_TRUE(g_win32.WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(11u, n);
    DWORD high = 0xCCCC;
    EXPECT_EQ(11u, g_win32.GetFileSize(h, &high));
    EXPECT_EQ(0u, high);

    // In and out parameter: the high half of the distance going in, the high half of the new
    // position coming out.
    LONG moveHigh = 0;
    EXPECT_EQ(6u, g_win32.SetFilePointer(h, 6, &moveHigh, FILE_BEGIN));
    EXPECT_EQ(0, moveHigh);
    char buf[16] = {0};
    // From position 6 of the 11 bytes, 5 are left although 16 are asked for: a short read is a
    // success. The buffer was zeroed, so the text is terminated.
    ASSERT_TRUE(g_win32.ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(5u, n);
    EXPECT_STREQ("world", buf);
    ASSERT_TRUE(g_win32.ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success with 0 bytes
    EXPECT_EQ(0u, n);

    // 11 - 6 = 5, the position of the space, which the next write turns into an underscore. The
    // "!" at the end then makes the file 12 bytes long.
    EXPECT_EQ(5u, g_win32.SetFilePointer(h, -6, nullptr, FILE_END));
    ASSERT_TRUE(g_win32.WriteFile(h, "_", 1, &n, nullptr));
    EXPECT_EQ(11u, g_win32.SetFilePointer(h, 0, nullptr, FILE_END));
    ASSERT_TRUE(g_win32.WriteFile(h, "!", 1, &n, nullptr));

    // Before the start of the file.
    SetLastErrorForTest(kMarkerError);
    // The position is 12 after the last write, so -100 lands before the start.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, g_win32.SetFilePointer(h, -100, nullptr, FILE_CURRENT));
    EXPECT_EQ(131u, g_win32.GetLastError());  // ERROR_NEGATIVE_SEEK
    // From every origin, and the pointer stays where it was.
    for (DWORD method : {FILE_BEGIN, FILE_CURRENT, FILE_END}) {
        SetLastErrorForTest(kMarkerError);
        // The file is 12 bytes long and the position is 12, so -13 leads to -1 from the current
        // position and from the end, and to -13 from the start.
        EXPECT_EQ(INVALID_SET_FILE_POINTER, g_win32.SetFilePointer(h, -13, nullptr, method)) << method;
        EXPECT_EQ(131u, g_win32.GetLastError()) << method;
        // Moving by 0 from the current position is the way to read the position.
        EXPECT_EQ(12u, g_win32.SetFilePointer(h, 0, nullptr, FILE_CURRENT)) << method;
    }

    // A position past 4 GiB goes through the high part both ways.
    moveHigh = 1;
    // High part 1 and low part 8 mean 4294967296 + 8. The return value carries the low half and
    // moveHigh the high half.
    EXPECT_EQ(8u, g_win32.SetFilePointer(h, 8, &moveHigh, FILE_BEGIN));
    EXPECT_EQ(1, moveHigh);
    EXPECT_TRUE(g_win32.CloseHandle(h));

    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("data.bin"), &bytes));
    // Still 12 bytes: moving the pointer far past the end did not make the file grow.
    EXPECT_EQ("hello_world!", bytes);
}

TEST(PlatformFiles, ReadOnlyHandleCannotWriteAndClosedHandleIsInvalid) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("a.txt"), "abc"));
    HANDLE h = g_win32.CreateFileW(dir.WinFile("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0xCCCC;
    SetLastErrorForTest(kMarkerError);
    EXPECT_FALSE(g_win32.WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_win32.GetLastError());
    // A refused write must set the count to 0, not leave the old value in it.
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(g_win32.CloseHandle(h));

    SetLastErrorForTest(kMarkerError);
    // Uses the closed value on purpose: a second close and a size query must both fail with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(g_win32.CloseHandle(h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), g_win32.GetLastError());
    SetLastErrorForTest(kMarkerError);
    EXPECT_EQ(INVALID_FILE_SIZE, g_win32.GetFileSize(h, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), g_win32.GetLastError());
}

TEST(PlatformFiles, CreateReadOnlyFileGivesWritableHandle) {
    TempDir dir;
    WString path = dir.WinFile("ro-new.txt");
    // The attribute governs later opens, so the handle that creates the file keeps the write
    // access it asked for.
    HANDLE h = g_win32.CreateFileW(path.c_str(), RW, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    EXPECT_TRUE(g_win32.WriteFile(h, "abc", 3, &n, nullptr));
    EXPECT_TRUE(g_win32.CloseHandle(h));
    DWORD attrs = g_win32.GetFileAttributesW(path.c_str());
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), attrs & FILE_ATTRIBUTE_READONLY);
    // Cleared again so that the temporary folder can be removed.
    EXPECT_TRUE(g_win32.SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST(PlatformFiles, Attributes) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("f.txt"), "x"));
    ASSERT_TRUE(vtltest::MakeDir(dir.File("d")));
    WString file = dir.WinFile("f.txt");

    DWORD attrs = g_win32.GetFileAttributesW(file.c_str());
    EXPECT_EQ(0u, attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) << std::hex << attrs;
    // A plain file may report either bit, so one of the two is enough; the line above checks that
    // it is neither a directory nor read-only.
    EXPECT_NE(0u, attrs & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) << std::hex << attrs;

    ASSERT_TRUE(g_win32.SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), g_win32.GetFileAttributesW(file.c_str()) &
                                                               (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    ASSERT_TRUE(g_win32.SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(0u, g_win32.GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);

    attrs = g_win32.GetFileAttributesW(dir.WinFile("d").c_str());
    // An ordinary folder must not show up as read-only.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        << std::hex << attrs;

    const struct {
        const char* name;
        DWORD error;
    } missing[] = {{"nothing.txt", ERROR_FILE_NOT_FOUND}, {"nofolder\\nothing.txt", ERROR_PATH_NOT_FOUND}};
    // Reading and setting attributes have to tell a missing file from a missing folder in the same
    // way, so both run for each name, with a new marker before each call.
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        SetLastErrorForTest(kMarkerError);
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, g_win32.GetFileAttributesW(dir.WinFile(m.name).c_str()));
        EXPECT_EQ(m.error, g_win32.GetLastError());
        SetLastErrorForTest(kMarkerError);
        EXPECT_FALSE(g_win32.SetFileAttributesW(dir.WinFile(m.name).c_str(), FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(m.error, g_win32.GetLastError());
    }
}

TEST(PlatformFiles, DeleteRespectsReadOnly) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("ro.txt"), "x"));
    WString ro = dir.WinFile("ro.txt");
    ASSERT_TRUE(g_win32.SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY));
    SetLastErrorForTest(kMarkerError);
    EXPECT_FALSE(g_win32.DeleteFileW(ro.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_win32.GetLastError());
    // The refusal must leave the file in place, not just report an error.
    EXPECT_TRUE(vtltest::FileExists(dir.File("ro.txt")));

    // What the log rotation does to a read-only backup: clear, then delete.
    ASSERT_TRUE(g_win32.SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(g_win32.DeleteFileW(ro.c_str()));
    EXPECT_FALSE(vtltest::FileExists(dir.File("ro.txt")));

    // ro.txt was deleted a moment ago, so it serves as the missing file here.
    const struct {
        const char* name;
        DWORD error;
    } missing[] = {{"ro.txt", ERROR_FILE_NOT_FOUND}, {"nofolder\\x.txt", ERROR_PATH_NOT_FOUND}};
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        SetLastErrorForTest(kMarkerError);
        EXPECT_FALSE(g_win32.DeleteFileW(dir.WinFile(m.name).c_str()));
        EXPECT_EQ(m.error, g_win32.GetLastError());
    }

    ASSERT_TRUE(vtltest::MakeDir(dir.File("d")));
    SetLastErrorForTest(kMarkerError);
    // A folder is refused with ERROR_ACCESS_DENIED; RemoveDirectoryW is the call for it.
    EXPECT_FALSE(g_win32.DeleteFileW(dir.WinFile("d").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_win32.GetLastError());
}

TEST(PlatformFiles, MoveNeverReplaces) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("a.log"), "new"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("b.log"), "old"));
    SetLastErrorForTest(kMarkerError);
    // Unlike POSIX rename, which would replace b.log, the move must fail and leave both files as
    // they were. The reads below check both contents.
    EXPECT_FALSE(g_win32.MoveFileW(dir.WinFile("a.log").c_str(), dir.WinFile("b.log").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), g_win32.GetLastError());
    std::string text;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("a.log"), &text));
    EXPECT_EQ("new", text);
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("b.log"), &text));
    EXPECT_EQ("old", text);

    EXPECT_TRUE(g_win32.MoveFileW(dir.WinFile("a.log").c_str(), dir.WinFile("c.log").c_str()));
    EXPECT_FALSE(vtltest::FileExists(dir.File("a.log")));
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("c.log"), &text));
    EXPECT_EQ("new", text);

    SetLastErrorForTest(kMarkerError);
    // a.log has become c.log, so now it is the source that is missing.
    EXPECT_FALSE(g_win32.MoveFileW(dir.WinFile("a.log").c_str(), dir.WinFile("d.log").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_win32.GetLastError());

    // Folders move too, and don't replace either.
    ASSERT_TRUE(g_win32.CreateDirectoryW(dir.WinFile("f1").c_str(), nullptr));
    ASSERT_TRUE(g_win32.CreateDirectoryW(dir.WinFile("f2").c_str(), nullptr));
    EXPECT_FALSE(g_win32.MoveFileW(dir.WinFile("f1").c_str(), dir.WinFile("f2").c_str()));
    EXPECT_TRUE(g_win32.MoveFileW(dir.WinFile("f1").c_str(), dir.WinFile("f3").c_str()));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY),
              g_win32.GetFileAttributesW(dir.WinFile("f3").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(PlatformFiles, Directories) {
    TempDir dir;
    WString sub = dir.WinFile("sub");
    EXPECT_TRUE(g_win32.CreateDirectoryW(sub.c_str(), nullptr));
    SetLastErrorForTest(kMarkerError);
    EXPECT_FALSE(g_win32.CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), g_win32.GetLastError());
    SetLastErrorForTest(kMarkerError);
    // Creates one level only: with the parent "no" missing, the call fails and does not make the
    // parent.
    EXPECT_FALSE(g_win32.CreateDirectoryW(dir.WinFile("no\\sub").c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), g_win32.GetLastError());

    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("sub") + vtltest::kSep + "f.txt", "x"));
    SetLastErrorForTest(kMarkerError);
    // A folder with a file in it stays. Once the file is deleted, the same call succeeds, and a
    // further one reports ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(g_win32.RemoveDirectoryW(sub.c_str()));
    EXPECT_EQ(kErrorDirNotEmpty, g_win32.GetLastError());
    EXPECT_TRUE(g_win32.DeleteFileW((sub + Utf8ToUtf16("\\f.txt")).c_str()));
    EXPECT_TRUE(g_win32.RemoveDirectoryW(sub.c_str()));
    SetLastErrorForTest(kMarkerError);
    EXPECT_FALSE(g_win32.RemoveDirectoryW(sub.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_win32.GetLastError());
}

// --- named mutex ----------------------------------------------------------------

std::atomic<unsigned> g_mutexCounter{0};

// A mutex name is shared with other processes, so the process id keeps parallel runs apart and the
// counter keeps the tests of one run apart. The counter is atomic, so two threads can't draw the
// same number.
WString UniqueMutexName() {
    return Utf8ToUtf16("vtltest-mutex-" + std::to_string(g_win32.GetCurrentProcessId()) + "-" +
             std::to_string(g_mutexCounter++));
}

#ifndef _WIN32
// The layer's descriptor owner closes what it holds exactly once: at the end
// of its scope, on a reset, and after a move only through its new owner;
// released, the descriptor stays open. Closing keeps the caller's errno.
TEST(PlatformDescriptors, UniqueFdClosesWhatItHoldsOnce) {
    using vtl::platform::posix::UniqueFd;
    // F_GETFD fails on a closed descriptor and changes nothing on an open one.
    auto open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    // Duplicates of descriptor 0 serve as harmless descriptors to close; this needs descriptor 0
    // to be open, which the next line checks.
    int a = dup(0), b = dup(0);
    ASSERT_TRUE(open(a) && open(b));
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(a, second.Get());
        first = std::move(second);  // the move closes nothing
        EXPECT_TRUE(open(a));
        // A value the close would not set by itself, so a changed errno would show.
        errno = EDOM;
        first.Reset(b);
        EXPECT_EQ(EDOM, errno);
        // The reset closed a, the descriptor held until then, and took over b. The end of the
        // block closes b.
        EXPECT_FALSE(open(a));
        EXPECT_TRUE(open(b));
    }
    EXPECT_FALSE(open(b));
    int c = dup(0);
    {
        UniqueFd kept(c);
        EXPECT_EQ(c, kept.Release());
        EXPECT_FALSE(kept.Valid());
    }
    EXPECT_TRUE(open(c));
    // After Release the owner no longer closes it, so the test does.
    close(c);
}

// Far more handles open at once than the table's first array holds (it grows),
// files among mutexes: each handle names its own object, a closed one is
// invalid, and no closed number is given out again soon after.
TEST(PlatformHandles, ManyOpenAtOnceEachNamesItsOwnObject) {
    TempDir dir;
    // 3000 handles with a file at each hundredth: 30 files among 2970 mutexes.
    constexpr int kHandles = 3000;
    constexpr int kFileEvery = 100;
    std::vector<HANDLE> handles;
    std::set<uintptr_t> numbers;
    for (int i = 0; i < kHandles; ++i) {
        HANDLE h = i % kFileEvery == 0
                       ? g_win32.CreateFileW(dir.WinFile("f" + std::to_string(i)).c_str(), RW, 0, nullptr,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)
                       : g_win32.CreateMutexW(nullptr, FALSE, nullptr);
        // Both failure values are checked because the two creating functions differ: CreateMutexW
        // returns null, CreateFileW returns INVALID_HANDLE_VALUE.
        ASSERT_TRUE(h != nullptr && h != INVALID_HANDLE_VALUE) << i;
        const uintptr_t number = reinterpret_cast<uintptr_t>(h);
        // Windows handle values are multiples of 4, which leaves the two low bits free, and the
        // layer keeps to that.
        EXPECT_EQ(0u, number % 4) << i;
        EXPECT_TRUE(numbers.insert(number).second) << "handle " << number << " given twice";
        handles.push_back(h);
    }
    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE(i);
        if (i % kFileEvery == 0) {
            // Each file receives its own index as text, for example "300" in f300, so a write
            // through a mixed-up handle shows when the files are read back.
            const std::string text = std::to_string(i);
            DWORD n = 0;
            EXPECT_TRUE(g_win32.WriteFile(handles[i], text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
            EXPECT_FALSE(g_win32.ReleaseMutex(handles[i]));  // a file is no mutex
        } else {
            // The mutexes were created without an owner, so a wait of 0 ms gets them at once.
            EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(handles[i], 0));
            EXPECT_TRUE(g_win32.ReleaseMutex(handles[i]));
            EXPECT_EQ(INVALID_FILE_SIZE, g_win32.GetFileSize(handles[i], nullptr));  // a mutex is no file
        }
    }
    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(g_win32.CloseHandle(handles[i]));
        // The closed number is tried while the later handles are still open: it must be invalid
        // and not lead to one of them.
        SetLastErrorForTest(kMarkerError);
        EXPECT_EQ(WAIT_FAILED, g_win32.WaitForSingleObject(handles[i], 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), g_win32.GetLastError());
        EXPECT_FALSE(g_win32.CloseHandle(handles[i]));
    }
    for (int i = 0; i < kHandles; i += kFileEvery) {
        std::string bytes;
        ASSERT_TRUE(vtltest::ReadTextFile(dir.File("f" + std::to_string(i)), &bytes));
        EXPECT_EQ(std::to_string(i), bytes);
    }
    // The new handles stay open until the end, so 3000 different numbers are compared with the
    // 3000 closed ones.
    std::vector<HANDLE> again;
    for (int i = 0; i < kHandles; ++i) {
        HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, nullptr);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0u, numbers.count(reinterpret_cast<uintptr_t>(h))) << "closed handle given again at once";
        again.push_back(h);
    }
    for (HANDLE h : again) EXPECT_TRUE(g_win32.CloseHandle(h));
}

// A file handle closed while another thread writes through it: each write
// either lands whole in its own file or fails as an invalid handle, never in
// the files opened after the close (which get the same descriptor numbers).
TEST(PlatformHandles, ACloseDuringWritesNeverLetsThemReachAnotherFile) {
    TempDir dir;
    HANDLE h = g_win32.CreateFileW(dir.WinFile("first").c_str(), RW, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::atomic<int> written{0};
    std::atomic<DWORD> failure{0};
    // Writes one byte at a time until a write fails, which the close below brings about. Only
    // successful writes are counted.
    std::thread writer([&] {
        for (;;) {
            DWORD n = 0;
            if (!g_win32.WriteFile(h, "a", 1, &n, nullptr)) {
                failure = g_win32.GetLastError();
                return;
            }
            ++written;
        }
    });
    while (written.load() < 100) std::this_thread::yield();
    // At least 100 writes are done by now, so the close falls into the middle of the writing.
    ASSERT_TRUE(g_win32.CloseHandle(h));
    // Opens many files right after the close, since the system gives the freed descriptor number
    // to a new file. A late write that used the old number would land in one of them.
    for (int i = 0; i < 200; ++i) {
        HANDLE other = g_win32.CreateFileW(dir.WinFile("other" + std::to_string(i)).c_str(), RW, 0, nullptr,
                                           CREATE_NEW, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, other);
        EXPECT_TRUE(g_win32.CloseHandle(other));
    }
    // The counters are final only after the writer has ended, so the comparisons come after this.
    writer.join();
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), failure.load());
    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("first"), &bytes));
    // As many bytes as successful writes: none was reported and lost, and none landed after a
    // reported failure.
    EXPECT_EQ(std::string(static_cast<size_t>(written.load()), 'a'), bytes);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(vtltest::ReadTextFile(dir.File("other" + std::to_string(i)), &bytes));
        EXPECT_EQ("", bytes) << i;
    }
}
#endif

// Gives each mutex test its own folder for lock files on Linux. The variable has to be set before
// the first CreateMutexW of the test, which SetUp ensures. On Windows the fixture adds nothing.
class PlatformMutex : public testing::Test {
protected:
#ifndef _WIN32
    vtltest::TempDir m_runtime;  // the lock files of this test's mutexes
    void SetUp() override { setenv("VTL_RUNTIME_DIR", m_runtime.Path().c_str(), 1); }
    // Runs before m_runtime is destroyed, so the variable does not outlive the folder it names.
    void TearDown() override { unsetenv("VTL_RUNTIME_DIR"); }
#endif
};

TEST_F(PlatformMutex, RecursiveForTheOwnerOnly) {
    WString name = UniqueMutexName();
    SetLastErrorForTest(kMarkerError);
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_win32.GetLastError());
    SetLastErrorForTest(kMarkerError);
    // Opening an existing name succeeds, and the last error tells that the mutex was already
    // there.
    HANDLE h2 = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, h2);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), g_win32.GetLastError());

    EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, INFINITE));
    // The owner may take the mutex again through either handle. It has now been taken twice and
    // needs two releases.
    EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h2, 0));  // same mutex, same owner

    DWORD otherWait = 0, otherRelease = 0;
    BOOL otherReleased = TRUE;
    std::thread other([&] {
        // The thread does not own the mutex, so the release must be refused even though the handle
        // is valid. Its error is fetched before the wait can change it.
        otherReleased = g_win32.ReleaseMutex(h);
        otherRelease = g_win32.GetLastError();
        otherWait = g_win32.WaitForSingleObject(h2, 50);
    });
    other.join();
    EXPECT_FALSE(otherReleased);
    EXPECT_EQ(kErrorNotOwner, otherRelease);
    EXPECT_EQ(WAIT_TIMEOUT, otherWait);

    // Each release undoes one of the two waits, whichever handle it goes through; the third one
    // below has nothing left to undo.
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_TRUE(g_win32.ReleaseMutex(h2));
    SetLastErrorForTest(kMarkerError);
    EXPECT_FALSE(g_win32.ReleaseMutex(h));
    EXPECT_EQ(kErrorNotOwner, g_win32.GetLastError());

    std::thread after([&] {
        otherWait = g_win32.WaitForSingleObject(h2, 2000);
        // Released inside the thread, because ending while it owns the mutex would abandon it.
        if (otherWait == WAIT_OBJECT_0) g_win32.ReleaseMutex(h2);
    });
    after.join();
    EXPECT_EQ(WAIT_OBJECT_0, otherWait);
    EXPECT_TRUE(g_win32.CloseHandle(h));
    EXPECT_TRUE(g_win32.CloseHandle(h2));
}

TEST_F(PlatformMutex, OwnerThreadEndingAbandonsIt) {
    WString name = UniqueMutexName();
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, h);
    DWORD first = 0;
    std::thread owner([&] { first = g_win32.WaitForSingleObject(h, 1000); });  // ends without releasing
    // The owner must have ended before the next wait, or that wait would meet a mutex still held.
    owner.join();
    ASSERT_EQ(WAIT_OBJECT_0, first);
    // WAIT_ABANDONED also grants the mutex, so a caller must release it as after WAIT_OBJECT_0.
    EXPECT_EQ(WAIT_ABANDONED, g_win32.WaitForSingleObject(h, 2000));
    EXPECT_TRUE(g_win32.ReleaseMutex(h));  // now owned here, and free again after this
    // The abandonment is reported once; after a proper release the next wait is an ordinary
    // success.
    EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 0));
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_TRUE(g_win32.CloseHandle(h));
}

TEST_F(PlatformMutex, TimeoutIsKept) {
    WString name = UniqueMutexName();
    HANDLE h = g_win32.CreateMutexW(nullptr, TRUE, name.c_str());  // owned from the start
    ASSERT_NE(nullptr, h);
    DWORD result = 0;
    long long elapsedMs = 0;
    // A thread of its own is needed: the creating thread already owns the mutex and would get it
    // again without waiting.
    std::thread waiter([&] {
        HANDLE mine = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
        // Started after the handle is made, so that only the wait is measured.
        auto start = std::chrono::steady_clock::now();
        result = g_win32.WaitForSingleObject(mine, 150);
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        g_win32.CloseHandle(mine);
    });
    waiter.join();
    EXPECT_EQ(WAIT_TIMEOUT, result);
    // Allows the 150 ms wait to end up to 10 ms early by the clock. The upper limit is wide, to
    // suit a busy machine.
    EXPECT_GE(elapsedMs, 140);
    EXPECT_LT(elapsedMs, 2000);
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_TRUE(g_win32.CloseHandle(h));
}

TEST_F(PlatformMutex, ExcludesThreads) {
    WString name = UniqueMutexName();
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    std::atomic<int> entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own handle, as separate callers of the log would.
            HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
            for (int i = 0; i < 50; ++i) {
                // A failed wait ends this thread's loop, and the total below then falls short of 4
                // * 50 = 200.
                if (g_win32.WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) break;
                // Counts the threads between wait and release; a value above 1 means that two were
                // inside together.
                int now = ++inside;
                if (now > worst) worst = now;
                // Gives the other threads a chance to run while this one holds the mutex, which
                // makes a missing exclusion more likely to show.
                std::this_thread::yield();
                ++entries;
                --inside;
                g_win32.ReleaseMutex(h);
            }
            g_win32.CloseHandle(h);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(200, entries.load());
    EXPECT_EQ(1, worst.load());
}

// Child: takes the mutex named by args[0] within args[1] ms. Exit code 0 when
// it got it, 1 on timeout, 2 on failure.
int ChildMutexTry(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, Utf8ToUtf16(args[0]).c_str());
    if (!h) return 2;
    DWORD r = g_win32.WaitForSingleObject(h, static_cast<DWORD>(std::stoul(args[1])));
    // Released before the process ends, so the next owner does not see the mutex as abandoned.
    if (r == WAIT_OBJECT_0) g_win32.ReleaseMutex(h);
    g_win32.CloseHandle(h);
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 2;
}

// Child: takes the mutex args[0] args[2] times, each time appending "<args[3]>B"
// and, a little later, "<args[3]>E" to the file args[1].
int ChildMutexAppend(const std::vector<std::string>& args) {
    if (args.size() < 4) return 2;
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, Utf8ToUtf16(args[0]).c_str());
    if (!h) return 2;
    int rounds = std::stoi(args[2]);
    for (int i = 0; i < rounds; ++i) {
        // The exit codes differ by cause: 2 for bad arguments or no handle, 3 for a wait that
        // failed or took too long, 4 for a file that can't be opened.
        if (g_win32.WaitForSingleObject(h, 20000) != WAIT_OBJECT_0) return 3;
        for (const char* mark : {"B", "E"}) {
            // Opened and closed for each mark, so the mark is in the file before the pause and
            // another process's marks can fall between B and E if the mutex fails.
            FILE* f = fopen(args[1].c_str(), "ab");
            if (!f) return 4;
            fputs((args[3] + mark).c_str(), f);
            fclose(f);
            // Keeps the section open for some milliseconds, the time in which an overlap could
            // happen.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        g_win32.ReleaseMutex(h);
    }
    g_win32.CloseHandle(h);
    return 0;
}

// Registered while the globals are initialised, because main() looks for a child mode before it
// starts gtest. The variable exists to make that call happen.
const bool kRegMutexTry = vtltest::RegisterChildMode("mutex-try", &ChildMutexTry);
const bool kRegMutexAppend = vtltest::RegisterChildMode("mutex-append", &ChildMutexAppend);

TEST_F(PlatformMutex, ExcludesOtherProcesses) {
    WString name = UniqueMutexName();
    // The child gets the name as UTF-8 on its command line and turns it back into UTF-16.
    std::string nameU8 = vtl::util::Utf16ToUtf8(name);
    HANDLE h = g_win32.CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, INFINITE));
    // This thread holds the mutex, so the child gives up after 100 ms with exit code 1. After the
    // release the same child mode returns 0.
    EXPECT_EQ(1, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", nameU8, "100"}, 30000));
    ASSERT_TRUE(g_win32.ReleaseMutex(h));
    EXPECT_EQ(0, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-try", nameU8, "5000"}, 30000));

    // Two processes and this one take turns; no section overlaps another.
    TempDir dir;
    std::string file = dir.File("sections.txt");
    // Stays -1 until the process has been run. Each of the two threads waits for its child, so the
    // children work at the same time as the loop below.
    int rc[2] = {-1, -1};
    std::thread a([&] {
        rc[0] = vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-append", nameU8, file, "15", "a"}, 60000);
    });
    std::thread b([&] {
        rc[1] = vtltest::RunProcess(vtltest::SelfPath(), {"--child", "mutex-append", nameU8, file, "15", "b"}, 60000);
    });
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 20000));
        // The same pattern as the children write, with the letter c.
        for (const char* mark : {"cB", "cE"}) {
            FILE* f = fopen(file.c_str(), "ab");
            ASSERT_NE(nullptr, f);
            fputs(mark, f);
            fclose(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        g_win32.ReleaseMutex(h);
        // Gives the two children a chance to take the mutex between this process's turns.
        std::this_thread::yield();
    }
    a.join();
    b.join();
    EXPECT_EQ(0, rc[0]);
    EXPECT_EQ(0, rc[1]);
    g_win32.CloseHandle(h);

    std::string text;
    ASSERT_TRUE(vtltest::ReadTextFile(file, &text));
    // Three writers with 15 sections each make 45, and a section such as "aBaE" has 4 characters:
    // 180 in total.
    ASSERT_EQ(45u * 4u, text.size()) << text;
    // Checks one section per step: the same letter at 0 and 2, B at 1 and E at 3. Overlapping
    // sections would give something like "aBbB", where the letters differ.
    for (size_t i = 0; i < text.size(); i += 4) {
        ASSERT_EQ(text[i], text[i + 2]) << "sections overlap at " << i << ": " << text;
        ASSERT_EQ('B', text[i + 1]) << text;
        ASSERT_EQ('E', text[i + 3]) << text;
    }
}

// --- text -------------------------------------------------------------------------

TEST(PlatformText, WideToUtf8) {
    const WString text = Utf8ToUtf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");  // a, e-acute, a CJK character, an emoji
    // 1 + 2 + 3 + 4 = 10 bytes for the four characters, so 11 with the terminator.
    const std::string utf8 = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    // Size queries: with -1 the terminator counts.
    EXPECT_EQ(static_cast<int>(utf8.size()) + 1,
              g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr));
    // With an explicit length the terminator is neither converted nor counted: 10 bytes from 5
    // units, as the emoji takes two.
    EXPECT_EQ(static_cast<int>(utf8.size()), g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(),
                                                                         static_cast<int>(text.size()), nullptr, 0,
                                                                         nullptr, nullptr));
    char buf[32];
    memset(buf, 0xCC, sizeof buf);
    ASSERT_EQ(static_cast<int>(utf8.size()) + 1,
              g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buf, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(utf8, std::string(buf));
    // The terminator is at index 10, so index 11 must still hold the fill value.
    EXPECT_EQ(static_cast<char>(0xCC), buf[utf8.size() + 1]);

    SetLastErrorForTest(kMarkerError);
    // 11 bytes are needed and 4 are offered: the call returns 0, not the number of bytes that
    // would fit.
    EXPECT_EQ(0, g_win32.WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buf, 4, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());

    // An unpaired surrogate becomes U+FFFD.
    const WCHAR lone[] = {u'x', 0xD800, u'y', 0};
    // One byte for x, three for the replacement character, one for y and one for the terminator.
    ASSERT_EQ(6, g_win32.WideCharToMultiByte(CP_UTF8, 0, lone, -1, buf, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(std::string("x\xEF\xBF\xBDy"), std::string(buf));

}

TEST(PlatformText, Utf8ToWide) {
    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";
    WCHAR buf[16];
    for (auto& c : buf) c = 0xCCCC;
    // The letters take one unit each and the emoji a surrogate pair, so 4 units and the
    // terminator. The query below passes a length and gets 4.
    ASSERT_EQ(5, g_win32.MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, buf, 16));
    EXPECT_EQ(Utf8ToUtf16(utf8), WString(buf));
    EXPECT_EQ(0xCCCC, buf[5]);
    EXPECT_EQ(4, g_win32.MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), nullptr, 0));

    // The literal is split because b is a hexadecimal digit and would otherwise become part of the
    // escape. The byte 0xFF can't occur in UTF-8.
    const char bad[] = "a\xFF" "b";
    // Without flags the bad byte becomes one U+FFFD and the call succeeds: a, U+FFFD, b and the
    // terminator.
    ASSERT_EQ(4, g_win32.MultiByteToWideChar(CP_UTF8, 0, bad, -1, buf, 16));
    EXPECT_EQ(0xFFFD, buf[1]);
    SetLastErrorForTest(kMarkerError);
    // With the flag the same input is an error, and nothing is replaced.
    EXPECT_EQ(0, g_win32.MultiByteToWideChar(CP_UTF8, 0x8 /* MB_ERR_INVALID_CHARS */, bad, -1, buf, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), g_win32.GetLastError());
    SetLastErrorForTest(kMarkerError);
    EXPECT_EQ(0, g_win32.MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, buf, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());
}

// The thread's ANSI code set lacks a CJK character: it becomes the default
// character. On Linux the test thread runs in the C (ASCII) locale; under Wine
// the code page is a Western one, which lacks it as well.
TEST(PlatformText, ThreadCodePageUsesDefaultCharacter) {
    std::string plain, custom;
    // 7 is not FALSE, so the check of usedAscii passes only if the call itself clears the flag.
    BOOL usedPlain = 7, usedCustom = 7, usedAscii = 7;
    int nPlain = 0, nCustom = 0, nAscii = 0;
    // Run in a thread of its own, as uselocale changes the locale of the calling thread alone.
    std::thread worker([&] {
#ifndef _WIN32
        locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        locale_t before = uselocale(c);
#endif
        const WString text = Utf8ToUtf16("a\xE4\xB8\xAD" "b");
        char buf[16];
        nPlain = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, buf, sizeof buf, nullptr, &usedPlain);
        plain = buf;
        // The caller's "#" takes the place of the default "?".
        nCustom = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, buf, sizeof buf, "#", &usedCustom);
        custom = buf;
        nAscii = g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, Utf8ToUtf16("plain").c_str(), -1, buf, sizeof buf, nullptr,
                                             &usedAscii);
        // The terminator-free form of the log writer: no flag pointer at all.
        EXPECT_EQ(3, g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), 3, buf, sizeof buf, nullptr,
                                                 nullptr));
#ifndef _WIN32
        // The old locale is put back before the new one is freed, since a locale in use must not
        // be freed.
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
        // Without this locale out stays empty and the comparison at the end fails.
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
    // Both pages run the same checks and differ only in what the CJK character becomes.
    for (UINT page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_THREAD_ACP)}) {
        SCOPED_TRACE(page);
        std::thread worker([&] {
#ifndef _WIN32
            locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
            locale_t before = uselocale(c);
#endif
            // Ten characters and the terminator.
            EXPECT_EQ(11, g_win32.WideCharToMultiByte(page, 0, ascii.c_str(), -1, nullptr, 0, nullptr, nullptr));
            char buf[16];
            memset(buf, 0xCC, sizeof buf);
            SetLastErrorForTest(kMarkerError);
            // The buffer ends after "plai", inside the ASCII run. The byte behind the stated size,
            // at index 4, must keep its fill value.
            EXPECT_EQ(0, g_win32.WideCharToMultiByte(page, 0, ascii.c_str(), -1, buf, 4, nullptr, nullptr));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), g_win32.GetLastError());
            EXPECT_EQ(static_cast<char>(0xCC), buf[4]) << "written past the buffer";
            memset(buf, 0xCC, sizeof buf);
            // A buffer of exactly the needed size is enough.
            ASSERT_EQ(11, g_win32.WideCharToMultiByte(page, 0, ascii.c_str(), -1, buf, 11, nullptr, nullptr));
            EXPECT_EQ("plain text", std::string(buf));
            memset(buf, 0xCC, sizeof buf);
            // Three bytes for the character in UTF-8 and one "?" in the thread's page, so 8 or 6
            // bytes with the terminator.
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
        // Counts the terminator: 4 copies "abc", 7 is the exact fit for the six letters, and 100
        // still writes just 7 units.
        int max;
        const char* expect;
    } cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {100, "abcdef"}};
    const WString src = Utf8ToUtf16("abcdef");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        WCHAR buf[16];
        for (auto& u : buf) u = 0xCCCC;
        // Returns the destination, as the Windows function does.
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
    // Works in place and returns the pointer it was given.
    EXPECT_EQ(&text[0], g_win32.CharUpperW(&text[0]));
    // The y-diaeresis, U+00FF, becomes U+0178, so the mapping has to reach beyond Latin-1. Digits,
    // spaces and the hyphen stay as they are.
    EXPECT_EQ(Utf8ToUtf16("ABC-XYZ \xC3\x89\xC5\xB8 09"), text);
    // A "pointer" below 0x10000 carries one character by value.
    EXPECT_EQ(static_cast<uintptr_t>(u'Q'),
              reinterpret_cast<uintptr_t>(g_win32.CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(u'q')))));
}

}  // namespace
