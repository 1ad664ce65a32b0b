/*
 * The messages that IScanCfg::SetCfg sends through the host's IMsgSender
 * after it processed a changed record: first 802 (the scan settings were
 * changed; a payload of zeros), then the broadcast 200 to the suite, whose
 * payload names the monitor (MonID 1003, the scan settings) and the change
 * area (7). Both payloads are a ScanCfgMsgPayload of 276 bytes, little-endian,
 * and announce a change request: a lock may have held every change back, so a
 * host that wants to know what was stored reads the record again.
 * Usable from C and C++.
 */
#ifndef VTLSCANCFG_MSG_H
#define VTLSCANCFG_MSG_H

#include <stddef.h>

#include "vtlscancfg_record.h"
#include "vtlscancfg_wintypes.h"

/* Message numbers, as the second argument of IMsgSender::SendMsg. */
#define SCANCFG_MSG_SETTINGS_CHANGED 802u
#define SCANCFG_MSG_BROADCAST 200u
/* The size of both payloads, the fourth argument of SendMsg. */
#define SCANCFG_MSG_PAYLOAD_SIZE 276u
/* What message 200 says. */
#define SCANCFG_CHANGE_AREA_SCAN_TASK 7u
#define SCANCFG_MONITOR_ID 1003

typedef struct ScanCfgMsgPayload {
    DWORD Reserved0;   /*   0: always 0 */
    BYTE Area[260];    /*   4: always zero */
    DWORD ChangeArea;  /* 264: 200: SCANCFG_CHANGE_AREA_SCAN_TASK; 802: 0 */
    LONG MonID;        /* 268: 200: SCANCFG_MONITOR_ID; 802: 0 */
    DWORD Reserved2;   /* 272: always 0 */
} ScanCfgMsgPayload;

VTL_SCANCFG_CHECK(LONG_is_32_bits, sizeof(LONG) == 4);
VTL_SCANCFG_CHECK(msg_Reserved0_at_0, offsetof(ScanCfgMsgPayload, Reserved0) == 0);
VTL_SCANCFG_CHECK(msg_Area_at_4, offsetof(ScanCfgMsgPayload, Area) == 4);
VTL_SCANCFG_CHECK(msg_ChangeArea_at_264, offsetof(ScanCfgMsgPayload, ChangeArea) == 264);
VTL_SCANCFG_CHECK(msg_MonID_at_268, offsetof(ScanCfgMsgPayload, MonID) == 268);
VTL_SCANCFG_CHECK(msg_Reserved2_at_272, offsetof(ScanCfgMsgPayload, Reserved2) == 272);
VTL_SCANCFG_CHECK(msg_payload_is_276_bytes, sizeof(ScanCfgMsgPayload) == SCANCFG_MSG_PAYLOAD_SIZE);

#endif /* VTLSCANCFG_MSG_H */
