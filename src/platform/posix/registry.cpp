// The registry on Linux: the hives as sections of one .reg text file, named by
// the environment variable VTL_REGISTRY_FILE (read at every call; reg_store.h
// keeps the file). Unset, the registry is empty and refuses writes; a missing
// file is an empty registry that the first write creates.
//
// Handles name a key by its path: a key deleted under an open handle answers
// ERROR_KEY_DELETED. One mutex serialises all calls of the process. No
// exception leaves a registry function: a failed allocation is
// ERROR_NOT_ENOUGH_MEMORY.
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "platform/posix/no_throw.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/reg_edit.h"
#include "platform/posix/reg_store.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

constexpr LONG kErrorKeyDeleted = 1018;
constexpr LONG kErrorNoAccess = 998;

struct OpenKey {
    vtl::platform::WString hive;
    std::vector<vtl::platform::WString> path;
    REGSAM access = 0;

    std::vector<vtl::platform::WString> Full() const {
        std::vector<vtl::platform::WString> full;
        full.reserve(path.size() + 1);
        full.push_back(hive);
        full.insert(full.end(), path.begin(), path.end());
        return full;
    }
};

// The open handles (guarded by RegistryMutex()).
struct Handles {
    std::unordered_map<uintptr_t, OpenKey> open;
    uintptr_t next = 0x1000;
};

Handles& TheHandles() {
    static Handles h;
    return h;
}

// The key of a predefined handle (always open, with every right), or null.
const OpenKey* HiveKey(HKEY h) {
    static const struct {
        HKEY handle;
        OpenKey key;
    } hives[] = {{HKEY_LOCAL_MACHINE, {u"HKEY_LOCAL_MACHINE", {}, KEY_ALL_ACCESS}},
                 {HKEY_CURRENT_USER, {u"HKEY_CURRENT_USER", {}, KEY_ALL_ACCESS}},
                 {HKEY_CLASSES_ROOT, {u"HKEY_CLASSES_ROOT", {}, KEY_ALL_ACCESS}}};
    for (const auto& hive : hives)
        if (hive.handle == h) return &hive.key;
    return nullptr;
}

// The key a handle names (mutex held), or null for a handle that is not open.
const OpenKey* Lookup(Handles& s, HKEY h) {
    if (const OpenKey* hive = HiveKey(h)) return hive;
    auto it = s.open.find(reinterpret_cast<uintptr_t>(h));
    return it == s.open.end() ? nullptr : &it->second;
}

// body(store, key) for the open key h, under the store's lock, when h grants
// access; ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED otherwise. No exception
// leaves it.
template <class Body>
LONG WithOpenKey(HKEY h, REGSAM access, Body body) {
    return NoThrowStatus([&]() -> LONG {
        Handles& s = TheHandles();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        const OpenKey* k = Lookup(s, h);
        if (!k) return ERROR_INVALID_HANDLE;
        if (!(k->access & access)) return ERROR_ACCESS_DENIED;
        return body(s, *k);
    });
}

bool Resolve(Handles& s, HKEY h, OpenKey* out) {
    const OpenKey* k = Lookup(s, h);
    if (!k) return false;
    *out = *k;
    return true;
}

const RegNode* FindKey(const RegTree& tree, const OpenKey& k) {
    const RegNode* key = tree.root.FindChild(k.hive);
    for (size_t i = 0; key && i < k.path.size(); ++i) key = key->FindChild(k.path[i]);
    return key;
}

HKEY AddHandle(Handles& s, OpenKey k) {
    uintptr_t id = s.next;
    s.next += 4;
    if (s.next >= 0x7FFFFFF0u) s.next = 0x1000;
    s.open[id] = std::move(k);
    return reinterpret_cast<HKEY>(id);
}

vtl::platform::WString Text(LPCWSTR s) { return s ? vtl::platform::WString(s) : vtl::platform::WString(); }

// Appends the names of a subkey path ("A\B\C"; empty names dropped) to path;
// returns how many.
size_t AppendPath(LPCWSTR sub, std::vector<vtl::platform::WString>* path) {
    if (!sub) return 0;
    std::vector<std::u16string_view> names;
    SplitRegPath(sub, &names);
    path->insert(path->end(), names.begin(), names.end());
    return names.size();
}

// The key named by k exists; a hive always does.
bool Exists(const RegTree& tree, const OpenKey& k) { return k.path.empty() || FindKey(tree, k) != nullptr; }

// Whether the value name of the key k in the current document already has
// this type and these bytes, so that setting it changes nothing.
bool Holds(const RegTree& tree, const OpenKey& k, const vtl::platform::WString& name, DWORD type, const BYTE* data,
           DWORD size) {
    const RegNode* key = FindKey(tree, k);
    const RegValue* v = key ? key->FindValue(name) : nullptr;
    if (!v || v->Type() != type) return false;
    const RegData have = RegistryValueData(*v);
    return have.size() == size && (size == 0 || memcmp(have.data(), data, size) == 0);
}

}  // namespace

}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return NoThrowStatus([&]() -> LONG {
        Handles& s = TheHandles();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        OpenKey k;
        if (!Resolve(s, hKey, &k)) return ERROR_INVALID_HANDLE;
        AppendPath(lpSubKey, &k.path);
        k.access = samDesired;
        const RegDocument* cur = nullptr;
        if (LONG st = LoadRegistry(&cur)) return st;
        if (!k.path.empty() && !FindKey(cur->tree, k)) return ERROR_FILE_NOT_FOUND;
        *phkResult = AddHandle(s, std::move(k));
        return ERROR_SUCCESS;
    });
}

LONG WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return NoThrowStatus([&]() -> LONG {
        Handles& s = TheHandles();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        OpenKey base;
        if (!Resolve(s, hKey, &base)) return ERROR_INVALID_HANDLE;
        OpenKey k = base;
        AppendPath(lpSubKey, &k.path);
        k.access = samDesired;
        bool created = false;
        // A key that exists (or the same key again) needs no lock and no write.
        const RegDocument* cur = nullptr;
        LONG r = LoadRegistry(&cur);
        if (r != ERROR_SUCCESS) return r;
        if (!Exists(cur->tree, base)) {
            r = kErrorKeyDeleted;
        } else if (k.path.size() != base.path.size() && !FindKey(cur->tree, k)) {
            r = ChangeRegistry([&](RegDocument& doc, bool* changed) -> LONG {
                if (!Exists(doc.tree, base)) return kErrorKeyDeleted;
                created = !FindKey(doc.tree, k);
                *changed = created;
                return created ? RegDocCreateKey(&doc, k.Full()) : static_cast<LONG>(ERROR_SUCCESS);
            });
        }
        if (r != ERROR_SUCCESS) return r;
        *phkResult = AddHandle(s, std::move(k));
        if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    });
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData) {
    if ((lpData && !lpcbData) || lpReserved) return ERROR_INVALID_PARAMETER;
    return WithOpenKey(hKey, KEY_QUERY_VALUE, [&](Handles& s, const OpenKey& k) -> LONG {
        const RegDocument* cur = nullptr;
        if (LONG st = LoadRegistry(&cur)) return st;
        const RegNode* key = FindKey(cur->tree, k);
        if (!key) return k.path.empty() ? ERROR_FILE_NOT_FOUND : kErrorKeyDeleted;
        const RegValue* v = key->FindValue(Text(lpValueName));
        if (!v) return ERROR_FILE_NOT_FOUND;
        if (lpType) *lpType = v->Type();
        const RegData data = RegistryValueData(*v);
        DWORD size = static_cast<DWORD>(data.size());
        if (!lpData) {
            if (lpcbData) *lpcbData = size;
            return ERROR_SUCCESS;
        }
        DWORD room = *lpcbData;
        *lpcbData = size;
        if (size > room) return ERROR_MORE_DATA;
        if (size) memcpy(lpData, data.data(), size);
        // A text stored without its terminator gets one when the buffer has room
        // for it; the size reported stays the stored size.
        const DWORD type = v->Type();
        bool isText = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        if (isText && size >= 2 && size + 2 <= room && (data[size - 2] || data[size - 1])) {
            lpData[size] = 0;
            lpData[size + 1] = 0;
        }
        return ERROR_SUCCESS;
    });
}

namespace {

// The flags that RegGetValueW takes here: the type restriction, RRF_NOEXPAND,
// RRF_ZEROONFAILURE and one 64-bit or 32-bit view (the layer has one view).
constexpr DWORD kGetValueFlags =
    RRF_RT_ANY | RRF_NOEXPAND | RRF_ZEROONFAILURE | RRF_SUBKEY_WOW6464KEY | RRF_SUBKEY_WOW6432KEY;

// The RRF_RT_ bit of a value's type (0 for a type that has none).
DWORD TypeBit(DWORD type) {
    switch (type) {
        case REG_NONE: return RRF_RT_REG_NONE;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        default: return 0;
    }
}

// Whether flags admit a value of this type and size: its type's bit, or any
// type under RRF_RT_ANY; binary data under RRF_RT_DWORD or RRF_RT_QWORD must
// have that size (else ERROR_DATATYPE_MISMATCH).
LONG CheckType(DWORD flags, DWORD type, size_t size) {
    const DWORD rt = flags & RRF_RT_ANY;
    if (rt != RRF_RT_ANY && !(rt & TypeBit(type))) return ERROR_UNSUPPORTED_TYPE;
    if (type == REG_BINARY && ((rt == RRF_RT_DWORD && size != 4) || (rt == RRF_RT_QWORD && size != 8)))
        return ERROR_DATATYPE_MISMATCH;
    return ERROR_SUCCESS;
}

// The size a value hands out: text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ)
// padded to whole characters and ended by a null character when it is not.
size_t HandedOutSize(DWORD type, const RegData& data) {
    const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    if (!text) return data.size();
    size_t n = data.size() + (data.size() & 1);
    const bool ended = data.size() >= 2 && (data.size() & 1) == 0 && data[data.size() - 1] == 0 &&
                       data[data.size() - 2] == 0;
    return ended ? n : n + 2;
}

LONG GetValue(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD flags, LPDWORD pdwType, PVOID pvData,
              LPDWORD pcbData) {
    if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
    if (!(flags & RRF_RT_ANY) || (flags & ~kGetValueFlags)) return ERROR_INVALID_PARAMETER;
    if ((flags & RRF_SUBKEY_WOW6464KEY) && (flags & RRF_SUBKEY_WOW6432KEY)) return ERROR_INVALID_PARAMETER;
    // Asking for REG_EXPAND_SZ by name takes RRF_NOEXPAND.
    if ((flags & RRF_RT_REG_EXPAND_SZ) && (flags & RRF_RT_ANY) != RRF_RT_ANY && !(flags & RRF_NOEXPAND))
        return ERROR_INVALID_PARAMETER;
    const bool sub = lpSubKey && *lpSubKey;
    return NoThrowStatus([&]() -> LONG {
        Handles& s = TheHandles();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        OpenKey k;
        if (!Resolve(s, hkey, &k)) return ERROR_INVALID_HANDLE;
        // The subkey is opened for the call with KEY_QUERY_VALUE; without one
        // the handle itself must grant it.
        if (!sub && !(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        const OpenKey base = k;
        AppendPath(lpSubKey, &k.path);
        const RegDocument* cur = nullptr;
        if (LONG st = LoadRegistry(&cur)) return st;
        const RegNode* key = FindKey(cur->tree, k);
        if (!key) return Exists(cur->tree, base) ? ERROR_FILE_NOT_FOUND : kErrorKeyDeleted;
        const RegValue* v = key->FindValue(Text(lpValue));
        if (!v) return ERROR_FILE_NOT_FOUND;
        const DWORD type = v->Type();
        const RegData data = RegistryValueData(*v);
        // Windows hands a REG_EXPAND_SZ out expanded, as REG_SZ, unless
        // RRF_NOEXPAND. Environment strings are not expanded here: such a
        // value is refused once the type restriction admits it.
        const bool expand = type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND);
        if (LONG r = CheckType(flags, expand ? static_cast<DWORD>(REG_SZ) : type, data.size())) return r;
        if (expand) return ERROR_INVALID_PARAMETER;
        const size_t need = HandedOutSize(type, data);  // data is held to the file's cap of 16 MiB
        if (pdwType) *pdwType = type;
        if (!pvData) {
            if (pcbData) *pcbData = static_cast<DWORD>(need);
            return ERROR_SUCCESS;
        }
        const DWORD room = *pcbData;
        *pcbData = static_cast<DWORD>(need);
        if (need > room) return ERROR_MORE_DATA;
        BYTE* out = static_cast<BYTE*>(pvData);
        if (!data.empty()) memcpy(out, data.data(), data.size());
        if (need > data.size()) memset(out + data.size(), 0, need - data.size());
        return ERROR_SUCCESS;
    });
}

}  // namespace

LONG WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                         LPDWORD pcbData) {
    const DWORD room = pvData && pcbData ? *pcbData : 0;
    const LONG r = GetValue(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData);
    if (r != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) && room) memset(pvData, 0, room);
    return r;
}

LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                           DWORD cbData) {
    if (!lpData && cbData) return kErrorNoAccess;
    if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
    return WithOpenKey(hKey, KEY_SET_VALUE, [&](Handles& s, const OpenKey& k) -> LONG {
        const vtl::platform::WString name = Text(lpValueName);
        // A value that already holds this data needs no lock and no write.
        const RegDocument* cur = nullptr;
        if (LONG st = LoadRegistry(&cur)) return st;
        if (Holds(cur->tree, k, name, dwType, lpData, cbData)) return ERROR_SUCCESS;
        const std::vector<BYTE> data(lpData, lpData + cbData);
        return ChangeRegistry([&](RegDocument& doc, bool* changed) -> LONG {
            if (!Exists(doc.tree, k)) return kErrorKeyDeleted;
            const RegNode* key = FindKey(doc.tree, k);
            const RegValue* old = key ? key->FindValue(name) : nullptr;
            std::vector<BYTE> scratch;
            *changed = !old || old->Type() != dwType || RegValueData(doc.tree, *old, &scratch) != data;
            return *changed ? RegDocSetValue(&doc, k.Full(), name, dwType, data) : static_cast<LONG>(ERROR_SUCCESS);
        });
    });
}

LONG WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return WithOpenKey(hKey, KEY_SET_VALUE, [&](Handles& s, const OpenKey& k) -> LONG {
        const vtl::platform::WString name = Text(lpValueName);
        auto check = [&](const RegTree& tree) -> LONG {
            const RegNode* key = FindKey(tree, k);
            if (!key) return k.path.empty() ? ERROR_FILE_NOT_FOUND : kErrorKeyDeleted;
            return key->FindValue(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        };
        // A value that isn't there needs no lock and no write.
        const RegDocument* cur = nullptr;
        if (LONG st = LoadRegistry(&cur)) return st;
        if (LONG r = check(cur->tree)) return r;
        return ChangeRegistry([&](RegDocument& doc, bool* changed) -> LONG {
            if (LONG r = check(doc.tree)) return r;
            *changed = true;
            return RegDocDeleteValue(&doc, k.Full(), name);
        });
    });
}

LONG WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return NoThrowStatus([&]() -> LONG {
        Handles& s = TheHandles();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        OpenKey k;
        if (!Resolve(s, hKey, &k)) return ERROR_INVALID_HANDLE;
        // With a subkey the subkey goes, with all below it; without one, the
        // key's own values and subkeys go and the key stays.
        const bool wholeKey = lpSubKey != nullptr;
        OpenKey target = k;
        const size_t parts = AppendPath(lpSubKey, &target.path);
        if (wholeKey && target.path.empty()) return ERROR_ACCESS_DENIED;  // a hive is never deleted
        auto check = [&](const RegTree& tree) -> LONG {
            if (!target.path.empty() && !FindKey(tree, target))
                return parts == 0 ? kErrorKeyDeleted : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
            return ERROR_SUCCESS;
        };
        const RegDocument* cur = nullptr;
        if (LONG st = LoadRegistry(&cur)) return st;
        if (LONG r = check(cur->tree)) return r;
        if (!wholeKey) {  // a key without values or subkeys stays as it is: no lock, no write
            const RegNode* key = FindKey(cur->tree, target);
            if (!key || (key->values.empty() && key->subkeys.empty())) return ERROR_SUCCESS;
        }
        return ChangeRegistry([&](RegDocument& doc, bool* changed) -> LONG {
            if (LONG r = check(doc.tree)) return r;
            if (wholeKey) {
                *changed = true;
                return RegDocDeleteKey(&doc, target.Full());
            }
            const RegNode* key = FindKey(doc.tree, target);
            *changed = key && (!key->values.empty() || !key->subkeys.empty());
            return *changed ? RegDocClearKey(&doc, target.Full()) : static_cast<LONG>(ERROR_SUCCESS);
        });
    });
}

LONG WINAPI RegCloseKey(HKEY hKey) {
    return NoThrowStatus([&]() -> LONG {
        if (HiveKey(hKey)) return ERROR_SUCCESS;
        Handles& s = TheHandles();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        return s.open.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}
