// The class-table operations that every factory answers with.
#include "framework/class_table.h"

#include <string.h>

#include "framework/guid.h"

namespace qkdk {
namespace qkcom {

namespace {
// Has static storage, so the pointer that ClassTableNameOf returns for an unknown CLSID stays
// valid.
const WCHAR kEmptyName[1] = {0};
}

CLSID* ClassTableIdAt(CLSID* pResult, int index) {
    int count = ClassTableCount();
    // With three rows the count is 2: index 1 reads row 2, and index 2 is refused.
    if (index >= 0 && index < count) {
        *pResult = g_ClassTable[index + 1].clsid;
    } else {
        memset(pResult, 0, sizeof(*pResult));
    }
    return pResult;
}

int ClassTableCount() { return static_cast<int>(g_ClassTableRows) - 1; }

const WCHAR* ClassTableNameOf(REFCLSID rclsid) {
    // Starting at 1 keeps row 0 from being matched.
    for (size_t row = 1; row < g_ClassTableRows; ++row)
        if (GuidEqual(g_ClassTable[row].clsid, rclsid)) return g_ClassTable[row].szName;
    return kEmptyName;
}

}  // namespace qkcom
}  // namespace qkdk
