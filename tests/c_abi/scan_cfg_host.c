/*
 * A host object table, settings store, block store and message component
 * written in plain C, handed to CScanCfg by hosted creation; then a read,
 * change, write and read again through the seven-entry IScanCfg table.
 */
#define COBJMACROS
#include <stdio.h>
#include <string.h>

#include "c_abi_client.h"

/* Selects the CPU limit levels that the scenario expects. */
static int g_installed = 0;

static int GuidEq(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof(GUID)) == 0; }

/* The QueryInterface of a component with one interface beside IUnknown: the
 * component itself, one more reference counted in *refs. */
static HRESULT QueryOne(void* self, LONG* refs, const IID* own, REFIID riid, void** ppv) {
    /* Both ids get the same pointer, since an interface's table begins with the IUnknown entries. */
    if (GuidEq(riid, &IID_IUnknown) || GuidEq(riid, own)) {
        *ppv = self;
        ++*refs;
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}

/* Compares a wide string with an ASCII one. Both must end together, so a mere prefix is not equal.
   The cast to unsigned char keeps a byte above 0x7F from being sign-extended. */
static int WEq(const WCHAR* a, const char* b) {
    while (*a && *b && *a == (WCHAR)(unsigned char)*b) {
        ++a;
        ++b;
    }
    return *a == 0 && *b == 0;
}

/* ---- settings store: a few keys in memory ---------------------------------- */

#define MAX_KEYS 16
/* There is one static instance, and the methods work on g_store rather than on This. Releasing it
   therefore only counts and never frees. The other components below are built the same way. */
typedef struct CStore {
    ISettingsStore iface;
    LONG refs;
    struct {
        char key[64];
        DWORD value;
    } keys[MAX_KEYS];
    int count;
    int setCalls;
} CStore;

static CStore g_store;

static int KeyIndex(const WCHAR* key) {
    int i;
    for (i = 0; i < g_store.count; ++i)
        if (WEq(key, g_store.keys[i].key)) return i;
    return -1;
}

/* Overwrites the key's value or appends the key. The search leaves i at count when the key is new;
   with all 16 places taken, a new key is dropped. */
static void PutKey(const char* key, DWORD value) {
    int i;
    for (i = 0; i < g_store.count; ++i)
        if (strcmp(g_store.keys[i].key, key) == 0) break;
    if (i == g_store.count) {
        if (g_store.count == MAX_KEYS) return;
        ++g_store.count;
        /* Copies at most 63 characters and writes no terminator for a longer key; the last byte is
           zero because InitHost cleared the store. */
        strncpy(g_store.keys[i].key, key, sizeof g_store.keys[i].key - 1);
    }
    g_store.keys[i].value = value;
}

/* A missing key gives a value that no check expects, so it shows up as a failed comparison. */
static DWORD KeyValue(const char* key) {
    int i;
    for (i = 0; i < g_store.count; ++i)
        if (strcmp(g_store.keys[i].key, key) == 0) return g_store.keys[i].value;
    return 0xDEADBEEF;
}

static HRESULT STDMETHODCALLTYPE Store_QueryInterface(ISettingsStore* This, REFIID riid, void** ppv) {
    return QueryOne(This, &g_store.refs, &IID_ISettingsStore, riid, ppv);
}
static ULONG STDMETHODCALLTYPE Store_AddRef(ISettingsStore* This) { return (ULONG)++g_store.refs; }
static ULONG STDMETHODCALLTYPE Store_Release(ISettingsStore* This) { return (ULONG)--g_store.refs; }
/* Stands in the table places that this scenario has no use for; a call that lands here fails. */
static HRESULT STDMETHODCALLTYPE Store_Unused(ISettingsStore* This) { return E_FAIL; }
static HRESULT STDMETHODCALLTYPE Store_GetDword(ISettingsStore* This, const WCHAR* service, const WCHAR* key,
                                                DWORD* pValue, DWORD r1, DWORD r2) {
    int i = KeyIndex(key);
    CHECK(WEq(service, "PqsService"));
    /* A key that was never put fails and leaves *pValue alone, so the module has to fall back on
       its own default. */
    if (i < 0) return E_FAIL;
    *pValue = g_store.keys[i].value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE Store_SetDword(ISettingsStore* This, const WCHAR* service, const WCHAR* key,
                                                DWORD value, DWORD r1, DWORD r2, DWORD r3) {
    /* Keys are stored narrow, so each character is cut to a byte, which is enough for ASCII names.
       Anything past 63 characters is cut off. */
    char narrow[64];
    int n = 0;
    CHECK(WEq(service, "PqsService"));
    while (key[n] && n < 63) {
        narrow[n] = (char)key[n];
        ++n;
    }
    narrow[n] = 0;
    PutKey(narrow, value);
    /* Counts every call, even one that stores the value already there, so that needless writes are
       noticed. */
    ++g_store.setCalls;
    return S_OK;
}
/* The module calls by position, so the order is fixed: reading a value is the sixth entry and
   writing one the ninth. */
static const ISettingsStoreVtbl g_storeVtbl = {Store_QueryInterface, Store_AddRef, Store_Release, Store_Unused,
                                               Store_Unused,         Store_GetDword, Store_Unused, Store_Unused,
                                               Store_SetDword};

/* ---- block store -------------------------------------------------------- */

typedef struct CBlocks {
    IBlockStore iface;
    LONG refs;
    /* Holds the whole block; a write replaces all of it and a read copies all of it out. */
    BYTE block[SCANCFG_BLOCK25_SIZE];
    int writes;
} CBlocks;
static CBlocks g_blocks;

static HRESULT STDMETHODCALLTYPE Blocks_QueryInterface(IBlockStore* This, REFIID riid, void** ppv) {
    return QueryOne(This, &g_blocks.refs, &IID_IBlockStore, riid, ppv);
}
static ULONG STDMETHODCALLTYPE Blocks_AddRef(IBlockStore* This) { return (ULONG)++g_blocks.refs; }
static ULONG STDMETHODCALLTYPE Blocks_Release(IBlockStore* This) { return (ULONG)--g_blocks.refs; }
static HRESULT STDMETHODCALLTYPE Blocks_Unused(IBlockStore* This) { return E_FAIL; }
static HRESULT STDMETHODCALLTYPE Blocks_WriteBlock(IBlockStore* This, const BYTE* block) {
    memcpy(g_blocks.block, block, sizeof g_blocks.block);
    ++g_blocks.writes;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE Blocks_ReadBlock(IBlockStore* This, DWORD number, BYTE* buffer) {
    CHECK(number == SCANCFG_BLOCK_NUMBER);
    memcpy(buffer, g_blocks.block, sizeof g_blocks.block);
    return S_OK;
}
/* By position again: writing the block is the ninth entry and reading it the tenth. */
static const IBlockStoreVtbl g_blocksVtbl = {Blocks_QueryInterface, Blocks_AddRef,    Blocks_Release,
                                             Blocks_Unused,         Blocks_Unused,    Blocks_Unused,
                                             Blocks_Unused,         Blocks_Unused,    Blocks_WriteBlock,
                                             Blocks_ReadBlock};

/* ---- message component and its sender ------------------------------------ */

typedef struct CSender {
    /* The sender has no reference count: its table holds the send function alone, and
       Msg_GetSender hands out its address without counting anything. */
    IMsgSender iface;
    DWORD numbers[8];
    BYTE lastPayload[276];
    int count;
} CSender;
static CSender g_sender;

static LONG STDMETHODCALLTYPE Sender_SendMsg(IMsgSender* This, DWORD reserved, DWORD number, const void* payload,
                                             DWORD cb) {
    CHECK(reserved == 0);
    CHECK(cb == 276);
    /* Only the first eight numbers are kept, but count goes on, so surplus messages still fail the
       check on it. lastPayload is overwritten by each message of the right size. */
    if (g_sender.count < 8) g_sender.numbers[g_sender.count] = number;
    ++g_sender.count;
    if (cb == 276) memcpy(g_sender.lastPayload, payload, cb);
    return 0;
}
static const IMsgSenderVtbl g_senderVtbl = {Sender_SendMsg};

typedef struct CMsg {
    IMsgComponent iface;
    LONG refs;
} CMsg;
static CMsg g_msg;

static HRESULT STDMETHODCALLTYPE Msg_QueryInterface(IMsgComponent* This, REFIID riid, void** ppv) {
    return QueryOne(This, &g_msg.refs, &IID_IMsgComponent, riid, ppv);
}
static ULONG STDMETHODCALLTYPE Msg_AddRef(IMsgComponent* This) { return (ULONG)++g_msg.refs; }
static ULONG STDMETHODCALLTYPE Msg_Release(IMsgComponent* This) { return (ULONG)--g_msg.refs; }
static HRESULT STDMETHODCALLTYPE Msg_Unused(IMsgComponent* This) { return E_FAIL; }
static HRESULT STDMETHODCALLTYPE Msg_GetSender(IMsgComponent* This, IMsgSender** ppSender) {
    *ppSender = &g_sender.iface;
    return S_OK;
}
static const IMsgComponentVtbl g_msgVtbl = {Msg_QueryInterface, Msg_AddRef, Msg_Release, Msg_Unused, Msg_GetSender};

/* ---- the host object table: every component is already running -------------- */

typedef struct CTable {
    IObjectTable iface;
    LONG refs;
    int lookups;
} CTable;
static CTable g_table;

static HRESULT STDMETHODCALLTYPE Table_QueryInterface(IObjectTable* This, REFIID riid, void** ppv) {
    return QueryOne(This, &g_table.refs, &IID_IObjectTable, riid, ppv);
}
static ULONG STDMETHODCALLTYPE Table_AddRef(IObjectTable* This) { return (ULONG)++g_table.refs; }
/* What DllCanUnloadNow answered while the module released its last reference
 * to the table: the module is still running then, so it must not be unloaded. */
static const ModuleExports* g_module = NULL;
/* Starts as neither S_OK nor S_FALSE, so the check at the end also fails if the module never gave
   its reference back. */
static HRESULT g_unloadAnswerInTeardown = (HRESULT)0x7FFFFFFF;

static ULONG STDMETHODCALLTYPE Table_Release(IObjectTable* This) {
    LONG remaining = --g_table.refs;
    /* A count of 1 means that only the host's own reference is left, so the module has just
       dropped its last. The question is put from inside the module's call to Release, while its
       code is still on the stack. */
    if (g_module != NULL && remaining == 1) g_unloadAnswerInTeardown = g_module->DllCanUnloadNow();
    return (ULONG)remaining;
}
static HRESULT STDMETHODCALLTYPE Table_Register(IObjectTable* This, REFCLSID rclsid, IUnknown* object) {
    return E_FAIL;
}
static HRESULT STDMETHODCALLTYPE Table_Unused(IObjectTable* This) { return E_FAIL; }
/* The interface id arrives by value here, hence &iid for the queries. A successful query counts a
   reference, which passes to the caller. An unknown class gives E_FAIL and a null pointer. */
static HRESULT STDMETHODCALLTYPE Table_Lookup(IObjectTable* This, REFCLSID rclsid, IID iid, void** ppv) {
    ++g_table.lookups;
    *ppv = NULL;
    if (GuidEq(rclsid, &CLSID_SettingsStore)) return Store_QueryInterface(&g_store.iface, &iid, ppv);
    if (GuidEq(rclsid, &CLSID_BlockStore)) return Blocks_QueryInterface(&g_blocks.iface, &iid, ppv);
    if (GuidEq(rclsid, &CLSID_MsgComponent)) return Msg_QueryInterface(&g_msg.iface, &iid, ppv);
    return E_FAIL;
}
static const IObjectTableVtbl g_tableVtbl = {Table_QueryInterface, Table_AddRef, Table_Release, Table_Register,
                                             Table_Unused,         Table_Unused, Table_Lookup};

/* ---- the scenario --------------------------------------------------------- */

static void InitHost(void) {
    /* The clearing has to come first: it would wipe the table pointers, the reference counts and
       the keys that are set below it. */
    memset(&g_store, 0, sizeof g_store);
    memset(&g_blocks, 0, sizeof g_blocks);
    memset(&g_sender, 0, sizeof g_sender);
    memset(&g_msg, 0, sizeof g_msg);
    memset(&g_table, 0, sizeof g_table);
    g_store.iface.lpVtbl = &g_storeVtbl;
    g_blocks.iface.lpVtbl = &g_blocksVtbl;
    g_sender.iface.lpVtbl = &g_senderVtbl;
    g_msg.iface.lpVtbl = &g_msgVtbl;
    g_table.iface.lpVtbl = &g_tableVtbl;
    g_store.refs = g_blocks.refs = g_msg.refs = g_table.refs = 1; /* the host's own */
    PutKey("TaskRoutine\\FileTypeFilter", 0x1F);
    PutKey("TaskRoutine\\PackageSizeLimit", 35);
    PutKey("TaskRoutine\\UseAI", 1);
    PutKey("TaskRoutine\\AutoTreatInfected", 2);
    /* A "\lock" key guards the setting that it is named after. Only this one is nonzero, so the
       record read later must show the file-type lock and no other. */
    PutKey("TaskRoutine\\FileTypeFilter\\lock", 1);
    PutKey("TaskRoutine\\OnlyScanPopMalware\\lock", 0);
    PutKey("TaskRoutine\\AutoTreatInfected\\lock", 0);
    /* Marks on the first and the last byte show later that the block was copied over its full
       length. */
    g_blocks.block[0] = 0xAB;
    g_blocks.block[SCANCFG_BLOCK25_SIZE - 1] = 0xCD;
}

void ScanCfgThroughCHost(const ModuleExports* m, int installed) {
    void* pv = (void*)1;
    IQKClassFactory* factory;
    IScanCfg* cfg;
    IScanCfg* unbound;
    ScanCfgRecord record;
    ULONG cb;
    LONG monId;

    g_installed = installed;
    /* Table_Release needs the module's exports during teardown, so they are stored before anything
       can use the table. */
    g_module = m;
    InitHost();
    CHECK(m->DllGetClassObject(&CLSID_ScanCfg, &IID_IQKClassFactory, &pv) == S_OK);
    factory = (IQKClassFactory*)pv;
    if (!factory) return;

    /* Plain creation: never bound. */
    pv = (void*)1;
    CHECK(IQKClassFactory_CreateInstance(factory, NULL, &IID_IScanCfg, &pv) == S_OK);
    unbound = (IScanCfg*)pv;
    if (unbound) {
        /* The two calls show the order of the tests in GetCfg: with the right length the missing
           binding is reported, with a wrong one the length is, and the needed size is stored in
           cb. */
        cb = sizeof record;
        CHECK(IScanCfg_GetCfg(unbound, &record, &cb) == SCANCFG_NOT_BOUND);
        cb = 0;
        CHECK(IScanCfg_GetCfg(unbound, &record, &cb) == SCANCFG_BAD_LENGTH);
        CHECK(cb == SCANCFG_RECORD_SIZE);
        /* SetCfg tests the other way round: the length 5 is wrong too, but the missing binding is
           reported first. */
        CHECK(IScanCfg_SetCfg(unbound, &record, 5) == SCANCFG_NOT_BOUND);
        CHECK(IScanCfg_Reserved1(unbound) == 0);
        IScanCfg_Reserved2(unbound, 7);
        CHECK(IScanCfg_Release(unbound) == 0);
    }

    /* Hosted creation with the C host table. */
    pv = (void*)1;
    CHECK(IQKClassFactory_CreateInstanceWithHost(factory, (IUnknown*)&g_table.iface, NULL, &IID_IScanCfg, &pv) ==
          S_OK);
    /* The configuration object must live on without the factory that made it. */
    CHECK(IQKClassFactory_Release(factory) == 0);
    cfg = (IScanCfg*)pv;
    if (!cfg) return;
    /* The table: the module's one reference. Each store: the reference that
     * Lookup handed out, which the binding keeps without releasing it, and the
     * one its own query took. */
    CHECK(g_table.refs == 2);
    CHECK(g_store.refs == 3);
    CHECK(g_blocks.refs == 3);
    CHECK(IScanCfg_Reserved1(cfg) == 0);

    /* This call fails but leaves the record size in cb, and the later reads rely on that. */
    cb = 0;
    CHECK(IScanCfg_GetCfg(cfg, &record, &cb) == SCANCFG_BAD_LENGTH);
    CHECK(cb == SCANCFG_RECORD_SIZE);
    CHECK(IScanCfg_GetCfg(cfg, NULL, &cb) == SCANCFG_NULL_RECORD);
    /* The same length 5 as on the unbound object; now that there is a binding, the length is what
       gets reported. */
    CHECK(IScanCfg_SetCfg(cfg, &record, 5) == SCANCFG_BAD_LENGTH);
    CHECK(IScanCfg_SetCfg(cfg, NULL, SCANCFG_RECORD_SIZE) == SCANCFG_NULL_RECORD);

    /* The fill shows up in a field that the read leaves unwritten, the reserved bytes included,
       which must come back as zero. */
    memset(&record, 0xCC, sizeof record);
    CHECK(IScanCfg_GetCfg(cfg, &record, &cb) == SCANCFG_OK);
    CHECK(record.FileTypeFilter == 0x1F);
    CHECK(record.PackageSizeLimit == 35);
    /* UseAI is 1 in the store, and the stored size limit of 35 is expected together with its own
       option bit. No other option may be set. */
    CHECK(record.Options == (SCF_PACKAGE_SIZE_LIMIT | SCF_USE_AI));
    CHECK(record.AutoTreatInfected == 2);
    /* Level 1 (50 %) from an installation beside this program, else 2. */
    CHECK(record.CpuLimitLevel == (g_installed ? 1u : 2u));
    CHECK(record.Locks == SCL_FILE_TYPE_FILTER);
    CHECK(record.Block25[0] == 0xAB && record.Block25[SCANCFG_BLOCK25_SIZE - 1] == 0xCD);
    CHECK(record.Reserved[0] == 0 && record.Reserved[SCANCFG_RESERVED_SIZE - 1] == 0);

    /* An unchanged record writes and sends nothing. */
    CHECK(IScanCfg_SetCfg(cfg, &record, SCANCFG_RECORD_SIZE) == SCANCFG_OK);
    CHECK(g_store.setCalls == 0 && g_blocks.writes == 0 && g_sender.count == 0);

    /* Change one setting of each kind; the file-type filter is locked. */
    record.AutoTreatInfected = 3;
    /* The CPU limit isn't kept in the settings store: of the values changed here, only
       AutoTreatInfected and UseAI may reach it, which makes the two calls expected below. */
    record.CpuLimitLevel = 0;
    record.Options &= ~SCF_USE_AI;
    record.FileTypeFilter = 0x3F;
    record.Block25[1] = 0x11;
    CHECK(IScanCfg_SetCfg(cfg, &record, SCANCFG_RECORD_SIZE) == SCANCFG_OK);
    CHECK(KeyValue("TaskRoutine\\AutoTreatInfected") == 3);
    CHECK(KeyValue("TaskRoutine\\UseAI") == 0);
    CHECK(KeyValue("TaskRoutine\\FileTypeFilter") == 0x1F); /* held back by its lock */
    CHECK(g_store.setCalls == 2);
    /* The write must carry the changed second byte into the block store, in a single call. */
    CHECK(g_blocks.writes == 1 && g_blocks.block[1] == 0x11);
    /* The order matters: 802 goes first and 200 second, so the payload looked at next is that of
       message 200. */
    CHECK(g_sender.count == 2 && g_sender.numbers[0] == 802 && g_sender.numbers[1] == 200);
    /* Copied out because a byte array promises no alignment for a LONG. The four bytes at 268 end
       at 272, inside the 276 of the payload. */
    memcpy(&monId, g_sender.lastPayload + 268, 4);
    CHECK(monId == 1003);
    CHECK(g_sender.lastPayload[264] == 7);
    CHECK(g_msg.refs == 3); /* as the stores: Lookup's reference and the binding's */

    /* Read again: the store's values come back. */
    CHECK(IScanCfg_GetCfg(cfg, &record, &cb) == SCANCFG_OK);
    CHECK(record.AutoTreatInfected == 3);
    CHECK((record.Options & SCF_USE_AI) == 0);
    /* The record held 0x3F from the change above; the read must put the locked value from the
       store back in its place. */
    CHECK(record.FileTypeFilter == 0x1F);
    CHECK(record.Block25[1] == 0x11);
    /* With an installation the written level 0 comes back. Without one the write had nowhere to
       stay, and the read gives level 2 as before. */
    CHECK(record.CpuLimitLevel == (g_installed ? 0u : 2u));


    /* The last reference: teardown runs inside this call and reaches Table_Release, which records
       the answer checked next. */
    CHECK(IScanCfg_Release(cfg) == 0);
    CHECK(g_unloadAnswerInTeardown == S_FALSE);
    /* Every reference the module counted was given back; each store keeps the
     * one that Lookup handed to the binding, and so does the message component. */
    CHECK(g_table.refs == 1);
    CHECK(g_store.refs == 2);
    CHECK(g_blocks.refs == 2);
    CHECK(g_msg.refs == 2);
    /* Once Release has returned, the same question that got S_FALSE during teardown must get S_OK.
       The references still counted on the host's components don't hold the module. */
    CHECK(m->DllCanUnloadNow() == S_OK);
}
