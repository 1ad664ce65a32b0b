// The installed suite: its product code, named by the installation file beside
// the host executable, and its data folder, named by the registry. Neither is
// cached: every call reads the file and the registry afresh.
#ifndef VTL_INSTALL_INSTALL_H
#define VTL_INSTALL_INSTALL_H

#include "platform/win32.h"

namespace vtl {
namespace install {

// Capacity, in UTF-16 units with the terminator, of the product code, the data
// path and the names built from them.
constexpr DWORD kInstallCch = MAX_PATH;

// The full path of the host executable (GetModuleFileNameW with no module
// handle) in path, a buffer of capacity units that is zero-filled first and
// offered whole. A path cut at the capacity ends at its last unit; a failed
// call leaves an empty text. Returns the call's result: 0 when it failed.
//   capacity 261, executable D:\app\host.exe  ->  "D:\app\host.exe", 15
//   capacity 8,   executable D:\app\host.exe  ->  "D:\app\" (7 units), 8
//   no path to be had                         ->  "", 0
DWORD GetHostExecutablePath(WCHAR* path, DWORD capacity);

// Writes the product code (the "INI" value of section "SETTING" in
// NetConfig.ini beside the host executable, up to its first "."), or leaves an
// empty text. productCode: a zero-filled buffer of kInstallCch units.
void GetProductCode(WCHAR* productCode);

// Writes the data folder of productCode ("datapath" under HKEY_LOCAL_MACHINE
// "Software\Vantel\<code>") followed by one "\", or leaves the buffer as passed
// when the key can't be opened. The result is always a terminated text of at
// most kInstallCch - 1 characters. dataPath: a zero-filled buffer of
// kInstallCch units. Does nothing when either pointer is null.
void GetDataPath(const WCHAR* productCode, WCHAR* dataPath);

}  // namespace install
}  // namespace vtl

#endif  // VTL_INSTALL_INSTALL_H
