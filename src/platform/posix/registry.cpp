// The registry on Linux: the hives HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and
// HKEY_CLASSES_ROOT as sections of one .reg text file, named by the
// environment variable VTL_REGISTRY_FILE (read at every call; unset, or a
// missing file, is an empty registry that refuses writes when unset).
//
// Reading keeps the parsed file in memory and parses it again only when the
// file changed (device, inode, size, modification time). The cache holds the
// parsed file open, so its inode number can't be reused by a later file and a
// replaced file is always seen as changed.
//
// Every write takes an exclusive flock on "<file>.lock", re-reads the current
// file, applies the change and replaces the file atomically (temporary file in
// the same folder, fsync, rename), so that two processes never lose a write
// and a killed writer leaves the old or the new file.
//
// Handles name a key by its path: a key deleted under an open handle answers
// ERROR_KEY_DELETED. One mutex serialises all calls of the process.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/posix/posix_internal.h"
#include "platform/posix/reg_store.h"
#include "platform/posix/reg_tree.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

constexpr LONG kErrorKeyDeleted = 1018;
constexpr LONG kErrorNoAccess = 998;

struct OpenKey {
    std::u16string hive;
    std::vector<std::u16string> path;
    REGSAM access = 0;
};

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

FileId IdOf(const struct stat& st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

struct Store {
    std::mutex mu;
    // The parsed file: its path, identity and an open descriptor on it (-1
    // when the file was missing).
    bool valid = false;
    std::string path;
    bool exists = false;
    FileId id;
    int fd = -1;
    std::unique_ptr<RegTree> tree{new RegTree};

    std::unordered_map<uintptr_t, OpenKey> handles;
    uintptr_t nextHandle = 0x1000;
};

// Destroyed when the module is unloaded or the process exits, so that a host
// that loads and unloads the module does not leak the parsed registry.
Store& TheStore() {
    static Store s;
    return s;
}

void Invalidate(Store& s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.valid = false;
    s.exists = false;
    s.tree.reset(new RegTree);
}

bool ReadAll(int fd, std::string* out) {
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

// Makes s.tree the current contents of the file at path (mutex held).
void Load(Store& s, const std::string& path) {
    struct stat st;
    bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
    if (s.valid && s.path == path && s.exists == exists && (!exists || IdOf(st) == s.id)) return;
    Invalidate(s);
    s.path = path;
    s.valid = true;
    if (!exists) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // unreadable: an empty registry, retried at the next call
    std::string bytes;
    if (fstat(fd, &st) != 0 || !ReadAll(fd, &bytes)) {
        close(fd);
        s.valid = false;
        return;
    }
    s.tree = ParseRegText(bytes);
    s.fd = fd;
    s.exists = true;
    s.id = IdOf(st);
}

// Replaces the file at path by text (ReplaceFileAtomically). On success s
// holds the new file as its cache.
LONG WriteAtomically(Store& s, const std::string& path, const std::string& text) {
    int fd = -1;
    LONG r = ReplaceFileAtomically(path, text, &fd);
    if (r != ERROR_SUCCESS) return r;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        Invalidate(s);
        return ERROR_SUCCESS;
    }
    if (s.fd >= 0) close(s.fd);
    s.fd = fd;
    s.exists = true;
    s.valid = true;
    s.path = path;
    s.id = IdOf(st);
    return ERROR_SUCCESS;
}

// Runs change on the current tree under the file lock and writes the file when
// it reports a change. change returns a Win32 error and must leave the tree
// untouched when it fails.
LONG Mutate(Store& s, const std::function<LONG(RegTree&, bool*)>& change) {
    std::string path = RegistryFilePath();
    if (path.empty()) return ERROR_ACCESS_DENIED;
    std::string lockPath = path + ".lock";
    int lfd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lfd < 0) return static_cast<LONG>(ErrnoToWin32(errno));
    while (flock(lfd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            close(lfd);
            return static_cast<LONG>(ErrnoToWin32(err));
        }
    }
    Load(s, path);
    bool changed = false;
    LONG r = change(*s.tree, &changed);
    if (r == ERROR_SUCCESS && changed) {
        r = WriteAtomically(s, path, FormatRegText(*s.tree));
        if (r != ERROR_SUCCESS) Invalidate(s);  // the tree holds a change the file lacks
    }
    close(lfd);  // releases the lock
    return r;
}

const char16_t* HiveOf(HKEY h) {
    if (h == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
    if (h == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
    if (h == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
    return nullptr;
}

// The key a handle names (mutex held).
bool Resolve(Store& s, HKEY h, OpenKey* out) {
    if (const char16_t* hive = HiveOf(h)) {
        out->hive = hive;
        out->path.clear();
        out->access = KEY_ALL_ACCESS;
        return true;
    }
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == s.handles.end()) return false;
    *out = it->second;
    return true;
}

RegKey* FindKey(const RegTree& tree, const OpenKey& k) {
    RegKey* key = tree.root.FindChild(k.hive);
    for (size_t i = 0; key && i < k.path.size(); ++i) key = key->FindChild(k.path[i]);
    return key;
}

RegKey* FindOrMakeHive(RegTree& tree, const std::u16string& hive) { return tree.root.Child(hive); }

HKEY AddHandle(Store& s, OpenKey k) {
    uintptr_t id = s.nextHandle;
    s.nextHandle += 4;
    if (s.nextHandle >= 0x7FFFFFF0u) s.nextHandle = 0x1000;
    s.handles[id] = std::move(k);
    return reinterpret_cast<HKEY>(id);
}

std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// The key named by subKey below base; a hive always exists.
bool Exists(const RegTree& tree, const OpenKey& k) { return !k.path.empty() ? FindKey(tree, k) != nullptr : true; }

}  // namespace

std::string RegistryFilePath() {
    const char* v = getenv("VTL_REGISTRY_FILE");
    return v && *v ? std::string(v) : std::string();
}

LONG ImportRegText(const std::string& bytes) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    return Mutate(s, [&](RegTree& tree, bool* changed) {
        ApplyRegText(bytes, &tree);
        *changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    OpenKey k;
    if (!Resolve(s, hKey, &k)) return ERROR_INVALID_HANDLE;
    for (auto& part : SplitRegPath(Text(lpSubKey))) k.path.push_back(std::move(part));
    k.access = samDesired;
    Load(s, RegistryFilePath());
    if (!k.path.empty() && !FindKey(*s.tree, k)) return ERROR_FILE_NOT_FOUND;
    *phkResult = AddHandle(s, std::move(k));
    return ERROR_SUCCESS;
}

LONG WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    OpenKey base;
    if (!Resolve(s, hKey, &base)) return ERROR_INVALID_HANDLE;
    std::vector<std::u16string> parts = SplitRegPath(Text(lpSubKey));
    bool createdAny = false;
    LONG r;
    if (parts.empty()) {
        // The same key again: no write needed.
        Load(s, RegistryFilePath());
        r = Exists(*s.tree, base) ? ERROR_SUCCESS : kErrorKeyDeleted;
    } else {
        r = Mutate(s, [&](RegTree& tree, bool* changed) {
            RegKey* key = base.path.empty() ? FindOrMakeHive(tree, base.hive) : FindKey(tree, base);
            if (!key) return kErrorKeyDeleted;
            for (const auto& p : parts) {
                bool created = false;
                key = key->Child(p, &created);
                createdAny = createdAny || created;
            }
            *changed = createdAny;
            return static_cast<LONG>(ERROR_SUCCESS);
        });
    }
    if (r != ERROR_SUCCESS) return r;
    OpenKey k = base;
    for (auto& p : parts) k.path.push_back(std::move(p));
    k.access = samDesired;
    *phkResult = AddHandle(s, std::move(k));
    if (lpdwDisposition) *lpdwDisposition = createdAny ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData) {
    if ((lpData && !lpcbData) || lpReserved) return ERROR_INVALID_PARAMETER;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    OpenKey k;
    if (!Resolve(s, hKey, &k)) return ERROR_INVALID_HANDLE;
    if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    Load(s, RegistryFilePath());
    const RegKey* key = FindKey(*s.tree, k);
    if (!key) return k.path.empty() ? ERROR_FILE_NOT_FOUND : kErrorKeyDeleted;
    const RegValue* v = key->FindValue(Text(lpValueName));
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = v->type;
    DWORD size = static_cast<DWORD>(v->data.size());
    if (!lpData) {
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    DWORD room = *lpcbData;
    *lpcbData = size;
    if (size > room) return ERROR_MORE_DATA;
    if (size) memcpy(lpData, v->data.data(), size);
    // A text stored without its terminator gets one when the buffer has room
    // for it; the size reported stays the stored size.
    bool isText = v->type == REG_SZ || v->type == REG_EXPAND_SZ || v->type == REG_MULTI_SZ;
    if (isText && size >= 2 && size + 2 <= room && (v->data[size - 2] || v->data[size - 1])) {
        lpData[size] = 0;
        lpData[size + 1] = 0;
    }
    return ERROR_SUCCESS;
}

LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                           DWORD cbData) {
    if (!lpData && cbData) return kErrorNoAccess;
    if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    OpenKey k;
    if (!Resolve(s, hKey, &k)) return ERROR_INVALID_HANDLE;
    if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name = Text(lpValueName);
    std::vector<BYTE> data(lpData, lpData + cbData);
    return Mutate(s, [&](RegTree& tree, bool* changed) {
        RegKey* key = k.path.empty() ? FindOrMakeHive(tree, k.hive) : FindKey(tree, k);
        if (!key) return kErrorKeyDeleted;
        const RegValue* old = key->FindValue(name);
        *changed = !old || old->type != dwType || old->data != data;
        if (*changed) key->SetValue(name, dwType, std::move(data));
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    OpenKey k;
    if (!Resolve(s, hKey, &k)) return ERROR_INVALID_HANDLE;
    if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name = Text(lpValueName);
    Load(s, RegistryFilePath());
    const RegKey* now = FindKey(*s.tree, k);
    if (!now) return k.path.empty() ? ERROR_FILE_NOT_FOUND : kErrorKeyDeleted;
    if (!now->FindValue(name)) return ERROR_FILE_NOT_FOUND;
    return Mutate(s, [&](RegTree& tree, bool* changed) {
        RegKey* key = FindKey(tree, k);
        if (!key) return k.path.empty() ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : kErrorKeyDeleted;
        if (!key->DeleteValue(name)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        *changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    OpenKey k;
    if (!Resolve(s, hKey, &k)) return ERROR_INVALID_HANDLE;
    std::vector<std::u16string> parts = SplitRegPath(Text(lpSubKey));
    // With a subkey the subkey goes, with all below it; without one, the
    // key's own values and subkeys go and the key stays.
    bool wholeKey = lpSubKey != nullptr;
    OpenKey target = k;
    for (auto& p : parts) target.path.push_back(std::move(p));
    if (wholeKey && target.path.empty()) return ERROR_ACCESS_DENIED;  // a hive is never deleted
    Load(s, RegistryFilePath());
    if (!target.path.empty() && !FindKey(*s.tree, target))
        return parts.empty() ? kErrorKeyDeleted : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (target.path.empty() && !s.tree->root.FindChild(target.hive)) return ERROR_SUCCESS;  // empty hive
    return Mutate(s, [&](RegTree& tree, bool* changed) {
        if (wholeKey) {
            OpenKey parent = target;
            std::u16string last = parent.path.back();
            parent.path.pop_back();
            RegKey* p = FindKey(tree, parent);
            if (!p || !p->DeleteChild(last)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        } else {
            RegKey* key = FindKey(tree, target);
            if (!key) return static_cast<LONG>(ERROR_SUCCESS);
            key->subkeys.clear();
            key->values.clear();
        }
        *changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG WINAPI RegCloseKey(HKEY hKey) {
    if (HiveOf(hKey)) return ERROR_SUCCESS;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
