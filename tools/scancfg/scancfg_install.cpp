#include "scancfg_install.h"

#include <vector>

namespace scancfg {

using vtl::platform::g_win32;

wstr FromUtf8(const std::string& s) {
    wstr out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            n = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            n = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
            n = 4;
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(cp));
        }
    }
    return out;
}

std::string ToUtf8(const wstr& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = static_cast<uint16_t>(s[i]);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) {
            uint32_t lo = static_cast<uint16_t>(s[i + 1]);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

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
    return FromUtf8(nativePath);
#else
    wstr w = FromUtf8(nativePath);
    for (auto& c : w)
        if (c == WTXT('/')) c = WTXT('\\');
    if (!nativePath.empty() && nativePath[0] == '/') w = WTXT("Z:") + w;
    return w;
#endif
}

std::string NativePathOf(const wstr& winPath) {
#ifdef _WIN32
    return ToUtf8(winPath);
#else
    wstr w = winPath;
    if (w.size() >= 2 && (w[0] == WTXT('Z') || w[0] == WTXT('z')) && w[1] == WTXT(':')) w = w.substr(2);
    for (auto& c : w)
        if (c == WTXT('\\')) c = WTXT('/');
    return ToUtf8(w);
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
    HKEY h = nullptr;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return wstr();
    WCHAR buf[MAX_PATH + 1] = {};
    DWORD cb = MAX_PATH * sizeof(WCHAR);
    DWORD type = 0;
    LONG status = g_win32.RegQueryValueExW(h, WTXT("datapath"), nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    g_win32.RegCloseKey(h);
    if (status != ERROR_SUCCESS || buf[0] == 0) return wstr();
    return wstr(buf) + WTXT("\\");
}

wstr CpuLimitKey(const wstr& productCode) {
    return WTXT("SOFTWARE\\vantel\\") + productCode + WTXT("\\NQT\\cfg\\PqsService\\ResourceCtrl");
}

bool KeyExists(const wstr& key) {
    HKEY h = nullptr;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
    g_win32.RegCloseKey(h);
    return true;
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
