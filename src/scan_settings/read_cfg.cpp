// GetCfg: the record from the settings store, the registry and the block store.
#include <string.h>

#include "scan_settings/scan_cfg.h"
#include "scan_settings/settings_table.h"

using namespace vtl::scan_settings;

DWORD STDMETHODCALLTYPE CScanCfg::GetCfg(ScanCfgRecord* pRecord, DWORD* pcbRecord) {
    // The length comes first, so that a caller can learn the size from any object.
    if (*pcbRecord != m_cbRecord) {
        *pcbRecord = m_cbRecord;
        return SCANCFG_BAD_LENGTH;
    }
    if (m_pSettings == nullptr) return SCANCFG_NOT_BOUND;
    if (pRecord == nullptr) return SCANCFG_NULL_RECORD;

    memset(pRecord, 0, m_cbRecord);
    // One scratch value for all reads; only a successful read looks at it.
    DWORD v = 0;
    auto read = [&](const WCHAR* key, DWORD* target) {
        return SUCCEEDED(m_pSettings->GetDword(kService, key, target, 0, 0));
    };

    for (const ScanSetting& s : kSettings) {
        DWORD* field = s.field != nullptr ? &(pRecord->*s.field) : nullptr;
        // The level always has an answer (its fallback when nothing can be read).
        if (s.source == SettingSource::kCpuLimitRegistry) {
            *field = GetCpuLimitLevel();
            continue;
        }
        // A switched number is read straight into its field, the rest into v.
        DWORD* target = s.kind == SettingKind::kSwitchedNumber ? field : &v;
        const bool present = read(s.key, target) && *target != 0;
        switch (s.kind) {
            case SettingKind::kFlag:
                if (present) pRecord->Options |= s.optionBit;
                break;
            case SettingKind::kSwitchedNumber:
                if (present) pRecord->Options |= s.optionBit;
                else *field = s.readDefault;
                break;
            case SettingKind::kNumber:
            case SettingKind::kBitMask:
                *field = present ? *target : s.readDefault;
                break;
        }
    }

    // The block store fills at most the block's size of a zeroed buffer of our own.
    BYTE staging[SCANCFG_BLOCK25_SIZE];
    memset(staging, 0, sizeof(staging));
    if (m_pBlocks != nullptr) m_pBlocks->ReadBlock(SCANCFG_BLOCK_NUMBER, staging);
    memcpy(pRecord->Block25, staging, sizeof(staging));

    for (const LockGroup& g : kLockGroups)
        if (read(g.lockKey, &v) && v != 0) pRecord->Locks |= g.lockBit;

    memcpy(&m_cache, pRecord, m_cbRecord);
    return SCANCFG_OK;
}
