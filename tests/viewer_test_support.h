// Starting and stopping the debug viewer (qkdebugview) from tests, on both
// targets.
#ifndef VTL_TESTS_VIEWER_TEST_SUPPORT_H
#define VTL_TESTS_VIEWER_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace vtltest {

// The viewer program from VTL_DEBUGVIEW_PATH as a native path of this target
// ("" when the variable is not set).
std::string DebugViewPath();

// Linux: points VTL_RUNTIME_DIR at a fresh private folder while it lives, so
// that the windows and named mutexes of a test meet nobody else's (other test
// runs on the machine, a viewer the developer has open). Windows: does nothing;
// each Wine prefix has a desktop of its own.
class ScopedRuntimeDir {
public:
    ScopedRuntimeDir();
    ~ScopedRuntimeDir();
    ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
    ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

private:
    std::unique_ptr<TempDir> m_dir;
    std::string m_saved;
    bool m_hadSaved = false;
};

// One running qkdebugview. Its standard output goes to a file that Stdout()
// reads.
class ViewerProcess {
public:
    ViewerProcess();
    ~ViewerProcess();
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;

    // Starts the viewer with these options (and --ready) and waits until its
    // window exists. False with Error() when it could not start in time.
    // Arguments are UTF-8; on Windows they reach the viewer as UTF-16.
    bool Start(const std::vector<std::string>& args, unsigned readyTimeoutMs = 15000);

    // Runs the viewer with these options (no --ready) until it ends by itself,
    // its standard error also kept (Stderr()), with the variables named in
    // unsetEnv removed from its environment. True with its exit code when it
    // ended within timeoutMs; else false with Error(), and it is stopped.
    bool Run(const std::vector<std::string>& args, unsigned timeoutMs, int* exitCode,
             const std::vector<std::string>& unsetEnv = std::vector<std::string>());

    // Waits for the viewer to end by itself; true with its exit code when it did.
    bool WaitExit(unsigned timeoutMs, int* exitCode);

    // Asks the viewer to end, waits a little, then kills it. Safe to call again.
    void Stop();

    // Ends the viewer at once, as a crash would (SIGKILL, TerminateProcess).
    void Kill();

    bool Running();
    const std::string& Error() const { return m_error; }
    std::string Stdout() const;
    std::string Stderr() const;  // after Run() only
    // A file name in the viewer's scratch folder (native path).
    std::string File(const std::string& name) const { return m_scratch.File(name); }

private:
    bool Launch(const std::vector<std::string>& args, bool keepStderr, const std::vector<std::string>& unsetEnv);

    struct Impl;
    TempDir m_scratch;
    std::unique_ptr<Impl> m_impl;
    std::string m_error;
};

}  // namespace vtltest

#endif  // VTL_TESTS_VIEWER_TEST_SUPPORT_H
