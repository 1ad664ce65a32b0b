// guide_host: the host of the guide for host developers (share/doc/vtlscancfg/
// host-guide.md shows its parts). It loads the module, creates the scan
// settings component with host components of its own, all in memory, and
// shows the rules a host relies on: the size answer of GetCfg, the defaults
// of an empty settings store, a change that a missing lock value holds back
// although SetCfg answers 0, the same change once the locks are stored, and
// the payload of the messages.
//
// usage: guide_host MODULE
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "vtlscancfg.h"

namespace {

// guide: text
// Key paths and the service name are NUL-terminated UTF-16 (WCHAR).
#ifdef _WIN32
#define TXT(s) L##s
#else
#define TXT(s) u##s
#endif
typedef std::basic_string<WCHAR> Text;
// guide: end

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The host's objects live as long as the program: they count references to
// answer the protocol and are never deleted through Release.
template <class Interface>
class HostObject : public Interface {
public:
    explicit HostObject(const IID& iid) : m_iid(iid), m_refs(1) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (Same(riid, IID_IUnknown) || Same(riid, m_iid)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

private:
    const IID m_iid;
    ULONG m_refs;
};

// guide: store
// The settings store: 32-bit values of the service "PqsService" by key path.
// A key that it does not hold fails the read (a negative result): the module
// then takes its default, and a lock key that it does not hold keeps that
// lock's group from being written.
class SettingsStore : public HostObject<ISettingsStore> {
public:
    SettingsStore() : HostObject<ISettingsStore>(IID_ISettingsStore) {}
    void Put(const Text& key, DWORD value) { m_values[key] = value; }
    bool Find(const Text& key, DWORD* value) const {
        std::map<Text, DWORD>::const_iterator it = m_values.find(key);
        if (it == m_values.end()) return false;
        *value = it->second;
        return true;
    }
    HRESULT STDMETHODCALLTYPE GetDword(const WCHAR* service, const WCHAR* keyPath, DWORD* pValue, DWORD,
                                       DWORD) override {
        if (Text(service) != TXT("PqsService")) return E_INVALIDARG;
        return Find(keyPath, pValue) ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE SetDword(const WCHAR* service, const WCHAR* keyPath, DWORD value, DWORD, DWORD,
                                       DWORD) override {
        if (Text(service) != TXT("PqsService")) return E_INVALIDARG;
        Put(keyPath, value);
        return S_OK;
    }
    // Slots the module never calls.
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_FAIL; }

private:
    std::map<Text, DWORD> m_values;
};
// guide: end

// Block 25, the module's opaque further options (1918 bytes).
class BlockStore : public HostObject<IBlockStore> {
public:
    BlockStore() : HostObject<IBlockStore>(IID_IBlockStore) { std::memset(m_block, 0, sizeof m_block); }
    HRESULT STDMETHODCALLTYPE WriteBlock(const BYTE* pBlock) override {
        std::memcpy(m_block, pBlock, sizeof m_block);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadBlock(DWORD blockNumber, BYTE* buffer) override {
        if (blockNumber != SCANCFG_BLOCK_NUMBER) return E_INVALIDARG;
        std::memcpy(buffer, m_block, sizeof m_block);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_FAIL; }

private:
    BYTE m_block[SCANCFG_BLOCK25_SIZE];
};

// guide: messages
// For printf: DWORD and LONG are unsigned long and long on Windows, 32-bit
// integers of another type elsewhere; the conversion needs no cast.
unsigned long U(DWORD v) { return v; }
long L(LONG v) { return v; }

// The sender of the message component. Messages 802 and 200 both carry a
// ScanCfgMsgPayload; 200 names the monitor and the area that changed.
class Sender : public IMsgSender {
public:
    LONG STDMETHODCALLTYPE SendMsg(DWORD, DWORD msgNumber, const void* payload, DWORD cbPayload) override {
        if (cbPayload != sizeof(ScanCfgMsgPayload)) return -1;
        const ScanCfgMsgPayload* p = static_cast<const ScanCfgMsgPayload*>(payload);
        std::printf("message %lu: ChangeArea %lu, MonID %ld\n", U(msgNumber), U(p->ChangeArea), L(p->MonID));
        return 0;
    }
};
// guide: end

class MsgComponent : public HostObject<IMsgComponent> {
public:
    MsgComponent() : HostObject<IMsgComponent>(IID_IMsgComponent) {}
    HRESULT STDMETHODCALLTYPE GetSender(IMsgSender** ppSender) override {
        *ppSender = &m_sender;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }

private:
    Sender m_sender;
};

// guide: table
// The host object table: the component looks up the settings store, the
// block store and the message component by class. Lookup answers exactly 0
// only for an object it hands out under the interface asked for; anything
// else sends the component to the loader (CLSID_ObjectLoader), which this
// host does not need, since its table holds all three.
class ObjectTable : public HostObject<IObjectTable> {
public:
    ObjectTable() : HostObject<IObjectTable>(IID_IObjectTable) {}
    HRESULT STDMETHODCALLTYPE Lookup(REFCLSID rclsid, IID iid, void** ppv) override {
        *ppv = nullptr;
        if (Same(rclsid, CLSID_SettingsStore)) return store.QueryInterface(iid, ppv);
        if (Same(rclsid, CLSID_BlockStore)) return blocks.QueryInterface(iid, ppv);
        if (Same(rclsid, CLSID_MsgComponent)) return messages.QueryInterface(iid, ppv);
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Register(REFCLSID, IUnknown*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_FAIL; }

    SettingsStore store;
    BlockStore blocks;
    MsgComponent messages;
};
// guide: end

#ifdef _WIN32
void* Load(const char* path) { return LoadLibraryA(path); }
void* Find(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void Unload(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
#else
void* Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Find(void* module, const char* name) { return dlsym(module, name); }
void Unload(void* module) { dlclose(module); }
#endif

int Fail(const char* what, long code) {
    std::fprintf(stderr, "guide_host: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(code));
    return 1;
}

// guide: readback
// SetCfg answers 0 for every record it accepted, also when a lock (or a lock
// value missing from the store) held the change back, a store write failed or
// no installation took the CPU-limit level. Reading the record again tells
// what was stored.
bool SetUseAI(IScanCfg* cfg, bool on, ULONG* setResult) {
    ScanCfgRecord record;
    ULONG cb = sizeof record;
    if (cfg->GetCfg(&record, &cb) != SCANCFG_OK) return false;
    if (on) record.Options |= SCF_USE_AI;
    else record.Options &= ~SCF_USE_AI;
    *setResult = cfg->SetCfg(&record, sizeof record);
    if (cfg->GetCfg(&record, &cb) != SCANCFG_OK) return false;
    return ((record.Options & SCF_USE_AI) != 0) == on;
}
// guide: end

// One change and what became of it.
int Try(IScanCfg* cfg, const char* situation, bool on) {
    ULONG rc = 0;
    bool stored = SetUseAI(cfg, on, &rc);
    std::printf("%s: SetCfg %lu, UseAI=%d stored: %s\n", situation, U(rc), on ? 1 : 0, stored ? "yes" : "no");
    return rc == SCANCFG_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: guide_host MODULE\n");
        return 2;
    }
    void* module = Load(argv[1]);
    if (module == nullptr) return Fail("loading the module", 0);
    PFN_DllGetClassObject getClassObject = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;
    void* p = Find(module, "DllGetClassObject");
    std::memcpy(&getClassObject, &p, sizeof p);
    p = Find(module, "DllCanUnloadNow");
    std::memcpy(&canUnloadNow, &p, sizeof p);
    if (getClassObject == nullptr || canUnloadNow == nullptr) return Fail("finding the exports", 0);

    ObjectTable table;
    int status = 0;
    {
        // guide: create
        void* pv = nullptr;
        HRESULT hr = getClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv);
        if (FAILED(hr)) return Fail("DllGetClassObject", hr);
        qkdk::qkcom::IQKClassFactory* factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
        // The module lists one class: index 0 is the scan settings component.
        if (factory->GetClassCount() != 1 || !Same(factory->GetClassIdAt(0), CLSID_ScanCfg))
            return Fail("the class table", 0);
        hr = factory->CreateInstanceWithHost(&table, nullptr, IID_IScanCfg, &pv);
        factory->Release();
        if (FAILED(hr)) return Fail("CreateInstanceWithHost", hr);
        IScanCfg* cfg = static_cast<IScanCfg*>(pv);
        // guide: end

        // guide: size
        ScanCfgRecord record;
        ULONG cb = 0;
        ULONG rc = cfg->GetCfg(&record, &cb);  // SCANCFG_BAD_LENGTH (2), and cb = 2072
        // guide: end
        std::printf("GetCfg with %d bytes: %lu, needs %lu\n", 0, U(rc), U(cb));
        rc = cfg->GetCfg(&record, &cb);
        if (rc != SCANCFG_OK) return Fail("GetCfg", static_cast<long>(rc));
        std::printf("empty store: PackageSizeLimit %lu (switch %s), CpuLimitLevel %lu, Locks 0x%lx\n",
                    U(record.PackageSizeLimit), (record.Options & SCF_PACKAGE_SIZE_LIMIT) != 0 ? "on" : "off",
                    U(record.CpuLimitLevel), U(record.Locks));

        status |= Try(cfg, "empty store", true);
        // guide: locks
        // The administrator's three locks, each 0 (unlocked) or nonzero
        // (locked). Store all three: without one, its group is never written.
        table.store.Put(TXT("TaskRoutine\\OnlyScanPopMalware\\lock"), 0);
        table.store.Put(TXT("TaskRoutine\\FileTypeFilter\\lock"), 0);
        table.store.Put(TXT("TaskRoutine\\AutoTreatInfected\\lock"), 0);
        // guide: end
        status |= Try(cfg, "locks stored as 0", true);
        table.store.Put(TXT("TaskRoutine\\OnlyScanPopMalware\\lock"), 1);
        status |= Try(cfg, "scan-scope locked", false);
        DWORD stored = 0;
        std::printf("store: UseAI %s\n",
                    table.store.Find(TXT("TaskRoutine\\UseAI"), &stored) ? (stored ? "1" : "0") : "missing");
        cfg->Release();
    }
    // The module may go once nothing of it is alive any more.
    if (canUnloadNow() == S_OK) Unload(module);
    else status = Fail("DllCanUnloadNow", S_FALSE);
    if (status == 0) std::printf("guide_host: done\n");
    return status;
}
