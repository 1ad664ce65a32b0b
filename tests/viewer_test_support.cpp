/*
 * Starts, watches and ends the debug viewer program for tests, and outside Windows points
 * VTL_RUNTIME_DIR at a temporary directory for the length of a scope. Start and Run both go
 * through Launch, which ends an earlier child before it starts the next. Start then polls for a
 * file that the viewer is told to write when ready, while Run waits for the exit code. When either
 * fails, the reason is in m_error. Stop asks the child to close, kills it if it doesn't, and also
 * runs from the destructor.
 */
#include "viewer_test_support.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace vtltest {

using Clock = std::chrono::steady_clock;

// An unset and an empty variable both give an empty string, which Launch reports as an error.
std::string DebugViewPath() {
    const char* v = getenv("VTL_DEBUGVIEW_PATH");
    if (!v || !*v) return std::string();
    std::string path = v;
#ifdef _WIN32
    // CMake hands over the Unix path of the program; under Wine that is drive Z:.
    if (path[0] == '/') {
        for (char& c : path)
            if (c == '/') c = '\\';
        // "/build/view.exe" has become "\build\view.exe" by now and ends up as
        // "Z:\build\view.exe".
        path = "Z:" + path;
    }
#endif
    return path;
}

ScopedRuntimeDir::ScopedRuntimeDir() {
#ifndef _WIN32
    m_dir.reset(new TempDir());
    // The old value is copied before setenv replaces it. The flag tells a variable that was set
    // but empty from one that wasn't set, so the destructor can restore either state.
    if (const char* v = getenv("VTL_RUNTIME_DIR")) {
        m_saved = v;
        m_hadSaved = true;
    }
    setenv("VTL_RUNTIME_DIR", m_dir->Path().c_str(), 1);
#endif
}

ScopedRuntimeDir::~ScopedRuntimeDir() {
#ifndef _WIN32
    if (m_hadSaved) setenv("VTL_RUNTIME_DIR", m_saved.c_str(), 1);
    else unsetenv("VTL_RUNTIME_DIR");
#endif
}

struct ViewerProcess::Impl {
    ChildProcess child;
};

ViewerProcess::ViewerProcess() : m_impl(new Impl) {}

ViewerProcess::~ViewerProcess() { Stop(); }

std::string ViewerProcess::Stdout() const {
    std::string text;
    ReadTextFile(m_scratch.File("stdout.txt"), &text);
    return text;
}

std::string ViewerProcess::Stderr() const {
    std::string text;
    ReadTextFile(m_scratch.File("stderr.txt"), &text);
    return text;
}

bool ViewerProcess::Launch(const std::vector<std::string>& all, bool keepStderr,
                           const std::vector<std::string>& unsetEnv) {
    std::string program = DebugViewPath();
    if (program.empty()) {
        m_error = "VTL_DEBUGVIEW_PATH is not set";
        return false;
    }
    ProcessOptions options;
    options.stdoutPath = m_scratch.File("stdout.txt");
    if (keepStderr) options.stderrPath = m_scratch.File("stderr.txt");
    for (const auto& n : unsetEnv) options.env.emplace_back(n, nullptr);
    // The same child object is used again, so a process still running from an earlier launch is
    // ended and let go first.
    m_impl->child.Kill();
    m_impl->child.Release();
    std::string why;
    if (!m_impl->child.Start(program, all, options, &why)) {
        m_error = why;
        return false;
    }
    return true;
}

bool ViewerProcess::Start(const std::vector<std::string>& args, unsigned readyTimeoutMs) {
    m_error.clear();
    std::string ready = m_scratch.File("ready.txt");
    std::vector<std::string> all = args;
    all.push_back("--ready");
    all.push_back(ready);
    if (!Launch(all, false, std::vector<std::string>())) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(readyTimeoutMs);
    while (Clock::now() < deadline) {
        // Checked before Running, so a viewer that wrote the file and then ended still counts as
        // started.
        if (FileExists(ready)) return true;
        // Ends the wait early: a viewer that is gone can't become ready, and its exit code says
        // more than a timeout.
        if (!Running()) {
            m_error = "the viewer ended before its window existed (exit code " +
                      std::to_string(m_impl->child.ExitCode()) + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_error = "the viewer's window did not appear in time";
    Stop();
    return false;
}

bool ViewerProcess::Run(const std::vector<std::string>& args, unsigned timeoutMs, int* exitCode,
                        const std::vector<std::string>& unsetEnv) {
    m_error.clear();
    // Keeps stderr in a file, which Start doesn't do.
    if (!Launch(args, true, unsetEnv)) return false;
    if (WaitExit(timeoutMs, exitCode)) return true;
    m_error = "the viewer did not end in time";
    Stop();
    return false;
}

bool ViewerProcess::Running() { return m_impl->child.Running(); }

bool ViewerProcess::WaitExit(unsigned timeoutMs, int* exitCode) { return m_impl->child.Wait(timeoutMs, exitCode); }

void ViewerProcess::Stop() {
    ChildProcess& child = m_impl->child;
    if (child.Running()) {
#ifdef _WIN32
        // A window of this process gets WM_CLOSE; a viewer that doesn't end
        // (one that hangs on purpose) is terminated.
        HWND h = FindWindowW(L"QK_DEBUG_VIEW", nullptr);
        DWORD pid = 0;
        if (h) GetWindowThreadProcessId(h, &pid);
        // FindWindowW may return a window of another viewer with the same class, so the message is
        // sent just when the process ids agree.
        if (h && pid == child.Id()) PostMessageW(h, WM_CLOSE, 0, 0);
#else
        kill(static_cast<pid_t>(child.Id()), SIGTERM);
#endif
        // Both ways of asking can go unheard, so after three seconds the process is killed.
        if (!child.Wait(3000)) child.Kill();
    }
    // Also reached when the child had already ended by itself.
    child.Release();
}

void ViewerProcess::Kill() { m_impl->child.Kill(); }

}  // namespace vtltest
