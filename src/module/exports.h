// The module's exported entry points.
#ifndef VTL_MODULE_EXPORTS_H
#define VTL_MODULE_EXPORTS_H

#include "platform/win32.h"

#ifndef _WIN32
#define VTL_EXPORT __attribute__((visibility("default")))
EXTERN_C VTL_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
EXTERN_C VTL_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow(void);
EXTERN_C VTL_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer(void);
EXTERN_C VTL_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer(void);
#endif
#ifdef _WIN32
#include <olectl.h>  // declares DllRegisterServer and DllUnregisterServer
#endif
// On Windows the system headers declare the four; the .def file exports them.

#endif  // VTL_MODULE_EXPORTS_H
