#include "scan_settings/scan_cfg.h"

DWORD STDMETHODCALLTYPE CScanCfg::SetCfg(const ScanCfgRecord* pRecord, DWORD cbRecord) {
    if (m_pSettings == nullptr) return SCANCFG_NOT_BOUND;
    if (cbRecord != m_cbRecord) return SCANCFG_BAD_LENGTH;
    if (pRecord == nullptr) return SCANCFG_NULL_RECORD;
    return SCANCFG_NOT_BOUND;
}
