// DllMain and the four exports, declared by the platform header (on Windows
// by the system's). On Windows the .def file exports them; on Linux they are
// the shared library's only exported symbols.
#include "framework/class_table.h"
#include "framework/guid.h"
#include "framework/unknown_imp.h"
#include "platform/win32.h"

using qkdk::qkcom::g_ClassTable;
using qkdk::qkcom::g_ClassTableRows;

// Every notification succeeds and does nothing. (Only Windows calls it.)
EXTERN_C BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) { return TRUE; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    for (size_t row = 0; row < g_ClassTableRows; ++row) {
        if (qkdk::qkcom::GuidEqual(g_ClassTable[row].clsid, rclsid)) return g_ClassTable[row].pfnCreateFactory(riid, ppv);
    }
    *ppv = nullptr;
    return E_INVALIDARG;
}

// S_FALSE while any component or factory of the module is alive, so that the
// system's COM runtime never unloads the module under a live object.
STDAPI DllCanUnloadNow(void) { return qkdk::qkcom::CUnknownImp::LiveObjectCount() != 0 ? S_FALSE : S_OK; }

// Registration is the installer's job: nothing is written or removed here.
STDAPI DllRegisterServer(void) { return S_OK; }

STDAPI DllUnregisterServer(void) { return S_OK; }
