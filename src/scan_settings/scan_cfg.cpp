#include "scan_settings/scan_cfg.h"

#include <string.h>

#include "framework/guid.h"

using qkdk::qkcom::GuidEqual;

CScanCfg::CScanCfg() : m_cbRecord(SCANCFG_RECORD_SIZE), m_monitorId(kMonitorId) {
    memset(&m_cache, 0, sizeof(m_cache));
}

// The stores go first, then IComRot's teardown releases the message
// component, the loader and the object table. All of it runs here, before the
// CUnknownImp base stops counting the object as alive, so that DllCanUnloadNow
// keeps the module loaded while the host's Release calls run.
CScanCfg::~CScanCfg() {
    m_pBlocks.Reset();
    m_pSettings.Reset();
    ReleaseHostObjects();
}

HRESULT STDMETHODCALLTYPE CScanCfg::QueryInterface(REFIID riid, void** ppv) {
    if (GuidEqual(riid, IID_IUnknown) || GuidEqual(riid, IID_IScanCfg)) {
        *ppv = static_cast<IScanCfg*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CScanCfg::Init(IUnknown* pHostTable, IUnknown* pUnkOuter) {
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;

    if (pHostTable != static_cast<IUnknown*>(m_pTable.Get())) {
        m_pTable.Reset();
        if (pHostTable == nullptr) return E_INVALIDARG;
        if (FAILED(m_pTable.QueryFrom(pHostTable, IID_IObjectTable))) return E_INVALIDARG;
    }
    if (m_pTable == nullptr) return E_INVALIDARG;

    m_pSender = nullptr;

    BindObject(m_pSettings, GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore), IID_ISettingsStore);
    if (m_pSettings == nullptr) return E_FAIL;

    BindObject(m_pBlocks, GetOrCreateObject(CLSID_BlockStore, IID_IBlockStore), IID_IBlockStore);
    return m_pBlocks != nullptr ? S_OK : E_FAIL;
}
