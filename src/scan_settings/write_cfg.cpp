// SetCfg: stores what changed since the last record read or accepted, group
// by group as the locks allow, then block 25 and the two notifications.
#include <string.h>

#include "scan_settings/scan_cfg.h"
#include "scan_settings/settings_keys.h"

using namespace vtl::scan_settings;

DWORD STDMETHODCALLTYPE CScanCfg::SetCfg(const ScanCfgRecord* pRecord, DWORD cbRecord) {
    if (m_pSettings == nullptr) return SCANCFG_NOT_BOUND;
    if (cbRecord != m_cbRecord) return SCANCFG_BAD_LENGTH;
    if (pRecord == nullptr) return SCANCFG_NULL_RECORD;
    if (memcmp(pRecord, &m_cache, m_cbRecord) == 0) return SCANCFG_OK;

    const ScanCfgRecord& r = *pRecord;
    const ScanCfgRecord& c = m_cache;
    const DWORD optionsChanged = r.Options ^ c.Options;

    // One scratch lock value for the three reads. A group is written only when
    // its lock reads as 0; a lock that can't be read keeps the group out too.
    DWORD lock = 0;
    auto unlocked = [&](const WCHAR* lockKey) {
        return SUCCEEDED(m_pSettings->GetDword(kService, lockKey, &lock, 0, 0)) && lock == 0;
    };
    auto store = [&](const WCHAR* key, DWORD value) { m_pSettings->SetDword(kService, key, value, 0, 0, 0); };
    auto bit = [&](DWORD flag) { return (r.Options & flag) != 0 ? 1u : 0u; };

    if (unlocked(kFileTypeFilterLock)) {
        if (((r.FileTypeFilter ^ c.FileTypeFilter) & kFileTypeFilterChangeMask) != 0)
            store(kFileTypeFilter, r.FileTypeFilter);
    }
    if (unlocked(kOnlyScanPopMalwareLock)) {
        if ((optionsChanged & SCF_PACKAGE_SIZE_LIMIT) != 0 || r.PackageSizeLimit != c.PackageSizeLimit)
            store(kPackageSizeLimit, (r.Options & SCF_PACKAGE_SIZE_LIMIT) != 0 ? r.PackageSizeLimit : 0);
        if ((optionsChanged & SCF_ONLY_SCAN_POP_MALWARE) != 0) store(kOnlyScanPopMalware, bit(SCF_ONLY_SCAN_POP_MALWARE));
        if ((optionsChanged & SCF_USE_AI) != 0) store(kUseAI, bit(SCF_USE_AI));
        if (r.CpuLimitLevel != c.CpuLimitLevel) SetCpuLimitLevel(r.CpuLimitLevel);
    }
    if (unlocked(kAutoTreatInfectedLock)) {
        if (r.AutoTreatInfected != c.AutoTreatInfected) store(kAutoTreatInfected, r.AutoTreatInfected);
        if ((optionsChanged & SCF_ALERT_SOUND) != 0) store(kAlertSound, bit(SCF_ALERT_SOUND));
    }

    // Block 25 goes whenever the record differs, under no lock.
    if (m_pBlocks != nullptr) m_pBlocks->WriteBlock(r.Block25);

    SendMsg802();
    BroadcastChange(m_monitorId);

    memcpy(&m_cache, pRecord, m_cbRecord);
    return SCANCFG_OK;
}
