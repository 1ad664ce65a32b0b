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

// The operations on the listed classes (the rows after row 0), the same for
// every factory. ClassTableIdAt(result, 0) is row 1's CLSID; an index outside
// 0 to ClassTableCount() - 1 gives GUID_NULL (nothing past the table is
// read). ClassTableNameOf gives the name of the first listed row with that
// CLSID, else an empty text: never null.
CLSID* ClassTableIdAt(CLSID* pResult, int index);
int ClassTableCount();
const WCHAR* ClassTableNameOf(REFCLSID rclsid);

}  // namespace qkcom
}  // namespace qkdk

#endif  // VTL_FRAMEWORK_CLASS_TABLE_H
