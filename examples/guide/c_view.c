/* guide_c_host: the C view of the headers, as the guide shows it. Every
 * interface is a structure whose lpVtbl points to its table, the calls go
 * through the COBJMACROS macros, and a host object is a structure that begins
 * with its interface. It loads the module, creates the component with an
 * object table written in C (a settings store that holds nothing, so every
 * read takes its default, and an empty block store), reads the record and
 * prints it. Compiled as C89 and later.
 *
 * usage: guide_c_host MODULE */
#define COBJMACROS
#include <stdio.h>
#include <string.h>

#include "vtlscancfg.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

static int Same(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof *a) == 0; }

/* guide: cstore */
/* A settings store in C: a structure that begins with its interface, so
 * that the interface pointer is the object's address. It holds no value:
 * every read fails and the component takes its defaults. */
typedef struct Store {
    ISettingsStore iface;
    ULONG refs;
} Store;

static HRESULT STDMETHODCALLTYPE StoreQueryInterface(ISettingsStore* This, REFIID riid, void** ppv) {
    Store* self = (Store*)This;
    if (!Same(riid, &IID_IUnknown) && !Same(riid, &IID_ISettingsStore)) {
        *ppv = 0;
        return E_NOINTERFACE;
    }
    *ppv = This;
    ++self->refs;
    return S_OK;
}
static ULONG STDMETHODCALLTYPE StoreAddRef(ISettingsStore* This) { return ++((Store*)This)->refs; }
static ULONG STDMETHODCALLTYPE StoreRelease(ISettingsStore* This) { return --((Store*)This)->refs; }
static HRESULT STDMETHODCALLTYPE StoreReserved(ISettingsStore* This) {
    (void)This;
    return E_FAIL;
}
static HRESULT STDMETHODCALLTYPE StoreGetDword(ISettingsStore* This, const WCHAR* service, const WCHAR* key,
                                               DWORD* value, DWORD r1, DWORD r2) {
    (void)This, (void)service, (void)key, (void)value, (void)r1, (void)r2;
    return E_FAIL;
}
static HRESULT STDMETHODCALLTYPE StoreSetDword(ISettingsStore* This, const WCHAR* service, const WCHAR* key,
                                               DWORD value, DWORD r1, DWORD r2, DWORD r3) {
    (void)This, (void)service, (void)key, (void)value, (void)r1, (void)r2, (void)r3;
    return E_FAIL;
}
static const ISettingsStoreVtbl kStoreVtbl = {StoreQueryInterface, StoreAddRef, StoreRelease, StoreReserved,
                                              StoreReserved, StoreGetDword, StoreReserved, StoreReserved,
                                              StoreSetDword};
/* guide: end */

/* An empty block store: block 25 stays zero. */
typedef struct Blocks {
    IBlockStore iface;
    ULONG refs;
} Blocks;

static HRESULT STDMETHODCALLTYPE BlocksQueryInterface(IBlockStore* This, REFIID riid, void** ppv) {
    Blocks* self = (Blocks*)This;
    if (!Same(riid, &IID_IUnknown) && !Same(riid, &IID_IBlockStore)) {
        *ppv = 0;
        return E_NOINTERFACE;
    }
    *ppv = This;
    ++self->refs;
    return S_OK;
}
static ULONG STDMETHODCALLTYPE BlocksAddRef(IBlockStore* This) { return ++((Blocks*)This)->refs; }
static ULONG STDMETHODCALLTYPE BlocksRelease(IBlockStore* This) { return --((Blocks*)This)->refs; }
static HRESULT STDMETHODCALLTYPE BlocksReserved(IBlockStore* This) {
    (void)This;
    return E_FAIL;
}
static HRESULT STDMETHODCALLTYPE BlocksWrite(IBlockStore* This, const BYTE* block) {
    (void)This, (void)block;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE BlocksRead(IBlockStore* This, DWORD number, BYTE* buffer) {
    (void)This, (void)number, (void)buffer;
    return S_OK;
}
static const IBlockStoreVtbl kBlocksVtbl = {BlocksQueryInterface, BlocksAddRef, BlocksRelease, BlocksReserved,
                                            BlocksReserved, BlocksReserved, BlocksReserved, BlocksReserved,
                                            BlocksWrite, BlocksRead};

/* guide: ctable */
/* The object table in C: Lookup hands out the store and the block store,
 * each with a reference that the component keeps. */
typedef struct Table {
    IObjectTable iface;
    ULONG refs;
    Store store;
    Blocks blocks;
} Table;

static HRESULT STDMETHODCALLTYPE TableQueryInterface(IObjectTable* This, REFIID riid, void** ppv) {
    Table* self = (Table*)This;
    if (!Same(riid, &IID_IUnknown) && !Same(riid, &IID_IObjectTable)) {
        *ppv = 0;
        return E_NOINTERFACE;
    }
    *ppv = This;
    ++self->refs;
    return S_OK;
}
static ULONG STDMETHODCALLTYPE TableAddRef(IObjectTable* This) { return ++((Table*)This)->refs; }
static ULONG STDMETHODCALLTYPE TableRelease(IObjectTable* This) { return --((Table*)This)->refs; }
static HRESULT STDMETHODCALLTYPE TableRegister(IObjectTable* This, REFCLSID rclsid, IUnknown* object) {
    (void)This, (void)rclsid, (void)object;
    return E_FAIL;
}
static HRESULT STDMETHODCALLTYPE TableReserved(IObjectTable* This) {
    (void)This;
    return E_FAIL;
}
/* The interface identifier comes by value: its address is &iid. */
static HRESULT STDMETHODCALLTYPE TableLookup(IObjectTable* This, REFCLSID rclsid, IID iid, void** ppv) {
    Table* self = (Table*)This;
    *ppv = 0;
    if (Same(rclsid, &CLSID_SettingsStore)) return ISettingsStore_QueryInterface(&self->store.iface, &iid, ppv);
    if (Same(rclsid, &CLSID_BlockStore)) return IBlockStore_QueryInterface(&self->blocks.iface, &iid, ppv);
    return E_FAIL;
}
static const IObjectTableVtbl kTableVtbl = {TableQueryInterface, TableAddRef, TableRelease, TableRegister,
                                            TableReserved, TableReserved, TableLookup};
/* guide: end */

/* guide: c */
/* Creates the component with the table, which CreateInstanceWithHost takes
 * as an IUnknown*: a host object's interface pointer, cast. The component
 * comes back through a void*. */
static ULONG ReadRecord(IQKClassFactory* factory, Table* table, ScanCfgRecord* record) {
    void* pv = 0;
    IScanCfg* cfg;
    ULONG cb = sizeof *record;
    ULONG rc;
    HRESULT hr = IQKClassFactory_CreateInstanceWithHost(factory, (IUnknown*)&table->iface, 0, &IID_IScanCfg, &pv);
    if (FAILED(hr)) return SCANCFG_NOT_BOUND;
    cfg = (IScanCfg*)pv;
    rc = IScanCfg_GetCfg(cfg, record, &cb);
    IScanCfg_Release(cfg);
    return rc;
}
/* guide: end */

int main(int argc, char** argv) {
    Table table;
    ScanCfgRecord record;
    PFN_DllGetClassObject getClassObject = 0;
    void* pv = 0;
    ULONG rc;
#ifdef _WIN32
    HMODULE module;
    FARPROC found = 0;
#else
    void* module;
    void* found = 0;
#endif
    if (argc != 2) {
        fprintf(stderr, "usage: guide_c_host MODULE\n");
        return 2;
    }
#ifdef _WIN32
    module = LoadLibraryA(argv[1]);
    if (module) found = GetProcAddress(module, "DllGetClassObject");
#else
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module) found = dlsym(module, "DllGetClassObject");
#endif
    if (!found) {
        fprintf(stderr, "guide_c_host: no module or no DllGetClassObject in %s\n", argv[1]);
        return 1;
    }
    /* A function's address from an object pointer (dlsym) or another
     * function type (GetProcAddress), without a cast that ISO C refuses. */
    memcpy(&getClassObject, &found, sizeof getClassObject);

    memset(&table, 0, sizeof table);
    table.iface.lpVtbl = &kTableVtbl;
    table.store.iface.lpVtbl = &kStoreVtbl;
    table.blocks.iface.lpVtbl = &kBlocksVtbl;
    table.refs = table.store.refs = table.blocks.refs = 1;
    if (FAILED(getClassObject(&CLSID_ScanCfg, &IID_IQKClassFactory, &pv))) return 1;
    rc = ReadRecord((IQKClassFactory*)pv, &table, &record);
    IQKClassFactory_Release((IQKClassFactory*)pv);
    printf("C host: GetCfg %lu, PackageSizeLimit %lu, CpuLimitLevel %lu\n", (unsigned long)rc,
           (unsigned long)record.PackageSizeLimit, (unsigned long)record.CpuLimitLevel);
    printf("C host: table %lu, store %lu, blocks %lu references\n", (unsigned long)table.refs,
           (unsigned long)table.store.refs, (unsigned long)table.blocks.refs);
    return rc == SCANCFG_OK ? 0 : 1;
}
