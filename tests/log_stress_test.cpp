// Several processes with several threads each log into one file at once, half
// of them naming it another way (through a ".." part, or a relative path from
// their current folder). With a small limit, every line in the log and its
// backup is whole and each writer's surviving lines are a gapless run that
// ends with its last line; with a large limit, every line is there once. The
// first run meets at a "Global\" mutex, the second at a "Local\" one (the
// processes are refused "Global\"), which on Linux are the two kinds of lock.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "child_modes.h"
#include "log_test_env.h"

using namespace vtltest;

namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kLines = 2000;

// How each process names the log: its data folder (with its own JQV.INI) and
// the folder it runs in.
struct Spelling {
    const char* dataFolder;
    const char* currentFolder;  // relative to the installation; "" stays put
};
const Spelling kSpellings[] = {
    {"data", ""},              // Z:\...\shared\<name>
    {"data-dotdot", ""},       // Z:\...\inst\..\shared\<name>
    {"data-relative", "inst"}, // ..\shared\<name>, from inst
};
const int kSpellingOfProcess[kProcesses] = {0, 0, 0, 0, 1, 1, 2, 2};

HANDLE WINAPI RefuseGlobal(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
    if (name != nullptr && Utf16ToUtf8(name).compare(0, 7, "Global\\") == 0) return nullptr;
    return vtl::platform::kRealWin32Api.CreateMutexExW(sa, name, flags, access);
}

int StressChild(const std::vector<std::string>& args) {
    if (args.size() != 4) return 2;
    LogTestEnv env(args[0]);
    std::unique_ptr<ScopedWin32Override<decltype(&::CreateMutexExW)>> localOnly;
    if (args[3] == "local")
        localOnly.reset(new ScopedWin32Override<decltype(&::CreateMutexExW)>(vtl::platform::g_win32.CreateMutexExW,
                                                                             &RefuseGlobal));
    const Spelling& spelling = kSpellings[atoi(args[2].c_str())];
    env.SetDataFolder(spelling.dataFolder);
    std::unique_ptr<InFolder> folder;
    if (spelling.currentFolder[0] != 0) {
        folder.reset(new InFolder(env.File(spelling.currentFolder)));
        if (!folder->Ok()) return 3;
    }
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

// Splits a file into lines by writer; false when a line is not whole or the
// file does not end with a line end.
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

class LogStress : public testing::Test {
protected:
    LogStress() {
        MakeDir(env.File("shared"));
        MakeDir(env.File("inst"));
        MakeDir(env.File("data-dotdot"));
        MakeDir(env.File("data-relative"));
#ifndef _WIN32
        // The Local\ locks of the writers in a private folder of this test's.
        MakeDir(env.File("runtime"));
        if (const char* v = getenv("VTL_RUNTIME_DIR")) m_savedRuntimeDir.reset(new std::string(v));
        setenv("VTL_RUNTIME_DIR", env.File("runtime").c_str(), 1);
#endif
    }
    ~LogStress() override {
#ifndef _WIN32
        if (m_savedRuntimeDir) setenv("VTL_RUNTIME_DIR", m_savedRuntimeDir->c_str(), 1);
        else unsetenv("VTL_RUNTIME_DIR");
#endif
    }

    // Every process logs into shared\<name> with the given limit, meeting at
    // a mutex of the namespace ("global" or "local").
    void Run(const std::string& name, const char* limitKB, const char* ns) {
        const std::string names[] = {Utf16ToUtf8(env.WinFile("shared\\" + name)),
                                     Utf16ToUtf8(env.WinFile("inst\\..\\shared\\" + name)), "..\\shared\\" + name};
        for (int s = 0; s < 3; ++s) {
            WString ini = env.SettingsFileIn(kSpellings[s].dataFolder);
            LogTestEnv::WriteProfile(ini, "DEBUG", "LEVEL", "0xFF");
            LogTestEnv::WriteProfile(ini, "DEBUG", "OUTPUT", "1");
            LogTestEnv::WriteProfile(ini, "DEBUG", "LOGSIZE", limitKB);
            LogTestEnv::WriteProfile(ini, "DEBUG", "LOGNAME", names[s]);
        }
        std::vector<std::thread> starters;
        std::vector<int> results(kProcesses, -1);
        for (int p = 0; p < kProcesses; ++p) {
            starters.emplace_back([&, p] {
                results[p] = RunProcess(SelfPath(),
                                        {"--child", "log-stress", env.Dir(), std::to_string(p),
                                         std::to_string(kSpellingOfProcess[p]), ns},
                                        300000);
            });
        }
        for (auto& th : starters) th.join();
        for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(0, results[p]) << "writer process " << p;
    }

    // The lines of the log and its backup by writer.
    void Parse(const std::string& name, std::map<std::string, std::vector<int>>* runs, std::string* backup) {
        std::string base = name.substr(0, name.rfind('.'));
        std::string log, bad;
        ReadTextFile(env.File("shared") + kSep + base + "2.log", backup);
        ASSERT_TRUE(ReadTextFile(env.File("shared") + kSep + name, &log));
        ASSERT_TRUE(ParseLines(*backup, runs, &bad)) << "backup: " << bad;
        ASSERT_TRUE(ParseLines(log, runs, &bad)) << "log: " << bad;
    }

    LogTestEnv env;
    std::unique_ptr<std::string> m_savedRuntimeDir;
};

TEST_F(LogStress, SmallLimitNoTornLineAndEachWritersLinesGapless) {
    ASSERT_NO_FATAL_FAILURE(Run("small.log", "1", "global"));
    std::map<std::string, std::vector<int>> runs;
    std::string backup;
    ASSERT_NO_FATAL_FAILURE(Parse("small.log", &runs, &backup));
    EXPECT_GT(backup.size(), 1024u);  // rotated when over the limit
    ASSERT_FALSE(runs.empty());
    for (const auto& r : runs) {
        const std::vector<int>& seq = r.second;
        EXPECT_EQ(kLines - 1, seq.back()) << "writer " << r.first;
        for (size_t k = 1; k < seq.size(); ++k)
            ASSERT_EQ(seq[k - 1] + 1, seq[k]) << "writer " << r.first << " has a gap";
    }
}

TEST_F(LogStress, LargeLimitEveryLineExactlyOnce) {
    ASSERT_NO_FATAL_FAILURE(Run("large.log", "65536", "local"));
    std::map<std::string, std::vector<int>> runs;
    std::string backup;
    ASSERT_NO_FATAL_FAILURE(Parse("large.log", &runs, &backup));
    EXPECT_TRUE(backup.empty());
    ASSERT_EQ(size_t(kProcesses * kThreads), runs.size());
    for (const auto& r : runs) {
        const std::vector<int>& seq = r.second;
        ASSERT_EQ(size_t(kLines), seq.size()) << "writer " << r.first;
        for (int k = 0; k < kLines; ++k) ASSERT_EQ(k, seq[static_cast<size_t>(k)]) << "writer " << r.first;
    }
}

}  // namespace
