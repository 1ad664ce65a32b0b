// qkdebugview as a user starts it: its version and usage errors, where it says
// it listens, the names it gives the levels of the records that the log sends,
// and file names beyond the ANSI code page on its command line. (What it says
// without a display is the qkdebugview_no_display test of the win32 build: a
// program started from Wine keeps the display whatever its environment says.)
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "log_test_env.h"
#include "viewer_test_support.h"

using namespace vtltest;

namespace {

#ifndef VTL_VERSION
#error "the tests need VTL_VERSION"
#endif

class Qkdebugview : public testing::Test {
protected:
    void SetUp() override {
        if (DebugViewPath().empty()) GTEST_SKIP() << "VTL_DEBUGVIEW_PATH is not set";
    }
    ScopedRuntimeDir runtime;
};

TEST_F(Qkdebugview, VersionHelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* out;  // standard output holds this
        const char* err;  // standard error holds this
    } cases[] = {
        {{"--version"}, 0, "qkdebugview " VTL_VERSION "\n", ""},
        {{"--help"}, 0, "64 ACTION", ""},
        {{"--count", "0"}, 2, "", "--count needs a positive number"},
        {{"--count", "-1"}, 2, "", "--count needs a positive number"},
        {{"--count"}, 2, "", "unknown or incomplete option --count"},
        {{"--bogus"}, 2, "", "unknown or incomplete option --bogus"},
    };
    for (const Case& c : cases) {
        ViewerProcess viewer;
        int code = -1;
        ASSERT_TRUE(viewer.Run(c.args, 30000, &code)) << c.args[0] << ": " << viewer.Error();
        EXPECT_EQ(c.exit, code) << c.args[0];
        EXPECT_NE(std::string::npos, viewer.Stdout().find(c.out)) << c.args[0] << ": " << viewer.Stdout();
        EXPECT_NE(std::string::npos, viewer.Stderr().find(c.err)) << c.args[0] << ": " << viewer.Stderr();
    }
    ViewerProcess viewer;
    int code = -1;
    ASSERT_TRUE(viewer.Run({"--version"}, 30000, &code));
    EXPECT_EQ("qkdebugview " VTL_VERSION "\n", viewer.Stdout());
}

TEST_F(Qkdebugview, SaysWhereItListensOnceItDoes) {
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({})) << viewer.Error();
    // The ready file is written after the line, so the line is there now.
    const std::string out = viewer.Stdout();
    const std::string head = "qkdebugview " VTL_VERSION ": listening as the window of class QK_DEBUG_VIEW";
    ASSERT_EQ(0u, out.find(head)) << out;
    EXPECT_NE(std::string::npos, out.find("OUTPUT bit 4")) << out;
#ifndef _WIN32
    // On Linux it names the socket, which is in the runtime folder and live.
    const std::string marker = " on the socket ";
    size_t at = out.find(marker);
    ASSERT_EQ(head.size(), at) << out;
    std::string path = out.substr(at + marker.size(), out.find('\n') - at - marker.size());
    const char* dir = getenv("VTL_RUNTIME_DIR");
    ASSERT_NE(nullptr, dir);
    EXPECT_EQ(0u, path.find(std::string(dir) + "/")) << path;
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
#endif

    // A second viewer would get nothing (the log sends to the window it
    // finds): it refuses, on both targets.
    ViewerProcess second;
    int code = -1;
    ASSERT_TRUE(second.Run({}, 30000, &code)) << second.Error();
    EXPECT_EQ(1, code);
    EXPECT_NE(std::string::npos, second.Stderr().find("already exists")) << second.Stderr();
    EXPECT_TRUE(viewer.Running());
    viewer.Stop();
}

TEST_F(Qkdebugview, NamesTheLevelsOfTheRecords) {
    LogTestEnv env;
    env.SetKey("LEVEL", "0xFF");
    env.SetKey("OUTPUT", "4");
    struct Case {
        DWORD level;
        const char* name;
    } cases[] = {{1, "FATAL"}, {4, "ALERT"}, {8, "WARNING"}, {64, "ACTION"}, {128, "DETAIL"}, {3, "-"}, {16, "-"}};
    const size_t n = sizeof cases / sizeof cases[0];
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({"--count", std::to_string(n)})) << viewer.Error();
    env.Refresh();
    ASSERT_NE(nullptr, vtl::log::GetLogSettingsForTest().viewer);
    for (const Case& c : cases) vtl::log::LogPrintf(c.level, WTXT("record of level %u"), static_cast<unsigned>(c.level));
    int code = -1;
    ASSERT_TRUE(viewer.WaitExit(30000, &code)) << "the viewer did not take " << n << " records";
    EXPECT_EQ(0, code);
    const std::string out = viewer.Stdout();
    size_t from = 0;
    for (const Case& c : cases) {
        // "TIME pid=P tid=T NAME level=N TEXT", in the order sent.
        const std::string level = std::to_string(c.level);
        const std::string want = std::string(" ") + c.name + " level=" + level + " ";
        size_t at = out.find(want, from);
        ASSERT_NE(std::string::npos, at) << want << " in\n" << out;
        size_t end = out.find('\n', at);
        EXPECT_NE(std::string::npos, out.substr(at, end - at).find("record of level " + level)) << out;
        from = end;
    }
}

// Removes what a test made under names that the narrow calls of TempDir's
// clean-up can't reach on Windows (files first, then their folders).
struct RemoveAtEnd {
    std::vector<std::string> paths;  // deepest last
    ~RemoveAtEnd() {
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
#ifdef _WIN32
            DeleteFileW(Utf8ToUtf16(*it).c_str());
            RemoveDirectoryW(Utf8ToUtf16(*it).c_str());
#else
            unlink(it->c_str());
            rmdir(it->c_str());
#endif
        }
    }
};

// A folder name that the ANSI code page of a western Windows can't hold (Ω),
// with letters that it can (ü, é), as a user profile often has.
TEST_F(Qkdebugview, FileNamesBeyondTheAnsiCodePage) {
    TempDir dir;
    const std::string sub = dir.File("J\xC3\xBCrgen \xCE\xA9mega");
    const std::string folder = sub + kSep + "d\xC3\xA9mo";
#ifdef _WIN32
    ASSERT_TRUE(CreateDirectoryW(Utf8ToUtf16(sub).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Utf8ToUtf16(folder).c_str(), nullptr));
#else
    ASSERT_TRUE(MakeDir(sub));
    ASSERT_TRUE(MakeDir(folder));
#endif
    const std::string records = folder + kSep + "records.bin";
    RemoveAtEnd cleanup{{sub, folder, records, records + ".tmp"}};
    LogTestEnv env;
    env.SetKey("LEVEL", "0xFF");
    env.SetKey("OUTPUT", "4");
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.Start({"--out", records, "--count", "1"})) << viewer.Error();
    env.Refresh();
    vtl::log::LogPrintf(64, WTXT("to a folder of any name"));
    int code = -1;
    ASSERT_TRUE(viewer.WaitExit(30000, &code));
    EXPECT_EQ(0, code);
    // Read through the UTF-16 name: the record is in the file named on the
    // command line, not in a look-alike with '?' for the letters.
    std::string bytes;
#ifdef _WIN32
    FILE* f = _wfopen(Utf8ToUtf16(records).c_str(), L"rb");
#else
    FILE* f = fopen(records.c_str(), "rb");
#endif
    ASSERT_NE(nullptr, f) << records;
    char buf[8192];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
    fclose(f);
    EXPECT_EQ(4116u, bytes.size());
}

}  // namespace
