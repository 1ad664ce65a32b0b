#include "test_support.h"

#include "util/command_line.h"
#include "util/handle.h"
#include "util/utf.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <wchar.h>
#include <windows.h>
#else
#include "platform/posix/layer_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace vtltest {

namespace {
// Atomic, so that TempDirs made on several threads draw different numbers. Only the Windows
// constructor uses it; mkdtemp picks its own unique name.
std::atomic<unsigned> g_tempCounter{0};

#ifdef _WIN32
// A folder search, ended with FindClose (the system's: nothing of the module
// searches folders, so the platform table has no entry for it).
struct FindHandleTraits {
    typedef HANDLE Handle;
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { FindClose(h); }
};
typedef vtl::util::UniqueHandle<FindHandleTraits> FindHandle;

void RemoveTree(const std::string& path) {
    {
        WIN32_FIND_DATAA fd;
        FindHandle h(FindFirstFileA((path + "\\*").c_str(), &fd));
        if (h.Valid()) {
            do {
                std::string name = fd.cFileName;
                // These entries would lead the recursion back into this folder or up into its
                // parent. The continue still evaluates FindNextFileA, so the search moves on.
                if (name == "." || name == "..") continue;
                std::string child = path + "\\" + name;
                // Windows refuses to delete a read-only file or folder, so the attribute goes
                // first; fd still holds the attributes as found for the folder test below.
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
                else DeleteFileA(child.c_str());
            } while (FindNextFileA(h.Get(), &fd));
        }
    }  // the search ends before its folder goes
    RemoveDirectoryA(path.c_str());
}
#else
void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            // lstat looks at a symbolic link itself, so a link to a folder is unlinked and the
            // tree it points to stays untouched.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // A test may have taken permissions away from a folder; without them the recursion
                // could not list or empty it, and the tree would remain.
                chmod(child.c_str(), 0700);
                RemoveTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}
#endif
}  // namespace

TempDir::TempDir(Reach reach) {
#ifdef _WIN32
    (void)reach;  // one temporary folder for every account of a Wine prefix
    char base[MAX_PATH + 1] = {0};
    GetTempPathA(MAX_PATH, base);
    std::string b = base;
    if (!b.empty() && b.back() == '\\') b.pop_back();
    for (;;) {
        m_path = b + "\\vtltest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(g_tempCounter++);
        if (CreateDirectoryA(m_path.c_str(), nullptr)) break;
    }
#else
    const char* t = reach == Reach::kThisAccount ? getenv("TMPDIR") : nullptr;
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vtltest-XXXXXX";
    char* p = mkdtemp(&tmpl[0]);
    m_path = p ? p : tmpl;
#endif
}

TempDir::~TempDir() { RemoveTree(m_path); }

WString TempDir::WinPath() const { return ToWinPath(m_path); }
std::string TempDir::File(const std::string& name) const { return m_path + kSep + name; }
WString TempDir::WinFile(const std::string& name) const { return WinPath() + Utf8ToUtf16("\\" + name); }

WString ToWinPath(const std::string& nativePath) {
#ifdef _WIN32
    return Utf8ToUtf16(nativePath);
#else
    WString w = Utf8ToUtf16(nativePath);
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    // "/tmp/a" becomes "Z:\tmp\a", while a relative "a/b" becomes "a\b" with no drive.
    if (!nativePath.empty() && nativePath[0] == '/') w = Utf8ToUtf16("Z:") + w;
    return w;
#endif
}

bool WriteTextFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

bool ReadTextFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
    fclose(f);
    return true;
}

bool FileExists(const std::string& path) {
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return stat(path.c_str(), &st) == 0;
#endif
}

bool MakeDir(const std::string& path) {
#ifdef _WIN32
    return CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
    return mkdir(path.c_str(), 0700) == 0;
#endif
}

bool CopyLayerLibraryTo(const std::string& dir) {
#ifdef _WIN32
    (void)dir;
    return true;
#else
    const std::string from = vtl::platform::posix::LayerLibraryPath(),
                      to = dir + "/" + vtl::platform::posix::kLayerLibraryName;
    std::string bytes;
    return !from.empty() && ReadTextFile(from, &bytes) && WriteTextFile(to, bytes) && chmod(to.c_str(), 0755) == 0;
#endif
}

#ifdef _WIN32
namespace {

std::wstring Wide(const std::string& s) {
    const WString w = Utf8ToUtf16(s);
    return std::wstring(w.begin(), w.end());
}

// This process's environment with the changes applied, as a block for
// CREATE_UNICODE_ENVIRONMENT (names compare without case, as Windows does).
std::wstring EnvironmentBlock(const EnvChanges& changes) {
    std::wstring block;
    LPWCH env = GetEnvironmentStringsW();
    for (LPWCH p = env; p && *p; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        bool changed = false;
        for (const auto& c : changes) {
            // The '=' belongs to the prefix, so a change to PATH drops "Path=..." but leaves
            // "PATHEXT=..." alone.
            const std::wstring prefix = Wide(c.first + "=");
            if (entry.size() >= prefix.size() && _wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0)
                changed = true;
        }
        if (!changed) block += entry + L'\0';
    }
    if (env) FreeEnvironmentStringsW(env);
    for (const auto& c : changes)
        if (c.second != nullptr) block += Wide(c.first + "=" + c.second) + L'\0';
    // An empty string ends the block, hence one more NUL after the last entry's own.
    return block + L'\0';
}

HANDLE OpenOutput(const std::string& path) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

struct ChildProcess::Impl {
    vtl::util::KernelHandle process;
    vtl::util::KernelHandle thread;
    DWORD id = 0;
};
#else
struct ChildProcess::Impl {
    // -1 stands for no child. kill with -1 would signal every process it may reach and waitpid
    // with -1 would take any child, so pid goes to them only after m_started has been checked.
    pid_t pid = -1;
};
#endif

ChildProcess::ChildProcess() : m_impl(new Impl) {}

ChildProcess::~ChildProcess() {
    Kill();
    delete m_impl;
}

unsigned long ChildProcess::Id() const {
#ifdef _WIN32
    return m_impl->id;
#else
    return static_cast<unsigned long>(m_impl->pid);
#endif
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options, std::string* error) {
    std::string ignored;
    std::string& why = error ? *error : ignored;
    if (m_started && !m_exited) {
        why = "a child already runs";
        return false;
    }
    Release();
#ifdef _WIN32
    std::wstring cmd = vtl::util::QuoteCommandLineArg(Wide(program));
    for (const auto& a : args) cmd += L" " + vtl::util::QuoteCommandLineArg(Wide(a));
    const bool redirect = !options.stdoutPath.empty() || !options.stderrPath.empty() || !options.stdinPath.empty();
    vtl::util::FileHandle out, err, in;
    if (!options.stdinPath.empty()) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        in.Reset(CreateFileW(Wide(options.stdinPath).c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (!options.stdoutPath.empty()) out.Reset(OpenOutput(options.stdoutPath));
    if (!options.stderrPath.empty()) err.Reset(OpenOutput(options.stderrPath));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (redirect) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in.Valid() ? in.Get() : GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out.Valid() ? out.Get() : GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = err.Valid() ? err.Get() : GetStdHandle(STD_ERROR_HANDLE);
    }
    std::wstring env;
    if (!options.env.empty()) env = EnvironmentBlock(options.env);
    PROCESS_INFORMATION pi = {};
    // Handles are inherited only for the redirected standard streams.
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, redirect ? TRUE : FALSE, CREATE_UNICODE_ENVIRONMENT,
                        env.empty() ? nullptr : &env[0], nullptr, &si, &pi)) {
        why = "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    m_impl->process.Reset(pi.hProcess);
    m_impl->thread.Reset(pi.hThread);
    m_impl->id = pi.dwProcessId;
#else
    // Everything the child gets is built here, before the spawn.
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& c : options.env) changed = changed || c.first == name;
        if (!changed) envStrings.push_back(entry);
    }
    for (const auto& c : options.env)
        if (c.second != nullptr) envStrings.push_back(c.first + "=" + c.second);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.stdinPath.empty())
        posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    if (!options.stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        why = "cannot start " + program + ": " + strerror(rc);
        return false;
    }
    m_impl->pid = pid;
#endif
    m_started = true;
    m_exited = false;
    m_exitCode = -1;
    m_signal = 0;
    return true;
}

bool ChildProcess::Running() {
    // Once a child is reaped its pid may be given to another process, so an exited child is not
    // asked about again.
    if (!m_started || m_exited) return false;
#ifdef _WIN32
    if (WaitForSingleObject(m_impl->process.Get(), 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(m_impl->process.Get(), &code);
    m_exitCode = static_cast<int>(code);
#else
    int status = 0;
    const pid_t r = waitpid(m_impl->pid, &status, WNOHANG);
    if (r == 0) return true;
    // A failed waitpid also counts as the end, with code -1 and signal 0, so that Wait does not go
    // on polling. A child that exits with 3 gives 3 and 0; one ended by SIGKILL gives -1 and 9.
    m_exitCode = r == m_impl->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_signal = r == m_impl->pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
#endif
    m_exited = true;
    return false;
}

bool ChildProcess::Wait(unsigned timeoutMs, int* exitCode) {
    if (!m_started) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Checked before the deadline, so a timeout of 0 still reports a child that has ended. On
        // a timeout the child keeps running and *exitCode is left untouched.
        if (!Running()) {
            if (exitCode) *exitCode = m_exitCode;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Kill() {
    if (!Running()) return;
#ifdef _WIN32
    TerminateProcess(m_impl->process.Get(), 1);
    // TerminateProcess returns before the process is gone, so the end is awaited here for up to 10
    // s; Running then records the exit code.
    WaitForSingleObject(m_impl->process.Get(), 10000);
    Running();
#else
    // Running has just found the child unreaped, so pid is still its own even if it ends by itself
    // at this moment; the status then shows that exit. SIGKILL cannot be caught, so the blocking
    // waitpid below gets its answer.
    kill(m_impl->pid, SIGKILL);
    int status = 0;
    const pid_t r = waitpid(m_impl->pid, &status, 0);
    m_exitCode = r == m_impl->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_signal = r == m_impl->pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    m_exited = true;
#endif
}

void ChildProcess::Release() {
    if (Running()) return;
#ifdef _WIN32
    m_impl->thread.Reset();
    m_impl->process.Reset();
    m_impl->id = 0;
#else
    m_impl->pid = -1;
#endif
    m_started = false;
    m_exited = false;
    m_exitCode = -1;
    m_signal = 0;
}

int RunProcess(const std::string& program, const std::vector<std::string>& args, unsigned timeoutMs) {
    ChildProcess child;
    int code = -1;
    if (!child.Start(program, args)) return -1;
    // On Linux this is -1 as well when a signal ended the child in time.
    if (child.Wait(timeoutMs, &code)) return code;
    child.Kill();
    return -1;
}

BOOL OpenAndWrite(const WString& path, DWORD disposition, DWORD access, DWORD* error) {
    using vtl::platform::g_win32;
    HANDLE h = g_win32.CreateFileW(path.c_str(), access, 0, nullptr, disposition, 0, nullptr);
    if (error) *error = h == INVALID_HANDLE_VALUE ? g_win32.GetLastError() : 0;
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    if (access & GENERIC_WRITE) {
        DWORD n = 0;
        g_win32.SetFilePointer(h, 0, nullptr, FILE_END);
        g_win32.WriteFile(h, "written", 7, &n, nullptr);
    }
    g_win32.CloseHandle(h);
    return TRUE;
}

#ifndef _WIN32
ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = getenv(name)) {
        m_had = true;
        m_old = old;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (m_had) setenv(m_name, m_old.c_str(), 1);
    else unsetenv(m_name);
}
#endif

}  // namespace vtltest
