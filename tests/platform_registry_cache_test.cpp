// The Linux registry file's cache and its no-op writes: an outside edit is
// seen however little it changes of the file's status, and a call that
// changes nothing neither waits for the write lock nor rewrites the file.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coarse_clock.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "platform/posix/write_lock.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::ScopedRegistry;

namespace {

typedef std::vector<BYTE> Bytes;
typedef vtl::util::RegKey Key;

const char kKeyLine[] = "[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Cache]\n";

std::string FileWith(const std::string& dword, const std::string& hex) {
    return std::string("Windows Registry Editor Version 5.00\n\n") + kKeyLine + "\"N\"=dword:" + dword +
           "\n\"Block\"=hex:" + hex + "\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest\\Cache\\Empty]\n";
}

LONG OpenCache(Key* key, REGSAM sam = KEY_ALL_ACCESS) {
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest\\Cache"), 0, sam, key->Receive());
}

// The value whole, as a host reads it: its size first, then its bytes.
Bytes Query(HKEY k, const WCHAR* name) {
    DWORD cb = 0;
    if (g_win32.RegQueryValueExW(k, name, nullptr, nullptr, nullptr, &cb) != ERROR_SUCCESS) return Bytes{0xEE};
    Bytes data(cb);
    if (g_win32.RegQueryValueExW(k, name, nullptr, nullptr, data.data(), &cb) != ERROR_SUCCESS) return Bytes{0xEE};
    return data;
}

struct stat StatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st;
}

// Puts a new file of the same size and modification time in place by a
// rename, as an editor that saves atomically does: another inode.
void ReplaceKeepingMtime(const std::string& path, const std::string& text) {
    const struct stat before = StatOf(path);
    const std::string side = path + ".new";
    ASSERT_TRUE(vtltest::WriteTextFile(side, text));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, side.c_str(), times, 0));
    ASSERT_EQ(0, rename(side.c_str(), path.c_str()));
}

TEST(RegistryCache, AnEditThatKeepsSizeAndMtimeIsSeen) {
    const struct {
        const char* what;
        void (*edit)(const std::string&, const std::string&);
    } cases[] = {{"rewritten in place, mtime put back", &vtltest::EditKeepingSizeAndMtime},
                 {"replaced by rename, same size and mtime", &ReplaceKeepingMtime}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRegistry reg;
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), FileWith("00000001", "01,02,03")));
        Key k;
        ASSERT_EQ(ERROR_SUCCESS, OpenCache(&k, KEY_READ));
        // Read twice: the second answer comes from what the first kept.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Bytes({1, 0, 0, 0}), Query(k.Get(), WTXT("N")));
            EXPECT_EQ(Bytes({1, 2, 3}), Query(k.Get(), WTXT("Block")));
        }
        c.edit(reg.FilePath(), FileWith("00000002", "0a,0b,0c"));
        EXPECT_EQ(Bytes({2, 0, 0, 0}), Query(k.Get(), WTXT("N")));
        EXPECT_EQ(Bytes({10, 11, 12}), Query(k.Get(), WTXT("Block")));
    }
}

// The write lock held by someone else: a call that would write fails once
// the (shortened) wait runs out, so a call that succeeds took no lock.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const std::string& file) {
        vtl::platform::posix::SetWriteLockWaitForTesting(50);
        m_fd = open(vtl::platform::posix::WriteLockPath(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(0, flock(m_fd, LOCK_EX | LOCK_NB));
    }
    ~HeldWriteLock() {
        close(m_fd);
        vtl::platform::posix::SetWriteLockWaitForTesting(0);
    }

private:
    int m_fd = -1;
};

TEST(RegistryNoOpWrites, ChangeNothingTakeNoLockAndLeaveTheFile) {
    ScopedRegistry reg;
    ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), FileWith("00000001", "01,02,03")));
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, OpenCache(&k));
    const struct stat before = StatOf(reg.FilePath());
    const std::string bytes = FileWith("00000001", "01,02,03");
    HeldWriteLock held(reg.FilePath());

    const DWORD one = 1;
    const BYTE block[] = {1, 2, 3};
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(k.Get(), WTXT("N"), 0, REG_DWORD,
                                                    reinterpret_cast<const BYTE*>(&one), 4));
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(k.Get(), WTXT("Block"), 0, REG_BINARY, block, sizeof block));
    Key sub;
    DWORD disposition = 0;
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegCreateKeyExW(k.Get(), WTXT("Empty"), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                     KEY_ALL_ACCESS, nullptr, sub.Receive(), &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    EXPECT_EQ(ERROR_SUCCESS, g_win32.RegDeleteTreeW(sub.Get(), nullptr));  // already empty
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND), g_win32.RegDeleteValueW(k.Get(), WTXT("Missing")));

    const struct stat after = StatOf(reg.FilePath());
    EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
    std::string now;
    ASSERT_TRUE(vtltest::ReadTextFile(reg.FilePath(), &now));
    EXPECT_EQ(bytes, now);

    // The same data under another type, or other bytes, is a change: it waits
    // for the lock that is held and gives up.
    EXPECT_EQ(static_cast<LONG>(ERROR_LOCK_VIOLATION),
              g_win32.RegSetValueExW(k.Get(), WTXT("N"), 0, REG_BINARY, reinterpret_cast<const BYTE*>(&one), 4));
    const BYTE other[] = {1, 2, 4};
    EXPECT_EQ(static_cast<LONG>(ERROR_LOCK_VIOLATION),
              g_win32.RegSetValueExW(k.Get(), WTXT("Block"), 0, REG_BINARY, other, sizeof other));
}

}  // namespace
#endif  // _WIN32
