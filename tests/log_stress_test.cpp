// Several processes with several threads each log into one small file at once:
// every line in the log and its backup must be whole, and each writer's
// surviving lines a gapless run that ends with its last line.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "child_modes.h"
#include "log_test_env.h"

using namespace vtltest;

namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kLines = 2000;

int StressChild(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    LogTestEnv env(args[0]);
    env.Refresh();
    int writer = atoi(args[1].c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([writer, t] {
            for (int i = 0; i < kLines; ++i)
                vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("w%d.t%d.%05d|%s"), writer, t, i,
                                    WTXT("--------------------"));
        });
    }
    for (auto& th : threads) th.join();
    return 0;
}
const bool kRegistered = RegisterChildMode("log-stress", &StressChild);

// Splits a file into lines; false when a line is not whole or the file does
// not end with a line end.
bool ParseLines(const std::string& text, std::map<std::string, std::vector<int>>* runs, std::string* bad) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            *bad = "no line end: " + text.substr(pos, 80);
            return false;
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        // [yyyy-mm-dd][hh:mm:ss:mmm] = 26 units, then two identifiers, ": [ACTION]".
        size_t tag = line.find("]: [ACTION]w");
        int w = -1, t = -1, i = -1;
        char tail[64] = {0};
        if (line.size() < 26 || line[0] != '[' || line[25] != ']' || tag == std::string::npos ||
            line.find('[', 26) != 26 ||
            sscanf(line.c_str() + tag + 11, "w%d.t%d.%d|%63s", &w, &t, &i, tail) != 4 ||
            std::string(tail) != "--------------------" || line.find("[ACTION]", tag + 11) != std::string::npos) {
            *bad = "torn line: " + line.substr(0, 120);
            return false;
        }
        (*runs)[std::to_string(w) + "." + std::to_string(t)].push_back(i);
    }
    return true;
}

TEST(LogStress, ProcessesAndThreadsNeverTearOrLoseOrder) {
    LogTestEnv env;
    env.SetKey("LEVEL", "0xFF");
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGSIZE", "1");
    env.SetKey("LOGNAME", U8(env.WinFile("stress.log")).c_str());

    std::vector<std::thread> starters;
    std::vector<int> results(kProcesses, -1);
    for (int p = 0; p < kProcesses; ++p) {
        starters.emplace_back([&, p] {
            results[p] = RunProcess(SelfPath(), {"--child", "log-stress", env.Dir(), std::to_string(p)}, 120000);
        });
    }
    for (auto& th : starters) th.join();
    for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(0, results[p]) << "writer process " << p;

    std::string backup, log;
    ASSERT_TRUE(ReadTextFile(env.File("stress2.log"), &backup));
    ASSERT_TRUE(ReadTextFile(env.File("stress.log"), &log));
    EXPECT_GT(backup.size(), 1024u);  // rotated when over the limit
    std::map<std::string, std::vector<int>> runs;
    std::string bad;
    ASSERT_TRUE(ParseLines(backup, &runs, &bad)) << "backup: " << bad;
    ASSERT_TRUE(ParseLines(log, &runs, &bad)) << "log: " << bad;
    ASSERT_FALSE(runs.empty());
    for (const auto& r : runs) {
        const std::vector<int>& seq = r.second;
        EXPECT_EQ(kLines - 1, seq.back()) << "writer " << r.first;
        for (size_t k = 1; k < seq.size(); ++k)
            ASSERT_EQ(seq[k - 1] + 1, seq[k]) << "writer " << r.first << " has a gap";
    }
}

}  // namespace
