#include "viewer_test_support.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <wchar.h>
#include <windows.h>

#include "util/handle.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vtltest {

using Clock = std::chrono::steady_clock;

std::string DebugViewPath() {
    const char* v = getenv("VTL_DEBUGVIEW_PATH");
    if (!v || !*v) return std::string();
    std::string path = v;
#ifdef _WIN32
    // CMake hands over the Unix path of the program; under Wine that is drive Z:.
    if (path[0] == '/') {
        for (char& c : path)
            if (c == '/') c = '\\';
        path = "Z:" + path;
    }
#endif
    return path;
}

ScopedRuntimeDir::ScopedRuntimeDir() {
#ifndef _WIN32
    m_dir.reset(new TempDir());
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
#ifdef _WIN32
    vtl::util::KernelHandle process;
    vtl::util::KernelHandle thread;
    DWORD processId = 0;
    bool started = false;
    bool exited = false;
    int exitCode = -1;
#else
    pid_t pid = -1;
    bool exited = false;
    int exitCode = -1;
#endif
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

#ifdef _WIN32
namespace {

// A command-line argument quoted so that CommandLineToArgvW gives it back
// unchanged: backslashes double only before a quote.
std::wstring QuoteArg(const std::wstring& a) {
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, L'\\');
    return out + L"\"";
}

// This process's environment without the named variables, as a block for
// CreateProcessW (CREATE_UNICODE_ENVIRONMENT).
std::wstring EnvironmentWithout(const std::vector<std::string>& names) {
    std::wstring block;
    LPWCH env = GetEnvironmentStringsW();
    for (LPWCH p = env; p && *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        bool drop = false;
        for (const auto& n : names) {
            std::wstring prefix = W(n + "=");
            if (entry.size() >= prefix.size() && _wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0)
                drop = true;
        }
        if (!drop) block += entry + L'\0';
    }
    if (env) FreeEnvironmentStringsW(env);
    return block + L'\0';
}

}  // namespace
#endif

bool ViewerProcess::Launch(const std::vector<std::string>& all, bool keepStderr,
                           const std::vector<std::string>& unsetEnv) {
    std::string program = DebugViewPath();
    if (program.empty()) {
        m_error = "VTL_DEBUGVIEW_PATH is not set";
        return false;
    }
    std::string out = m_scratch.File("stdout.txt");
    std::string err = m_scratch.File("stderr.txt");
#ifdef _WIN32
    std::wstring cmd = QuoteArg(W(program));
    for (const auto& a : all) cmd += L" " + QuoteArg(W(a));
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    vtl::util::FileHandle hOut(CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    vtl::util::FileHandle hErr;
    if (keepStderr)
        hErr.Reset(CreateFileA(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hOut.Get();
    si.hStdError = keepStderr ? hErr.Get() : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::wstring env;
    if (!unsetEnv.empty()) env = EnvironmentWithout(unsetEnv);
    BOOL ok = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             env.empty() ? nullptr : &env[0], nullptr, &si, &pi);
    hOut.Reset();
    hErr.Reset();
    if (!ok) {
        m_error = "cannot start " + program;
        return false;
    }
    m_impl->process.Reset(pi.hProcess);
    m_impl->thread.Reset(pi.hThread);
    m_impl->processId = pi.dwProcessId;
    m_impl->started = true;
    m_impl->exited = false;
#else
    pid_t pid = fork();
    if (pid < 0) {
        m_error = "fork failed";
        return false;
    }
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            close(fd);
        }
        if (keepStderr) {
            fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 2);
                close(fd);
            }
        }
        for (const auto& n : unsetEnv) unsetenv(n.c_str());
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    m_impl->pid = pid;
    m_impl->exited = false;
#endif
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
        if (FileExists(ready)) return true;
        if (!Running()) {
            m_error = "the viewer ended before its window existed (exit code " + std::to_string(m_impl->exitCode) + ")";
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
    if (!Launch(args, true, unsetEnv)) return false;
    if (WaitExit(timeoutMs, exitCode)) return true;
    m_error = "the viewer did not end in time";
    Stop();
    return false;
}

bool ViewerProcess::Running() {
#ifdef _WIN32
    if (!m_impl->started || m_impl->exited) return false;
    if (WaitForSingleObject(m_impl->process.Get(), 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(m_impl->process.Get(), &code);
    m_impl->exitCode = static_cast<int>(code);
    m_impl->exited = true;
    return false;
#else
    if (m_impl->pid < 0 || m_impl->exited) return false;
    int status = 0;
    if (waitpid(m_impl->pid, &status, WNOHANG) != m_impl->pid) return true;
    m_impl->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_impl->exited = true;
    return false;
#endif
}

bool ViewerProcess::WaitExit(unsigned timeoutMs, int* exitCode) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!Running()) {
            if (exitCode) *exitCode = m_impl->exitCode;
#ifdef _WIN32
            return m_impl->started;
#else
            return m_impl->pid >= 0;
#endif
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ViewerProcess::Stop() {
#ifdef _WIN32
    if (!m_impl->started) return;
    if (Running()) {
        // A window of this process gets WM_CLOSE; a viewer that doesn't end
        // (one that hangs on purpose) is terminated.
        HWND h = FindWindowW(L"QK_DEBUG_VIEW", nullptr);
        DWORD pid = 0;
        if (h) GetWindowThreadProcessId(h, &pid);
        if (h && pid == m_impl->processId) PostMessageW(h, WM_CLOSE, 0, 0);
        if (!WaitExit(3000, nullptr)) {
            TerminateProcess(m_impl->process.Get(), 1);
            WaitForSingleObject(m_impl->process.Get(), 10000);
            Running();
        }
    }
    m_impl->thread.Reset();
    m_impl->process.Reset();
    m_impl->started = false;
#else
    if (m_impl->pid < 0) return;
    if (Running()) {
        kill(m_impl->pid, SIGTERM);
        if (!WaitExit(3000, nullptr)) {
            kill(m_impl->pid, SIGKILL);
            int status = 0;
            waitpid(m_impl->pid, &status, 0);
            m_impl->exited = true;
        }
    }
    m_impl->pid = -1;
#endif
}

void ViewerProcess::Kill() {
#ifdef _WIN32
    if (m_impl->started && Running()) {
        TerminateProcess(m_impl->process.Get(), 1);
        WaitForSingleObject(m_impl->process.Get(), 10000);
        Running();
    }
#else
    if (m_impl->pid >= 0 && Running()) {
        kill(m_impl->pid, SIGKILL);
        int status = 0;
        waitpid(m_impl->pid, &status, 0);
        m_impl->exited = true;
    }
#endif
}

}  // namespace vtltest
