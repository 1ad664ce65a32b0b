// Debugger output and the viewer window stand-in. Not yet built.
#include "platform/posix/posix_internal.h"

void WINAPI OutputDebugStringW(LPCWSTR) {}
HWND WINAPI FindWindowW(LPCWSTR, LPCWSTR) { return nullptr; }
BOOL WINAPI IsWindow(HWND) { return FALSE; }
LRESULT WINAPI SendMessageW(HWND, UINT, WPARAM, LPARAM) { return 0; }
LRESULT WINAPI SendMessageTimeoutW(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR) { return 0; }
