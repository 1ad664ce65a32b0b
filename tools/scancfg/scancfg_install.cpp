#include "scancfg_install.h"

#include "scan_settings/settings_table.h"

#include <vector>

#include "install/install.h"
#include "log/log_path.h"
#include "util/handle.h"
#include "util/utf.h"
#ifndef _WIN32
#include "platform/posix/programs.h"
#endif

namespace scancfg {

using vtl::platform::g_win32;

WString ExeWinPath() {
    std::vector<WCHAR> buf(1024, 0);
    DWORD n = g_win32.GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A path that does not fit is cut and reported with the full buffer size, so n >= 1024 means a
    // cut path, which is dropped.
    if (n == 0 || n >= buf.size()) return WString();
    return WString(buf.data(), n);
}

// "C:\a\b.exe" gives "C:\a"; a path without a backslash gives an empty string, not ".".
WString WinFolderOf(const WString& path) {
    size_t cut = path.find_last_of(WTXT('\\'));
    return cut == WString::npos ? WString() : path.substr(0, cut);
}

WString WinPathOf(const std::string& nativePath) {
#ifdef _WIN32
    return vtl::util::Utf8ToUtf16(nativePath);
#else
    WString path;  // empty for a path that the module's calls would map to another one
    vtl::platform::posix::ToWindowsPath(nativePath, &path);
    return path;
#endif
}

std::string NativePathOf(const WString& winPath) {
#ifdef _WIN32
    return vtl::util::Utf16ToUtf8(winPath);
#else
    // As the module's file calls map it; a drive other than Z: names no file here.
    std::string path;
    return vtl::platform::posix::ToPosixPath(winPath.c_str(), &path) ? path : std::string();
#endif
}

WString ProductCode() {
    // The array is zeroed so that it reads as an empty string if the call writes nothing.
    WCHAR code[vtl::install::kInstallCch] = {};
    vtl::install::GetProductCode(code);
    return code;
}

WString DataPath(const WString& productCode) {
    WCHAR path[vtl::install::kInstallCch] = {};
    vtl::install::GetDataPath(productCode.c_str(), path);
    return path;
}

std::optional<WString> CpuLimitKey(const WString& productCode) {
    // path starts uninitialised and may be read only after CpuLimitKeyPath has returned true.
    WCHAR path[vtl::scan_settings::kCpuLimitKeyCch];
    // A code with a NUL inside would be cut where the module's text ends.
    if (productCode.find(WCHAR(0)) != WString::npos ||
        !vtl::scan_settings::CpuLimitKeyPath(productCode.c_str(), path))
        return std::nullopt;
    return WString(path);
}

std::string NoCpuLimitKeyWhy(const WString& productCode) {
    if (productCode.empty()) return "NetConfig.ini beside this program names no product ([SETTING] INI=...)";
    return "the product code of NetConfig.ini has " + std::to_string(productCode.size()) + " characters, more than the " +
           std::to_string(vtl::scan_settings::kCpuLimitCodeMax) +
           " that the CPU-limit key's path holds, so the module uses no CPU-limit key";
}

bool KeyExists(const WString& key) {
    if (key.empty()) return false;
    vtl::util::RegKey h;
    // Any error counts as no key, a refused access as much as a missing one.
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, h.Receive()) == ERROR_SUCCESS;
}

std::string LogFilePath(std::string* backup) {
    WCHAR path[vtl::log::LOG_FILE_CCH] = {};
    WCHAR backupPath[vtl::log::LOG_FILE_CCH] = {};
    vtl::log::GetLogFilePaths(path, backupPath);
    *backup = NativePathOf(backupPath);
    return NativePathOf(path);
}

}  // namespace scancfg
