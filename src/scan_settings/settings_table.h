// The scan settings of the scheduled scan task, one row each, and the levels
// of the CPU limit. GetCfg and SetCfg make their calls from these rows; the
// reference host and the tests list, seed and check the settings from them.
// Plain data and a few constexpr lookups: nothing here needs the module's
// classes, so tools and tests include it too.
//
// Adding a setting of the store is one row of kSettings (and its field or
// option bit in the public record).
#ifndef VTL_SCAN_SETTINGS_SETTINGS_TABLE_H
#define VTL_SCAN_SETTINGS_SETTINGS_TABLE_H

#include <stddef.h>

#include "platform/win32.h"
#include "vtlscancfg_record.h"

namespace vtl {
namespace scan_settings {

// The host service whose settings these are, in the host's settings store.
inline constexpr const WCHAR* kService = WTXT("PqsService");

// Where the CPU-limit level is kept instead: a REG_DWORD under
// HKEY_LOCAL_MACHINE, "%s" being the product code.
inline constexpr const WCHAR* kCpuLimitKeyFormat = WTXT("SOFTWARE\\vantel\\%s\\NQT\\cfg\\PqsService\\ResourceCtrl");
inline constexpr const WCHAR* kCpuLimitValue = WTXT("CpuLimit");

// The capacity of the key's path, in UTF-16 units with the terminator, and the
// longest product code whose path fits (the format less its "%s").
inline constexpr size_t kCpuLimitKeyCch = 260;
constexpr size_t CpuLimitKeyFormatLength() {
    size_t n = 0;
    while (kCpuLimitKeyFormat[n] != 0) ++n;
    return n;
}
inline constexpr size_t kCpuLimitCodeMax = kCpuLimitKeyCch - 1 - (CpuLimitKeyFormatLength() - 2);

// Writes the CPU-limit key's path for productCode into path and returns true,
// or returns false with path empty when the code names no key: an empty code
// (the path would hold an empty key name where the product's is) or one
// longer than kCpuLimitCodeMax (a path cut to fit would name another key).
// The module and the tools that name the key compose it only here.
constexpr bool CpuLimitKeyPath(const WCHAR* productCode, WCHAR (&path)[kCpuLimitKeyCch]) {
    for (WCHAR& c : path) c = 0;
    size_t codeLen = 0;
    while (productCode != nullptr && codeLen <= kCpuLimitCodeMax && productCode[codeLen] != 0) ++codeLen;
    if (codeLen == 0 || codeLen > kCpuLimitCodeMax) return false;
    size_t n = 0;
    for (const WCHAR* f = kCpuLimitKeyFormat; *f != 0; ++f) {
        if (f[0] == WTXT('%') && f[1] == WTXT('s')) {
            for (size_t i = 0; i < codeLen; ++i) path[n++] = productCode[i];
            ++f;
        } else {
            path[n++] = *f;
        }
    }
    return true;
}

// --- lock groups ---------------------------------------------------------------

// Each group's index in kLockGroups.
enum LockGroupId : unsigned char { kScanScope, kFileTypes, kTreatment };

struct LockGroup {
    LockGroupId id;
    const char* name;      // the administrator's name for it (scancfg lock NAME)
    const WCHAR* lockKey;  // in the settings store: nonzero locks the group
    DWORD lockBit;         // its SCL_* bit in the record's Locks
};

// In the order GetCfg reads the locks, after block 25.
inline constexpr LockGroup kLockGroups[] = {
    {kScanScope, "scan-scope", WTXT("TaskRoutine\\OnlyScanPopMalware\\lock"), SCL_ONLY_SCAN_POP_MALWARE},
    {kFileTypes, "file-types", WTXT("TaskRoutine\\FileTypeFilter\\lock"), SCL_FILE_TYPE_FILTER},
    {kTreatment, "treatment", WTXT("TaskRoutine\\AutoTreatInfected\\lock"), SCL_AUTO_TREAT_INFECTED},
};

// --- settings --------------------------------------------------------------------

enum class SettingKind : unsigned char {
    kNumber,   // the whole value, in `field`
    kBitMask,  // the same, a mask of bits
    kFlag,     // `optionBit` in Options, set by any nonzero value; stored as 0 or 1
    // A number in `field` that counts only while `optionBit` is set: stored as
    // 0 while the bit is clear. It is read straight into `field`, and a
    // nonzero value sets the bit.
    kSwitchedNumber,
};

enum class SettingSource : unsigned char {
    kStore,             // the settings store: service kService, key `key`
    kCpuLimitRegistry,  // kCpuLimitValue under kCpuLimitKeyFormat, through kCpuLimitLevels
};

struct ScanSetting {
    const char* name;  // as the record's field and scancfg name it
    SettingSource source;
    const WCHAR* key;  // the store's key, or the registry value's name
    SettingKind kind;
    DWORD ScanCfgRecord::*field;  // where the value lives; null for a flag
    DWORD optionBit;              // the SCF_* bit of a flag or switched number, else 0
    LockGroupId group;
    DWORD readDefault;  // the field when the read fails or gives 0 (0 keeps the zeroed field)
    DWORD changeMask;   // the bits of `field` whose change SetCfg stores
    const char* about;  // one line for the user; null: kCpuLimitLevels says it
};

inline constexpr DWORD kAllBits = 0xFFFFFFFFu;

// In the order GetCfg reads them: CpuLimitLevel in its place among the store's
// reads, then block 25 and the locks follow. SetCfg writes them group by
// group, the groups in the order of their first row here, each group's
// settings in row order.
inline constexpr ScanSetting kSettings[] = {
    // name, source, key,
    //     kind, field, optionBit, group, readDefault, changeMask, about
    {"FileTypeFilter", SettingSource::kStore, WTXT("TaskRoutine\\FileTypeFilter"),
     SettingKind::kBitMask, &ScanCfgRecord::FileTypeFilter, 0, kFileTypes, 0, 0x1F7,  // not 0x8, nor above 0x100
     "bit mask of the file types to scan"},
    {"PackageSizeLimit", SettingSource::kStore, WTXT("TaskRoutine\\PackageSizeLimit"),
     SettingKind::kSwitchedNumber, &ScanCfgRecord::PackageSizeLimit, SCF_PACKAGE_SIZE_LIMIT, kScanScope, 20, kAllBits,
     "largest package to scan"},
    {"OnlyScanPopMalware", SettingSource::kStore, WTXT("TaskRoutine\\OnlyScanPopMalware"),
     SettingKind::kFlag, nullptr, SCF_ONLY_SCAN_POP_MALWARE, kScanScope, 0, 0,
     "scan for widespread malware only"},
    {"UseAI", SettingSource::kStore, WTXT("TaskRoutine\\UseAI"),
     SettingKind::kFlag, nullptr, SCF_USE_AI, kScanScope, 0, 0,
     "use the learning engine"},
    // The level comes from GetCpuLimitLevel, which answers its own fallback
    // when the registry can't be read.
    {"CpuLimitLevel", SettingSource::kCpuLimitRegistry, kCpuLimitValue,
     SettingKind::kNumber, &ScanCfgRecord::CpuLimitLevel, 0, kScanScope, 0, kAllBits,
     nullptr},
    {"AutoTreatInfected", SettingSource::kStore, WTXT("TaskRoutine\\AutoTreatInfected"),
     SettingKind::kNumber, &ScanCfgRecord::AutoTreatInfected, 0, kTreatment, 0, kAllBits,
     "what to do with infected files (a number of the suite)"},
    {"AlertSound", SettingSource::kStore, WTXT("TaskRoutine\\AlertSound"),
     SettingKind::kFlag, nullptr, SCF_ALERT_SOUND, kTreatment, 0, 0,
     "play a sound on an alert"},
};

// Whether s differs between two records, as SetCfg compares them.
constexpr bool SettingChanged(const ScanCfgRecord& now, const ScanCfgRecord& before, const ScanSetting& s) {
    const bool bit = ((now.Options ^ before.Options) & s.optionBit) != 0;
    const bool value = s.field != nullptr && ((now.*s.field ^ before.*s.field) & s.changeMask) != 0;
    return bit || value;
}

// The value SetCfg stores for s from a record (for the CPU-limit row, the
// level, which kCpuLimitLevels maps to what the registry keeps).
constexpr DWORD StoredValue(const ScanCfgRecord& r, const ScanSetting& s) {
    const bool on = (r.Options & s.optionBit) != 0;
    switch (s.kind) {
        case SettingKind::kFlag: return on ? 1u : 0u;
        case SettingKind::kSwitchedNumber: return on ? r.*s.field : 0u;
        default: return r.*s.field;
    }
}

// The row named name, or null.
constexpr const ScanSetting* FindSetting(const char* name) {
    for (const ScanSetting& s : kSettings) {
        size_t i = 0;
        while (s.name[i] != 0 && s.name[i] == name[i]) ++i;
        if (s.name[i] == name[i]) return &s;
    }
    return nullptr;
}

// --- CPU-limit levels ------------------------------------------------------------

struct CpuLimitLevel {
    DWORD level;      // the record's CpuLimitLevel
    DWORD percent;    // the value SetCfg stores for it
    DWORD readsFrom;  // the least stored value that reads as this level
};

// From the least limited; a stored value reads as the first level whose
// readsFrom it reaches (compared unsigned).
inline constexpr CpuLimitLevel kCpuLimitLevels[] = {
    {0, 100, 51},
    {1, 50, 21},
    {2, 20, 0},
};

// The level read when there is no value, and whose percent a level outside
// the table stores.
inline constexpr DWORD kCpuLimitFallbackLevel = 2;

constexpr DWORD CpuLimitPercent(DWORD level) {
    for (const CpuLimitLevel& l : kCpuLimitLevels)
        if (l.level == level) return l.percent;
    return kCpuLimitLevels[kCpuLimitFallbackLevel].percent;
}

constexpr DWORD CpuLimitLevelOf(DWORD stored) {
    for (const CpuLimitLevel& l : kCpuLimitLevels)
        if (stored >= l.readsFrom) return l.level;
    return kCpuLimitFallbackLevel;
}

// --- what the rows must hold -----------------------------------------------------

namespace table_checks {

constexpr bool GroupsInIndexOrder() {
    for (size_t i = 0; i < sizeof(kLockGroups) / sizeof(kLockGroups[0]); ++i)
        if (kLockGroups[i].id != i || kLockGroups[i].lockKey == nullptr || kLockGroups[i].lockBit == 0) return false;
    return true;
}

// A flag has a bit and no field; a number a field and no bit; a switched
// number both; every row a key and a known group; one row of the registry,
// a number.
constexpr bool RowsWellFormed() {
    size_t registryRows = 0;
    for (const ScanSetting& s : kSettings) {
        const bool field = s.field != nullptr, bit = s.optionBit != 0;
        switch (s.kind) {
            case SettingKind::kFlag:
                if (field || !bit || s.readDefault != 0) return false;
                break;
            case SettingKind::kSwitchedNumber:
                if (!field || !bit) return false;
                break;
            default:
                if (!field || bit) return false;
        }
        if (s.key == nullptr || s.name == nullptr || s.group >= sizeof(kLockGroups) / sizeof(kLockGroups[0]))
            return false;
        if (s.source == SettingSource::kCpuLimitRegistry) {
            if (s.kind != SettingKind::kNumber) return false;
            ++registryRows;
        }
    }
    return registryRows == 1;
}

// Every level survives a write and a read; every stored value reads as a level.
constexpr bool LevelsRoundTrip() {
    for (size_t i = 0; i < sizeof(kCpuLimitLevels) / sizeof(kCpuLimitLevels[0]); ++i) {
        const CpuLimitLevel& l = kCpuLimitLevels[i];
        if (l.level != i || CpuLimitLevelOf(CpuLimitPercent(l.level)) != l.level) return false;
        if (i > 0 && l.readsFrom >= kCpuLimitLevels[i - 1].readsFrom) return false;
    }
    return kCpuLimitLevels[sizeof(kCpuLimitLevels) / sizeof(kCpuLimitLevels[0]) - 1].readsFrom == 0;
}

static_assert(GroupsInIndexOrder(), "kLockGroups[i].id must be i");
static_assert(RowsWellFormed(), "a row of kSettings does not fit its kind");
static_assert(LevelsRoundTrip(), "kCpuLimitLevels must be in level order and cover every stored value");

// CpuLimitKeyPath substitutes one "%s" and copies the rest as it is.
constexpr bool KeyFormatHasOneCode() {
    size_t codes = 0;
    for (const WCHAR* f = kCpuLimitKeyFormat; *f != 0; ++f) {
        if (*f != WTXT('%')) continue;
        if (f[1] != WTXT('s')) return false;
        ++codes;
        ++f;
    }
    return codes == 1;
}
static_assert(KeyFormatHasOneCode(), "kCpuLimitKeyFormat must hold one %s and no other %");

}  // namespace table_checks

}  // namespace scan_settings
}  // namespace vtl

#endif  // VTL_SCAN_SETTINGS_SETTINGS_TABLE_H
