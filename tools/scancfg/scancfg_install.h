// Where the installation puts things, as this host finds them: the product
// code beside the executable, the data folder in the registry, the CPU-limit
// key, the log settings file and the log file. Read through the platform
// layer, with Windows paths, the way the module itself finds them.
#ifndef VTL_TOOLS_SCANCFG_INSTALL_H
#define VTL_TOOLS_SCANCFG_INSTALL_H

#include <optional>
#include <string>

#include "platform/win32.h"
#include "util/utf.h"

namespace scancfg {

using vtl::util::WString;

// The registry key under HKEY_LOCAL_MACHINE of this host's settings store and block store.
constexpr char kDefaultStore[] = "Software\\Vantel\\ScanCfg\\HostStore";

// This program's path as the module sees it (Z:\... on Linux).
WString ExeWinPath();
// The folder of a Windows path, without the trailing "\".
WString WinFolderOf(const WString& path);
// A native path as a Windows path, and back (unchanged on Windows).
WString WinPathOf(const std::string& nativePath);
std::string NativePathOf(const WString& winPath);

// "NetConfig.ini" beside this program, section SETTING key INI, up to its first ".".
WString ProductCode();
// HKLM\Software\Vantel\<code> value "datapath" followed by "\", or empty.
WString DataPath(const WString& productCode);
// SOFTWARE\vantel\<code>\NQT\cfg\PqsService\ResourceCtrl, composed as the
// module composes it; none for a code that names no key (empty, or too long
// for the path), where the module reads level 2 and stores nothing.
std::optional<WString> CpuLimitKey(const WString& productCode);
// Why a product code names no CPU-limit key, for a message to the user.
std::string NoCpuLimitKeyWhy(const WString& productCode);
// Whether a key exists under HKEY_LOCAL_MACHINE. An empty name is no key
// (opened, it would be the hive itself).
bool KeyExists(const WString& key);
// The log file the module writes for this host: LOGNAME of the log settings
// file, else <exe>.log, or <exe folder>\logfiles\<exe name>.log when that
// folder exists; and the backup it rotates that file to. Native paths.
std::string LogFilePath(std::string* backup);

}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_INSTALL_H
