/*
 * vtlscancfg.h: what a host compiles against to use the scan settings module.
 *
 * The module exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
 * DllUnregisterServer (ordinals 1 to 4 in alphabetical order). A host asks
 * DllGetClassObject for the factory of CLSID_ScanCfg under IID_IQKClassFactory,
 * creates the component with CreateInstanceWithHost, handing it the host
 * object table, and then reads and writes the settings of the scheduled scan
 * through IScanCfg.
 *
 * C and C++: in C (or with CINTERFACE) every interface is a structure whose
 * lpVtbl points to its table of operations, and COBJMACROS gives the usual
 * IScanCfg_GetCfg(p, ...) call macros; in C++ the interfaces are structures of
 * pure virtual __stdcall operations.
 *
 * Which module: a process loads only a module of its own bitness. A 32-bit
 * host (i686) loads the win32 module, a 64-bit host (x86-64) the win64 one;
 * both are named vtlscancfg.dll and export the same four functions under the
 * same names and ordinals. LoadLibrary refuses the other one
 * (ERROR_BAD_EXE_FORMAT, 193). The CMake package of each names its
 * architecture and refuses a host of the other bitness.
 *
 * What differs between the two ABIs, and what does not:
 * - Calling convention: __stdcall on i686 (the callee pops its arguments);
 *   x86-64 has one convention (the first four arguments in RCX, RDX, R8, R9,
 *   the caller's shadow space), which __stdcall then names.
 * - IQKClassFactory::GetClassIdAt returns a CLSID by value: declared in the
 *   explicit form on both (see vtlscancfg_qkcom.h).
 * - IObjectTable::Lookup takes an IID by value: on the stack on i686, as a
 *   pointer to the caller's copy on x86-64; C and C++ compilers agree on each.
 * - Pointers and handles (interface pointers, HKEY, HANDLE, WPARAM, LPARAM,
 *   ULONG_PTR) are 8 bytes on x86-64. None of them is in ScanCfgRecord or in
 *   ScanCfgMsgPayload: every field is a DWORD, a LONG or bytes, and DWORD,
 *   LONG and ULONG are 32 bits on both (Windows is LLP64), so the record is
 *   2072 bytes and the payload 276 on both, with the same offsets (checked at
 *   compile time in vtlscancfg_record.h and vtlscancfg_msg.h).
 */
#ifndef VTLSCANCFG_H
#define VTLSCANCFG_H

#include "vtlscancfg_wintypes.h"
#include "vtlscancfg_qkcom.h"
#include "vtlscancfg_ids.h"
#include "vtlscancfg_record.h"
#include "vtlscancfg_msg.h"
#include "vtlscancfg_host.h"

/* The exports, for hosts that look them up with GetProcAddress / dlsym. */
typedef HRESULT(STDAPICALLTYPE* PFN_DllGetClassObject)(REFCLSID rclsid, REFIID riid, void** ppv);
typedef HRESULT(STDAPICALLTYPE* PFN_DllCanUnloadNow)(void);
typedef HRESULT(STDAPICALLTYPE* PFN_DllRegisterServer)(void);
typedef HRESULT(STDAPICALLTYPE* PFN_DllUnregisterServer)(void);

#if defined(__cplusplus) && !defined(CINTERFACE)

/* {0E1A5123-78E6-49B1-9CC3-84585F98E618}, the same value as CLSID_ScanCfg. */
struct IScanCfg : public IUnknown {
    /* Fills *pRecord; *pcbRecord must hold sizeof(ScanCfgRecord). */
    virtual ULONG STDMETHODCALLTYPE GetCfg(ScanCfgRecord* pRecord, ULONG* pcbRecord) = 0;
    /* Stores what changed since the last GetCfg or SetCfg and not locked. */
    virtual ULONG STDMETHODCALLTYPE SetCfg(const ScanCfgRecord* pRecord, ULONG cbRecord) = 0;
    virtual ULONG STDMETHODCALLTYPE Reserved1() = 0;
    virtual void STDMETHODCALLTYPE Reserved2(ULONG value) = 0;
};

#if defined(__MINGW32__) && defined(__CRT_UUID_DECL)
__CRT_UUID_DECL(IScanCfg, 0x0E1A5123, 0x78E6, 0x49B1, 0x9C, 0xC3, 0x84, 0x58, 0x5F, 0x98, 0xE6, 0x18)
#endif

#else /* C view */

typedef struct IScanCfg IScanCfg;
typedef struct IScanCfgVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IScanCfg* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(IScanCfg* This);
    ULONG(STDMETHODCALLTYPE* Release)(IScanCfg* This);
    ULONG(STDMETHODCALLTYPE* GetCfg)(IScanCfg* This, ScanCfgRecord* pRecord, ULONG* pcbRecord);
    ULONG(STDMETHODCALLTYPE* SetCfg)(IScanCfg* This, const ScanCfgRecord* pRecord, ULONG cbRecord);
    ULONG(STDMETHODCALLTYPE* Reserved1)(IScanCfg* This);
    void(STDMETHODCALLTYPE* Reserved2)(IScanCfg* This, ULONG value);
} IScanCfgVtbl;
struct IScanCfg {
    const IScanCfgVtbl* lpVtbl;
};

#ifdef COBJMACROS
#define IScanCfg_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IScanCfg_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IScanCfg_Release(This) (This)->lpVtbl->Release(This)
#define IScanCfg_GetCfg(This, pRecord, pcbRecord) (This)->lpVtbl->GetCfg(This, pRecord, pcbRecord)
#define IScanCfg_SetCfg(This, pRecord, cbRecord) (This)->lpVtbl->SetCfg(This, pRecord, cbRecord)
#define IScanCfg_Reserved1(This) (This)->lpVtbl->Reserved1(This)
#define IScanCfg_Reserved2(This, value) (This)->lpVtbl->Reserved2(This, value)
#endif

#endif /* C view */

#endif /* VTLSCANCFG_H */
