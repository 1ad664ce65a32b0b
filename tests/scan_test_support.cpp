// Helpers of the scan settings tests (declared in scan_test_support.h).
#include "scan_test_support.h"

#include "util/handle.h"

namespace scantest {

using vtl::platform::g_win32;
using vtl::util::RegKey;
using vtltest::WString;

namespace {

// Shared by the constructor that sets it and the hook that returns it, since the hook takes no
// context; the latest ScopedProductCode built decides the text.
WString g_productCode;

bool SameText(const WCHAR* a, const char* b) {
    if (a == nullptr) return false;
    size_t i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i)
        if (a[i] != static_cast<WCHAR>(b[i])) return false;
    // Both texts must end together, so "IN" does not match "INI".
    return a[i] == 0 && b[i] == 0;
}

DWORD WINAPI FakeProfileString(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR out, DWORD size, LPCWSTR file) {
    if (!SameText(app, "SETTING") || !SameText(key, "INI"))
        return vtl::platform::kRealWin32Api.GetPrivateProfileStringW(app, key, def, out, size, file);
    // Without this guard size - 1 would wrap round to the largest DWORD and the copy would
    // overrun.
    if (out == nullptr || size == 0) return 0;
    DWORD n = static_cast<DWORD>(g_productCode.size());
    // Cuts the code to leave room for the terminator: "VT100" into a size of 4 gives "VT1" and
    // returns 3.
    if (n > size - 1) n = size - 1;
    memcpy(out, g_productCode.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return n;
}

}  // namespace

// m_saved takes the current pointer before it is replaced. In nested scopes the inner one saves
// the hook itself, so they must end in reverse order.
ScopedProductCode::ScopedProductCode(const WString& code) : m_saved(g_win32.GetPrivateProfileStringW) {
    g_productCode = code;
    g_win32.GetPrivateProfileStringW = &FakeProfileString;
}

ScopedProductCode::~ScopedProductCode() { g_win32.GetPrivateProfileStringW = m_saved; }

bool PutRegBytes(const WString& key, const WCHAR* name, DWORD type, const std::vector<BYTE>& bytes) {
    RegKey hkey;
    if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                nullptr, hkey.Receive(), nullptr) != ERROR_SUCCESS)
        return false;
    return g_win32.RegSetValueExW(hkey.Get(), name, 0, type, bytes.empty() ? nullptr : bytes.data(),
                                  static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool PutRegDword(const WString& key, const WCHAR* name, DWORD value) {
    std::vector<BYTE> bytes(4);
    memcpy(bytes.data(), &value, 4);
    return PutRegBytes(key, name, REG_DWORD, bytes);
}

bool GetRegDword(const WString& key, const WCHAR* name, DWORD* value) {
    RegKey hkey;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, hkey.Receive()) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, cb = sizeof(*value);
    LONG rc = g_win32.RegQueryValueExW(hkey.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(value), &cb);
    // A value of another type or length counts as a failure, though *value may already have been
    // written.
    return rc == ERROR_SUCCESS && type == REG_DWORD && cb == 4;
}

bool RegKeyExists(const WString& key) {
    RegKey hkey;
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, hkey.Receive()) == ERROR_SUCCESS;
}

}  // namespace scantest
