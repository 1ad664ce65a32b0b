// Small helpers shared by the tests of both targets.
#ifndef VTL_TESTS_TEST_SUPPORT_H
#define VTL_TESTS_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace vtltest {

typedef std::basic_string<WCHAR> wstr;

// UTF-8 <-> UTF-16 for test texts.
wstr W(const std::string& utf8);
std::string U8(const WCHAR* s);
inline std::string U8(const wstr& s) { return U8(s.c_str()); }

// A fresh, empty folder that is removed with everything in it at the end of
// its scope. Path() is native (POSIX, or Windows under Wine); WinPath() is the
// same folder as the module sees it (Z:\... on Linux).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    wstr WinPath() const;
    std::string File(const std::string& name) const;  // Path() + separator + name
    wstr WinFile(const std::string& name) const;      // WinPath() + "\" + name

private:
    std::string m_path;
};

// Native paths in; binary contents.
bool WriteTextFile(const std::string& path, const std::string& bytes);
bool ReadTextFile(const std::string& path, std::string* bytes);
bool FileExists(const std::string& path);
bool MakeDir(const std::string& path);

// Native path as the module sees it (Z:\... on Linux, unchanged on Windows).
wstr ToWinPath(const std::string& nativePath);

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

// Starts a program with arguments and waits for it (timeoutMs, then it is
// killed). Returns its exit code, or -1 when it could not be started or timed out.
int RunProcess(const std::string& program, const std::vector<std::string>& args, unsigned timeoutMs = 60000);

}  // namespace vtltest

#endif  // VTL_TESTS_TEST_SUPPORT_H
