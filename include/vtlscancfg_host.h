/*
 * The host components that the scan settings component calls: the host object
 * table, the loader, the settings store, the block store, and the message
 * component with its sender. The module only calls them; a host implements
 * them. Every operation table below lists each slot in its position, the
 * IUnknown slots included; the ReservedN slots are operations the module
 * never calls (N is the slot's position, counted from 1), declared so that a
 * host's own tables line up. All operations are __stdcall. IMsgSender is the
 * one table without IUnknown slots and without a reference count.
 *
 * Usable from C (lpVtbl view, call macros under COBJMACROS) and from C++
 * (structures of pure virtual operations in the global namespace).
 */
#ifndef VTLSCANCFG_HOST_H
#define VTLSCANCFG_HOST_H

#include "vtlscancfg_qkcom.h"

/* {50EAFCD5-FF5B-4744-9C3C-980A521A5DF3} */
VTL_DEFINE_GUID(IID_IObjectTable, 0x50EAFCD5, 0xFF5B, 0x4744, 0x9C, 0x3C, 0x98, 0x0A, 0x52, 0x1A, 0x5D, 0xF3);
/* {4F496E7F-D8FD-4DED-967D-C4F53BFB9452} */
VTL_DEFINE_GUID(CLSID_ObjectLoader, 0x4F496E7F, 0xD8FD, 0x4DED, 0x96, 0x7D, 0xC4, 0xF5, 0x3B, 0xFB, 0x94, 0x52);
/* {1C97345C-7834-4218-8BA8-C0E04F642118} */
VTL_DEFINE_GUID(IID_IObjectLoader, 0x1C97345C, 0x7834, 0x4218, 0x8B, 0xA8, 0xC0, 0xE0, 0x4F, 0x64, 0x21, 0x18);
/* {CE4175DC-5EC6-4A65-B528-0A77A874CF73} */
VTL_DEFINE_GUID(CLSID_SettingsStore, 0xCE4175DC, 0x5EC6, 0x4A65, 0xB5, 0x28, 0x0A, 0x77, 0xA8, 0x74, 0xCF, 0x73);
/* {BDE76881-A393-4BED-BB7F-AD610177F817} */
VTL_DEFINE_GUID(IID_ISettingsStore, 0xBDE76881, 0xA393, 0x4BED, 0xBB, 0x7F, 0xAD, 0x61, 0x01, 0x77, 0xF8, 0x17);
/* {53180022-3A69-4F17-BADD-205DA3F94E62} */
VTL_DEFINE_GUID(CLSID_BlockStore, 0x53180022, 0x3A69, 0x4F17, 0xBA, 0xDD, 0x20, 0x5D, 0xA3, 0xF9, 0x4E, 0x62);
/* {B74B6598-ABE8-4A5B-BD03-EDCBAE364CBC} */
VTL_DEFINE_GUID(IID_IBlockStore, 0xB74B6598, 0xABE8, 0x4A5B, 0xBD, 0x03, 0xED, 0xCB, 0xAE, 0x36, 0x4C, 0xBC);
/* {0797F100-CCFD-4330-AF37-A9EDBD821BB4} */
VTL_DEFINE_GUID(CLSID_MsgComponent, 0x0797F100, 0xCCFD, 0x4330, 0xAF, 0x37, 0xA9, 0xED, 0xBD, 0x82, 0x1B, 0xB4);
/* {746BAA74-F016-4B25-B3C9-B681243F9C1F} */
VTL_DEFINE_GUID(IID_IMsgComponent, 0x746BAA74, 0xF016, 0x4B25, 0xB3, 0xC9, 0xB6, 0x81, 0x24, 0x3F, 0x9C, 0x1F);

#if defined(__cplusplus) && !defined(CINTERFACE)

struct IMsgSender;

/* The host's table of running components, keyed by class identifier. */
struct IObjectTable : public IUnknown {
    /* 4: later lookups of rclsid find pObject. */
    virtual HRESULT STDMETHODCALLTYPE Register(REFCLSID rclsid, IUnknown* pObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
    /* 7: exactly 0 only when the object was found and stored in *ppv under iid
     * (the identifier is passed by value), with one reference. The component
     * keeps that reference for good: it takes its own from the object with
     * QueryInterface and releases only that one, so an object that deletes
     * itself at its last Release is never deleted. The host gives the
     * references it handed out back itself, once no component is alive.
     * Anything but 0 sends the component to the loader. */
    virtual HRESULT STDMETHODCALLTYPE Lookup(REFCLSID rclsid, IID iid, void** ppv) = 0;
};

/* Creates host components by class. */
struct IObjectLoader : public IUnknown {
    /* 4: non-negative: *ppv is a new object of rclsid under riid. pUnkOuter is
     * null. The component registers it in the table and keeps the reference
     * handed out here for good, as the one of Lookup. */
    virtual HRESULT STDMETHODCALLTYPE CreateObject(IObjectTable* pTable, REFCLSID rclsid, IUnknown* pUnkOuter,
                                                   REFIID riid, void** ppv) = 0;
};

/* 32-bit settings by service name and key path (UTF-16, NUL-terminated). */
struct ISettingsStore : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    /* 6: non-negative: *pValue holds the stored value. The module passes 0, 0. */
    virtual HRESULT STDMETHODCALLTYPE GetDword(const WCHAR* service, const WCHAR* keyPath, DWORD* pValue,
                                               DWORD reserved1, DWORD reserved2) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;
    /* 9: stores the value. The module passes 0, 0, 0. */
    virtual HRESULT STDMETHODCALLTYPE SetDword(const WCHAR* service, const WCHAR* keyPath, DWORD value,
                                               DWORD reserved1, DWORD reserved2, DWORD reserved3) = 0;
};

/* Opaque numbered blocks; the module uses block 25 of 1918 bytes. */
struct IBlockStore : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;
    /* 9: stores block 25 from the 1918 bytes at pBlock. */
    virtual HRESULT STDMETHODCALLTYPE WriteBlock(const BYTE* pBlock) = 0;
    /* 10: fills at most 1918 bytes of buffer with the block. */
    virtual HRESULT STDMETHODCALLTYPE ReadBlock(DWORD blockNumber, BYTE* buffer) = 0;
};

/* The host's message channel. */
struct IMsgComponent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    /* 5: non-negative: *ppSender is a sender that stays valid while this
     * component is held. The sender carries no reference. */
    virtual HRESULT STDMETHODCALLTYPE GetSender(IMsgSender** ppSender) = 0;
};

/* Sends one message; no IUnknown slots, no reference count. */
struct IMsgSender {
    /* 1: the module passes 0 as the first argument. */
    virtual LONG STDMETHODCALLTYPE SendMsg(DWORD reserved, DWORD msgNumber, const void* payload, DWORD cbPayload) = 0;
};

#else /* C view */

typedef struct IObjectTable IObjectTable;
typedef struct IObjectLoader IObjectLoader;
typedef struct ISettingsStore ISettingsStore;
typedef struct IBlockStore IBlockStore;
typedef struct IMsgComponent IMsgComponent;
typedef struct IMsgSender IMsgSender;

typedef struct IObjectTableVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IObjectTable* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(IObjectTable* This);
    ULONG(STDMETHODCALLTYPE* Release)(IObjectTable* This);
    HRESULT(STDMETHODCALLTYPE* Register)(IObjectTable* This, REFCLSID rclsid, IUnknown* pObject);
    HRESULT(STDMETHODCALLTYPE* Reserved5)(IObjectTable* This);
    HRESULT(STDMETHODCALLTYPE* Reserved6)(IObjectTable* This);
    /* The reference handed out in *ppv stays with the component (see the C++
     * view above). */
    HRESULT(STDMETHODCALLTYPE* Lookup)(IObjectTable* This, REFCLSID rclsid, IID iid, void** ppv);
} IObjectTableVtbl;
struct IObjectTable {
    const IObjectTableVtbl* lpVtbl;
};

typedef struct IObjectLoaderVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IObjectLoader* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(IObjectLoader* This);
    ULONG(STDMETHODCALLTYPE* Release)(IObjectLoader* This);
    HRESULT(STDMETHODCALLTYPE* CreateObject)(IObjectLoader* This, IObjectTable* pTable, REFCLSID rclsid,
                                             IUnknown* pUnkOuter, REFIID riid, void** ppv);
} IObjectLoaderVtbl;
struct IObjectLoader {
    const IObjectLoaderVtbl* lpVtbl;
};

typedef struct ISettingsStoreVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ISettingsStore* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(ISettingsStore* This);
    ULONG(STDMETHODCALLTYPE* Release)(ISettingsStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved4)(ISettingsStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved5)(ISettingsStore* This);
    HRESULT(STDMETHODCALLTYPE* GetDword)(ISettingsStore* This, const WCHAR* service, const WCHAR* keyPath,
                                         DWORD* pValue, DWORD reserved1, DWORD reserved2);
    HRESULT(STDMETHODCALLTYPE* Reserved7)(ISettingsStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved8)(ISettingsStore* This);
    HRESULT(STDMETHODCALLTYPE* SetDword)(ISettingsStore* This, const WCHAR* service, const WCHAR* keyPath,
                                         DWORD value, DWORD reserved1, DWORD reserved2, DWORD reserved3);
} ISettingsStoreVtbl;
struct ISettingsStore {
    const ISettingsStoreVtbl* lpVtbl;
};

typedef struct IBlockStoreVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IBlockStore* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(IBlockStore* This);
    ULONG(STDMETHODCALLTYPE* Release)(IBlockStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved4)(IBlockStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved5)(IBlockStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved6)(IBlockStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved7)(IBlockStore* This);
    HRESULT(STDMETHODCALLTYPE* Reserved8)(IBlockStore* This);
    HRESULT(STDMETHODCALLTYPE* WriteBlock)(IBlockStore* This, const BYTE* pBlock);
    HRESULT(STDMETHODCALLTYPE* ReadBlock)(IBlockStore* This, DWORD blockNumber, BYTE* buffer);
} IBlockStoreVtbl;
struct IBlockStore {
    const IBlockStoreVtbl* lpVtbl;
};

typedef struct IMsgComponentVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IMsgComponent* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(IMsgComponent* This);
    ULONG(STDMETHODCALLTYPE* Release)(IMsgComponent* This);
    HRESULT(STDMETHODCALLTYPE* Reserved4)(IMsgComponent* This);
    HRESULT(STDMETHODCALLTYPE* GetSender)(IMsgComponent* This, IMsgSender** ppSender);
} IMsgComponentVtbl;
struct IMsgComponent {
    const IMsgComponentVtbl* lpVtbl;
};

typedef struct IMsgSenderVtbl {
    LONG(STDMETHODCALLTYPE* SendMsg)(IMsgSender* This, DWORD reserved, DWORD msgNumber, const void* payload,
                                     DWORD cbPayload);
} IMsgSenderVtbl;
struct IMsgSender {
    const IMsgSenderVtbl* lpVtbl;
};

#ifdef COBJMACROS
#define IObjectTable_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IObjectTable_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IObjectTable_Release(This) (This)->lpVtbl->Release(This)
#define IObjectTable_Register(This, rclsid, pObject) (This)->lpVtbl->Register(This, rclsid, pObject)
#define IObjectTable_Lookup(This, rclsid, iid, ppv) (This)->lpVtbl->Lookup(This, rclsid, iid, ppv)
#define IObjectLoader_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IObjectLoader_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IObjectLoader_Release(This) (This)->lpVtbl->Release(This)
#define IObjectLoader_CreateObject(This, pTable, rclsid, outer, riid, ppv) \
    (This)->lpVtbl->CreateObject(This, pTable, rclsid, outer, riid, ppv)
#define ISettingsStore_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define ISettingsStore_AddRef(This) (This)->lpVtbl->AddRef(This)
#define ISettingsStore_Release(This) (This)->lpVtbl->Release(This)
#define ISettingsStore_GetDword(This, service, key, pValue, r1, r2) \
    (This)->lpVtbl->GetDword(This, service, key, pValue, r1, r2)
#define ISettingsStore_SetDword(This, service, key, value, r1, r2, r3) \
    (This)->lpVtbl->SetDword(This, service, key, value, r1, r2, r3)
#define IBlockStore_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IBlockStore_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IBlockStore_Release(This) (This)->lpVtbl->Release(This)
#define IBlockStore_WriteBlock(This, pBlock) (This)->lpVtbl->WriteBlock(This, pBlock)
#define IBlockStore_ReadBlock(This, number, buffer) (This)->lpVtbl->ReadBlock(This, number, buffer)
#define IMsgComponent_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IMsgComponent_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IMsgComponent_Release(This) (This)->lpVtbl->Release(This)
#define IMsgComponent_GetSender(This, ppSender) (This)->lpVtbl->GetSender(This, ppSender)
#define IMsgSender_SendMsg(This, reserved, msg, payload, cb) (This)->lpVtbl->SendMsg(This, reserved, msg, payload, cb)
#endif

#endif /* C view */

#endif /* VTLSCANCFG_HOST_H */
