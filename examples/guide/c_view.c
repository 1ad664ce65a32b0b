/* The C view of the headers, as the guide shows it: every interface a
 * structure whose lpVtbl points to its table, the calls through the
 * COBJMACROS macros. Compiled as C89 and later. */
#define COBJMACROS
#include "vtlscancfg.h"

ULONG ReadRecord(IQKClassFactory* factory, IUnknown* hostTable, ScanCfgRecord* record);

/* guide: c */
ULONG ReadRecord(IQKClassFactory* factory, IUnknown* hostTable, ScanCfgRecord* record) {
    void* pv = 0;
    IScanCfg* cfg;
    ULONG cb = sizeof *record;
    ULONG rc;
    HRESULT hr = IQKClassFactory_CreateInstanceWithHost(factory, hostTable, 0, &IID_IScanCfg, &pv);
    if (FAILED(hr)) return SCANCFG_NOT_BOUND;
    cfg = (IScanCfg*)pv;
    rc = IScanCfg_GetCfg(cfg, record, &cb);
    IScanCfg_Release(cfg);
    return rc;
}
/* guide: end */
