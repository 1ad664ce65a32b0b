// The module's class table: one row per class that DllGetClassObject serves.
#ifndef VTL_FRAMEWORK_CLASS_TABLE_H
#define VTL_FRAMEWORK_CLASS_TABLE_H

#include <stddef.h>

#include "platform/win32.h"

namespace qkdk {
namespace qkcom {

typedef HRESULT (*PFNCREATEFACTORY)(REFIID riid, void** ppv);

struct ClassEntry {
    CLSID clsid;
    PFNCREATEFACTORY pfnCreateFactory;
    WCHAR szName[100];
};

// Row 0 is the do-nothing component; the rows after it are the classes that
// the module lists. Defined by the module, constant for its lifetime.
extern const ClassEntry g_ClassTable[];
extern const size_t g_ClassTableRows;

}  // namespace qkcom
}  // namespace qkdk

#endif  // VTL_FRAMEWORK_CLASS_TABLE_H
