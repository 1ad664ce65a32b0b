// A write replaces the registry file or a profile file whole: the new file
// keeps the old one's owner, group and mode; a file made anew gets 0644 (as
// the umask lets it); the write lock file is this account's alone.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::TempDir;

namespace {

const char kReg[] = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest]\n"
                    "\"Old\"=dword:00000001\n";
const char kIni[] = "[Keys]\nold=1\n";

struct Writer {
    const char* what;
    const char* initial;
    // Makes one write to the file at path; true when it succeeded.
    bool (*write)(const std::string& path, int n);
    const char* written;  // text the write leaves in the file
};

bool WriteRegistry(const std::string& path, int n) {
    setenv("VTL_REGISTRY_FILE", path.c_str(), 1);
    vtl::util::RegKey k;
    if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                k.Receive(), nullptr) != ERROR_SUCCESS)
        return false;
    DWORD v = static_cast<DWORD>(n);
    return g_win32.RegSetValueExW(k.Get(), WTXT("New"), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) == ERROR_SUCCESS;
}

bool WriteProfile(const std::string& path, int n) {
    return g_win32.WritePrivateProfileStringW(WTXT("Keys"), WTXT("new"), vtltest::Utf8ToUtf16(std::to_string(n)).c_str(),
                                              vtltest::ToWinPath(path).c_str()) != FALSE;
}

const Writer kWriters[] = {
    {"registry", kReg, WriteRegistry, "\"New\"=dword:0000000"},
    {"profile", kIni, WriteProfile, "new="},
};

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The lock files that the writes of the file named "shared" left beside it.
std::vector<std::string> LockFiles(const TempDir& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.Path().c_str())) {
        while (struct dirent* e = readdir(d)) {
            const size_t n = strlen(e->d_name);
            if (n > 5 && strcmp(e->d_name + n - 5, ".lock") == 0 && strstr(e->d_name, "shared")) names.push_back(dir.File(e->d_name));
        }
        closedir(d);
    }
    return names;
}

// Faults caught: a file made anew with mode 0600 (other programs of the
// machine read the registry file); the new file's group not kept; a lock
// file that others may open (mode 0604) left so.
TEST(FileReplacement, NewFilesAreMode0644AndReplacementsKeepGroupAndMode) {
    vtltest::ScopedRegistry reg;  // puts VTL_REGISTRY_FILE back at the end
    const mode_t mask = umask(022);
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.what);
        TempDir dir;
        const std::string path = dir.File("made");
        ASSERT_TRUE(w.write(path, 1));
        EXPECT_EQ(0644u, ModeOf(path));
        std::string text;
        ASSERT_TRUE(vtltest::ReadTextFile(path, &text));
        EXPECT_NE(std::string::npos, text.find(w.written)) << text;

        // An existing file of another group and mode, and its lock file
        // opened up by someone.
        const std::string shared = dir.File("shared");
        ASSERT_TRUE(vtltest::WriteTextFile(shared, w.initial));
        ASSERT_EQ(0, chmod(shared.c_str(), 0664));
        const bool root = geteuid() == 0;
        const gid_t group = root ? 4242 : getegid();
        if (root) {
            ASSERT_EQ(0, chown(shared.c_str(), 0, group));
        }
        ASSERT_TRUE(w.write(shared, 2));
        for (const std::string& lock : LockFiles(dir)) {
            ASSERT_EQ(0, chmod(lock.c_str(), 0604)) << lock;
        }
        ASSERT_FALSE(LockFiles(dir).empty());
        ASSERT_TRUE(w.write(shared, 3));
        struct stat st;
        ASSERT_EQ(0, stat(shared.c_str(), &st));
        EXPECT_EQ(0664u, st.st_mode & 07777);
        EXPECT_EQ(group, st.st_gid);
        ASSERT_TRUE(vtltest::ReadTextFile(shared, &text));
        EXPECT_NE(std::string::npos, text.find(w.written)) << text;
        for (const std::string& lock : LockFiles(dir)) {
            EXPECT_EQ(0600u, ModeOf(lock)) << lock;
        }
    }
    umask(mask);
}

}  // namespace
#endif  // !_WIN32
