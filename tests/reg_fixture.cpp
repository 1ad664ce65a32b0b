#include "reg_fixture.h"

#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>

#include "util/handle.h"
#else
#include "platform/posix/reg_store.h"
#endif

namespace vtltest {

#ifdef _WIN32

ScopedRegistry::ScopedRegistry() { DeleteTestKeys(); }
ScopedRegistry::~ScopedRegistry() { DeleteTestKeys(); }

void ScopedRegistry::DeleteTestKeys() {
    using vtl::platform::g_win32;
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\Vantel"));
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("SOFTWARE\\vantel"));
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\VtlTest"));
}

bool ImportRegFixture(const std::string& regFilePath) {
    std::string cmd = "regedit.exe /S \"" + regFilePath + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    vtl::util::KernelHandle process(pi.hProcess), thread(pi.hThread);
    DWORD wait = WaitForSingleObject(process.Get(), 60000);
    DWORD code = 1;
    if (wait == WAIT_OBJECT_0) GetExitCodeProcess(process.Get(), &code);
    else TerminateProcess(process.Get(), 1);
    return wait == WAIT_OBJECT_0 && code == 0;
}

std::string PlatformFixture(const std::string& name) {
    std::string dir = VTL_FIXTURES_DIR;
    if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
    std::string path = dir + "/platform/" + name;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

#else

ScopedRegistry::ScopedRegistry() {
    if (const char* old = getenv("VTL_REGISTRY_FILE")) {
        m_hadOld = true;
        m_old = old;
    }
    m_file = m_dir.File("registry.reg");
    setenv("VTL_REGISTRY_FILE", m_file.c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
    if (m_hadOld) setenv("VTL_REGISTRY_FILE", m_old.c_str(), 1);
    else unsetenv("VTL_REGISTRY_FILE");
}

void ScopedRegistry::DeleteTestKeys() {}

bool ImportRegFixture(const std::string& regFilePath) {
    std::string bytes;
    if (!ReadTextFile(regFilePath, &bytes)) return false;
    return vtl::platform::posix::ImportRegText(bytes) == ERROR_SUCCESS;
}

std::string PlatformFixture(const std::string& name) { return std::string(VTL_FIXTURES_DIR) + "/platform/" + name; }

#endif

}  // namespace vtltest
