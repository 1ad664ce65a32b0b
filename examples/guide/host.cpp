// guide_host: the host of the guide for host developers (share/doc/vtlscancfg/
// host-guide.md shows its parts). It loads the module, creates the scan
// settings component with host components of its own, all in memory, and
// shows the rules a host relies on: the size answer of GetCfg, the defaults
// of an empty settings store, a change that a missing lock value holds back
// although SetCfg answers 0, the same change once the locks are stored, the
// payload of the messages, the rules that surprise (one line each), a
// SetCfg on a component that has read nothing, and the references that the
// component keeps of what Lookup hands out. expected.txt is its output.
//
// usage: guide_host MODULE
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// guide: hostobject
// The base of this host's objects: IUnknown for one interface. The objects
// live as long as the program (members of the object table below): they
// count references, as the protocol asks, but are never deleted through
// Release. The count starts at 1, the host's own reference.
template <class Interface>
class HostObject : public Interface {
public:
    explicit HostObject(const IID& iid) : m_iid(iid), m_refs(1) {}
    ULONG Refs() const { return m_refs; }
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
// guide: end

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
        if (Text(keyPath) == failWrites) return E_FAIL;  // a write that fails (a test's switch)
        Put(keyPath, value);
        return S_OK;
    }
    Text failWrites;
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
        ++writes;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadBlock(DWORD blockNumber, BYTE* buffer) override {
        if (blockNumber != SCANCFG_BLOCK_NUMBER) return E_INVALIDARG;
        if (failReadAfter > 0) {  // a read that fails part way (a test's switch)
            for (size_t i = 0; i < failReadAfter; ++i) buffer[i] = static_cast<BYTE>(i + 1);
            return E_FAIL;
        }
        std::memcpy(buffer, m_block, sizeof m_block);
        return S_OK;
    }
    int writes = 0;
    size_t failReadAfter = 0;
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
        return fails ? -1 : 0;
    }
    bool fails = false;  // every send fails (a test's switch)
};
// guide: end

class MsgComponent : public HostObject<IMsgComponent> {
public:
    MsgComponent() : HostObject<IMsgComponent>(IID_IMsgComponent) {}
    HRESULT STDMETHODCALLTYPE GetSender(IMsgSender** ppSender) override {
        *ppSender = &sender;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }

    Sender sender;
};

// guide: table
// The host object table: the component looks up the settings store, the
// block store and the message component by class. Lookup answers exactly 0
// only for an object it hands out under the interface asked for; anything
// else sends the component to the loader (CLSID_ObjectLoader), which this
// host does not need, since its table holds all three. Each reference that
// Lookup hands out stays with the component: it never releases it. The table
// counts them, to give them back once no component is alive (GiveBack).
class ObjectTable : public HostObject<IObjectTable> {
public:
    ObjectTable() : HostObject<IObjectTable>(IID_IObjectTable) {}
    HRESULT STDMETHODCALLTYPE Lookup(REFCLSID rclsid, IID iid, void** ppv) override {
        *ppv = nullptr;
        IUnknown* object = nullptr;
        if (Same(rclsid, CLSID_SettingsStore)) object = &store;
        else if (Same(rclsid, CLSID_BlockStore)) object = &blocks;
        else if (Same(rclsid, CLSID_MsgComponent)) object = &messages;
        else return E_FAIL;
        HRESULT hr = object->QueryInterface(iid, ppv);
        if (SUCCEEDED(hr)) m_kept.push_back(object);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Register(REFCLSID, IUnknown*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_FAIL; }

    // The references that Lookup handed out, released: call it only when
    // every component that got them is released.
    void GiveBack() {
        for (size_t i = 0; i < m_kept.size(); ++i) m_kept[i]->Release();
        m_kept.clear();
    }

    SettingsStore store;
    BlockStore blocks;
    MsgComponent messages;

private:
    std::vector<IUnknown*> m_kept;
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

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// The record as the component reads it now.
ScanCfgRecord Read(IScanCfg* cfg) {
    ScanCfgRecord record;
    ULONG cb = sizeof record;
    if (cfg->GetCfg(&record, &cb) != SCANCFG_OK) std::memset(&record, 0xFF, sizeof record);
    return record;
}

bool Stored(const ObjectTable& table, const char* key, DWORD want) {
    DWORD value = 0;
    std::string k(key);
    return table.store.Find(Text(k.begin(), k.end()), &value) && value == want;
}

// The rules that surprise, each shown by what the component does: one line
// each (the messages of a changed record before it).
void Rules(IScanCfg* cfg, ObjectTable& table, qkdk::qkcom::IQKClassFactory* factory) {
    // The CPU-limit level: anything but 0 and 1 is stored as 20, level 2. It
    // is stored only where an installation is found (else it reads 2).
    ScanCfgRecord r = Read(cfg);
    r.CpuLimitLevel = 0;
    ULONG rc0 = cfg->SetCfg(&r, sizeof r);
    DWORD level0 = Read(cfg).CpuLimitLevel;
    r = Read(cfg);
    r.CpuLimitLevel = 7;
    ULONG rc7 = cfg->SetCfg(&r, sizeof r);
    std::printf("CpuLimitLevel 0, then 7: SetCfg %lu, %lu; reads back %lu, %lu\n", U(rc0), U(rc7), U(level0),
                U(Read(cfg).CpuLimitLevel));

    // Locks and Reserved are part of the record that SetCfg compares: a
    // change there alone is a changed record (no key is written).
    for (int field = 0; field < 2; ++field) {
        r = Read(cfg);
        const int before = table.blocks.writes;
        if (field == 0) r.Locks ^= SCL_FILE_TYPE_FILTER;
        else r.Reserved[0] = 1;
        ULONG rc = cfg->SetCfg(&r, sizeof r);
        std::printf("%s alone changed: SetCfg %lu, block 25 written: %s\n", field == 0 ? "Locks" : "Reserved", U(rc),
                    YesNo(table.blocks.writes > before));
    }

    // The switch on with a limit of 0 stores 0, which reads back as off and 20.
    r = Read(cfg);
    r.Options |= SCF_PACKAGE_SIZE_LIMIT;
    r.PackageSizeLimit = 0;
    ULONG rc = cfg->SetCfg(&r, sizeof r);
    r = Read(cfg);
    std::printf("PackageSizeLimit switch on, limit 0: SetCfg %lu; reads back switch %s, limit %lu\n", U(rc),
                (r.Options & SCF_PACKAGE_SIZE_LIMIT) != 0 ? "on" : "off", U(r.PackageSizeLimit));

    // No aggregation: an outer object is refused, with two codes.
    void* pv = nullptr;
    IUnknown* outer = &table;
    HRESULT withScanCfg = factory->CreateInstanceWithHost(&table, outer, IID_IScanCfg, &pv);
    HRESULT withUnknown = factory->CreateInstanceWithHost(&table, outer, IID_IUnknown, &pv);
    std::printf("an outer object: 0x%08lx with IID_IScanCfg, 0x%08lx with IID_IUnknown\n", L(withScanCfg) & 0xFFFFFFFFul,
                L(withUnknown) & 0xFFFFFFFFul);

    // A ReadBlock that fails after writing bytes: they stay in Block25.
    table.blocks.failReadAfter = 4;
    r = Read(cfg);
    table.blocks.failReadAfter = 0;
    std::printf("ReadBlock failed after 4 bytes: Block25 begins %02x %02x %02x %02x %02x\n", r.Block25[0], r.Block25[1],
                r.Block25[2], r.Block25[3], r.Block25[4]);

    // A sender that fails: SetCfg answers 0, and message 200 goes out all the same.
    table.messages.sender.fails = true;
    r = Read(cfg);
    r.AutoTreatInfected = 3;
    rc = cfg->SetCfg(&r, sizeof r);
    table.messages.sender.fails = false;
    std::printf("every send failed: SetCfg %lu\n", U(rc));

    // Each setting is its own write: one that fails leaves the others stored.
    // The same record again is taken as unchanged; read, edit and set again.
    table.store.failWrites = TXT("TaskRoutine\\UseAI");
    r = Read(cfg);
    const bool useAI = (r.Options & SCF_USE_AI) == 0;
    if (useAI) r.Options |= SCF_USE_AI;
    else r.Options &= ~SCF_USE_AI;
    r.AutoTreatInfected = 4;
    rc = cfg->SetCfg(&r, sizeof r);
    table.store.failWrites.clear();
    const bool first = Stored(table, "TaskRoutine\\UseAI", useAI ? 1 : 0);
    const bool other = Stored(table, "TaskRoutine\\AutoTreatInfected", 4);
    ULONG again = cfg->SetCfg(&r, sizeof r);
    const bool second = Stored(table, "TaskRoutine\\UseAI", useAI ? 1 : 0);
    ULONG setResult = 0;
    const bool third = SetUseAI(cfg, useAI, &setResult);
    std::printf("a failed write of UseAI: SetCfg %lu, UseAI stored: %s, AutoTreatInfected stored: %s; "
                "the same record again: SetCfg %lu, UseAI stored: %s; read, edit, set: UseAI stored: %s\n",
                U(rc), YesNo(first), YesNo(other), U(again), YesNo(second), YesNo(third));
}

// A component of the module, bound to the table; null when it can't be had.
IScanCfg* NewComponent(PFN_DllGetClassObject getClassObject, ObjectTable* table) {
    void* pv = nullptr;
    if (FAILED(getClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv))) return nullptr;
    qkdk::qkcom::IQKClassFactory* factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
    HRESULT hr = factory->CreateInstanceWithHost(table, nullptr, IID_IScanCfg, &pv);
    factory->Release();
    return SUCCEEDED(hr) ? static_cast<IScanCfg*>(pv) : nullptr;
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
        table.store.Put(TXT("TaskRoutine\\OnlyScanPopMalware\\lock"), 0);

        Rules(cfg, table, factory);
        factory->Release();
        status |= Try(cfg, "UseAI on again", true);

        // guide: fresh
        // A record read on one component and handed to another that has read
        // nothing: the new one compares it with zeros. UseAI off equals its
        // zeros and is not written; AutoTreatInfected 5 differs and is.
        ScanCfgRecord wanted;
        ULONG size = sizeof wanted;
        cfg->GetCfg(&wanted, &size);  // UseAI on
        cfg->Release();
        IScanCfg* other = NewComponent(getClassObject, &table);
        if (other == nullptr) return Fail("the second component", 0);
        wanted.Options &= ~SCF_USE_AI;
        wanted.AutoTreatInfected = 5;
        rc = other->SetCfg(&wanted, sizeof wanted);
        // guide: end
        std::printf("a new component, no GetCfg: SetCfg %lu, UseAI=0 stored: %s, AutoTreatInfected=5 stored: %s\n",
                    U(rc), YesNo(Stored(table, "TaskRoutine\\UseAI", 0)),
                    YesNo(Stored(table, "TaskRoutine\\AutoTreatInfected", 5)));
        status |= Try(other, "the same component after GetCfg", false);
        other->Release();
    }

    // guide: kept
    // Every component is released. The references that Lookup handed out are
    // still counted (the host's own and one per Lookup); the module never
    // gives them back, and never uses them again: the host releases them.
    std::printf("after the components: store %lu, blocks %lu, messages %lu references\n", U(table.store.Refs()),
                U(table.blocks.Refs()), U(table.messages.Refs()));
    table.GiveBack();
    std::printf("given back: store %lu, blocks %lu, messages %lu references\n", U(table.store.Refs()),
                U(table.blocks.Refs()), U(table.messages.Refs()));
    // guide: end

    // The module may go once nothing of it is alive any more.
    if (canUnloadNow() == S_OK) Unload(module);
    else status = Fail("DllCanUnloadNow", S_FALSE);
    if (status == 0) std::printf("guide_host: done\n");
    return status;
}
