// The service and key paths of the scan settings in the host settings store.
#ifndef VTL_SCAN_SETTINGS_SETTINGS_KEYS_H
#define VTL_SCAN_SETTINGS_SETTINGS_KEYS_H

#include "platform/win32.h"

namespace vtl {
namespace scan_settings {

constexpr const WCHAR* kService = WTXT("PqsService");

constexpr const WCHAR* kFileTypeFilter = WTXT("TaskRoutine\\FileTypeFilter");
constexpr const WCHAR* kPackageSizeLimit = WTXT("TaskRoutine\\PackageSizeLimit");
constexpr const WCHAR* kOnlyScanPopMalware = WTXT("TaskRoutine\\OnlyScanPopMalware");
constexpr const WCHAR* kUseAI = WTXT("TaskRoutine\\UseAI");
constexpr const WCHAR* kAutoTreatInfected = WTXT("TaskRoutine\\AutoTreatInfected");
constexpr const WCHAR* kAlertSound = WTXT("TaskRoutine\\AlertSound");

constexpr const WCHAR* kOnlyScanPopMalwareLock = WTXT("TaskRoutine\\OnlyScanPopMalware\\lock");
constexpr const WCHAR* kFileTypeFilterLock = WTXT("TaskRoutine\\FileTypeFilter\\lock");
constexpr const WCHAR* kAutoTreatInfectedLock = WTXT("TaskRoutine\\AutoTreatInfected\\lock");

// PackageSizeLimit when none is stored (or 0).
constexpr DWORD kDefaultPackageSizeLimit = 20;

// The FileTypeFilter bits whose change is stored (0x8 and the bits above 0x100 are not).
constexpr DWORD kFileTypeFilterChangeMask = 0x1F7;

}  // namespace scan_settings
}  // namespace vtl

#endif  // VTL_SCAN_SETTINGS_SETTINGS_KEYS_H
