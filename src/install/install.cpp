#include "install/install.h"

#include <string.h>

#include "util/handle.h"
#include "util/wstr.h"

namespace vtl {
namespace install {

using platform::g_win32;
using util::BoundedCat;
using util::BoundedPrintf;

DWORD GetHostExecutablePath(WCHAR* path, DWORD capacity) {
    memset(path, 0, capacity * sizeof(WCHAR));
    DWORD n = g_win32.GetModuleFileNameW(nullptr, path, capacity);
    if (n == 0) path[0] = 0;
    // A path cut at the capacity may lack its terminator on some systems.
    path[capacity - 1] = 0;
    return n;
}

void GetProductCode(WCHAR* productCode) {
    if (productCode == nullptr) return;

    WCHAR iniPath[kInstallCch];
    if (GetHostExecutablePath(iniPath, kInstallCch) != 0) {
        WCHAR* slash = util::WRChr(iniPath, WTXT('\\'));
        if (slash != nullptr) *slash = 0;
    }
    BoundedCat(iniPath, kInstallCch, WTXT("\\NetConfig.ini"));

    DWORD got = g_win32.GetPrivateProfileStringW(WTXT("SETTING"), WTXT("INI"), WTXT(""), productCode, kInstallCch,
                                                 iniPath);
    productCode[kInstallCch - 1] = 0;
    if (got != 0) {
        WCHAR* dot = util::WChr(productCode, WTXT('.'));
        if (dot != nullptr) *dot = 0;
    }
}

void GetDataPath(const WCHAR* productCode, WCHAR* dataPath) {
    if (productCode == nullptr || dataPath == nullptr) return;

    WCHAR keyName[kInstallCch];
    memset(keyName, 0, sizeof(keyName));
    BoundedPrintf(keyName, kInstallCch, WTXT("%s\\%s"), WTXT("Software\\Vantel"), productCode);

    util::RegKey key;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return;

    // The value is read into a buffer of our own with room for a terminator
    // behind the 520 bytes that the caller's buffer holds, so that a value that
    // fills it without a terminator, one too long, or one that is not text
    // never leaves an unterminated or foreign text in the caller's buffer.
    WCHAR value[kInstallCch + 1];
    memset(value, 0, sizeof(value));
    DWORD type = REG_NONE;
    DWORD cb = kInstallCch * sizeof(WCHAR);
    LONG rc =
        g_win32.RegQueryValueExW(key.Get(), WTXT("datapath"), nullptr, &type, reinterpret_cast<BYTE*>(value), &cb);
    // A value of 260 or more characters (ERROR_MORE_DATA, or 520 bytes with
    // no terminator) names no folder we could use: the data path stays empty.
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && value[kInstallCch - 1] == 0) {
        util::BoundedCopy(dataPath, kInstallCch, value);
        if (dataPath[0] != 0) BoundedCat(dataPath, kInstallCch, WTXT("\\"));
    }
}

}  // namespace install
}  // namespace vtl
