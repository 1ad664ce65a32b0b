// The platform table: every Win32 call of the module goes through g_win32.
#include "platform/win32.h"

#include <string.h>

namespace vtl {
namespace platform {

// Expands one function list twice, into a constant table of real addresses and an array of names,
// so both share one order; g_win32 starts as a mutable copy that can be restored whole.
const Win32Api kRealWin32Api = {
#define VTL_WIN32_FN(name) &::name,
#include "platform/win32_functions.inc"
#undef VTL_WIN32_FN
};

Win32Api g_win32 = kRealWin32Api;

void RestoreWin32Api() { g_win32 = kRealWin32Api; }

const char* const kWin32FnNames[kWin32FnCount] = {
#define VTL_WIN32_FN(name) #name,
#include "platform/win32_functions.inc"
#undef VTL_WIN32_FN
};

size_t Win32FnIndex(const char* name) {
    if (name == nullptr) return kWin32FnCount;
    for (size_t i = 0; i < kWin32FnCount; ++i)
        if (strcmp(kWin32FnNames[i], name) == 0) return i;
    return kWin32FnCount;
}

}  // namespace platform
}  // namespace vtl
