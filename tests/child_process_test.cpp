// The tests' process runner: what a child gets (arguments, environment,
// standard streams) and how it ends (exit code, timeout, kill).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "child_modes.h"
#include "test_support.h"

namespace {

using vtltest::ChildProcess;
using vtltest::ProcessOptions;

// "--child runner-echo CODE NAME...": each argument after CODE on a line of
// standard output, then each variable NAME as NAME=value or NAME unset;
// with any NAME, "err" on standard error; exits with CODE.
int EchoChild(const std::vector<std::string>& args) {
    if (args.empty()) return 98;
    for (size_t i = 1; i < args.size(); ++i) {
        const char* v = getenv(args[i].c_str());
        printf("%s\n", v ? (args[i] + "=" + v).c_str() : (args[i] + " unset").c_str());
    }
    if (args.size() > 1) fprintf(stderr, "err\n");
    fflush(nullptr);
    return atoi(args[0].c_str());
}
const bool kEcho = vtltest::RegisterChildMode("runner-echo", &EchoChild);

// "--child runner-sleep": sleeps longer than any test waits.
int SleepChild(const std::vector<std::string>&) {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
}
const bool kSleep = vtltest::RegisterChildMode("runner-sleep", &SleepChild);

std::string Text(const std::string& path) {
    std::string bytes, out;
    vtltest::ReadTextFile(path, &bytes);
    for (char c : bytes)
        if (c != '\r') out += c;
    return out;
}

TEST(ChildProcess, TheChildGetsItsArgumentsEnvironmentAndStreams) {
    vtltest::TempDir dir;
    EXPECT_EQ(5, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "runner-echo", "5"}));
    ProcessOptions options;
    options.stdoutPath = dir.File("out.txt");
    options.stderrPath = dir.File("err.txt");
    // PATH is inherited untouched; one variable set, one replaced, one removed.
    options.env = {{"VTLTEST_RUNNER_NEW", "a b"}, {"VTLTEST_RUNNER_OLD", "new"}, {"VTLTEST_RUNNER_GONE", nullptr}};
#ifdef _WIN32
    _putenv_s("VTLTEST_RUNNER_OLD", "old");
    _putenv_s("VTLTEST_RUNNER_GONE", "here");
#else
    setenv("VTLTEST_RUNNER_OLD", "old", 1);
    setenv("VTLTEST_RUNNER_GONE", "here", 1);
#endif
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(vtltest::SelfPath(),
                            {"--child", "runner-echo", "7", "VTLTEST_RUNNER_NEW", "VTLTEST_RUNNER_OLD",
                             "VTLTEST_RUNNER_GONE"},
                            options, &error))
        << error;
    int code = -1;
    ASSERT_TRUE(child.Wait(60000, &code));
    EXPECT_EQ(7, code);
    EXPECT_EQ("VTLTEST_RUNNER_NEW=a b\nVTLTEST_RUNNER_OLD=new\nVTLTEST_RUNNER_GONE unset\n", Text(options.stdoutPath));
    EXPECT_EQ("err\n", Text(options.stderrPath));
    // This process's own environment is as it was.
    EXPECT_STREQ("old", getenv("VTLTEST_RUNNER_OLD"));
    EXPECT_STREQ("here", getenv("VTLTEST_RUNNER_GONE"));
    EXPECT_EQ(nullptr, getenv("VTLTEST_RUNNER_NEW"));
#ifdef _WIN32
    _putenv_s("VTLTEST_RUNNER_OLD", "");
    _putenv_s("VTLTEST_RUNNER_GONE", "");
#else
    unsetenv("VTLTEST_RUNNER_OLD");
    unsetenv("VTLTEST_RUNNER_GONE");
#endif
}

TEST(ChildProcess, AProgramThatCannotStartIsAFailureNotAnExitCode) {
    vtltest::TempDir dir;
    ChildProcess child;
    std::string error;
    EXPECT_FALSE(child.Start(dir.File("no-such-program"), {}, ProcessOptions(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(-1, vtltest::RunProcess(dir.File("no-such-program"), {}));
}

TEST(ChildProcess, AChildThatOutlivesItsWaitIsKilledAndReaped) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(vtltest::SelfPath(), {"--child", "runner-sleep"}));
    EXPECT_FALSE(child.Wait(200));
    EXPECT_TRUE(child.Running());
    child.Kill();
    EXPECT_FALSE(child.Running());
    EXPECT_TRUE(child.Exited());
#ifndef _WIN32
    EXPECT_EQ(SIGKILL, child.TermSignal());
#endif
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, vtltest::RunProcess(vtltest::SelfPath(), {"--child", "runner-sleep"}, 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
