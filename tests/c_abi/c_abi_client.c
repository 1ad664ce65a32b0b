/*
 * A host written in plain C that knows only the public header: it loads the
 * built module at run time, finds its exports and works through the vtables.
 * Usage: c_abi_client MODULE [--installed]
 */
#define COBJMACROS
#include <stdio.h>
#include <string.h>

#include "c_abi_client.h"

/* Shared by the checks of all the C sources here through Check; main turns them into the summary
   and the exit status. */
static int g_failed = 0;
static int g_passed = 0;

/* A failed check is counted and printed but doesn't stop the caller, so code that needs a pointer
   must test it itself and return. */
void Check(int ok, const char* what, const char* file, int line) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    }
}

static int GuidEq(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof(GUID)) == 0; }

/* Pointers and handles take the target's width; the record and the payload,
 * whose fields are all 32-bit integers or bytes, keep their sizes (the
 * header checks those). */
#if defined(_WIN64) || defined(__x86_64__) || defined(__aarch64__)
#define VTL_POINTER_BYTES 8
#else
#define VTL_POINTER_BYTES 4
#endif
VTL_SCANCFG_CHECK(pointer_width, sizeof(void*) == VTL_POINTER_BYTES);
VTL_SCANCFG_CHECK(handles_are_pointer_wide, sizeof(HANDLE) == VTL_POINTER_BYTES && sizeof(HKEY) == VTL_POINTER_BYTES &&
                                                sizeof(HWND) == VTL_POINTER_BYTES);
VTL_SCANCFG_CHECK(message_words_are_pointer_wide, sizeof(WPARAM) == VTL_POINTER_BYTES &&
                                                      sizeof(LPARAM) == VTL_POINTER_BYTES &&
                                                      sizeof(ULONG_PTR) == VTL_POINTER_BYTES);
VTL_SCANCFG_CHECK(integers_stay_32_bits, sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4 &&
                                             sizeof(HRESULT) == 4);

static void NullObjectThroughFactory(const ModuleExports* m) {
    void* pv = (void*)1;
    IQKClassFactory* factory;
    IUnknown* object;
    CLSID clsid;
    CLSID* returned;
    const WCHAR* name;

    CHECK(m->DllCanUnloadNow() == S_OK);
    CHECK(m->DllRegisterServer() == S_OK);
    CHECK(m->DllUnregisterServer() == S_OK);

    CHECK(m->DllGetClassObject(&CLSID_QKNullObject, &IID_IQKClassFactory, &pv) == S_OK);
    factory = (IQKClassFactory*)pv;
    if (!factory) return;
    CHECK(m->DllCanUnloadNow() == S_FALSE);
#ifdef _WIN64
    /* The module's tables and this host's static components lie above 4 GB,
     * so that a pointer cut to 32 bits anywhere on the way fails the checks. */
    CHECK((ULONG_PTR)(const void*)factory->lpVtbl > 0xFFFFFFFFu);
    CHECK((ULONG_PTR)(const void*)&g_passed > 0xFFFFFFFFu);
#endif

    CHECK(IQKClassFactory_GetClassCount(factory) == 1);
    memset(&clsid, 0xCC, sizeof clsid);
    returned = IQKClassFactory_GetClassIdAt(factory, &clsid, 0);
    CHECK(returned == &clsid);
    CHECK(GuidEq(&clsid, &CLSID_ScanCfg));
    name = IQKClassFactory_GetClassNameOf(factory, &CLSID_ScanCfg);
    CHECK(name != NULL && name[0] == 0);
    CHECK(IQKClassFactory_LockServer(factory, TRUE) == S_OK);

    pv = (void*)1;
    CHECK(IQKClassFactory_CreateInstance(factory, NULL, &IID_IUnknown, &pv) == S_OK);
    object = (IUnknown*)pv;
    CHECK(IQKClassFactory_Release(factory) == 0);
    if (!object) return;
    CHECK(m->DllCanUnloadNow() == S_FALSE);
    CHECK(IUnknown_AddRef(object) == 2);
    CHECK(IUnknown_Release(object) == 1);
    pv = (void*)1;
    CHECK(IUnknown_QueryInterface(object, &IID_IClassFactory, &pv) == E_NOINTERFACE);
    CHECK(pv == NULL);
    CHECK(IUnknown_Release(object) == 0);
    CHECK(m->DllCanUnloadNow() == S_OK);
}

int main(int argc, char** argv) {
    ModuleExports m;
    if (argc < 2) {
        fprintf(stderr, "usage: c_abi_client MODULE [--installed]\n");
        return 2;
    }
    if (!LoadModuleExports(argv[1], &m)) {
        fprintf(stderr, "c_abi_client: cannot load %s or find its exports\n", argv[1]);
        return 1;
    }
    NullObjectThroughFactory(&m);
    ScanCfgThroughCHost(&m, argc > 2 && strcmp(argv[2], "--installed") == 0);
    /* Comes after both scenarios have released their objects, because the module is unloaded only
       if it says that it can be. */
    UnloadModuleExports(&m);
    printf("c_abi: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
