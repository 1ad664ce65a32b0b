#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vtlfuzz {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

struct Scratch {
    Scratch() {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtl-fuzz-XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path = templ;
    }
    ~Scratch() { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
    std::string path;
};

}  // namespace

const std::string& ScratchDir() {
    static Scratch s;
    return s.path;
}

bool ReplaceFile(const std::string& path, const void* data, size_t size) {
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return rename(tmp.c_str(), path.c_str()) == 0;
}

wstr WinPath(const std::string& nativePath) {
    wstr out = {'Z', ':'};
    for (char c : nativePath) out.push_back(c == '/' ? WCHAR('\\') : static_cast<WCHAR>(static_cast<unsigned char>(c)));
    return out;
}

// --- the registry in memory ----------------------------------------------------

namespace {

struct RegValue {
    DWORD type;
    std::vector<BYTE> data;
};

struct RegState {
    typedef std::unordered_map<wstr, RegValue> Values;  // by folded value name
    std::unordered_map<wstr, Values> keys;              // by folded path
    std::unordered_set<wstr*> handles;                  // open keys: each is its folded path
    vtl::platform::Win32Api saved;
    bool installed = false;
};
RegState g_reg;

wstr Fold(const WCHAR* s) {
    wstr out;
    for (; s != nullptr && *s != 0; ++s) out.push_back(*s >= 'a' && *s <= 'z' ? WCHAR(*s - 'a' + 'A') : *s);
    return out;
}

// The folded path of root\sub, or false for a root that is no open key.
bool KeyPath(HKEY root, LPCWSTR sub, wstr* path) {
    if (root == HKEY_LOCAL_MACHINE) {
        path->clear();
    } else {
        wstr* open = reinterpret_cast<wstr*>(root);
        if (g_reg.handles.count(open) == 0) return false;
        *path = *open;
    }
    wstr rest = Fold(sub);
    while (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    if (!rest.empty()) *path = path->empty() ? rest : *path + WCHAR('\\') + rest;
    return true;
}

HKEY Handle(const wstr& path) {
    wstr* h = new wstr(path);
    g_reg.handles.insert(h);
    return reinterpret_cast<HKEY>(h);
}

RegState::Values* OpenValues(HKEY key) {
    wstr* open = reinterpret_cast<wstr*>(key);
    if (key == nullptr || g_reg.handles.count(open) == 0) return nullptr;
    auto it = g_reg.keys.find(*open);
    return it == g_reg.keys.end() ? nullptr : &it->second;
}

LONG WINAPI MemOpenKey(HKEY root, LPCWSTR sub, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    wstr path;
    if (!KeyPath(root, sub, &path)) return ERROR_INVALID_HANDLE;
    if (!path.empty() && g_reg.keys.count(path) == 0) return ERROR_FILE_NOT_FOUND;
    *result = Handle(path);
    return ERROR_SUCCESS;
}

LONG WINAPI MemCreateKey(HKEY root, LPCWSTR sub, DWORD, LPWSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES,
                         PHKEY result, LPDWORD disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    wstr path;
    if (!KeyPath(root, sub, &path)) return ERROR_INVALID_HANDLE;
    const bool existed = path.empty() || g_reg.keys.count(path) != 0;
    // The key and every key above it.
    for (size_t at = 0; !path.empty(); ++at) {
        at = path.find('\\', at);
        g_reg.keys[path.substr(0, at)];
        if (at == wstr::npos) break;
    }
    if (disposition != nullptr) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = Handle(path);
    return ERROR_SUCCESS;
}

LONG WINAPI MemQueryValue(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cb) {
    RegState::Values* values = OpenValues(key);
    if (values == nullptr) return ERROR_INVALID_HANDLE;
    auto it = values->find(Fold(name));
    if (it == values->end()) return ERROR_FILE_NOT_FOUND;
    const RegValue& v = it->second;
    if (type != nullptr) *type = v.type;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (data != nullptr) {
        if (cb == nullptr) return ERROR_INVALID_PARAMETER;
        if (*cb < size) {
            *cb = size;
            return ERROR_MORE_DATA;
        }
        if (size != 0) memcpy(data, v.data.data(), size);
    }
    if (cb != nullptr) *cb = size;
    return ERROR_SUCCESS;
}

LONG WINAPI MemSetValue(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
    RegState::Values* values = OpenValues(key);
    if (values == nullptr) return ERROR_INVALID_HANDLE;
    if (data == nullptr && cb != 0) return ERROR_INVALID_PARAMETER;
    RegValue& v = (*values)[Fold(name)];
    v.type = type;
    v.data.assign(data, data + cb);
    return ERROR_SUCCESS;
}

LONG WINAPI MemDeleteValue(HKEY key, LPCWSTR name) {
    RegState::Values* values = OpenValues(key);
    if (values == nullptr) return ERROR_INVALID_HANDLE;
    return values->erase(Fold(name)) != 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG WINAPI MemDeleteTree(HKEY root, LPCWSTR sub) {
    wstr path;
    if (!KeyPath(root, sub, &path)) return ERROR_INVALID_HANDLE;
    if (!path.empty() && g_reg.keys.count(path) == 0) return ERROR_FILE_NOT_FOUND;
    const wstr below = path + WCHAR('\\');
    for (auto it = g_reg.keys.begin(); it != g_reg.keys.end();) {
        if (path.empty() || it->first == path || it->first.compare(0, below.size(), below) == 0) it = g_reg.keys.erase(it);
        else ++it;
    }
    return ERROR_SUCCESS;
}

LONG WINAPI MemCloseKey(HKEY key) {
    wstr* open = reinterpret_cast<wstr*>(key);
    if (g_reg.handles.erase(open) == 0) return ERROR_INVALID_HANDLE;
    delete open;
    return ERROR_SUCCESS;
}

}  // namespace

MemoryRegistry::MemoryRegistry() {
    if (g_reg.installed) abort();
    g_reg.installed = true;
    vtl::platform::Win32Api& api = vtl::platform::g_win32;
    g_reg.saved = api;
    api.RegOpenKeyExW = &MemOpenKey;
    api.RegCreateKeyExW = &MemCreateKey;
    api.RegQueryValueExW = &MemQueryValue;
    api.RegSetValueExW = &MemSetValue;
    api.RegDeleteValueW = &MemDeleteValue;
    api.RegDeleteTreeW = &MemDeleteTree;
    api.RegCloseKey = &MemCloseKey;
}

MemoryRegistry::~MemoryRegistry() {
    vtl::platform::Win32Api& api = vtl::platform::g_win32;
    api.RegOpenKeyExW = g_reg.saved.RegOpenKeyExW;
    api.RegCreateKeyExW = g_reg.saved.RegCreateKeyExW;
    api.RegQueryValueExW = g_reg.saved.RegQueryValueExW;
    api.RegSetValueExW = g_reg.saved.RegSetValueExW;
    api.RegDeleteValueW = g_reg.saved.RegDeleteValueW;
    api.RegDeleteTreeW = g_reg.saved.RegDeleteTreeW;
    api.RegCloseKey = g_reg.saved.RegCloseKey;
    Clear();
    for (wstr* h : g_reg.handles) delete h;
    g_reg.handles.clear();
    g_reg.installed = false;
}

void MemoryRegistry::Clear() { g_reg.keys.clear(); }

}  // namespace vtlfuzz
