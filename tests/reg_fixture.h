// Registry fixtures for tests on both targets.
//
//   vtltest::ScopedRegistry reg;   // a clean registry for this test
//   ASSERT_TRUE(vtltest::ImportRegFixture(vtltest::PlatformFixture("values.reg")));
//
// Linux: the registry is the file named by VTL_REGISTRY_FILE; ScopedRegistry
// points it at a fresh file in a temporary folder for its lifetime and puts the
// old value back afterwards. Windows (Wine): the real registry; ScopedRegistry
// deletes the test trees HKLM\Software\Vantel and HKLM\Software\VtlTest when it
// starts and again when it ends.
#ifndef VTL_TESTS_REG_FIXTURE_H
#define VTL_TESTS_REG_FIXTURE_H

#include <string>

#include "test_support.h"

namespace vtltest {

class ScopedRegistry {
public:
    ScopedRegistry();
    ~ScopedRegistry();
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    // Linux: the registry file (it need not exist yet). Windows: empty.
    const std::string& FilePath() const { return m_file; }

private:
    void DeleteTestKeys();
#ifndef _WIN32
    TempDir m_dir;
    bool m_hadOld = false;
    std::string m_old;
#endif
    std::string m_file;
};

// Imports a .reg file (native path) into the registry: on Linux merged into the
// current registry file, on Windows by the system's "regedit /S". True when the
// import succeeded.
bool ImportRegFixture(const std::string& regFilePath);

// Native path of tests/fixtures/platform/<name>.
std::string PlatformFixture(const std::string& name);

}  // namespace vtltest

#endif  // VTL_TESTS_REG_FIXTURE_H
