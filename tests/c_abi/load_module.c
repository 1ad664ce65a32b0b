/*
 * Loads the module under test and fills a ModuleExports with its entry points, once for Windows
 * and once for systems with dlopen. Both versions also check what the module exports, through the
 * shared CHECK counters, and return nonzero only if all four functions were found. Unloading asks
 * the module first, so it needs a successfully filled structure, and leaves the module mapped
 * while objects are alive.
 */
#include "c_abi_client.h"

#include <stdio.h>

#ifdef _WIN32

int LoadModuleExports(const char* path, ModuleExports* m) {
    HMODULE h = LoadLibraryA(path);
    /* The order is the ordinal order: names[i] must be the function exported as ordinal i + 1. The
       byName indexes used below depend on it too. */
    static const char* const names[4] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                         "DllUnregisterServer"};
    FARPROC byName[4];
    int i;
    if (!h) return 0;
    for (i = 0; i < 4; ++i) {
        FARPROC byOrdinal = GetProcAddress(h, MAKEINTRESOURCEA(i + 1));
        byName[i] = GetProcAddress(h, names[i]);
        CHECK(byName[i] != NULL);
        CHECK(byOrdinal == byName[i]);
    }
    /* No decorated stdcall names. */
    CHECK(GetProcAddress(h, "DllGetClassObject@12") == NULL);
    CHECK(GetProcAddress(h, "_DllGetClassObject@12") == NULL);
    /* The ordinals end at 4. */
    CHECK(GetProcAddress(h, MAKEINTRESOURCEA(5)) == NULL);
    m->handle = h;
    m->DllCanUnloadNow = (PFN_DllCanUnloadNow)(void*)byName[0];
    m->DllGetClassObject = (PFN_DllGetClassObject)(void*)byName[1];
    m->DllRegisterServer = (PFN_DllRegisterServer)(void*)byName[2];
    m->DllUnregisterServer = (PFN_DllUnregisterServer)(void*)byName[3];
    return byName[0] && byName[1] && byName[2] && byName[3];
}

void UnloadModuleExports(ModuleExports* m) {
    if (m->DllCanUnloadNow() == S_OK) FreeLibrary((HMODULE)m->handle);
}

#else

#include <dlfcn.h>

int LoadModuleExports(const char* path, ModuleExports* m) {
    /* RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
       module's symbols from serving other libraries. */
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "%s\n", dlerror());
        return 0;
    }
    m->handle = h;
    *(void**)&m->DllCanUnloadNow = dlsym(h, "DllCanUnloadNow");
    *(void**)&m->DllGetClassObject = dlsym(h, "DllGetClassObject");
    *(void**)&m->DllRegisterServer = dlsym(h, "DllRegisterServer");
    *(void**)&m->DllUnregisterServer = dlsym(h, "DllUnregisterServer");
    /* Nothing else is exported. */
    CHECK(dlsym(h, "g_ClassTable") == NULL);
    return m->DllCanUnloadNow && m->DllGetClassObject && m->DllRegisterServer && m->DllUnregisterServer;
}

void UnloadModuleExports(ModuleExports* m) {
    if (m->DllCanUnloadNow() == S_OK) dlclose(m->handle);
}

#endif
