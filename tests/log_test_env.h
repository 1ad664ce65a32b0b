// A steered installation for the log tests: the "executable" in a temporary
// folder with its NetConfig.ini, the data folder with JQV.INI, a clock that
// the test moves, and the debugger output captured. On Linux the folder of
// Global\ mutex names is the installation's own, so that the log's lock is
// the test run's alone.
//
// The registry lookup of the data folder is answered by a stand-in here, so
// that the log tests need no registry of their own; the installation tests
// cover the real lookup.
#ifndef VTL_TESTS_LOG_TEST_ENV_H
#define VTL_TESTS_LOG_TEST_ENV_H

#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log_internal.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace vtltest {

namespace logenv {

inline std::mutex g_mutex;
inline WString g_exePath;
inline WString g_dataPath;  // registry value "datapath" (no trailing "\")
inline std::atomic<DWORD> g_tick{0};
inline std::vector<WString> g_debugLines;
inline HKEY const kFakeKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7A11));
inline const char kProduct[] = "VTLTEST";

inline bool EqualNoCase(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        WCHAR x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<WCHAR>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<WCHAR>(y - 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
}

inline DWORD WINAPI FakeModuleFileName(HMODULE module, LPWSTR out, DWORD size) {
    if (module != nullptr || size == 0) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = g_exePath.size();
    size_t copy = n < size ? n : size - 1;
    for (size_t i = 0; i < copy; ++i) out[i] = g_exePath[i];
    out[copy] = 0;
    return n < size ? static_cast<DWORD>(n) : size;
}

inline LONG WINAPI FakeRegOpen(HKEY root, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    WString want = Utf8ToUtf16(std::string("Software\\Vantel\\") + kProduct);
    if (root != HKEY_LOCAL_MACHINE || subKey == nullptr || !EqualNoCase(subKey, want.c_str()))
        return ERROR_FILE_NOT_FOUND;
    *result = kFakeKey;
    return ERROR_SUCCESS;
}

inline LONG WINAPI FakeRegQuery(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cb) {
    if (key != kFakeKey || name == nullptr || !EqualNoCase(name, WTXT("datapath"))) return ERROR_FILE_NOT_FOUND;
    std::lock_guard<std::mutex> lock(g_mutex);
    DWORD need = static_cast<DWORD>((g_dataPath.size() + 1) * sizeof(WCHAR));
    if (type) *type = REG_SZ;
    if (data == nullptr) {
        *cb = need;
        return ERROR_SUCCESS;
    }
    if (*cb < need) {
        *cb = need;
        return ERROR_MORE_DATA;
    }
    memcpy(data, g_dataPath.c_str(), need);
    *cb = need;
    return ERROR_SUCCESS;
}

inline LONG WINAPI FakeRegClose(HKEY key) {
    return key == kFakeKey ? ERROR_SUCCESS : vtl::platform::kRealWin32Api.RegCloseKey(key);
}

inline DWORD WINAPI FakeTick(void) { return g_tick.load(); }

inline void WINAPI CaptureDebugOutput(LPCWSTR text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_debugLines.push_back(text ? WString(text) : WString());
}

}  // namespace logenv

class LogTestEnv {
public:
    // A fresh folder, or (for child processes) an existing one set up by a
    // parent's LogTestEnv.
    explicit LogTestEnv(const std::string& existingDir = std::string())
        : m_module(vtl::platform::g_win32.GetModuleFileNameW, &logenv::FakeModuleFileName),
          m_open(vtl::platform::g_win32.RegOpenKeyExW, &logenv::FakeRegOpen),
          m_query(vtl::platform::g_win32.RegQueryValueExW, &logenv::FakeRegQuery),
          m_close(vtl::platform::g_win32.RegCloseKey, &logenv::FakeRegClose),
          m_tick(vtl::platform::g_win32.GetTickCount, &logenv::FakeTick),
          m_debug(vtl::platform::g_win32.OutputDebugStringW, &logenv::CaptureDebugOutput) {
        if (existingDir.empty()) {
            m_temp.reset(new TempDir());
            m_dir = m_temp->Path();
            MakeDir(m_dir + kSep + "data");
            MakeDir(m_dir + kSep + "global");
        } else {
            m_dir = existingDir;
        }
#ifndef _WIN32
        if (const char* v = getenv("VTL_GLOBAL_RUNTIME_DIR")) m_savedGlobalDir.reset(new std::string(v));
        setenv("VTL_GLOBAL_RUNTIME_DIR", File("global").c_str(), 1);
#endif
        {
            std::lock_guard<std::mutex> lock(logenv::g_mutex);
            logenv::g_exePath = WinFile("host.exe");
            logenv::g_dataPath = WinFile("data");
            logenv::g_debugLines.clear();
        }
        logenv::g_tick = 1000000;
        if (existingDir.empty()) {
            WriteProfile(WinFile("NetConfig.ini"), "SETTING", "INI", std::string(logenv::kProduct) + ".1");
        }
        vtl::log::ResetLogSettingsForTest();
    }
    ~LogTestEnv() {
        vtl::log::ResetLogSettingsForTest();
#ifndef _WIN32
        if (m_savedGlobalDir) setenv("VTL_GLOBAL_RUNTIME_DIR", m_savedGlobalDir->c_str(), 1);
        else unsetenv("VTL_GLOBAL_RUNTIME_DIR");
#endif
    }
    LogTestEnv(const LogTestEnv&) = delete;
    LogTestEnv& operator=(const LogTestEnv&) = delete;

    const std::string& Dir() const { return m_dir; }
    std::string File(const std::string& name) const { return m_dir + kSep + name; }
    WString WinFile(const std::string& name) const { return ToWinPath(m_dir) + Utf8ToUtf16("\\" + name); }
    WString SettingsFile() const { return WinFile("data\\JQV.INI"); }
    void SetExePath(const WString& path) {
        std::lock_guard<std::mutex> lock(logenv::g_mutex);
        logenv::g_exePath = path;
    }
    // The data folder (with its JQV.INI) is folder name of the installation.
    void SetDataFolder(const std::string& name) {
        std::lock_guard<std::mutex> lock(logenv::g_mutex);
        logenv::g_dataPath = WinFile(name);
    }
    WString SettingsFileIn(const std::string& dataFolder) const { return WinFile(dataFolder + "\\JQV.INI"); }

    // A key of section "DEBUG" in JQV.INI; a null value removes the key.
    void SetKey(const char* key, const char* value) {
        if (value == nullptr) {
            WString k = Utf8ToUtf16(key);
            WString f = SettingsFile();
            vtl::platform::g_win32.WritePrivateProfileStringW(WTXT("DEBUG"), k.c_str(), nullptr, f.c_str());
        } else {
            WriteProfile(SettingsFile(), "DEBUG", key, value);
        }
    }

    void SetTick(DWORD tick) { logenv::g_tick = tick; }
    DWORD Tick() const { return logenv::g_tick.load(); }
    // Moves the clock past the interval and refreshes.
    void Refresh() {
        logenv::g_tick += vtl::log::kLogRefreshIntervalMs + 1;
        vtl::log::RefreshLogSettings();
    }

    std::vector<WString> DebugLines() const {
        std::lock_guard<std::mutex> lock(logenv::g_mutex);
        return logenv::g_debugLines;
    }
    void ClearDebugLines() {
        std::lock_guard<std::mutex> lock(logenv::g_mutex);
        logenv::g_debugLines.clear();
    }

    static void WriteProfile(const WString& file, const char* section, const char* key, const std::string& value) {
        WString s = Utf8ToUtf16(section), k = Utf8ToUtf16(key), v = Utf8ToUtf16(value);
        vtl::platform::g_win32.WritePrivateProfileStringW(s.c_str(), k.c_str(), v.c_str(), file.c_str());
    }

private:
    ScopedWin32Override<decltype(&::GetModuleFileNameW)> m_module;
    ScopedWin32Override<decltype(&::RegOpenKeyExW)> m_open;
    ScopedWin32Override<decltype(&::RegQueryValueExW)> m_query;
    ScopedWin32Override<decltype(&::RegCloseKey)> m_close;
    ScopedWin32Override<decltype(&::GetTickCount)> m_tick;
    ScopedWin32Override<decltype(&::OutputDebugStringW)> m_debug;
    std::unique_ptr<TempDir> m_temp;
    std::string m_dir;
    std::unique_ptr<std::string> m_savedGlobalDir;
};

// Makes dir the current folder for the life of the object.
class InFolder {
public:
    explicit InFolder(const std::string& dir) {
#ifdef _WIN32
        char buf[MAX_PATH + 1] = {0};
        GetCurrentDirectoryA(MAX_PATH, buf);
        m_saved = buf;
        m_ok = SetCurrentDirectoryA(dir.c_str()) != 0;
#else
        char buf[4096] = {0};
        m_saved = getcwd(buf, sizeof buf) ? buf : "/";
        m_ok = chdir(dir.c_str()) == 0;
#endif
    }
    ~InFolder() {
#ifdef _WIN32
        SetCurrentDirectoryA(m_saved.c_str());
#else
        if (chdir(m_saved.c_str()) != 0) m_ok = false;
#endif
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    bool Ok() const { return m_ok; }

private:
    std::string m_saved;
    bool m_ok = false;
};

}  // namespace vtltest

#endif  // VTL_TESTS_LOG_TEST_ENV_H
