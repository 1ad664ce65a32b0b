/*
 * The identifiers of the scan settings component: its class and its
 * interface IScanCfg share one 16-byte value.
 */
#ifndef VTLSCANCFG_IDS_H
#define VTLSCANCFG_IDS_H

#include "vtlscancfg_qkcom.h"

/* {0E1A5123-78E6-49B1-9CC3-84585F98E618}: CScanCfg, served by class table row 1. */
VTL_DEFINE_GUID(CLSID_ScanCfg, 0x0E1A5123, 0x78E6, 0x49B1, 0x9C, 0xC3, 0x84, 0x58, 0x5F, 0x98, 0xE6, 0x18);
/* {0E1A5123-78E6-49B1-9CC3-84585F98E618}: IScanCfg, the same value as the class. */
VTL_DEFINE_GUID(IID_IScanCfg, 0x0E1A5123, 0x78E6, 0x49B1, 0x9C, 0xC3, 0x84, 0x58, 0x5F, 0x98, 0xE6, 0x18);

#endif /* VTLSCANCFG_IDS_H */
