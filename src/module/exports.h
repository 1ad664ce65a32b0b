// The module's exported entry points: DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer and DllUnregisterServer, declared by the platform header
// (on Windows by the system's). On Windows the .def file exports them; on
// Linux they are the shared library's only exported symbols.
#ifndef VTL_MODULE_EXPORTS_H
#define VTL_MODULE_EXPORTS_H

#include "platform/win32.h"

#endif  // VTL_MODULE_EXPORTS_H
