// The CPU-limit level of the scheduled scan: a REG_DWORD "CpuLimit" under the
// resource-control key of the installed product, translated to and from the
// record's levels 0, 1 and 2.
#include <string.h>

#include "install/install.h"
#include "scan_settings/scan_cfg.h"
#include "scan_settings/settings_table.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using namespace vtl::scan_settings;

namespace {

constexpr size_t kKeyPathCch = kCpuLimitKeyCch;

// Opens the key under HKEY_LOCAL_MACHINE; a key handed out as null counts as
// not opened.
bool OpenKey(const WCHAR* path, REGSAM access, vtl::util::RegKey* key) {
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, key->Receive()) == ERROR_SUCCESS &&
           key->Valid();
}

// The resource-control key of the product installed now (the code is looked
// up on every call). False when the code names no key: none installed, or too
// long for the path.
bool ComposeKeyPath(WCHAR (&path)[kKeyPathCch]) {
    WCHAR productCode[vtl::install::kInstallCch];
    memset(productCode, 0, sizeof(productCode));
    vtl::install::GetProductCode(productCode);
    return CpuLimitKeyPath(productCode, path);
}

}  // namespace

DWORD CScanCfg::GetCpuLimitLevel() {
    const DWORD kUnknown = kCpuLimitFallbackLevel;
    if (m_pSettings == nullptr) return kUnknown;

    WCHAR path[kKeyPathCch];
    if (!ComposeKeyPath(path)) return kUnknown;
    vtl::util::RegKey key;
    if (!OpenKey(path, KEY_QUERY_VALUE, &key)) return kUnknown;

    // Up to 4 bytes of whatever type; a longer value fails the query.
    DWORD data = 0xFFFFFFFFu;
    DWORD cb = sizeof(data);
    if (g_win32.RegQueryValueExW(key.Get(), kCpuLimitValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &cb) !=
        ERROR_SUCCESS)
        return kUnknown;
    return CpuLimitLevelOf(data);
}

void CScanCfg::SetCpuLimitLevel(DWORD level) {
    if (m_pSettings == nullptr) return;
    DWORD value = CpuLimitPercent(level);

    WCHAR path[kKeyPathCch];
    if (!ComposeKeyPath(path)) return;
    // The key is opened, never created: without the product's key nothing is stored.
    vtl::util::RegKey key;
    if (!OpenKey(path, KEY_WRITE, &key)) return;
    g_win32.RegSetValueExW(key.Get(), kCpuLimitValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof(value));
}
