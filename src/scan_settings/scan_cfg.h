// The scan settings component: IVtlCfg, IScanCfg and CScanCfg.
//
// Callers see one table of seven operations under IID_IScanCfg: the three of
// IUnknown, GetCfg, SetCfg, Reserved1, Reserved2. IComRot adds data only, so
// the interface pointer is the object's address and its table comes first.
#ifndef VTL_SCAN_SETTINGS_SCAN_CFG_H
#define VTL_SCAN_SETTINGS_SCAN_CFG_H

#include "framework/unknown_imp.h"
#include "host/com_rot.h"
#include "platform/win32.h"
#include "util/com_ref.h"
#include "vtlscancfg_record.h"

// A configuration bound to the host; exchanges one record.
struct IVtlCfg : public IComRot, public IUnknown {
    // Fills *pRecord. *pcbRecord must be SCANCFG_RECORD_SIZE; on a mismatch it
    // receives that size. Results: SCANCFG_OK, _NOT_BOUND, _BAD_LENGTH, _NULL_RECORD.
    virtual DWORD STDMETHODCALLTYPE GetCfg(ScanCfgRecord* pRecord, DWORD* pcbRecord) = 0;
    // Stores what changed in *pRecord since the last record read or accepted.
    virtual DWORD STDMETHODCALLTYPE SetCfg(const ScanCfgRecord* pRecord, DWORD cbRecord) = 0;

protected:
    // The change notifications (change_notify.cpp), through IComRot's message
    // component and sender: message 802, then the broadcast 200 naming the
    // monitor, which is logged. Both obtain the component and its sender on
    // first use and return 0, or the failure code of obtaining them.
    HRESULT EnsureSender();
    LONG SendMsg802();
    LONG BroadcastChange(LONG monitorId);
};

struct IScanCfg : public IVtlCfg {
    virtual DWORD STDMETHODCALLTYPE Reserved1() = 0;
    virtual void STDMETHODCALLTYPE Reserved2(DWORD value) = 0;
};

class CScanCfg : public IScanCfg, public qkdk::qkcom::CUnknownImp {
public:
    static constexpr LONG kMonitorId = 1003;

    CScanCfg();
    ~CScanCfg() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImp(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImp(); }

    DWORD STDMETHODCALLTYPE GetCfg(ScanCfgRecord* pRecord, DWORD* pcbRecord) override;
    DWORD STDMETHODCALLTYPE SetCfg(const ScanCfgRecord* pRecord, DWORD cbRecord) override;
    DWORD STDMETHODCALLTYPE Reserved1() override { return 0; }
    void STDMETHODCALLTYPE Reserved2(DWORD) override {}

    // Binds the host object table and both stores; called once by hosted
    // creation, after the creator's first reference.
    HRESULT Init(IUnknown* pHostTable, IUnknown* pUnkOuter);

    // The CPU-limit level in the registry: 0, 1 or 2 (2 when it can't be read).
    DWORD GetCpuLimitLevel();
    void SetCpuLimitLevel(DWORD level);

private:
    vtl::util::ComRef<ISettingsStore> m_pSettings;  // non-null exactly when bound
    vtl::util::ComRef<IBlockStore> m_pBlocks;
    ScanCfgRecord m_cache;        // the last record read or accepted
    const DWORD m_cbRecord;
    const LONG m_monitorId;
};

#endif  // VTL_SCAN_SETTINGS_SCAN_CFG_H
