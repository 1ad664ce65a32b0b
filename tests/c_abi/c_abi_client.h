#ifndef VTL_C_ABI_CLIENT_H
#define VTL_C_ABI_CLIENT_H

#include "vtlscancfg.h"

void Check(int ok, const char* what, const char* file, int line);
#define CHECK(expr) Check((expr) ? 1 : 0, #expr, __FILE__, __LINE__)

typedef struct ModuleExports {
    void* handle;
    PFN_DllGetClassObject DllGetClassObject;
    PFN_DllCanUnloadNow DllCanUnloadNow;
    PFN_DllRegisterServer DllRegisterServer;
    PFN_DllUnregisterServer DllUnregisterServer;
} ModuleExports;

/* Loads the module and finds its four exports (on Windows by name, and checks
 * that the ordinals 1 to 4 name the same functions). */
int LoadModuleExports(const char* path, ModuleExports* m);
void UnloadModuleExports(ModuleExports* m);

/* CScanCfg by hosted creation with a host object table implemented here in C,
 * then a read, change, write and read again. With installed, an installation
 * beside this program holds CPU-limit value 50, which the write turns to 100. */
void ScanCfgThroughCHost(const ModuleExports* m, int installed);

#endif
