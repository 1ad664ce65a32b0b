// SetCfg: stores what changed since the last record read or accepted, group
// by group as the locks allow, then block 25 and the two notifications.
#include <string.h>

#include "scan_settings/scan_cfg.h"
#include "scan_settings/settings_table.h"

using namespace vtl::scan_settings;

namespace {

constexpr size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

// Whether row i is the first of its group: groups are written in the order
// of their first row.
bool FirstOfGroup(size_t i) {
    for (size_t j = 0; j < i; ++j)
        if (kSettings[j].group == kSettings[i].group) return false;
    return true;
}

}  // namespace

DWORD STDMETHODCALLTYPE CScanCfg::SetCfg(const ScanCfgRecord* pRecord, DWORD cbRecord) {
    if (m_pSettings == nullptr) return SCANCFG_NOT_BOUND;
    if (cbRecord != m_cbRecord) return SCANCFG_BAD_LENGTH;
    if (pRecord == nullptr) return SCANCFG_NULL_RECORD;
    if (memcmp(pRecord, &m_cache, m_cbRecord) == 0) return SCANCFG_OK;

    const ScanCfgRecord& r = *pRecord;
    const ScanCfgRecord& c = m_cache;

    // One scratch lock value for the three reads. A group is written only when
    // its lock reads as 0; a lock that can't be read keeps the group out too.
    DWORD lock = 0;
    auto unlocked = [&](const WCHAR* lockKey) {
        return SUCCEEDED(m_pSettings->GetDword(kService, lockKey, &lock, 0, 0)) && lock == 0;
    };

    for (size_t i = 0; i < kSettingCount; ++i) {
        if (!FirstOfGroup(i)) continue;
        const LockGroupId group = kSettings[i].group;
        if (!unlocked(kLockGroups[group].lockKey)) continue;
        for (size_t j = i; j < kSettingCount; ++j) {
            const ScanSetting& s = kSettings[j];
            if (s.group != group || !SettingChanged(r, c, s)) continue;
            if (s.source == SettingSource::kCpuLimitRegistry) SetCpuLimitLevel(StoredValue(r, s));
            else m_pSettings->SetDword(kService, s.key, StoredValue(r, s), 0, 0, 0);
        }
    }

    // Block 25 goes whenever the record differs, under no lock.
    if (m_pBlocks != nullptr) m_pBlocks->WriteBlock(r.Block25);

    SendMsg802();
    BroadcastChange(m_monitorId);

    memcpy(&m_cache, pRecord, m_cbRecord);
    return SCANCFG_OK;
}
