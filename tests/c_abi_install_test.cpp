// The C host of tests/c_abi run on an installation of its own: the module
// reads the CPU-limit level from the registry and writes the new one there.
#include <gtest/gtest.h>

#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using namespace vtltest;
using vtl::platform::g_win32;

namespace {

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool CopyFileTo(const std::string& from, const std::string& to) {
    std::string bytes;
    if (!ReadTextFile(from, &bytes) || !WriteTextFile(to, bytes)) return false;
#ifndef _WIN32
    // A freshly written file need not carry the source's execute permission, and the host copy has
    // to be executable for the test to start it.
    chmod(to.c_str(), 0755);
#endif
    return true;
}

// Creates the key if it is missing and otherwise opens it, so callers need no setup order. The
// length cb is in bytes and, for REG_SZ, has to include the terminating null.
bool SetValue(const char* key, const char* name, DWORD type, const void* data, DWORD cb) {
    vtl::util::RegKey h;
    if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, Utf8ToUtf16(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                h.Receive(), nullptr) != ERROR_SUCCESS)
        return false;
    return g_win32.RegSetValueExW(h.Get(), Utf8ToUtf16(name).c_str(), 0, type, static_cast<const BYTE*>(data), cb) ==
           ERROR_SUCCESS;
}

// Leaves the value's type unchecked. The size passed in is the buffer's capacity, so data longer
// than four bytes makes the query fail instead of overrunning value. A missing key or value also
// gives false.
bool ReadDword(const char* key, const char* name, DWORD* value) {
    vtl::util::RegKey h;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToUtf16(key).c_str(), 0, KEY_READ, h.Receive()) != ERROR_SUCCESS)
        return false;
    DWORD cb = sizeof(*value);
    return g_win32.RegQueryValueExW(h.Get(), Utf8ToUtf16(name).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                                    &cb) == ERROR_SUCCESS;
}

}  // namespace

TEST(CAbiInstalled, RoundTripStoresTheCpuLimitInTheRegistry) {
    const char* client = getenv("VTL_C_ABI_CLIENT_PATH");
    const char* module = getenv("VTL_C_HOST_MODULE_PATH");  // the module as the C host loads it
    if (!client || !module) GTEST_SKIP() << "VTL_C_ABI_CLIENT_PATH / VTL_C_HOST_MODULE_PATH are set by ctest";

    ScopedRegistry reg;
    TempDir dir;
    // The installation file lies beside the host executable.
    std::string clientCopy = dir.File(BaseName(client));
    std::string moduleCopy = dir.File(BaseName(module));
    ASSERT_TRUE(CopyFileTo(client, clientCopy));
    ASSERT_TRUE(CopyFileTo(module, moduleCopy));
    ASSERT_TRUE(CopyLayerLibraryTo(dir.Path()));
    // The registry paths below contain CABI, the part of this INI value before the dot, so the two
    // have to change together.
    ASSERT_TRUE(WriteTextFile(dir.File("NetConfig.ini"), "[SETTING]\r\nINI=CABI.release\r\n"));

    const char* cpuKey = "SOFTWARE\\vantel\\CABI\\NQT\\cfg\\PqsService\\ResourceCtrl";
    WString data = dir.WinFile("data");
    // The registry counts bytes, not characters: a path of 10 characters is passed as (10 + 1) * 2
    // = 22 bytes, terminator included.
    ASSERT_TRUE(SetValue("Software\\Vantel\\CABI", "datapath", REG_SZ, data.c_str(),
                         static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR))));
    // Starts away from the expected 100, so the final check passes only if the value was really
    // rewritten during the child's run.
    DWORD fifty = 50;
    ASSERT_TRUE(SetValue(cpuKey, "CpuLimit", REG_DWORD, &fifty, sizeof fifty));

    EXPECT_EQ(0, RunProcess(clientCopy, {moduleCopy, "--installed"}));

    DWORD stored = 0;
    ASSERT_TRUE(ReadDword(cpuKey, "CpuLimit", &stored));
    EXPECT_EQ(100u, stored) << "level 0 is stored as 100";
}
