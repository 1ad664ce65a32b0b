// The Linux layer's runtime folder (the lock files of Local\ mutexes and the
// viewer's socket) on a machine that other accounts share, and its errno
// mapping. Windows keeps named objects and windows in the object manager and
// the window station, where there is no folder to pick, and reports its own
// errors: the win32 run has no side of either.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "other_account.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/viewer_channel.h"
#include "platform/win32.h"
#include "test_support.h"

using vtl::platform::g_win32;
using vtl::platform::posix::RuntimeDir;
using vtltest::ScopedEnv;
using vtltest::TempDir;
using vtltest::Utf8ToUtf16;

namespace {

// What this process writes to standard error while it lives.
class CapturedStderr {
public:
    CapturedStderr() {
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        m_file = m_dir.File("stderr.txt");
        int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr() { Stop(); }
    std::string Stop() {
        if (m_saved >= 0) {
            fflush(stderr);
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
            vtltest::ReadTextFile(m_file, &m_text);
        }
        return m_text;
    }

private:
    TempDir m_dir;
    std::string m_file, m_text;
    int m_saved = -1;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Each kind of folder that VTL_RUNTIME_DIR can name: used when it is this
// account's real folder that neither its group nor others may write (made,
// mode 0700, when missing), else refused with its reason on standard error,
// once per process, and the next folder ($TMPDIR/vtlscancfg-<uid>, with no
// XDG_RUNTIME_DIR) used. No folder's mode is ever changed.
TEST(RuntimeDir, OnlyAPrivateFolderOfThisAccountIsUsedAnyOtherIsNamedAndSkipped) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    const bool haveNobody = vtltest::FindOtherAccount(&nobody, &whyNot);
    TempDir dir, tmp;
    ScopedEnv noXdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv ownTmp("TMPDIR", tmp.Path().c_str());
    const std::string fallback = tmp.File("vtlscancfg-" + std::to_string(geteuid()));
    enum Kind { kMissing, kFolder, kLink, kFile, kOfNobody };
    struct Case {
        const char* name;
        Kind kind;
        mode_t mode;
        bool used;
        const char* reason;
    } cases[] = {
        {"missing", kMissing, 0, true, nullptr},
        {"own-0700", kFolder, 0700, true, nullptr},
        {"own-0755", kFolder, 0755, true, nullptr},
        {"own-0770", kFolder, 0770, false, "it is writable by its group (mode 0770)"},
        {"own-0757", kFolder, 0757, false, "it is writable by others (mode 0757)"},
        {"shared-1777", kFolder, 01777, false, "it is writable by its group and others (mode 1777)"},
        {"link-to-own", kLink, 0, false, "it is a symbolic link"},
        {"a-file", kFile, 0600, false, "it is not a folder"},
        {"nobodys-0700", kOfNobody, 0700, false, "it belongs to uid "},
        {"bad\x1b[31mname\xc2\x9b", kFolder, 0777, false, "bad\\x1b[31mname\\x9b\" is not used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == kOfNobody && !haveNobody) {
            std::cout << "[ SKIPPED case ] " << c.name << ": " << whyNot << "\n";
            continue;
        }
        const std::string path = dir.File(c.name);
        switch (c.kind) {
            case kMissing: break;
            case kFolder:
            case kOfNobody: ASSERT_TRUE(vtltest::MakeDir(path)); break;
            case kLink:
                ASSERT_TRUE(vtltest::MakeDir(path + ".target"));
                ASSERT_EQ(0, chmod((path + ".target").c_str(), 0700));
                ASSERT_EQ(0, symlink((path + ".target").c_str(), path.c_str()));
                break;
            case kFile: ASSERT_TRUE(vtltest::WriteTextFile(path, "")); break;
        }
        if (c.kind != kMissing && c.kind != kLink) {
            ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        }
        if (c.kind == kOfNobody) {
            ASSERT_TRUE(vtltest::GiveTo(nobody, path));
        }
        const mode_t before = ModeOf(path);
        ScopedEnv runtime("VTL_RUNTIME_DIR", path.c_str());
        CapturedStderr err;
        const std::string first = RuntimeDir();
        const std::string second = RuntimeDir();
        const std::string text = err.Stop();
        EXPECT_EQ(c.used ? path : fallback, first);
        EXPECT_EQ(first, second);
        if (c.kind == kMissing) {
            EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), ModeOf(path));
        } else {
            EXPECT_EQ(before, ModeOf(path)) << "the folder's mode was changed";
        }
        if (c.used) {
            EXPECT_EQ("", text);
        } else {
            EXPECT_EQ(1u, Count(text, "vtlscancfg: the runtime folder \"")) << text;
            EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
            EXPECT_EQ(std::string::npos, text.find('\x1b')) << "a control character reached the terminal";
            EXPECT_NE(std::string::npos, text.find("the next one is tried")) << text;
        }
        chmod(path.c_str(), 0700);
    }
}

// The fallbacks in order, and the last one refused too: no folder at all,
// so that named Local\ mutexes fail with ERROR_ACCESS_DENIED (the log then
// takes its next way) and no window can be made.
TEST(RuntimeDir, FallsBackInOrderAndWithoutAnyUsableFolderGivesNone) {
    TempDir dir, tmp;
    ASSERT_TRUE(vtltest::MakeDir(dir.File("shared")));
    ASSERT_EQ(0, chmod(dir.File("shared").c_str(), 01777));
    ASSERT_TRUE(vtltest::MakeDir(dir.File("xdg")));
    ASSERT_EQ(0, chmod(dir.File("xdg").c_str(), 0700));
    ScopedEnv runtime("VTL_RUNTIME_DIR", dir.File("shared").c_str());
    ScopedEnv xdg("XDG_RUNTIME_DIR", dir.File("xdg").c_str());
    ScopedEnv ownTmp("TMPDIR", tmp.Path().c_str());
    {
        CapturedStderr err;
        EXPECT_EQ(dir.File("xdg") + "/vtlscancfg", RuntimeDir());
    }
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), ModeOf(dir.File("xdg") + "/vtlscancfg"));

    ASSERT_EQ(0, chmod((dir.File("xdg") + "/vtlscancfg").c_str(), 0777));
    const std::string last = tmp.File("vtlscancfg-" + std::to_string(geteuid()));
    ASSERT_TRUE(vtltest::MakeDir(last));
    ASSERT_EQ(0, chmod(last.c_str(), 0777));
    CapturedStderr err;
    EXPECT_EQ("", RuntimeDir());
    vtl::platform::posix::SetLastErrorCode(0);
    EXPECT_EQ(nullptr, g_win32.CreateMutexExW(nullptr, WTXT("Local\\vtltest-no-runtime-folder"), 0,
                                              SYNCHRONIZE | MUTEX_MODIFY_STATE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_win32.GetLastError());
    vtl::platform::posix::ViewerWindow window;
    std::string why;
    EXPECT_FALSE(window.Create(WTXT("VTLTEST_NO_RUNTIME"), &why));
    const std::string text = err.Stop();
    EXPECT_NE(std::string::npos, text.find("there is no other")) << text;
    EXPECT_EQ(0777u, ModeOf(last) & 07777);
    EXPECT_EQ(01777u, ModeOf(dir.File("shared")) & 07777);
}

// A shared folder named as the runtime folder is neither taken over nor
// written: the lock file of a Local\ mutex and the viewer's socket go to the
// fallback, and the folder's mode stays 1777.
TEST(RuntimeDir, ASharedFolderKeepsItsModeAndGetsNoLockFileNorSocket) {
    TempDir dir, tmp;
    const std::string shared = dir.File("shared");
    ASSERT_TRUE(vtltest::MakeDir(shared));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    ScopedEnv runtime("VTL_RUNTIME_DIR", shared.c_str());
    ScopedEnv noXdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv ownTmp("TMPDIR", tmp.Path().c_str());
    const std::string fallback = tmp.File("vtlscancfg-" + std::to_string(geteuid()));
    CapturedStderr err;
    HANDLE h = g_win32.CreateMutexExW(nullptr, WTXT("Local\\vtltest-shared-folder"), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(WAIT_OBJECT_0, g_win32.WaitForSingleObject(h, 1000));
    EXPECT_TRUE(g_win32.ReleaseMutex(h));
    g_win32.CloseHandle(h);
    vtl::platform::posix::ViewerWindow window;
    std::string why;
    ASSERT_TRUE(window.Create(WTXT("VTLTEST_SHARED_FOLDER"), &why)) << why;
    EXPECT_EQ(0u, window.SocketPath().find(fallback + "/")) << window.SocketPath();
    window.Close();
    const std::string text = err.Stop();
    EXPECT_LE(Count(text, shared), 1u) << text;  // once per process: an earlier test may have named it already
    EXPECT_EQ(01777u, ModeOf(shared) & 07777);
    EXPECT_FALSE(vtltest::FileExists(shared + "/mutex-vtltest-shared-folder.shm"));
    EXPECT_TRUE(vtltest::FileExists(fallback + "/mutex-vtltest-shared-folder.shm"));
}

// errno values as the Win32 error that says the same thing, so that a caller
// can tell a full disk from a refusal.
TEST(ErrnoMapping, EachErrnoGivesTheWin32ErrorThatSaysIt) {
    const struct {
        int err;
        DWORD win32;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {ELOOP, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_WRITE_PROTECT},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {EFBIG, ERROR_FILE_TOO_LARGE},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EBUSY, ERROR_SHARING_VIOLATION},
        {ETXTBSY, ERROR_SHARING_VIOLATION},
        {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOTEMPTY, 145},  // ERROR_DIR_NOT_EMPTY
        {EXDEV, 17},       // ERROR_NOT_SAME_DEVICE
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EMFILE, 4},  // ERROR_TOO_MANY_OPEN_FILES
        {ENFILE, 4},
        {EIO, 1117},   // ERROR_IO_DEVICE
        {EPIPE, 109},  // ERROR_BROKEN_PIPE
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ETIMEDOUT, ERROR_TIMEOUT},
        {ENOSYS, 120},      // ERROR_CALL_NOT_IMPLEMENTED
        {EOPNOTSUPP, 50},   // ERROR_NOT_SUPPORTED
        {EHOSTDOWN, 31},    // ERROR_GEN_FAILURE: nothing closer
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.win32, vtl::platform::posix::ErrnoToWin32(c.err)) << "errno " << c.err << " (" << strerror(c.err) << ")";
    }
}

// The errors that reach a caller from a real failure: a name past NAME_MAX
// and a write past the process's file size limit.
TEST(ErrnoMapping, ALongNameAndAFileSizeLimitAreReportedAsWhatTheyAre) {
    TempDir dir;
    const std::string longName = dir.File(std::string(300, 'n'));
    vtl::platform::posix::SetLastErrorCode(0);
    HANDLE h = g_win32.CreateFileW(vtltest::ToWinPath(longName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                   nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), g_win32.GetLastError());

    // A file size limit (as prlimit --fsize sets), with SIGXFSZ ignored as
    // scancfg does, for this one write; both are put back before checking.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    HANDLE f = g_win32.CreateFileW(vtltest::ToWinPath(dir.File("big")).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    static char block[8192];
    DWORD written = 0;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    limit.rlim_cur = 4096;
    const bool limited = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    const BOOL ok = g_win32.WriteFile(f, block, sizeof block, &written, nullptr);
    const DWORD error = g_win32.GetLastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    g_win32.CloseHandle(f);
    ASSERT_TRUE(limited);
    EXPECT_FALSE(ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_TOO_LARGE), error);
    EXPECT_EQ(4096u, written);
}

}  // namespace
#endif  // !_WIN32
