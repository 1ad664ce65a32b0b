// The file functions of the platform layer. The same tests run against
// Windows' own functions under Wine, which is what keeps the Linux layer
// honest.
#include <gtest/gtest.h>

#include <string.h>

#include <iostream>

#include "platform/win32.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/posix_internal.h"
#endif

using vtl::platform::g_win32;
using vtltest::TempDir;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

// Calls the file functions in g_win32 on real files in a fresh TempDir and compares the result,
// the last error and what is left on disk. Where a test checks the last error, it first stores
// kMarkerError, so that a code left by an earlier call can't pass for the one expected, and reads
// the error back before another platform call can replace it. Files are set up and read back
// through the vtltest helpers with dir.File, while the functions under test name the same file
// through dir.WinFile. CreateFileW's dispositions run from a table; the other tests take a few
// files through a sequence in which later checks rely on the state left by earlier ones.
constexpr DWORD kMarkerError = 0xDEADBEEFu;
// What RemoveDirectoryW has to report for a folder that still holds an entry; Directories checks
// it.
constexpr DWORD kErrorDirNotEmpty = 145;

// Sets the last error directly instead of through g_win32: by Windows' own SetLastError, or in the
// Linux layer's own store. Call it right before the function under test, after all setup, since
// setup calls can change the error too.
void SetLastErrorForTest(DWORD code) {
#ifdef _WIN32
    SetLastError(code);
#else
    vtl::platform::posix::SetLastErrorCode(code);
#endif
}

// --- files ------------------------------------------------------------------

enum class Target { Missing, Existing, ReadOnly, Directory, MissingFolder };

// Gives the trace text for a failing row. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a new Target here.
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
    // Missing and MissingFolder create nothing and only name a path. The checks are EXPECT, not
    // ASSERT, because ASSERT returns without a value and can't be used in a function that returns
    // one; a failed setup is reported and the case still runs.
    switch (t) {
        case Target::Missing: return dir.WinFile("new.txt");
        case Target::Existing:
            EXPECT_TRUE(vtltest::WriteTextFile(dir.File("old.txt"), "abc"));
            return dir.WinFile("old.txt");
        case Target::ReadOnly:
            EXPECT_TRUE(vtltest::WriteTextFile(dir.File("ro.txt"), "abc"));
            // Set only after the bytes are written, as the attribute would refuse the write. The
            // caller has to clear it again.
            EXPECT_TRUE(g_win32.SetFileAttributesW(dir.WinFile("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
            return dir.WinFile("ro.txt");
        case Target::Directory:
            EXPECT_TRUE(vtltest::MakeDir(dir.File("sub")));
            return dir.WinFile("sub");
        // Differs from Missing in that the parent folder is absent as well, which has its own
        // error: ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
        case Target::MissingFolder: return dir.WinFile("nofolder\\new.txt");
    }
    return WString();
}

// One call of CreateFileW and what must come of it. lastError counts on success as well:
// OPEN_ALWAYS on an existing file gives a handle and ERROR_ALREADY_EXISTS. sizeAfter is looked at
// only when the file opens, so failing rows just hold 0.
struct CreateCase {
    DWORD disposition;
    DWORD access;
    Target target;
    bool opens;
    DWORD lastError;
    DWORD sizeAfter;  // size of the opened file
};

const DWORD RW = GENERIC_READ | GENERIC_WRITE;

// The existing files hold the three bytes "abc", so a size of 3 means the content was kept and 0
// that it was emptied or the file is new. A folder is refused with ERROR_FILE_EXISTS by CREATE_NEW
// but with ERROR_ACCESS_DENIED by the dispositions that would open it.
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
    // Wine's ntdll exports this function and Windows' does not, so on Windows the probe ends here
    // and the read-only rows are run.
    if (!GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) return false;
    TempDir dir;
    WString path = dir.WinFile("probe.txt");
    // Creating a file as read-only still gives a writable handle, so this open says nothing yet;
    // only the second one, on the file that now exists, does.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Must come before the second open: this handle shares nothing, so while it is open the next
    // open would fail for that reason and not for the attribute.
    CloseHandle(h);
    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    bool opened = h != INVALID_HANDLE_VALUE;
    if (opened) CloseHandle(h);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return opened;
#else
    return false;
#endif
}

TEST(PlatformFiles, CreateFileDispositions) {
    const bool skipReadOnlyWrites = OracleIgnoresReadOnly();
    if (skipReadOnlyWrites) std::cout << "[ NOTE     ] Wine runs as root here: writing to read-only files is not checked\n";
    for (const CreateCase& c : kCreateCases) {
        // Only rows that ask for write access are left out; opening a read-only file with
        // GENERIC_READ is still checked.
        if (skipReadOnlyWrites && c.target == Target::ReadOnly && (c.access & GENERIC_WRITE)) continue;
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << ", access 0x" << std::hex << c.access
                                        << ", target " << TargetName(c.target));
        // A new folder for each row, so that a file created by one row is not found by the next as
        // already existing.
        TempDir dir;
        WString path = MakeTarget(dir, c.target);
        SetLastErrorForTest(kMarkerError);
        HANDLE h = g_win32.CreateFileW(path.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Taken before the size and close calls below, which may set an error of their own.
        DWORD err = g_win32.GetLastError();
        EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE);
        // A failing row that gives ERROR_SUCCESS would have its error left unchecked. No row in
        // the table does so, and every row that runs is compared. On success the call has to
        // replace the marker, with 0 for a plain open.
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

// Follows one handle through writes, seeks and reads. The file pointer carries over from step to
// step, so a step added or moved changes the numbers expected after it.
TEST(PlatformFiles, ReadWriteSeekAndSize) {
    TempDir dir;
    WString path = dir.WinFile("data.bin");
    HANDLE h = g_win32.CreateFileW(path.c_str(), RW, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_ARCHIVE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // A value no call here should return, so that a count left unwritten shows.
    DWORD n = 0xCCCC;
    ASSERT_TRUE(g_win32.WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(11u, n);
    DWORD high = 0xCCCC;
    EXPECT_EQ(11u, g_win32.GetFileSize(h, &high));
    EXPECT_EQ(0u, high);

    LONG moveHigh = 0;
    EXPECT_EQ(6u, g_win32.SetFilePointer(h, 6, &moveHigh, FILE_BEGIN));
    EXPECT_EQ(0, moveHigh);
    char buf[16] = {0};
    // Asks for 16 bytes with 5 left after offset 6: a short read is a success, and the count tells
    // how much came. The zeroed buffer ends the string for the comparison below.
    ASSERT_TRUE(g_win32.ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(5u, n);
    EXPECT_STREQ("world", buf);
    ASSERT_TRUE(g_win32.ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success with 0 bytes
    EXPECT_EQ(0u, n);

    // From the end at 11, -6 gives 5, the space between the words. Without a high part the
    // distance is a signed 32-bit number. The write that follows replaces that byte and adds none,
    // so the end is still 11.
    EXPECT_EQ(5u, g_win32.SetFilePointer(h, -6, nullptr, FILE_END));
    ASSERT_TRUE(g_win32.WriteFile(h, "_", 1, &n, nullptr));
    EXPECT_EQ(11u, g_win32.SetFilePointer(h, 0, nullptr, FILE_END));
    // Written at 11, it makes the file 12 bytes long and leaves the pointer at 12, which the seeks
    // below count on.
    ASSERT_TRUE(g_win32.WriteFile(h, "!", 1, &n, nullptr));

    // Before the start of the file.
    SetLastErrorForTest(kMarkerError);
    EXPECT_EQ(INVALID_SET_FILE_POINTER, g_win32.SetFilePointer(h, -100, nullptr, FILE_CURRENT));
    EXPECT_EQ(131u, g_win32.GetLastError());  // ERROR_NEGATIVE_SEEK
    // From every origin, and the pointer stays where it was.
    for (DWORD method : {FILE_BEGIN, FILE_CURRENT, FILE_END}) {
        SetLastErrorForTest(kMarkerError);
        // Size and pointer are both 12, so -13 falls before the start from each origin: -13 from
        // the beginning, -1 from the other two.
        EXPECT_EQ(INVALID_SET_FILE_POINTER, g_win32.SetFilePointer(h, -13, nullptr, method)) << method;
        EXPECT_EQ(131u, g_win32.GetLastError()) << method;
        EXPECT_EQ(12u, g_win32.SetFilePointer(h, 0, nullptr, FILE_CURRENT)) << method;
    }

    // A position past 4 GiB goes through the high part both ways.
    moveHigh = 1;
    // High part 1 and low part 8 make 4294967304; the low half is returned and the high half comes
    // back in moveHigh.
    EXPECT_EQ(8u, g_win32.SetFilePointer(h, 8, &moveHigh, FILE_BEGIN));
    EXPECT_EQ(1, moveHigh);
    EXPECT_TRUE(g_win32.CloseHandle(h));

    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("data.bin"), &bytes));
    // Still 12 bytes: moving the pointer past 4 GiB without writing does not extend the file.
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
    // The refused write has to set the count to 0, not leave the value from before the call.
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(g_win32.CloseHandle(h));

    SetLastErrorForTest(kMarkerError);
    // h still holds the old value. Nothing may be opened between the two closes, as a new handle
    // could get the same value and be closed here instead.
    EXPECT_FALSE(g_win32.CloseHandle(h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), g_win32.GetLastError());
    SetLastErrorForTest(kMarkerError);
    EXPECT_EQ(INVALID_FILE_SIZE, g_win32.GetFileSize(h, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), g_win32.GetLastError());
}

TEST(PlatformFiles, CreateReadOnlyFileGivesWritableHandle) {
    TempDir dir;
    WString path = dir.WinFile("ro-new.txt");
    // The attribute applies to later opens, not to the handle that creates the file, so the write
    // below succeeds although the file is read-only once closed.
    HANDLE h = g_win32.CreateFileW(path.c_str(), RW, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    EXPECT_TRUE(g_win32.WriteFile(h, "abc", 3, &n, nullptr));
    EXPECT_TRUE(g_win32.CloseHandle(h));
    DWORD attrs = g_win32.GetFileAttributesW(path.c_str());
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), attrs & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(g_win32.SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST(PlatformFiles, Attributes) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("f.txt"), "x"));
    ASSERT_TRUE(vtltest::MakeDir(dir.File("d")));
    WString file = dir.WinFile("f.txt");

    DWORD attrs = g_win32.GetFileAttributesW(file.c_str());
    EXPECT_EQ(0u, attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) << std::hex << attrs;
    // Either bit will do: a new file may be marked for archiving or have no attribute at all,
    // which is reported as FILE_ATTRIBUTE_NORMAL.
    EXPECT_NE(0u, attrs & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) << std::hex << attrs;

    ASSERT_TRUE(g_win32.SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), g_win32.GetFileAttributesW(file.c_str()) &
                                                               (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    ASSERT_TRUE(g_win32.SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(0u, g_win32.GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);

    attrs = g_win32.GetFileAttributesW(dir.WinFile("d").c_str());
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        << std::hex << attrs;

    // The same two errors must come from reading and from setting attributes: one when only the
    // last name is missing, the other when its folder is.
    const struct {
        const char* name;
        DWORD error;
    } missing[] = {{"nothing.txt", ERROR_FILE_NOT_FOUND}, {"nofolder\\nothing.txt", ERROR_PATH_NOT_FOUND}};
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
    EXPECT_TRUE(vtltest::FileExists(dir.File("ro.txt")));

    // What the log rotation does to a read-only backup: clear, then delete.
    ASSERT_TRUE(g_win32.SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(g_win32.DeleteFileW(ro.c_str()));
    EXPECT_FALSE(vtltest::FileExists(dir.File("ro.txt")));

    // ro.txt counts as missing here because it was deleted just above.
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
    EXPECT_FALSE(g_win32.DeleteFileW(dir.WinFile("d").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_win32.GetLastError());
}

TEST(PlatformFiles, MoveNeverReplaces) {
    TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("a.log"), "new"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("b.log"), "old"));
    SetLastErrorForTest(kMarkerError);
    // A POSIX rename would replace b.log without an error, so the refusal has to be made on
    // purpose; both contents are read to show that neither file was touched.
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
    // a.log became c.log above, so now the source is missing.
    EXPECT_FALSE(g_win32.MoveFileW(dir.WinFile("a.log").c_str(), dir.WinFile("d.log").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_win32.GetLastError());

    // Folders move too, and don't replace either.
    ASSERT_TRUE(g_win32.CreateDirectoryW(dir.WinFile("f1").c_str(), nullptr));
    ASSERT_TRUE(g_win32.CreateDirectoryW(dir.WinFile("f2").c_str(), nullptr));
    // Both folders are empty, the one case in which a POSIX rename puts one folder over another.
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
    // Only the last folder of a path is created; a missing parent is an error and is not made
    // along the way.
    EXPECT_FALSE(g_win32.CreateDirectoryW(dir.WinFile("no\\sub").c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), g_win32.GetLastError());

    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("sub") + vtltest::kSep + "f.txt", "x"));
    SetLastErrorForTest(kMarkerError);
    EXPECT_FALSE(g_win32.RemoveDirectoryW(sub.c_str()));
    EXPECT_EQ(kErrorDirNotEmpty, g_win32.GetLastError());
    // Emptying the folder lets the same removal succeed, which also shows that the refused one
    // left the folder and its file in place.
    EXPECT_TRUE(g_win32.DeleteFileW((sub + Utf8ToUtf16("\\f.txt")).c_str()));
    EXPECT_TRUE(g_win32.RemoveDirectoryW(sub.c_str()));
    SetLastErrorForTest(kMarkerError);
    EXPECT_FALSE(g_win32.RemoveDirectoryW(sub.c_str()));
    // The parent still exists, so a folder already removed is reported as a file not found, not as
    // a path not found.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_win32.GetLastError());
}


}  // namespace
