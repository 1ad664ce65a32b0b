// HKEY_LOCAL_MACHINE in a .reg text file (VTL_REGISTRY_FILE). Not yet built: every call fails.
#include "platform/posix/posix_internal.h"

LONG WINAPI RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY phkResult) {
    if (phkResult) *phkResult = nullptr;
    return ERROR_FILE_NOT_FOUND;
}
LONG WINAPI RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                            LPDWORD) {
    if (phkResult) *phkResult = nullptr;
    return ERROR_ACCESS_DENIED;
}
LONG WINAPI RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_INVALID_HANDLE; }
LONG WINAPI RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_INVALID_HANDLE; }
LONG WINAPI RegDeleteValueW(HKEY, LPCWSTR) { return ERROR_INVALID_HANDLE; }
LONG WINAPI RegDeleteTreeW(HKEY, LPCWSTR) { return ERROR_INVALID_HANDLE; }
LONG WINAPI RegCloseKey(HKEY) { return ERROR_INVALID_HANDLE; }
