// scancfg set --follow-log's reading of the module's new log lines, on real
// files: what the log file gained, and across one or more rotations (the
// file renamed to its backup and a new one begun) the rest of the old file
// from the backup and then the new file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "scancfg/scancfg_logtail.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "other_account.h"
#endif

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
        EXPECT_FALSE(tail.refused);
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

// A log that grew by more than the cap since the mark is read up to the cap
// only: the lines shown come from the first kMaxTailBytes new bytes.
TEST(ScancfgLogTail, AtMostTheCapOfNewBytesIsRead) {
    vtltest::TempDir dir;
    const std::string log = dir.File("x.log");
    ASSERT_TRUE(vtltest::WriteTextFile(log, "before\r\n"));
    const scancfg::LogMark mark = scancfg::MarkLog(log, dir.File("x2.log"));
    const std::string line(1022, 'n');
    std::string grown;
    while (grown.size() < 3 * scancfg::kMaxTailBytes) grown += line + "\r\n";
    {
        std::ofstream out(fs::u8path(log), std::ios::binary | std::ios::app);
        out << grown;
    }
    const scancfg::LogTail tail = scancfg::ReadLogSince(mark);
    EXPECT_TRUE(tail.found);
    EXPECT_TRUE(tail.cut);
    unsigned long long bytes = 0;
    for (const auto& l : tail.lines) bytes += l.size() + 2;
    EXPECT_LE(bytes, scancfg::kMaxTailBytes + 2);
    EXPECT_EQ(scancfg::kMaxTailBytes / 1024, tail.lines.size());
    ASSERT_FALSE(tail.lines.empty());
    EXPECT_EQ(line, tail.lines.front());
}

#ifndef _WIN32
// What stands at the log's path or its backup's and is not a regular file the
// caller may read there (a FIFO, a link to a device, a folder, another
// account's link) is no log file: nothing of it is read, and neither marking
// nor reading waits on it. A reader that still blocks on a FIFO is let go by
// opening the FIFO's other end, and the case fails.
TEST(ScancfgLogTail, AnythingButARegularFileOfTheCallersReadsNothingAndNeverWaits) {
    vtltest::OtherAccount other;
    std::string noOther;
    const bool haveOther = vtltest::FindOtherAccount(&other, &noOther);
    const struct {
        const char* what;
        bool needsOther;
        std::function<bool(const std::string& at, const std::string& dir)> make;
    } cases[] = {
        {"a FIFO", false, [](const std::string& at, const std::string&) { return mkfifo(at.c_str(), 0666) == 0; }},
        {"a link to /dev/zero", false,
         [](const std::string& at, const std::string&) { return symlink("/dev/zero", at.c_str()) == 0; }},
        {"a folder", false, [](const std::string& at, const std::string&) { return mkdir(at.c_str(), 0755) == 0; }},
        {"another account's link to a root-only file", true,
         [&](const std::string& at, const std::string& dir) {
             const std::string secret = dir + "/secret";
             return vtltest::WriteTextFile(secret, "SECRET root-only line\r\n") && chmod(secret.c_str(), 0600) == 0 &&
                    symlink(secret.c_str(), at.c_str()) == 0 && vtltest::GiveTo(other, at);
         }},
    };
    for (const auto& c : cases) {
        for (const bool atBackup : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (atBackup ? " at the backup's path" : " at the log's path"));
            if (c.needsOther && !haveOther) {
                std::printf("[case] %s: skipped, %s\n", c.what, noOther.c_str());
                continue;
            }
            vtltest::TempDir dir;
            const std::string log = dir.File("x.log"), backup = dir.File("x2.log");
            ASSERT_TRUE(c.make(atBackup ? backup : log, dir.Path()));
            if (atBackup) {
                ASSERT_TRUE(vtltest::WriteTextFile(log, "a\r\n"));
            }
            auto read = std::async(std::launch::async, [&] {
                const scancfg::LogMark mark = scancfg::MarkLog(log, backup);
                if (atBackup) {
                    std::ofstream out(fs::u8path(log), std::ios::binary | std::ios::app);
                    out << "b\r\n";
                }
                return std::make_pair(mark, scancfg::ReadLogSince(mark));
            });
            const bool waited = read.wait_for(std::chrono::seconds(3)) != std::future_status::ready;
            for (int i = 0; i < 50 && read.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
                const int w = open((atBackup ? backup : log).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (w >= 0) close(w);
            }
            ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(0))) << "still waiting after 8 s";
            const auto result = read.get();
            EXPECT_FALSE(waited) << "marking or reading waited until the FIFO's other end was opened";
            const scancfg::LogTail& tail = result.second;
            if (atBackup) {
                EXPECT_FALSE(result.first.backupFile.exists);
                EXPECT_EQ(std::vector<std::string>{"b"}, tail.lines);  // the log itself read on
            } else {
                EXPECT_FALSE(result.first.log.exists);
                EXPECT_FALSE(tail.found);
                EXPECT_TRUE(tail.lines.empty());
            }
            EXPECT_TRUE(tail.refused);
            EXPECT_FALSE(tail.cut);
        }
    }
}
#endif

}  // namespace
