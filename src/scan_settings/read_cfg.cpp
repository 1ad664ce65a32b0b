// GetCfg: the record from the settings store, the registry and the block store.
#include <string.h>

#include "scan_settings/scan_cfg.h"
#include "scan_settings/settings_keys.h"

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

    if (read(kFileTypeFilter, &v) && v != 0) pRecord->FileTypeFilter = v;
    if (read(kPackageSizeLimit, &pRecord->PackageSizeLimit) && pRecord->PackageSizeLimit != 0)
        pRecord->Options |= SCF_PACKAGE_SIZE_LIMIT;
    else
        pRecord->PackageSizeLimit = kDefaultPackageSizeLimit;
    if (read(kOnlyScanPopMalware, &v) && v != 0) pRecord->Options |= SCF_ONLY_SCAN_POP_MALWARE;
    if (read(kUseAI, &v) && v != 0) pRecord->Options |= SCF_USE_AI;
    pRecord->CpuLimitLevel = GetCpuLimitLevel();
    if (read(kAutoTreatInfected, &v) && v != 0) pRecord->AutoTreatInfected = v;
    if (read(kAlertSound, &v) && v != 0) pRecord->Options |= SCF_ALERT_SOUND;

    // The block store fills at most the block's size of a zeroed buffer of our own.
    BYTE staging[SCANCFG_BLOCK25_SIZE];
    memset(staging, 0, sizeof(staging));
    if (m_pBlocks != nullptr) m_pBlocks->ReadBlock(SCANCFG_BLOCK_NUMBER, staging);
    memcpy(pRecord->Block25, staging, sizeof(staging));

    if (read(kOnlyScanPopMalwareLock, &v) && v != 0) pRecord->Locks |= SCL_ONLY_SCAN_POP_MALWARE;
    if (read(kFileTypeFilterLock, &v) && v != 0) pRecord->Locks |= SCL_FILE_TYPE_FILTER;
    if (read(kAutoTreatInfectedLock, &v) && v != 0) pRecord->Locks |= SCL_AUTO_TREAT_INFECTED;

    memcpy(&m_cache, pRecord, m_cbRecord);
    return SCANCFG_OK;
}
