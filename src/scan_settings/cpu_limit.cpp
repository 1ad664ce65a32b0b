#include "scan_settings/scan_cfg.h"

DWORD CScanCfg::GetCpuLimitLevel() { return 2; }
void CScanCfg::SetCpuLimitLevel(DWORD) {}
