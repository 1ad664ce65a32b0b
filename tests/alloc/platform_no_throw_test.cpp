// Running out of memory inside the Linux layer: a function that stands for a
// Win32 call answers with the Win32 error (ERROR_NOT_ENOUGH_MEMORY), never
// with an exception, and what it keeps (the registry cache, the files) stays
// sound for the next call.
//
// Each case runs its call with the failure armed after 0, 1, 2, ...
// allocations (alloc_failure.h) until a run in which none was refused.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>

#include "alloc/alloc_failure.h"
#include "platform/posix/reg_text.h"
#include "platform/registry_file.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"
#include "viewer_test_support.h"

namespace {

using vtl::platform::g_win32;

// What a call gave: whether it got through, and its error when it did not.
struct Outcome {
    bool done;
    DWORD error;
};

Outcome Status(LONG r) { return {r == ERROR_SUCCESS, static_cast<DWORD>(r)}; }
Outcome LastErrorUnless(bool done) { return {done, done ? 0 : g_win32.GetLastError()}; }

// Runs call with every allocation failing in turn: a run in which one was
// refused must fail with ERROR_NOT_ENOUGH_MEMORY, the run in which none was
// must get through. between runs after each failed run, outside the armed
// window. Returns the number of failed runs.
int FailsWithNoMemory(const char* what, const std::function<Outcome()>& call,
                      const std::function<void()>& between = [] {}) {
    SCOPED_TRACE(what);
    Outcome o = {false, 0};
    return vtlalloc::EveryAllocationFails([&] { o = call(); }, [&](bool refused) {
        if (!refused) {
            EXPECT_TRUE(o.done) << "failed with error " << o.error << " though no allocation was refused";
            return;
        }
        EXPECT_FALSE(o.done) << "got through though an allocation was refused";
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), o.error);
        between();
    });
}

// The registry file whole, given a new identity, so that the next call reads
// and parses it again rather than answering from its cache.
void Touch(const std::string& path) {
    std::string bytes;
    ASSERT_TRUE(vtltest::ReadTextFile(path, &bytes));
    ASSERT_TRUE(vtltest::WriteTextFile(path + ".new", bytes));
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
}

bool ParsesWhole(const std::string& path) {
    std::string bytes;
    vtl::platform::posix::RegDocument doc;
    vtl::platform::posix::RegDamage damage;
    return vtltest::ReadTextFile(path, &bytes) && vtl::platform::posix::ParseRegDocument(bytes, &doc, &damage);
}

TEST(AllocationFailure, RegistryCallsAnswerTheWin32ErrorAndKeepTheFileWhole) {
    vtltest::ScopedRegistry reg;
    ASSERT_TRUE(vtltest::ImportRegFixture(vtltest::PlatformFixture("values.reg")));
    const std::string file = reg.FilePath();
    auto touch = [&] { Touch(file); };
    vtl::util::RegKey key;

    EXPECT_GT(FailsWithNoMemory("RegOpenKeyExW", [&] {
        return Status(g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest\\Values"), 0,
                                            KEY_ALL_ACCESS, key.Receive()));
    }, touch), 0);
    ASSERT_TRUE(key.Valid());

    DWORD value = 0, cb = 4;
    EXPECT_GT(FailsWithNoMemory("RegQueryValueExW", [&] {
        cb = 4;
        return Status(g_win32.RegQueryValueExW(key.Get(), WTXT("Count"), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb));
    }, touch), 0);
    EXPECT_EQ(10u, value);

    auto wholeAndTouched = [&] {
        EXPECT_TRUE(ParsesWhole(file));
        Touch(file);
    };
    const DWORD written = 0x1234;
    EXPECT_GT(FailsWithNoMemory("RegSetValueExW", [&] {
        return Status(g_win32.RegSetValueExW(key.Get(), WTXT("NewValue"), 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&written), 4));
    }, wholeAndTouched), 0);

    vtl::util::RegKey made;
    EXPECT_GT(FailsWithNoMemory("RegCreateKeyExW", [&] {
        return Status(g_win32.RegCreateKeyExW(key.Get(), WTXT("Made\\Deeper"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                              nullptr, made.Receive(), nullptr));
    }, wholeAndTouched), 0);
    made.Reset();

    EXPECT_GT(FailsWithNoMemory("RegDeleteTreeW", [&] {
        return Status(g_win32.RegDeleteTreeW(key.Get(), WTXT("Sub")));
    }, wholeAndTouched), 0);

    // Every change is in the file once, and nothing else changed.
    cb = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              g_win32.RegQueryValueExW(key.Get(), WTXT("NewValue"), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb));
    EXPECT_EQ(written, value);
    vtl::util::RegKey probe;
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(key.Get(), WTXT("Made\\Deeper"), 0, KEY_READ, probe.Receive()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, g_win32.RegOpenKeyExW(key.Get(), WTXT("Sub"), 0, KEY_READ, probe.Receive()));
    cb = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              g_win32.RegQueryValueExW(key.Get(), WTXT("Count"), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb));
    EXPECT_EQ(10u, value);
}

// A failed allocation while the file is read and parsed (a large file: one big
// allocation fails, the small ones still get through) is reported as an
// unreadable file that the report names.
TEST(AllocationFailure, RegistryFileReportNamesTheFileItCouldNotRead) {
    vtltest::ScopedRegistry reg;
    ASSERT_TRUE(vtltest::ImportRegFixture(vtltest::PlatformFixture("values.reg")));
    int failed = 0;
    for (long n = 0; n < 5000; ++n) {
        Touch(reg.FilePath());
        vtlalloc::FailOneAllocationAfter(n);
        const vtl::platform::RegistryFileReport report = vtl::platform::CheckRegistryFile();
        const bool refused = vtlalloc::RefusedOne();
        vtlalloc::FailAllocationsAfter(-1);
        EXPECT_EQ(reg.FilePath(), report.path) << "with the allocation " << n << " failing";
        if (!refused) {  // nothing failed: the whole report
            EXPECT_EQ(vtl::platform::RegistryFileState::kOk, report.state);
            break;
        }
        ++failed;
        EXPECT_EQ(vtl::platform::RegistryFileState::kUnreadable, report.state) << n;
        EXPECT_EQ("not enough memory to read it", report.problem) << n;
    }
    EXPECT_GT(failed, 0);
}

TEST(AllocationFailure, FileProcessAndWindowCallsAnswerTheWin32Error) {
    vtltest::TempDir dir;
    const vtltest::WString path = dir.WinFile("file-with-a-long-name-so-that-it-is-allocated.txt");
    const vtltest::WString moved = dir.WinFile("moved-with-a-long-name-so-that-it-is-allocated.txt");

    // A path of ordinary length is converted on the stack and the handle
    // takes a free slot: opening the file allocates nothing. A path too long
    // for the stack is converted into a string, whose allocation may fail.
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(FailsWithNoMemory("CreateFileW", [&] {
        h = g_win32.CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        return LastErrorUnless(h != INVALID_HANDLE_VALUE);
    }), 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    g_win32.CloseHandle(h);
    const std::string longFolder(200, 'd');
    ASSERT_TRUE(vtltest::MakeDir(dir.File(longFolder)));
    const vtltest::WString longPath = dir.WinFile(longFolder) + WTXT("\\") + vtltest::WString(200, WTXT('f'));
    EXPECT_GT(FailsWithNoMemory("CreateFileW, a long path", [&] {
        h = g_win32.CreateFileW(longPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
        return LastErrorUnless(h != INVALID_HANDLE_VALUE);
    }), 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    g_win32.CloseHandle(h);

    EXPECT_GT(FailsWithNoMemory("GetFileAttributesW", [&] {
        return LastErrorUnless(g_win32.GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    }), 0);
    EXPECT_GT(FailsWithNoMemory("MoveFileW", [&] {
        return LastErrorUnless(g_win32.MoveFileW(path.c_str(), moved.c_str()) != FALSE);
    }), 0);
    EXPECT_GT(FailsWithNoMemory("DeleteFileW", [&] {
        return LastErrorUnless(g_win32.DeleteFileW(moved.c_str()) != FALSE);
    }), 0);
    EXPECT_FALSE(vtltest::FileExists(dir.File("moved-with-a-long-name-so-that-it-is-allocated.txt")));

    WCHAR name[MAX_PATH];
    EXPECT_GT(FailsWithNoMemory("GetModuleFileNameW", [&] {
        return LastErrorUnless(g_win32.GetModuleFileNameW(nullptr, name, MAX_PATH) != 0);
    }), 0);

    // No viewer runs (the runtime folder is the test's own): FindWindowW gives
    // null either way, and ERROR_NOT_ENOUGH_MEMORY exactly when an allocation
    // was refused. OutputDebugStringW has no result; the error is all that
    // shows its failure.
    vtltest::ScopedRuntimeDir runtime;
    HWND w = nullptr;
    DWORD error = 0;
    EXPECT_GT(vtlalloc::EveryAllocationFails(
                  [&] {
                      w = g_win32.FindWindowW(WTXT("VTL_NO_SUCH_WINDOW_CLASS_OF_A_LONG_NAME"), nullptr);
                      error = g_win32.GetLastError();
                  },
                  [&](bool refused) {
                      EXPECT_EQ(nullptr, w) << "FindWindowW";
                      if (refused) EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error) << "FindWindowW";
                      else EXPECT_NE(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error) << "FindWindowW";
                  }),
              0);
    EXPECT_GT(vtlalloc::EveryAllocationFails(
                  [&] {
                      g_win32.OutputDebugStringW(WTXT("[allocation failure test]\n"));
                      error = g_win32.GetLastError();
                  },
                  [&](bool refused) {
                      EXPECT_EQ(refused ? static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY) : 0u, error)
                          << "OutputDebugStringW";
                  }),
              0);
}

}  // namespace
