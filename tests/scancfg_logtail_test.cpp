// scancfg set --follow-log's reading of the module's new log lines, on real
// files: what the log file gained, and across one or more rotations (the
// file renamed to its backup and a new one begun) the rest of the old file
// from the backup and then the new file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scancfg/scancfg_logtail.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Step {
    enum Op { kAppend, kRotate, kRemove } op;
    const char* text;  // kAppend: the bytes appended to the log file (made when missing)
};

void Apply(const Step& s, const std::string& log, const std::string& backup) {
    std::error_code ec;
    switch (s.op) {
        case Step::kAppend: {
            std::ofstream out(fs::u8path(log), std::ios::binary | std::ios::app);
            out << s.text;
            break;
        }
        case Step::kRotate:  // as the module rotates: the backup deleted, the file renamed to it
            fs::remove(fs::u8path(backup), ec);
            fs::rename(fs::u8path(log), fs::u8path(backup), ec);
            ASSERT_FALSE(ec) << ec.message();
            break;
        case Step::kRemove:
            fs::remove(fs::u8path(log), ec);
            break;
    }
}

TEST(ScancfgLogTail, TheLinesSinceTheMarkAcrossRotations) {
    using S = Step;
    const struct {
        const char* what;
        const char* log;     // the log file at the mark; null: none
        const char* backup;  // the backup at the mark; null: none
        std::vector<Step> steps;
        std::vector<std::string> lines;
        bool found, rotated, lost;
    } cases[] = {
        {"appended", "a\r\n", nullptr, {{S::kAppend, "b\r\nc\r\n"}}, {"b", "c"}, true, false, false},
        {"nothing new", "a\r\n", "old\r\n", {}, {}, true, false, false},
        {"rotated with new lines in both files", "a\r\n", "old\r\n",
         {{S::kAppend, "b\r\n"}, {S::kRotate, nullptr}, {S::kAppend, "c\r\n"}}, {"b", "c"}, true, true, false},
        {"rotated before the first new line", "a long line of the old file\r\n", nullptr,
         {{S::kRotate, nullptr}, {S::kAppend, "c\r\n"}}, {"c"}, true, true, false},
        {"rotated twice", "a\r\n", "old\r\n",
         {{S::kAppend, "b\r\n"}, {S::kRotate, nullptr}, {S::kAppend, "c\r\n"}, {S::kRotate, nullptr},
          {S::kAppend, "d\r\n"}},
         {"c", "d"}, true, true, true},
        {"no file before", nullptr, nullptr, {{S::kAppend, "n\r\n"}}, {"n"}, true, false, false},
        {"no file before, rotated", nullptr, "old\r\n",
         {{S::kAppend, "n\r\n"}, {S::kRotate, nullptr}, {S::kAppend, "m\r\n"}}, {"n", "m"}, true, true, false},
        {"replaced by a shorter file", "aaaa\r\n", "old\r\n", {{S::kRemove, nullptr}, {S::kAppend, "z\r\n"}}, {"z"},
         true, false, false},
        {"no file at all", nullptr, nullptr, {}, {}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtltest::TempDir dir;
        const std::string log = dir.File("x.log"), backup = dir.File("x2.log");
        if (c.log != nullptr) {
            ASSERT_TRUE(vtltest::WriteTextFile(log, c.log));
        }
        if (c.backup != nullptr) {
            ASSERT_TRUE(vtltest::WriteTextFile(backup, c.backup));
        }
        const scancfg::LogMark mark = scancfg::MarkLog(log, backup);
        for (const Step& s : c.steps) Apply(s, log, backup);
        const scancfg::LogTail tail = scancfg::ReadLogSince(mark);
        EXPECT_EQ(c.lines, tail.lines);
        EXPECT_EQ(c.found, tail.found);
        EXPECT_EQ(c.rotated, tail.rotated);
        EXPECT_EQ(c.lost, tail.lost);
    }
}

// A rename keeps a file's identity; another file, or none, has another.
TEST(ScancfgLogTail, AFileKeepsItsIdentityThroughARename) {
    vtltest::TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("a"), "12345"));
    ASSERT_TRUE(vtltest::WriteTextFile(dir.File("b"), "1"));
    const scancfg::FileIdentity a = scancfg::IdentityOf(dir.File("a"));
    ASSERT_TRUE(a.exists);
    EXPECT_EQ(5u, a.size);
    EXPECT_FALSE(a.SameFile(scancfg::IdentityOf(dir.File("b"))));
    std::error_code ec;
    fs::rename(fs::u8path(dir.File("a")), fs::u8path(dir.File("c")), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(a.SameFile(scancfg::IdentityOf(dir.File("c"))));
    EXPECT_FALSE(scancfg::IdentityOf(dir.File("a")).exists);
    EXPECT_FALSE(a.SameFile(scancfg::IdentityOf(dir.File("a"))));
}

}  // namespace
