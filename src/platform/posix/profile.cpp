// Profile (INI) files. Not yet built: every read yields its default.
#include "platform/posix/posix_internal.h"

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR, LPCWSTR, LPCWSTR lpDefault, LPWSTR lpReturnedString, DWORD nSize,
                                      LPCWSTR) {
    if (!lpReturnedString || nSize == 0) return 0;
    DWORD n = 0;
    if (lpDefault)
        while (lpDefault[n] && n + 1 < nSize) {
            lpReturnedString[n] = lpDefault[n];
            ++n;
        }
    lpReturnedString[n] = 0;
    return n;
}
UINT WINAPI GetPrivateProfileIntW(LPCWSTR, LPCWSTR, INT nDefault, LPCWSTR) { return static_cast<UINT>(nDefault); }
BOOL WINAPI WritePrivateProfileStringW(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) { return FALSE; }
