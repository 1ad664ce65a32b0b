// Small helpers shared by the tests of both targets.
#ifndef VTL_TESTS_TEST_SUPPORT_H
#define VTL_TESTS_TEST_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "util/utf.h"

namespace vtltest {

using vtl::util::WString;
using vtl::util::Utf16ToUtf8;
using vtl::util::Utf8ToUtf16;

// A fresh, empty folder that is removed with everything in it at the end of
// its scope. Path() is native (POSIX, or Windows under Wine); WinPath() is the
// same folder as the module sees it (Z:\... on Linux).
class TempDir {
public:
    // Where the folder is made: under the run's own temporary folder (TMPDIR,
    // which may be private to this account), or, for a test that hands the
    // folder to another account, under the machine's /tmp (Linux), where that
    // account can reach it once the test opens the folder's mode.
    enum class Reach { kThisAccount, kOtherAccounts };

    explicit TempDir(Reach reach = Reach::kThisAccount);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    WString WinPath() const;
    std::string File(const std::string& name) const;  // Path() + separator + name
    WString WinFile(const std::string& name) const;      // WinPath() + "\" + name

private:
    std::string m_path;
};

// Native paths in; binary contents.
bool WriteTextFile(const std::string& path, const std::string& bytes);
bool ReadTextFile(const std::string& path, std::string* bytes);
bool FileExists(const std::string& path);
bool MakeDir(const std::string& path);

// Puts the platform library the binaries link beside a copy of the module or
// a program in the folder dir: on Linux a copy of libvtlwin32.so (the one this
// process loaded, mode 0755); on Windows nothing (the system's DLLs).
bool CopyLayerLibraryTo(const std::string& dir);

// Native path as the module sees it (Z:\... on Linux, unchanged on Windows).
WString ToWinPath(const std::string& nativePath);

// The native separator.
#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// Swaps one entry of the platform table for the life of the object:
//   ScopedWin32Override<decltype(&::GetTickCount)> tick(g_win32.GetTickCount, &FakeTick);
template <class Fn>
class ScopedWin32Override {
public:
    ScopedWin32Override(Fn& slot, Fn replacement) : m_slot(slot), m_saved(slot) { m_slot = replacement; }
    ~ScopedWin32Override() { m_slot = m_saved; }
    ScopedWin32Override(const ScopedWin32Override&) = delete;
    ScopedWin32Override& operator=(const ScopedWin32Override&) = delete;

private:
    Fn& m_slot;
    Fn m_saved;
};

// Environment changes for a child: a null value removes the variable.
typedef std::vector<std::pair<std::string, const char*>> EnvChanges;

// What a child gets besides its arguments.
struct ProcessOptions {
    EnvChanges env;          // applied to a copy of this process's environment
    std::string stdoutPath;  // native path, created or truncated; "" keeps ours
    std::string stderrPath;  // likewise
    std::string stdinPath;   // native path of a file to read as standard input; "" keeps ours
};

// One child process: the only place the tests start programs. On Linux the
// argument and environment arrays are built in full before posix_spawn, so
// nothing runs between fork and exec in a threaded test process; on Windows
// it is CreateProcessW with a UTF-16 command line and environment block.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program (native path, UTF-8) with args. False with *error when
    // it could not be started, or when one already runs.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const ProcessOptions& options = ProcessOptions(), std::string* error = nullptr);
    // True while the child runs; reaps it once it has ended.
    bool Running();
    // Waits up to timeoutMs for the child to end; true with its exit code (-1
    // when a signal ended it) when it has.
    bool Wait(unsigned timeoutMs, int* exitCode = nullptr);
    // Ends the child at once (SIGKILL, TerminateProcess) and reaps it.
    void Kill();
    // Forgets an ended child so that another can be started.
    void Release();

    bool Started() const { return m_started; }
    bool Exited() const { return m_exited; }
    int ExitCode() const { return m_exitCode; }
    // Linux: the signal that ended the child, 0 when it exited or still runs.
    int TermSignal() const { return m_signal; }
    unsigned long Id() const;  // pid, or the Windows process id

private:
    struct Impl;
    Impl* m_impl;
    bool m_started = false;
    bool m_exited = false;
    int m_exitCode = -1;
    int m_signal = 0;
};

// Starts a program with arguments and waits for it (timeoutMs, then it is
// killed). Returns its exit code, or -1 when it could not be started or timed out.
int RunProcess(const std::string& program, const std::vector<std::string>& args, unsigned timeoutMs = 60000);

// Opens path with the disposition and access, appends "written" when the
// access allows, and closes it; TRUE when the open succeeded, else FALSE with
// the last error in *error.
BOOL OpenAndWrite(const WString& path, DWORD disposition, DWORD access, DWORD* error = nullptr);

#ifndef _WIN32
// Sets an environment variable (or unsets it, for null) for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};
#endif

}  // namespace vtltest

#endif  // VTL_TESTS_TEST_SUPPORT_H
