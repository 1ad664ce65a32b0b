#include "scan_settings/scan_cfg.h"

DWORD STDMETHODCALLTYPE CScanCfg::GetCfg(ScanCfgRecord* pRecord, DWORD* pcbRecord) {
    // The length comes first, so that a caller can learn the size from any object.
    if (*pcbRecord != m_cbRecord) {
        *pcbRecord = m_cbRecord;
        return SCANCFG_BAD_LENGTH;
    }
    if (m_pSettings == nullptr) return SCANCFG_NOT_BOUND;
    if (pRecord == nullptr) return SCANCFG_NULL_RECORD;
    return SCANCFG_NOT_BOUND;
}
