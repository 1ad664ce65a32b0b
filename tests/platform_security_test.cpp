// Security descriptors from SDDL strings: which strings are taken, and on
// Linux what a taken one gives a Global\ mutex's lock file (readable by other
// accounts only when Everyone may wait on the mutex and release it). Whether
// a string is taken runs against Windows' own function under Wine too.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

using vtl::platform::g_win32;
using vtltest::TempDir;

namespace {

struct SddlCase {
    const char* sddl;
    DWORD revision;
    bool taken;
    DWORD lastError;  // when refused
    bool everyone;    // when taken: Everyone may wait and release (lock file 0644, else 0600)
    const char* fault;
};

const DWORD kInvalidAcl = 1336;  // ERROR_INVALID_ACL: a malformed entry of an access list

const SddlCase kSddl[] = {
    {"D:(A;;GA;;;WD)", 1, true, 0, true, "an allow entry for Everyone not honoured"},
    {"D:P(A;OICI;GA;;;WD)", 1, true, 0, true, "the list's flags or entry flags refused"},
    {"D:(A;;0x00100001;;;WD)", 1, true, 0, true, "a rights number not read"},
    {"O:SYG:SYD:(A;;GA;;;SY)(A;;GA;;;WD)", 1, true, 0, true, "owner and group parts not skipped"},
    {"D:(A;;GA;;;BA)", 1, true, 0, false, "an entry for another SID taken for Everyone"},
    {"D:(A;;GX;;;WD)", 1, true, 0, false, "waiting alone taken for waiting and releasing"},
    {"D:(A;;GA;;;WD)(D;;GA;;;WD)", 1, true, 0, false, "a deny entry for Everyone ignored"},
    {"D:(D;;0x00000001;;;WD)(A;;GA;;;WD)", 1, true, 0, false, "a deny entry of part of the rights ignored"},
    {"D:(A;;GA;;;SY)S:(A;;GA;;;WD)", 1, true, 0, false, "an entry of the SACL honoured as access"},
    {"D:(A;;GA;;;WD;extra)", 1, false, kInvalidAcl, false, "an entry with a seventh field taken"},
    {"D:(A;;GA;;WD)", 1, false, kInvalidAcl, false, "an entry with five fields taken"},
    {"D:(A;;0x1fjunk;;;WD)", 1, false, kInvalidAcl, false, "junk after a rights number taken"},
    {"D:(A;;QQ;;;WD)", 1, false, kInvalidAcl, false, "unknown rights letters taken"},
    {"D:(A;;GA;;;WD", 1, false, kInvalidAcl, false, "an entry without its ')' taken"},
    {"X:(A;;GA;;;WD)", 1, false, ERROR_INVALID_PARAMETER, false, "an unknown part taken"},
    {"D:(A;;GA;;;WD)", 2, false, 1305 /* ERROR_UNKNOWN_REVISION */, false, "an unknown revision taken"},
};

#ifndef _WIN32
// The mode of the lock file that a Global\ mutex made with that descriptor gets.
mode_t GlobalLockMode(const TempDir& global, PSECURITY_DESCRIPTOR sd, const std::string& name) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    HANDLE m = g_win32.CreateMutexW(&sa, FALSE, vtltest::Utf8ToUtf16("Global\\" + name).c_str());
    EXPECT_NE(nullptr, m);
    mode_t mode = 0;
    struct stat st;
    if (stat(global.File("mutex-" + name + ".lock").c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (m) g_win32.CloseHandle(m);
    return mode;
}
#endif

// Faults caught: each one named in its row.
TEST(SecurityDescriptors, WhichStringsAreTakenAndWhatTheyGrantEveryone) {
#ifndef _WIN32
    TempDir global;
    setenv("VTL_GLOBAL_RUNTIME_DIR", global.Path().c_str(), 1);
    const mode_t mask = umask(022);
#endif
    int row = 0;
    for (const SddlCase& c : kSddl) {
        SCOPED_TRACE(testing::Message() << c.sddl << " (revision " << c.revision << "): " << c.fault);
        PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(uintptr_t{1});
        ULONG size = 0xCCCCCCCCu;
        const BOOL ok = g_win32.ConvertStringSecurityDescriptorToSecurityDescriptorW(
            vtltest::Utf8ToUtf16(c.sddl).c_str(), c.revision, &sd, &size);
        const DWORD err = g_win32.GetLastError();
        ASSERT_EQ(c.taken, ok != FALSE);
        if (!ok) {
            EXPECT_EQ(c.lastError, err);
            continue;
        }
        EXPECT_NE(0xCCCCCCCCu, size);
#ifndef _WIN32
        const std::string name = "sddl-" + std::to_string(row);
        EXPECT_EQ(c.everyone ? 0644u : 0600u, GlobalLockMode(global, sd, name));
#endif
        g_win32.LocalFree(sd);
        ++row;
    }
#ifndef _WIN32
    umask(mask);
    unsetenv("VTL_GLOBAL_RUNTIME_DIR");
#endif
}

}  // namespace
