// The Linux layer reaches every file by descriptors: a path is walked name by
// name, a link at any step followed only when it is the caller's or its folder
// owner's, hard-linked files in folders that others may write in are left
// alone, names that a Windows path can't carry back are refused, nothing
// blocks on a FIFO, and a name swapped between any two steps changes nothing
// that was checked. Windows has no links an ordinary account can plant and no
// such name mapping: the win32 run has no side of these.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "other_account.h"
#include "platform/posix/file_read.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/walk.h"
#include "platform/registry_file.h"
#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtl::platform::posix::LastLink;
using vtl::platform::posix::Walked;
using vtl::platform::posix::WalkPath;
using vtltest::TempDir;
using vtltest::OpenAndWrite;
using vtltest::ScopedEnv;
using vtltest::ToWinPath;
using vtltest::WString;

namespace {

std::string Read(const std::string& path) {
    std::string s;
    return vtltest::ReadTextFile(path, &s) ? s : "<missing>";
}

struct stat Lstat(const std::string& path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    lstat(path.c_str(), &st);
    return st;
}

mode_t ModeOf(const std::string& path) { return Lstat(path).st_mode & 07777; }

bool IsLink(const std::string& path) { return S_ISLNK(Lstat(path).st_mode); }

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

const char kHead[] = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VtlTest]\n\"Old\"=dword:00000001\n";

LONG SetDword(const char16_t* name, DWORD v) {
    vtl::util::RegKey k;
    LONG r = g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, k.Receive(), nullptr);
    if (r != ERROR_SUCCESS) return r;
    return g_win32.RegSetValueExW(k.Get(), reinterpret_cast<LPCWSTR>(name), 0, REG_DWORD,
                                  reinterpret_cast<BYTE*>(&v), 4);
}

// The walk's decisions, at the last step and in the middle of a path: a link
// is followed when it is the caller's or its folder owner's, and refused
// (ELOOP) when another account planted it in a folder it does not own; a loop
// ends; a dangling link of the caller's leads to its target's folder and name.
TEST(PlatformWalk, ALinkAtAnyStepIsFollowedOnlyByTheRule) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    const bool haveNobody = vtltest::FindOtherAccount(&nobody, &whyNot);
    TempDir d;
    ASSERT_TRUE(vtltest::WriteTextFile(d.File("file"), "x"));
    ASSERT_TRUE(vtltest::MakeDir(d.File("sub")));
    ASSERT_TRUE(vtltest::WriteTextFile(d.File("sub/inner"), "y"));
    ASSERT_TRUE(vtltest::MakeDir(d.File("theirs")));
    const ino_t inodes[] = {0, Lstat(d.File("file")).st_ino, Lstat(d.File("sub/inner")).st_ino};
    const struct {
        const char* link;  // made in d: {name, target, nobody's?}; null: none
        const char* target;
        bool linkOfNobody;
        const char* path;  // walked, in d
        int followErr;     // WalkPath(kFollow)
        int reaches;       // the object it ends at: 1 file, 2 sub/inner, 0 nothing
        int keepTrusted;   // WalkPath(kKeep) on a link at the end: 1 trusted, 0 not, -1 no link at the end
    } cases[] = {
        {nullptr, nullptr, false, "file", 0, 1, -1},
        {"own", "file", false, "own", 0, 1, 1},
        {"chain", "own", false, "chain", 0, 1, 1},
        {"planted", "file", true, "planted", ELOOP, 0, 0},
        {"theirs/their-own", "../file", true, "theirs/their-own", 0, 1, 1},
        {"theirs/ours", "../file", false, "theirs/ours", 0, 1, 1},
        {"ownmid", "sub", false, "ownmid/inner", 0, 2, -1},
        {"plantedmid", "sub", true, "plantedmid/inner", ELOOP, 0, ELOOP},
        {"theirs/theirmid", "../sub", true, "theirs/theirmid/inner", 0, 2, -1},
        {"through", "plantedmid/inner", false, "through", ELOOP, 0, 1},
        {"loop", "loop", false, "loop", ELOOP, 0, 1},
        {"dangling", "missing-target", false, "dangling", 0, 0, 1},
        {nullptr, nullptr, false, "file/below", ENOTDIR, 0, ENOTDIR},
        {nullptr, nullptr, false, "nodir/x", ENOENT, 0, ENOENT},
    };
    if (haveNobody) {
        ASSERT_TRUE(vtltest::GiveTo(nobody, d.File("theirs")));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.link && c.linkOfNobody && !haveNobody) {
            std::cout << "[ SKIPPED case ] " << c.path << ": " << whyNot << "\n";
            continue;
        }
        if (c.link) {
            ASSERT_EQ(0, symlink(c.target, d.File(c.link).c_str()));
            if (c.linkOfNobody) {
                ASSERT_TRUE(vtltest::GiveTo(nobody, d.File(c.link)));
            }
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.link && c.linkOfNobody && !haveNobody) continue;
        if (!haveNobody && std::string(c.path) == "through") continue;  // through nobody's link
        const std::string path = d.File(c.path);
        Walked w;
        EXPECT_EQ(c.followErr, WalkPath(path.c_str(), LastLink::kFollow, &w));
        if (c.followErr == 0) {
            EXPECT_EQ(c.reaches != 0, w.Exists());
            if (c.reaches != 0 && w.Exists()) {
                EXPECT_EQ(inodes[c.reaches], w.info.st_ino);
            }
            EXPECT_TRUE(w.folder.Valid());
            if (std::string(c.path) == "dangling") {
                EXPECT_EQ("missing-target", w.name);
            }
        }
        Walked kept;
        const int keepErr = WalkPath(path.c_str(), LastLink::kKeep, &kept);
        if (c.keepTrusted >= 0 && c.keepTrusted <= 1) {
            ASSERT_EQ(0, keepErr);
            ASSERT_TRUE(kept.Exists());
            EXPECT_TRUE(S_ISLNK(kept.info.st_mode));
            EXPECT_EQ(c.keepTrusted == 1, kept.linkTrusted);
        } else if (c.keepTrusted == -1) {
            EXPECT_EQ(0, keepErr);
            EXPECT_FALSE(S_ISLNK(kept.info.st_mode));
        } else {
            EXPECT_EQ(c.keepTrusted, keepErr);
        }
    }
}

// A link of another account in the middle of a path (a shared 1777 folder,
// and in it nobody's link to a folder only root may enter): every call of the
// layer through it is refused and nothing in that folder changes.
TEST(PlatformWalk, AnotherAccountsLinkInTheMiddleOfAPathStopsEveryCall) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    if (!vtltest::FindOtherAccount(&nobody, &whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    TempDir d;
    const std::string shared = d.File("shared"), victim = d.File("victim");
    ASSERT_TRUE(vtltest::MakeDir(shared));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    ASSERT_TRUE(vtltest::MakeDir(victim));
    ASSERT_EQ(0, chmod(victim.c_str(), 0700));
    ASSERT_TRUE(vtltest::WriteTextFile(victim + "/scan.log", "precious"));
    ASSERT_TRUE(vtltest::WriteTextFile(victim + "/scan.ini", "[s]\nk=secret\n"));
    ASSERT_TRUE(vtltest::WriteTextFile(victim + "/registry.reg", kHead));
    ASSERT_EQ(0, symlink(victim.c_str(), (shared + "/logs").c_str()));
    ASSERT_TRUE(vtltest::GiveTo(nobody, shared + "/logs"));
    const WString logs = ToWinPath(shared + "/logs");
    const std::set<std::string> before = Names(victim);
    const struct {
        const char* what;
        std::function<bool(DWORD* error)> call;  // true: the call got through
    } calls[] = {
        {"CreateFileW OPEN_ALWAYS", [&](DWORD* e) { return OpenAndWrite(logs + WTXT("\\scan.log"), OPEN_ALWAYS, GENERIC_WRITE, e) != FALSE; }},
        {"CreateFileW CREATE_ALWAYS", [&](DWORD* e) { return OpenAndWrite(logs + WTXT("\\new.log"), CREATE_ALWAYS, GENERIC_WRITE, e) != FALSE; }},
        {"CreateFileW OPEN_EXISTING read", [&](DWORD* e) { return OpenAndWrite(logs + WTXT("\\scan.log"), OPEN_EXISTING, GENERIC_READ, e) != FALSE; }},
        {"GetFileAttributesW", [&](DWORD* e) {
             const bool ok = g_win32.GetFileAttributesW((logs + WTXT("\\scan.log")).c_str()) != INVALID_FILE_ATTRIBUTES;
             *e = g_win32.GetLastError();
             return ok;
         }},
        {"SetFileAttributesW", [&](DWORD* e) {
             const bool ok = g_win32.SetFileAttributesW((logs + WTXT("\\scan.log")).c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
             *e = g_win32.GetLastError();
             return ok;
         }},
        {"DeleteFileW", [&](DWORD* e) {
             const bool ok = g_win32.DeleteFileW((logs + WTXT("\\scan.log")).c_str()) != FALSE;
             *e = g_win32.GetLastError();
             return ok;
         }},
        {"MoveFileW into it", [&](DWORD* e) {
             vtltest::WriteTextFile(d.File("mine"), "mine");
             const bool ok = g_win32.MoveFileW(ToWinPath(d.File("mine")).c_str(), (logs + WTXT("\\moved")).c_str()) != FALSE;
             *e = g_win32.GetLastError();
             return ok;
         }},
        {"CreateDirectoryW", [&](DWORD* e) {
             const bool ok = g_win32.CreateDirectoryW((logs + WTXT("\\dir")).c_str(), nullptr) != FALSE;
             *e = g_win32.GetLastError();
             return ok;
         }},
        {"WritePrivateProfileStringW", [&](DWORD* e) {
             const bool ok = g_win32.WritePrivateProfileStringW(WTXT("s"), WTXT("k"), WTXT("v"), (logs + WTXT("\\scan.ini")).c_str()) != FALSE;
             *e = g_win32.GetLastError();
             return ok;
         }},
        {"GetPrivateProfileStringW", [&](DWORD* e) {
             WCHAR out[32] = {};
             g_win32.GetPrivateProfileStringW(WTXT("s"), WTXT("k"), WTXT("default"), out, 32, (logs + WTXT("\\scan.ini")).c_str());
             *e = ERROR_ACCESS_DENIED;
             return WString(out) != WTXT("default");
         }},
        {"the registry file", [&](DWORD* e) {
             vtltest::ScopedRegistry reg;
             setenv("VTL_REGISTRY_FILE", (shared + "/logs/registry.reg").c_str(), 1);
             *e = static_cast<DWORD>(SetDword(u"New", 1));
             return *e == ERROR_SUCCESS;
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        DWORD error = 0;
        EXPECT_FALSE(c.call(&error));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
        EXPECT_EQ("precious", Read(victim + "/scan.log"));
        EXPECT_EQ(0644u, ModeOf(victim + "/scan.log"));
        EXPECT_EQ("[s]\nk=secret\n", Read(victim + "/scan.ini"));
        EXPECT_EQ(kHead, Read(victim + "/registry.reg"));
        EXPECT_EQ(before, Names(victim));
    }
}

// A regular file with a second name in a folder that others may write in
// (the second name of a root file elsewhere) is not written, appended,
// truncated, chmod'ed or used as a lock; read, it is. In a folder that only
// its owner may write in, the same file is used as any other.
TEST(PlatformWalk, AHardLinkedFileInASharedFolderIsNotWrittenOrUsedAsALock) {
    const mode_t folderModes[] = {0777, 01777, 0770, 0755};
    const struct {
        const char* what;
        const char* name;  // the hard link's name in the folder
        std::function<bool(const std::string& folder, const std::string& link)> call;
        const char* allowedBytes;  // the victim's bytes where the folder is not shared
        mode_t allowedMode;        // and its mode (a lock file of ours is made 0600)
    } calls[] = {
        {"CreateFileW OPEN_EXISTING write", "a.log",
         [](const std::string&, const std::string& l) { return OpenAndWrite(ToWinPath(l), OPEN_EXISTING, GENERIC_WRITE) != FALSE; },
         "preciouswritten", 0644},
        {"CreateFileW OPEN_ALWAYS append", "a.log",
         [](const std::string&, const std::string& l) { return OpenAndWrite(ToWinPath(l), OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE) != FALSE; },
         "preciouswritten", 0644},
        {"CreateFileW TRUNCATE_EXISTING", "a.log",
         [](const std::string&, const std::string& l) { return OpenAndWrite(ToWinPath(l), TRUNCATE_EXISTING, GENERIC_READ) != FALSE; },
         "", 0644},
        {"SetFileAttributesW read-only", "a.log",
         [](const std::string&, const std::string& l) {
             return g_win32.SetFileAttributesW(ToWinPath(l).c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
         },
         "precious", 0444},
        {"a profile file's lock", "p.ini.lock",
         [](const std::string& f, const std::string&) {
             return g_win32.WritePrivateProfileStringW(WTXT("s"), WTXT("k"), WTXT("v"), ToWinPath(f + "/p.ini").c_str()) != FALSE;
         },
         "precious", 0600},
        {"the registry file's lock", "r.reg.lock",
         [](const std::string& f, const std::string&) {
             vtltest::ScopedRegistry reg;
             setenv("VTL_REGISTRY_FILE", (f + "/r.reg").c_str(), 1);
             return SetDword(u"New", 1) == ERROR_SUCCESS;
         },
         "precious", 0600},
    };
    for (mode_t folderMode : folderModes) {
        const bool shared = (folderMode & 022) != 0;
        for (const auto& c : calls) {
            SCOPED_TRACE(testing::Message() << c.what << " in a folder of mode " << std::oct << folderMode);
            TempDir d;
            const std::string folder = d.File("folder"), victim = d.File("victim");
            ASSERT_TRUE(vtltest::MakeDir(folder));
            ASSERT_TRUE(vtltest::WriteTextFile(victim, "precious"));
            ASSERT_EQ(0, chmod(victim.c_str(), 0644));
            ASSERT_TRUE(vtltest::WriteTextFile(folder + "/r.reg", kHead));
            ASSERT_EQ(0, link(victim.c_str(), (folder + "/" + c.name).c_str()));
            ASSERT_EQ(0, chmod(folder.c_str(), folderMode));
            const bool got = c.call(folder, folder + "/" + c.name);
            EXPECT_EQ(!shared, got);
            EXPECT_EQ(shared ? "precious" : c.allowedBytes, Read(victim));
            EXPECT_EQ(shared ? 0644u : c.allowedMode, ModeOf(victim));
            if (shared) {
                EXPECT_EQ(kHead, Read(folder + "/r.reg"));
            }
            // Read, the file is the file.
            EXPECT_TRUE(OpenAndWrite(ToWinPath(folder + "/" + c.name), OPEN_EXISTING, GENERIC_READ));
        }
    }
}

// A name that a Windows path can't carry back is refused (ERROR_INVALID_NAME)
// rather than mapped to another name: an unpaired surrogate in a Windows path
// (U+FFFD would name another file), and on the way back a "\" or bytes that
// are not UTF-8 in a POSIX name (a folder given to scancfg, the current
// folder).
TEST(PlatformWalk, NamesThatTheMappingCantCarryBackAreRefused) {
    TempDir d;
    ASSERT_TRUE(vtltest::WriteTextFile(d.File("a\xef\xbf\xbd" "b"), "the U+FFFD file"));
    WString lone = d.WinFile("a");
    lone += static_cast<WCHAR>(0xD800);
    lone += WTXT("b");
    const struct {
        const char* what;
        std::function<bool()> call;
    } calls[] = {
        {"CreateFileW", [&] { return OpenAndWrite(lone, OPEN_ALWAYS, GENERIC_WRITE) != FALSE; }},
        {"GetFileAttributesW", [&] { return g_win32.GetFileAttributesW(lone.c_str()) != INVALID_FILE_ATTRIBUTES; }},
        {"DeleteFileW", [&] { return g_win32.DeleteFileW(lone.c_str()) != FALSE; }},
        {"MoveFileW", [&] { return g_win32.MoveFileW(lone.c_str(), d.WinFile("moved").c_str()) != FALSE; }},
        {"WritePrivateProfileStringW",
         [&] { return g_win32.WritePrivateProfileStringW(WTXT("s"), WTXT("k"), WTXT("v"), lone.c_str()) != FALSE; }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        vtl::platform::posix::SetLastErrorCode(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), g_win32.GetLastError());
        EXPECT_EQ("the U+FFFD file", Read(d.File("a\xef\xbf\xbd" "b")));
    }
    const struct {
        const char* posix;
        bool mapped;
        const char16_t* windows;
    } paths[] = {
        {"/bs2/in/st", true, u"Z:\\bs2\\in\\st"},
        {"/bs2/in\\st", false, u""},
        {"/bs2/in\xff" "st", false, u""},
        {"rel/\xc3\xa9", true, u"rel\\\u00e9"},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p.posix);
        vtl::platform::WString out = u"marker";
        EXPECT_EQ(p.mapped, vtl::platform::posix::ToWindowsPath(p.posix, &out));
        EXPECT_EQ(vtl::platform::WString(p.windows), out);
    }
    // VTL_WINDOWS_DIR holds a "\": a profile file without a folder would be
    // looked for in "in/st", another folder.
    ASSERT_TRUE(vtltest::MakeDir(d.File("in\\st")));
    ASSERT_TRUE(vtltest::MakeDir(d.File("in")));
    ASSERT_TRUE(vtltest::MakeDir(d.File("in/st")));
    {
        ScopedEnv windows("VTL_WINDOWS_DIR", d.File("in\\st").c_str());
        vtl::platform::posix::SetLastErrorCode(0);
        EXPECT_FALSE(g_win32.WritePrivateProfileStringW(WTXT("s"), WTXT("k"), WTXT("v"), WTXT("win.ini")));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), g_win32.GetLastError());
        EXPECT_TRUE(Names(d.File("in/st")).empty());
        EXPECT_TRUE(Names(d.File("in\\st")).empty());
    }
    // The current folder holds a "\": a full path of a relative name would
    // name "in/st", another folder.
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    ASSERT_EQ(0, chdir(d.File("in\\st").c_str()));
    WCHAR full[512];
    const DWORD n = g_win32.GetFullPathNameW(WTXT("NetConfig.ini"), 512, full, nullptr);
    const DWORD error = g_win32.GetLastError();
    ASSERT_EQ(0, chdir(old));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), error);
}

// A FIFO never makes CreateFileW wait, whatever the access: it is refused
// (ERROR_ACCESS_DENIED), as a folder is, before anything is read or written.
TEST(PlatformWalk, AFifoIsRefusedWithoutBlocking) {
    TempDir d;
    const std::string fifo = d.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    const struct {
        DWORD access, disposition;
    } cases[] = {
        {GENERIC_READ, OPEN_EXISTING},
        {GENERIC_WRITE, OPEN_EXISTING},
        {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
        {GENERIC_WRITE, TRUNCATE_EXISTING},
        {GENERIC_WRITE, CREATE_ALWAYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "access 0x" << std::hex << c.access << " disposition " << c.disposition);
        auto result = std::async(std::launch::async, [&] {
            DWORD error = 0;
            const BOOL ok = OpenAndWrite(ToWinPath(fifo), c.disposition, c.access, &error);
            return ok ? 0u : error;
        });
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let the blocked open through, so that the test ends.
            const int unblock = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            result.wait();
            if (unblock >= 0) close(unblock);
            ADD_FAILURE() << "CreateFileW waited on the FIFO";
            continue;
        }
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), result.get());
    }
    EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));
}

// The caller's own dangling link is followed to make its target, as
// open(O_CREAT) does, by every disposition that creates but CREATE_NEW (which
// is O_EXCL: the link is a name that exists). Another account's dangling link,
// or a target reached through one, makes nothing.
TEST(PlatformWalk, TheCallersOwnDanglingLinkIsFollowedToMakeItsTarget) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    const bool haveNobody = vtltest::FindOtherAccount(&nobody, &whyNot);
    const struct {
        const char* what;
        bool linkOfNobody, throughNobodysLink;
        DWORD disposition;
        bool made;
        DWORD error;
    } cases[] = {
        {"own, OPEN_ALWAYS", false, false, OPEN_ALWAYS, true, 0},
        {"own, CREATE_ALWAYS", false, false, CREATE_ALWAYS, true, 0},
        {"own, CREATE_NEW", false, false, CREATE_NEW, false, ERROR_FILE_EXISTS},
        {"own, OPEN_EXISTING", false, false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"nobody's, OPEN_ALWAYS", true, false, OPEN_ALWAYS, false, ERROR_ACCESS_DENIED},
        {"own, to a folder through nobody's link", false, true, OPEN_ALWAYS, false, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.linkOfNobody || c.throughNobodysLink) && !haveNobody) {
            std::cout << "[ SKIPPED case ] " << c.what << ": " << whyNot << "\n";
            continue;
        }
        TempDir d, elsewhere;
        std::string target = elsewhere.File("made.log");
        if (c.throughNobodysLink) {
            ASSERT_EQ(0, symlink(elsewhere.Path().c_str(), d.File("hop").c_str()));
            ASSERT_TRUE(vtltest::GiveTo(nobody, d.File("hop")));
            target = d.File("hop/made.log");
        }
        const std::string link = d.File("scan.log");
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        if (c.linkOfNobody) {
            ASSERT_TRUE(vtltest::GiveTo(nobody, link));
        }
        DWORD error = 0;
        EXPECT_EQ(c.made, OpenAndWrite(ToWinPath(link), c.disposition, GENERIC_WRITE, &error) != FALSE);
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.made ? "written" : "<missing>", Read(elsewhere.File("made.log")));
        EXPECT_TRUE(IsLink(link));
    }
}

// A write whose new text would pass the cap that reading holds to (16 MiB
// for the registry file, 1 MiB for a profile file) fails with
// ERROR_FILE_TOO_LARGE and leaves the file as it was, so that it can still be
// read; a write that stays within the cap goes through.
TEST(PlatformWalk, AWritePastTheReadCapFailsAndLeavesTheFile) {
    {
        vtltest::ScopedRegistry reg;
        const std::string head = kHead;
        const std::string start = "\"Big\"=\"", end = "\"\n";
        const size_t fill = vtl::platform::kMaxRegistryFileBytes - head.size() - start.size() - end.size() - 10;
        const std::string text = head + start + std::string(fill, 'a') + end;
        ASSERT_TRUE(vtltest::WriteTextFile(reg.FilePath(), text));
        EXPECT_EQ(static_cast<LONG>(ERROR_FILE_TOO_LARGE), SetDword(u"UseAI", 1));  // a line of 23 bytes: past it
        EXPECT_TRUE(Read(reg.FilePath()) == text) << "the registry file changed";
        EXPECT_EQ(static_cast<LONG>(ERROR_SUCCESS), SetDword(u"Old", 2));  // the same size: within it
        EXPECT_EQ(text.size(), Read(reg.FilePath()).size());
    }
    {
        TempDir d;
        const std::string ini = d.File("big.ini");
        const std::string text = "[s]\nbig=" + std::string(vtl::platform::posix::kMaxProfileFileBytes - 12, 'b') + "\n";
        ASSERT_TRUE(vtltest::WriteTextFile(ini, text));
        vtl::platform::posix::SetLastErrorCode(0);
        EXPECT_FALSE(g_win32.WritePrivateProfileStringW(WTXT("s"), WTXT("more"), WTXT("value"), ToWinPath(ini).c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_TOO_LARGE), g_win32.GetLastError());
        EXPECT_TRUE(Read(ini) == text) << "the profile file changed";
    }
}

// A relative VTL_RUNTIME_DIR would move with the current folder: it is
// refused like any unusable runtime folder (named on standard error) and the
// next one is used; nothing is made in the current folder.
TEST(PlatformWalk, ARelativeRuntimeFolderIsRefusedAndTheNextOneUsed) {
    TempDir tmp, cwd;
    ScopedEnv runtime("VTL_RUNTIME_DIR", "relative-runtime-folder");
    ScopedEnv noXdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv ownTmp("TMPDIR", tmp.Path().c_str());
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    ASSERT_EQ(0, chdir(cwd.Path().c_str()));
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const std::string errFile = tmp.File("stderr.txt");
    const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(errFd, STDERR_FILENO);
    close(errFd);
    const std::string dir = vtl::platform::posix::RuntimeDir();
    dup2(saved, STDERR_FILENO);
    close(saved);
    ASSERT_EQ(0, chdir(old));
    EXPECT_EQ(tmp.File("vtlscancfg-" + std::to_string(geteuid())), dir);
    EXPECT_NE(std::string::npos, Read(errFile).find("the runtime folder \"relative-runtime-folder\" is not used: it is "
                                                    "a relative path; the next one is tried"))
        << Read(errFile);
    EXPECT_TRUE(Names(cwd.Path()).empty());
}

// A name swapped between any two steps of the layer's work changes nothing
// that was checked. Root's registry file, log and profile file are root's
// links in a folder that others may write in (0777), to files in a folder of
// root's; nobody's link "evil" there names a root-only victim. A hook of the
// walk swaps "evil" with the name being used (renameat2 RENAME_EXCHANGE) at
// the first, second, ... step of the call in turn, until a call runs to its
// end without reaching that step: no byte of the victim changes, no lock file
// appears beside it, and each call either reaches root's own file or fails.
struct SwapAt {
    int at = -1;
    int seen = 0;
    bool swapped = false;
    std::string a, b;
};

void SwapHook(const char*, void* context) {
    SwapAt* s = static_cast<SwapAt*>(context);
    if (s->seen++ == s->at && renameat2(AT_FDCWD, s->a.c_str(), AT_FDCWD, s->b.c_str(), RENAME_EXCHANGE) == 0)
        s->swapped = true;
}

TEST(PlatformWalk, ANameSwappedAtAnyStepChangesNothingThatWasChecked) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    if (!vtltest::FindOtherAccount(&nobody, &whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    TempDir d;
    const std::string shared = d.File("shared"), real = d.File("real"), victimDir = d.File("victimdir");
    ASSERT_TRUE(vtltest::MakeDir(shared));
    ASSERT_EQ(0, chmod(shared.c_str(), 0777));
    ASSERT_TRUE(vtltest::MakeDir(real));
    ASSERT_TRUE(vtltest::MakeDir(victimDir));
    ASSERT_EQ(0, chmod(victimDir.c_str(), 0700));
    const std::string victim = victimDir + "/passwd";
    ASSERT_TRUE(vtltest::WriteTextFile(victim, "root:x:0:0:root:/root:/bin/sh\n"));
    ASSERT_EQ(0, chmod(victim.c_str(), 0644));
    ASSERT_EQ(0, symlink(victim.c_str(), (shared + "/evil").c_str()));
    ASSERT_TRUE(vtltest::GiveTo(nobody, shared + "/evil"));
    ASSERT_TRUE(vtltest::WriteTextFile(real + "/registry.reg", kHead));
    ASSERT_TRUE(vtltest::WriteTextFile(real + "/scan.ini", "[s]\nk=v\n"));
    for (const char* name : {"registry.reg", "scan.log", "scan.ini"})
        ASSERT_EQ(0, symlink((real + "/" + name).c_str(), (shared + "/" + name).c_str()));
    const std::string victimBytes = Read(victim);
    const std::set<std::string> victimNames = Names(victimDir);
    vtltest::ScopedRegistry reg;
    setenv("VTL_REGISTRY_FILE", (shared + "/registry.reg").c_str(), 1);
    const struct {
        const char* what;
        const char* name;  // in shared: what the hook swaps with "evil"
        std::function<void(int run)> call;
    } calls[] = {
        {"a registry write", "registry.reg", [](int run) { SetDword(u"Run", static_cast<DWORD>(run)); }},
        {"a log line", "scan.log",
         [&](int) { OpenAndWrite(ToWinPath(shared + "/scan.log"), OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE); }},
        {"a profile write", "scan.ini",
         [&](int run) {
             g_win32.WritePrivateProfileStringW(WTXT("s"), WTXT("run"), std::to_string(run).size() ? WTXT("x") : WTXT("y"),
                                                ToWinPath(shared + "/scan.ini").c_str());
         }},
        {"a registry read", "registry.reg",
         [](int) {
             vtl::util::RegKey k;
             g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"), 0, KEY_READ, k.Receive());
         }},
    };
    int runs = 0;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        SwapAt swap;
        swap.a = shared + "/" + c.name;
        swap.b = shared + "/evil";
        for (int at = 0; at < 200; ++at) {
            swap.at = at;
            swap.seen = 0;
            swap.swapped = false;
            vtl::platform::posix::SetWalkStepHookForTesting(SwapHook, &swap);
            c.call(at);
            vtl::platform::posix::SetWalkStepHookForTesting(nullptr, nullptr);
            ++runs;
            if (swap.swapped) {
                ASSERT_EQ(0, renameat2(AT_FDCWD, swap.a.c_str(), AT_FDCWD, swap.b.c_str(), RENAME_EXCHANGE));
            }
            EXPECT_EQ(victimBytes, Read(victim)) << "swapped at step " << at;
            EXPECT_EQ(0644u, ModeOf(victim)) << "swapped at step " << at;
            EXPECT_EQ(victimNames, Names(victimDir)) << "swapped at step " << at;
            if (!swap.swapped) break;  // the call ended before that step: every step was tried
        }
        EXPECT_FALSE(swap.swapped) << "more than 200 steps";
    }
    std::cout << "[          ] " << runs << " calls, each swapped at another step\n";
    EXPECT_NE(std::string::npos, Read(real + "/scan.log").find("written"));
    EXPECT_TRUE(IsLink(shared + "/registry.reg"));
}

}  // namespace
#endif  // !_WIN32
