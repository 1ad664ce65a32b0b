/*
 * Gives each test its own registry state and loads fixture files into it. On Windows the
 * constructor and destructor both clear the test trees, and a fixture goes in through a regedit
 * process. Elsewhere an environment variable is switched to another file, so an import belongs
 * inside the object's lifetime.
 */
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
    return vtltest::RunProcess("regedit.exe", {"/S", regFilePath}, 60000) == 0;
}

std::string PlatformFixture(const std::string& name) {
    std::string dir = VTL_FIXTURES_DIR;
    // Wine maps drive Z: to the Unix root, so "/src/fixtures" with "values.reg" ends as
    // "Z:\src\fixtures\platform\values.reg".
    if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
    std::string path = dir + "/platform/" + name;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

#else

ScopedRegistry::ScopedRegistry() {
    if (const char* old = getenv("VTL_REGISTRY_FILE")) {
        // Keeps a variable set to empty distinct from an unset one when restoring.
        m_hadOld = true;
        // Copied because the setenv below may invalidate getenv's pointer.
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
