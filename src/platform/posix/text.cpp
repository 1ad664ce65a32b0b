// Code-page conversion and the small string functions. Not yet built.
#include "platform/posix/posix_internal.h"

int WINAPI WideCharToMultiByte(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL) { return 0; }
int WINAPI MultiByteToWideChar(UINT, DWORD, LPCCH, int, LPWSTR, int) { return 0; }
LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int n) {
    if (!dst || n <= 0) return dst;
    int i = 0;
    for (; i + 1 < n && src && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
    return dst;
}
LPWSTR WINAPI CharUpperW(LPWSTR s) { return s; }
