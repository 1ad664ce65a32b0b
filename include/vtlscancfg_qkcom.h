/*
 * The component framework's public part: the class identifiers of the module,
 * the extended class factory interface IQKClassFactory, and the GUID helper
 * used by the other public headers. Usable from C (lpVtbl view, call macros
 * under COBJMACROS) and from C++.
 */
#ifndef VTLSCANCFG_QKCOM_H
#define VTLSCANCFG_QKCOM_H

#include "vtlscancfg_wintypes.h"

#if defined(__GNUC__)
#define VTL_GUID_UNUSED __attribute__((unused))
#else
#define VTL_GUID_UNUSED
#endif

/* Defines a GUID constant with internal linkage, so that every translation
 * unit that includes the header can use it without a separate definition. */
#define VTL_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static const GUID name VTL_GUID_UNUSED = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#ifndef _WIN32
/* The system identifiers; on Windows they come from the system's uuid library. */
VTL_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VTL_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
#endif

/* {E9678781-A3CB-46FB-9121-3ED22C24CFAD}: the do-nothing component (class table row 0). */
VTL_DEFINE_GUID(CLSID_QKNullObject, 0xE9678781, 0xA3CB, 0x46FB, 0x91, 0x21, 0x3E, 0xD2, 0x2C, 0x24, 0xCF, 0xAD);
/* {6966E385-DBFA-4131-A29E-D0E9464F3F53}: IQKClassFactory. */
VTL_DEFINE_GUID(IID_IQKClassFactory, 0x6966E385, 0xDBFA, 0x4131, 0xA2, 0x9E, 0xD0, 0xE9, 0x46, 0x4F, 0x3F, 0x53);

#if defined(__cplusplus) && !defined(CINTERFACE)

namespace qkdk {
namespace qkcom {

/* A class factory that can also hand the new object the host object table, and
 * that lists the classes of its module. */
struct IQKClassFactory : public IClassFactory {
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceWithHost(IUnknown* pHostTable, IUnknown* pUnkOuter, REFIID riid,
                                                             void** ppv) = 0;
    /* Returns a CLSID by value. Declared in the explicit form that the system
     * compilers use for such a method on i686 and on x86-64 (this, then the
     * result pointer; the pointer comes back: on x86-64 this in RCX, the
     * pointer in RDX and index in R8), so that hosts built with any compiler
     * agree. MinGW-w64's g++ passes the result pointer before this on both
     * when the method is declared by value. */
    virtual CLSID* STDMETHODCALLTYPE GetClassIdAt(CLSID* pResult, int index) = 0;
    virtual int STDMETHODCALLTYPE GetClassCount() = 0;
    virtual const WCHAR* STDMETHODCALLTYPE GetClassNameOf(REFCLSID rclsid) = 0;

    /* By-value convenience over the explicit slot. */
    CLSID GetClassIdAt(int index) {
        CLSID result;
        GetClassIdAt(&result, index);
        return result;
    }
};

}  // namespace qkcom
}  // namespace qkdk

#if defined(__MINGW32__) && defined(__CRT_UUID_DECL)
__CRT_UUID_DECL(qkdk::qkcom::IQKClassFactory, 0x6966E385, 0xDBFA, 0x4131, 0xA2, 0x9E, 0xD0, 0xE9, 0x46, 0x4F, 0x3F, 0x53)
#endif

#else /* C view */

typedef struct IQKClassFactory IQKClassFactory;
typedef struct IQKClassFactoryVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IQKClassFactory* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(IQKClassFactory* This);
    ULONG(STDMETHODCALLTYPE* Release)(IQKClassFactory* This);
    HRESULT(STDMETHODCALLTYPE* CreateInstance)(IQKClassFactory* This, IUnknown* pUnkOuter, REFIID riid, void** ppv);
    HRESULT(STDMETHODCALLTYPE* LockServer)(IQKClassFactory* This, BOOL fLock);
    HRESULT(STDMETHODCALLTYPE* CreateInstanceWithHost)(IQKClassFactory* This, IUnknown* pHostTable,
                                                       IUnknown* pUnkOuter, REFIID riid, void** ppv);
    CLSID*(STDMETHODCALLTYPE* GetClassIdAt)(IQKClassFactory* This, CLSID* pResult, int index);
    int(STDMETHODCALLTYPE* GetClassCount)(IQKClassFactory* This);
    const WCHAR*(STDMETHODCALLTYPE* GetClassNameOf)(IQKClassFactory* This, REFCLSID rclsid);
} IQKClassFactoryVtbl;
struct IQKClassFactory {
    const IQKClassFactoryVtbl* lpVtbl;
};

#ifdef COBJMACROS
#define IQKClassFactory_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IQKClassFactory_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IQKClassFactory_Release(This) (This)->lpVtbl->Release(This)
#define IQKClassFactory_CreateInstance(This, outer, riid, ppv) (This)->lpVtbl->CreateInstance(This, outer, riid, ppv)
#define IQKClassFactory_LockServer(This, fLock) (This)->lpVtbl->LockServer(This, fLock)
#define IQKClassFactory_CreateInstanceWithHost(This, host, outer, riid, ppv) \
    (This)->lpVtbl->CreateInstanceWithHost(This, host, outer, riid, ppv)
#define IQKClassFactory_GetClassIdAt(This, pResult, index) (This)->lpVtbl->GetClassIdAt(This, pResult, index)
#define IQKClassFactory_GetClassCount(This) (This)->lpVtbl->GetClassCount(This)
#define IQKClassFactory_GetClassNameOf(This, rclsid) (This)->lpVtbl->GetClassNameOf(This, rclsid)
#endif

#endif /* C view */

#endif /* VTLSCANCFG_QKCOM_H */
