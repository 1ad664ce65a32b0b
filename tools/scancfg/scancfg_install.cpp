#include "scancfg_install.h"

#include "scan_settings/settings_table.h"

#include <vector>

#include "util/handle.h"
#include "util/utf.h"

namespace scancfg {

using vtl::platform::g_win32;

wstr ExeWinPath() {
    std::vector<WCHAR> buf(1024, 0);
    DWORD n = g_win32.GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return wstr();
    return wstr(buf.data(), n);
}

wstr WinFolderOf(const wstr& path) {
    size_t cut = path.find_last_of(WTXT('\\'));
    return cut == wstr::npos ? wstr() : path.substr(0, cut);
}

wstr WinPathOf(const std::string& nativePath) {
#ifdef _WIN32
    return vtl::util::Utf8ToUtf16(nativePath);
#else
    wstr w = vtl::util::Utf8ToUtf16(nativePath);
    for (auto& c : w)
        if (c == WTXT('/')) c = WTXT('\\');
    if (!nativePath.empty() && nativePath[0] == '/') w = WTXT("Z:") + w;
    return w;
#endif
}

std::string NativePathOf(const wstr& winPath) {
#ifdef _WIN32
    return vtl::util::Utf16ToUtf8(winPath);
#else
    wstr w = winPath;
    if (w.size() >= 2 && (w[0] == WTXT('Z') || w[0] == WTXT('z')) && w[1] == WTXT(':')) w = w.substr(2);
    for (auto& c : w)
        if (c == WTXT('\\')) c = WTXT('/');
    return vtl::util::Utf16ToUtf8(w);
#endif
}

wstr ProductCode() {
    wstr ini = WinFolderOf(ExeWinPath()) + WTXT("\\NetConfig.ini");
    WCHAR buf[MAX_PATH] = {};
    DWORD n = g_win32.GetPrivateProfileStringW(WTXT("SETTING"), WTXT("INI"), WTXT(""), buf, MAX_PATH, ini.c_str());
    wstr code(buf, n);
    size_t dot = code.find(WTXT('.'));
    if (dot != wstr::npos) code.resize(dot);
    return code;
}

wstr DataPath(const wstr& productCode) {
    wstr key = WTXT("Software\\Vantel\\") + productCode;
    vtl::util::RegKey h;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, h.Receive()) != ERROR_SUCCESS)
        return wstr();
    WCHAR buf[MAX_PATH + 1] = {};
    DWORD cb = MAX_PATH * sizeof(WCHAR);
    DWORD type = 0;
    LONG status =
        g_win32.RegQueryValueExW(h.Get(), WTXT("datapath"), nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    h.Reset();
    if (status != ERROR_SUCCESS || buf[0] == 0) return wstr();
    return wstr(buf) + WTXT("\\");
}

wstr CpuLimitKey(const wstr& productCode) {
    const wstr format = vtl::scan_settings::kCpuLimitKeyFormat;
    const size_t at = format.find(WTXT("%s"));
    return format.substr(0, at) + productCode + format.substr(at + 2);
}

bool KeyExists(const wstr& key) {
    vtl::util::RegKey h;
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, h.Receive()) == ERROR_SUCCESS;
}

std::string LogFilePath() {
    wstr exe = ExeWinPath();
    wstr folder = WinFolderOf(exe);
    wstr settings = DataPath(ProductCode()) + WTXT("JQV.INI");
    WCHAR name[MAX_PATH + 1] = {};
    g_win32.GetPrivateProfileStringW(WTXT("DEBUG"), WTXT("LOGNAME"), WTXT(""), name, MAX_PATH + 1, settings.c_str());
    wstr path = name;
    if (!path.empty()) {
        // A bare name lies beside the executable.
        if (path.find(WTXT('\\')) == wstr::npos && path.find(WTXT('/')) == wstr::npos) path = folder + WTXT("\\") + path;
        return NativePathOf(path);
    }
    wstr logfiles = folder + WTXT("\\logfiles");
    DWORD attributes = g_win32.GetFileAttributesW(logfiles.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        path = logfiles + exe.substr(folder.size()) + WTXT(".log");
    else
        path = exe + WTXT(".log");
    return NativePathOf(path);
}

}  // namespace scancfg
