// The Linux layer's file functions and symbolic links: a link that another
// account planted is never followed, moved, deleted or changed (the kernel's
// protected-links rule, applied everywhere); a link of the caller's own is
// followed by an open and is itself what the other functions act on; and
// clearing read-only gives write back to the owner alone. Windows has no such
// links for an unprivileged account to plant, and its read-only attribute is
// no set of mode bits: the win32 run has no side of these.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "log_test_env.h"
#include "other_account.h"
#include "platform/posix/walk.h"
#include "platform/posix/posix_internal.h"
#include "platform/win32.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::OpenAndWrite;
using vtltest::TempDir;
using vtltest::ToWinPath;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Read(const std::string& path) {
    std::string s;
    return vtltest::ReadTextFile(path, &s) ? s : "<missing>";
}

// Each function that opens or changes a file, on a link at the end of its
// path: another account's link is refused with ERROR_ACCESS_DENIED and
// nothing changes, neither the link nor its target; the caller's own link is
// followed by an open (a write reaches the target, the link stays a link) and
// is itself what the other functions change, never the target's mode.
TEST(PlatformLinks, AnotherAccountsLinkIsNeverFollowedTheCallersOwnIsActedOnAsALink) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    const bool haveNobody = vtltest::FindOtherAccount(&nobody, &whyNot);
    struct Case {
        const char* what;
        mode_t targetMode;
        std::function<BOOL(const WString& link, const WString& elsewhere)> call;
        BOOL ownResult;  // through the caller's own link
        DWORD ownError;
        const char* ownBytes;  // the target's bytes afterwards
        bool ownLinkStays;     // the link is still where it was
    } cases[] = {
        {"CreateFileW OPEN_EXISTING read", 0444,
         [](const WString& l, const WString&) { return OpenAndWrite(l, OPEN_EXISTING, GENERIC_READ); }, TRUE, 0,
         "precious", true},
        {"CreateFileW OPEN_ALWAYS read-write", 0644,
         [](const WString& l, const WString&) { return OpenAndWrite(l, OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE); },
         TRUE, 0, "preciouswritten", true},
        {"CreateFileW TRUNCATE_EXISTING", 0644,
         [](const WString& l, const WString&) { return OpenAndWrite(l, TRUNCATE_EXISTING, GENERIC_WRITE); }, TRUE, 0,
         "written", true},
        {"SetFileAttributesW normal", 0444,
         [](const WString& l, const WString&) { return g_win32.SetFileAttributesW(l.c_str(), FILE_ATTRIBUTE_NORMAL); },
         TRUE, 0, "precious", true},
        {"SetFileAttributesW read-only", 0644,
         [](const WString& l, const WString&) { return g_win32.SetFileAttributesW(l.c_str(), FILE_ATTRIBUTE_READONLY); },
         FALSE, ERROR_ACCESS_DENIED, "precious", true},
        {"DeleteFileW", 0444, [](const WString& l, const WString&) { return g_win32.DeleteFileW(l.c_str()); }, TRUE, 0,
         "precious", false},
        {"MoveFileW", 0444,
         [](const WString& l, const WString& elsewhere) { return g_win32.MoveFileW(l.c_str(), elsewhere.c_str()); },
         TRUE, 0, "precious", false},
    };
    for (const Case& c : cases) {
        for (bool foreign : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (foreign ? ", nobody's link" : ", own link"));
            if (foreign && !haveNobody) {
                std::cout << "[ SKIPPED case ] " << c.what << " through nobody's link: " << whyNot << "\n";
                continue;
            }
            TempDir folder, targets;
            const std::string target = targets.File("target"), link = folder.File("link");
            ASSERT_TRUE(vtltest::WriteTextFile(target, "precious"));
            ASSERT_EQ(0, chmod(target.c_str(), c.targetMode));
            ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
            if (foreign) {
                ASSERT_TRUE(vtltest::GiveTo(nobody, link));
            }
            vtl::platform::posix::Walked walked;
            ASSERT_EQ(0, vtl::platform::posix::WalkPath(link.c_str(), vtl::platform::posix::LastLink::kKeep, &walked));
            ASSERT_EQ(!foreign, walked.linkTrusted);
            vtl::platform::posix::SetLastErrorCode(0);
            const BOOL result = c.call(ToWinPath(link), folder.WinFile("moved"));
            const DWORD error = g_win32.GetLastError();
            EXPECT_EQ(c.targetMode, ModeOf(target)) << "the target's mode changed";
            if (foreign) {
                EXPECT_FALSE(result);
                EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
                EXPECT_EQ("precious", Read(target));
                EXPECT_TRUE(IsLink(link));
                EXPECT_FALSE(vtltest::FileExists(folder.File("moved")));
            } else {
                EXPECT_EQ(c.ownResult, result);
                if (!c.ownResult) {
                    EXPECT_EQ(c.ownError, error);
                }
                EXPECT_EQ(c.ownBytes, Read(target));
                EXPECT_EQ(c.ownLinkStays, IsLink(link));
                if (!c.ownLinkStays && std::string(c.what) == "MoveFileW") {
                    EXPECT_TRUE(IsLink(folder.File("moved"))) << "the link itself moves";
                }
            }
        }
    }
}

// Clearing read-only gives write back to the owner and to no one else;
// setting it takes write from everyone. Applied on the file itself.
TEST(PlatformLinks, ClearingReadOnlyGivesWriteBackToTheOwnerOnly) {
    const struct {
        mode_t before;
        DWORD attributes;
        mode_t after;
    } cases[] = {
        {0444, FILE_ATTRIBUTE_NORMAL, 0644}, {0400, FILE_ATTRIBUTE_NORMAL, 0600},
        {0440, FILE_ATTRIBUTE_NORMAL, 0640}, {0555, FILE_ATTRIBUTE_NORMAL, 0755},
        {0404, FILE_ATTRIBUTE_NORMAL, 0604}, {0640, FILE_ATTRIBUTE_NORMAL, 0640},
        {0666, FILE_ATTRIBUTE_READONLY, 0444}, {0620, FILE_ATTRIBUTE_READONLY, 0400},
        {0755, FILE_ATTRIBUTE_ARCHIVE, 0755},
    };
    TempDir dir;
    const std::string file = dir.File("f");
    ASSERT_TRUE(vtltest::WriteTextFile(file, "x"));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.before << " with attributes 0x" << std::hex << c.attributes);
        ASSERT_EQ(0, chmod(file.c_str(), c.before));
        EXPECT_TRUE(g_win32.SetFileAttributesW(ToWinPath(file).c_str(), c.attributes));
        EXPECT_EQ(c.after, ModeOf(file)) << std::oct << ModeOf(file);
    }
}

// The log's rotation, the case in which this went wrong: with a limit of
// 0, a backup name that another account made a link to a read-only file of
// ours. The rotation can't clear, delete or replace that link, so it fails
// for each line meanwhile: the line is lost rather than the log growing past
// its limit, and the file the link names keeps its mode and bytes. Once the
// name is free, the next line rotates again. A log name that is such a link
// is not written at all.
TEST(PlatformLinks, TheLogsRotationLeavesAFilePlantedAsItsBackupAlone) {
    vtltest::OtherAccount nobody;
    std::string whyNot;
    if (!vtltest::FindOtherAccount(&nobody, &whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    vtltest::LogTestEnv env;
    TempDir elsewhere;
    const std::string target = elsewhere.File("precious");
    ASSERT_TRUE(vtltest::WriteTextFile(target, "precious"));
    ASSERT_EQ(0, chmod(target.c_str(), 0444));
    ASSERT_EQ(0, symlink(target.c_str(), env.File("trace2.log").c_str()));
    ASSERT_TRUE(vtltest::GiveTo(nobody, env.File("trace2.log")));

    vtl::log::LogFileTarget log;
    vtl::log::ResolveLogFile(env.WinFile("trace.log").c_str(), &log);
    vtl::util::KernelHandle mutex(vtl::log::OpenLogFileMutex(log.lockName));
    log.mutex = mutex.Get();
    for (const char* line : {"one\r\n", "two\r\n", "three\r\n"}) vtl::log::WriteLogFile(log, Utf8ToUtf16(line).c_str(), 0);
    EXPECT_EQ(0444u, ModeOf(target));
    EXPECT_EQ("precious", Read(target));
    EXPECT_TRUE(IsLink(env.File("trace2.log")));
    EXPECT_EQ("one\r\n", Read(env.File("trace.log"))) << "the log grew past its limit";
    // The planted link gone, rotating resumes at the next line.
    ASSERT_EQ(0, unlink(env.File("trace2.log").c_str()));
    vtl::log::WriteLogFile(log, Utf8ToUtf16("four\r\n").c_str(), 0);
    EXPECT_EQ("one\r\n", Read(env.File("trace2.log")));
    EXPECT_EQ("four\r\n", Read(env.File("trace.log")));

    // The log file itself such a link (to a file that others may write).
    ASSERT_EQ(0, chmod(target.c_str(), 0666));
    ASSERT_EQ(0, symlink(target.c_str(), env.File("other.log").c_str()));
    ASSERT_TRUE(vtltest::GiveTo(nobody, env.File("other.log")));
    vtl::log::LogFileTarget other;
    vtl::log::ResolveLogFile(env.WinFile("other.log").c_str(), &other);
    vtl::util::KernelHandle otherMutex(vtl::log::OpenLogFileMutex(other.lockName));
    other.mutex = otherMutex.Get();
    vtl::log::WriteLogFile(other, Utf8ToUtf16("four\r\n").c_str(), 512);
    EXPECT_EQ("precious", Read(target));
    EXPECT_EQ(0666u, ModeOf(target));
    EXPECT_TRUE(IsLink(env.File("other.log")));
}

}  // namespace
#endif  // !_WIN32
