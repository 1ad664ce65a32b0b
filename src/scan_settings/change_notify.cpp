// The change notifications: message 802, then the broadcast 200 naming the
// monitor whose settings changed, both through the host's message sender
// with the public header's payload (its layout checked there), zeroed but for
// what the broadcast names.
#include <string.h>

#include "log/log.h"
#include "scan_settings/scan_cfg.h"
#include "vtlscancfg_msg.h"

HRESULT IVtlCfg::EnsureSender() {
    if (m_pSender != nullptr) return S_OK;
    if (m_pMsgComponent == nullptr)
        BindObject(m_pMsgComponent, GetOrCreateObject(CLSID_MsgComponent, IID_IMsgComponent), IID_IMsgComponent);
    if (m_pMsgComponent == nullptr) return E_FAIL;

    // Taken only from a successful call; a success without a sender is a
    // failure too, so that nothing is ever sent without one.
    IMsgSender* sender = nullptr;
    HRESULT hr = m_pMsgComponent->GetSender(&sender);
    if (FAILED(hr)) return hr;
    if (sender == nullptr) return E_FAIL;
    m_pSender = sender;
    return S_OK;
}

LONG IVtlCfg::SendMsg802() {
    HRESULT hr = EnsureSender();
    if (FAILED(hr)) return hr;
    ScanCfgMsgPayload payload;
    memset(&payload, 0, sizeof(payload));
    m_pSender->SendMsg(0, SCANCFG_MSG_SETTINGS_CHANGED, &payload, sizeof(payload));
    return 0;
}

LONG IVtlCfg::BroadcastChange(LONG monitorId) {
    HRESULT hr = EnsureSender();
    if (FAILED(hr)) return hr;
    ScanCfgMsgPayload payload;
    memset(&payload, 0, sizeof(payload));
    payload.ChangeArea = SCANCFG_CHANGE_AREA_SCAN_TASK;
    payload.MonID = monitorId;
    LONG sent = m_pSender->SendMsg(0, SCANCFG_MSG_BROADCAST, &payload, sizeof(payload));
    vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION,
                        WTXT("SendMsg(BroadcastMsg): MonID=%d ChangeArea=0x%08x Resver2=0x%08x return=%d"),
                        static_cast<int>(monitorId), static_cast<unsigned>(SCANCFG_CHANGE_AREA_SCAN_TASK), 0u,
                        static_cast<int>(sent));
    return 0;
}
