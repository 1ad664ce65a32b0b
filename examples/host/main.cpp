// example_host: the smallest useful host of the scan settings module. It loads
// the module at run time, asks it for the factory of the scan settings
// component, creates the component with this program's own host components
// (an object table, a settings store and a block store in memory, a message
// component that prints what it is sent), and prints the record it reads.
//
// usage: example_host [MODULE]   (default: the module beside this program)
//
// The module reads the CPU-limit level of the installed product: it finds the
// product through NetConfig.ini beside this program (see the guide for host
// developers). Without one it reports level 2 (20 % CPU).
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#define TXT(s) L##s
#else
#include <dlfcn.h>
#include <unistd.h>
#define TXT(s) u##s
#endif

#include "vtlscancfg.h"

namespace {

typedef std::basic_string<WCHAR> Text;

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The host's objects live as long as the program; they count references only
// to answer the protocol, and are never deleted through Release.
template <class Interface>
class HostObject : public Interface {
public:
    explicit HostObject(const IID& iid) : m_iid(iid) {}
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
    ULONG m_refs = 1;
};

// Settings of the service "PqsService" by key path.
class SettingsStore : public HostObject<ISettingsStore> {
public:
    SettingsStore() : HostObject(IID_ISettingsStore) {
        m_values[TXT("TaskRoutine\\FileTypeFilter")] = 0x1F7;
        m_values[TXT("TaskRoutine\\PackageSizeLimit")] = 35;
        m_values[TXT("TaskRoutine\\OnlyScanPopMalware")] = 1;
        m_values[TXT("TaskRoutine\\UseAI")] = 1;
        m_values[TXT("TaskRoutine\\AutoTreatInfected")] = 1;
        m_values[TXT("TaskRoutine\\AlertSound")] = 0;
        m_values[TXT("TaskRoutine\\FileTypeFilter\\lock")] = 1;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetDword(const WCHAR*, const WCHAR* keyPath, DWORD* pValue, DWORD, DWORD) override {
        std::map<Text, DWORD>::const_iterator it = m_values.find(keyPath);
        if (it == m_values.end()) return E_FAIL;
        *pValue = it->second;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetDword(const WCHAR*, const WCHAR* keyPath, DWORD value, DWORD, DWORD, DWORD) override {
        m_values[keyPath] = value;
        return S_OK;
    }

private:
    std::map<Text, DWORD> m_values;
};

// Block 25, the module's opaque further options.
class BlockStore : public HostObject<IBlockStore> {
public:
    BlockStore() : HostObject(IID_IBlockStore), m_block(SCANCFG_BLOCK25_SIZE) {
        for (size_t i = 0; i < m_block.size(); ++i) m_block[i] = static_cast<BYTE>(i * 7 + 3);
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE WriteBlock(const BYTE* pBlock) override {
        std::memcpy(m_block.data(), pBlock, m_block.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadBlock(DWORD blockNumber, BYTE* buffer) override {
        if (blockNumber != SCANCFG_BLOCK_NUMBER) return E_FAIL;
        std::memcpy(buffer, m_block.data(), m_block.size());
        return S_OK;
    }

private:
    std::vector<BYTE> m_block;
};

// The message channel: prints each message that the module sends.
class Sender : public IMsgSender {
public:
    LONG STDMETHODCALLTYPE SendMsg(DWORD, DWORD msgNumber, const void*, DWORD cbPayload) override {
        std::printf("message %lu (%lu bytes)\n", static_cast<unsigned long>(msgNumber),
                    static_cast<unsigned long>(cbPayload));
        return 0;
    }
};

class MsgComponent : public HostObject<IMsgComponent> {
public:
    MsgComponent() : HostObject(IID_IMsgComponent) {}
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetSender(IMsgSender** ppSender) override {
        *ppSender = &m_sender;
        return S_OK;
    }

private:
    Sender m_sender;
};

// The object table: the module looks up the three components by class.
class ObjectTable : public HostObject<IObjectTable> {
public:
    ObjectTable() : HostObject(IID_IObjectTable) {}
    HRESULT STDMETHODCALLTYPE Register(REFCLSID, IUnknown*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Lookup(REFCLSID rclsid, IID iid, void** ppv) override {
        *ppv = nullptr;
        if (Same(rclsid, CLSID_SettingsStore)) return m_store.QueryInterface(iid, ppv);
        if (Same(rclsid, CLSID_BlockStore)) return m_blocks.QueryInterface(iid, ppv);
        if (Same(rclsid, CLSID_MsgComponent)) return m_messages.QueryInterface(iid, ppv);
        return E_FAIL;
    }

private:
    SettingsStore m_store;
    BlockStore m_blocks;
    MsgComponent m_messages;
};

// Loading the module and finding its exports.
#ifdef _WIN32
std::string DefaultModule() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, n < MAX_PATH ? n : 0);
    return path.substr(0, path.find_last_of("\\/") + 1) + "vtlscancfg.dll";
}
void* Load(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* Find(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void Unload(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
#else
std::string DefaultModule() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/') + 1) + "libvtlscancfg.so";
}
void* Load(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* Find(void* module, const char* name) { return dlsym(module, name); }
void Unload(void* module) { dlclose(module); }
#endif

const char* LevelMeaning(DWORD level) {
    switch (level) {
    case 0: return "no limit, 100 % CPU";
    case 1: return "50 % CPU";
    case 2: return "20 % CPU";
    default: return "unknown";
    }
}

void PrintRecord(const ScanCfgRecord& r) {
    std::printf("CpuLimitLevel      %lu (%s)\n", static_cast<unsigned long>(r.CpuLimitLevel),
                LevelMeaning(r.CpuLimitLevel));
    std::printf("AutoTreatInfected  %lu\n", static_cast<unsigned long>(r.AutoTreatInfected));
    std::printf("FileTypeFilter     0x%lx\n", static_cast<unsigned long>(r.FileTypeFilter));
    std::printf("Options            0x%lx:%s%s%s%s\n", static_cast<unsigned long>(r.Options),
                r.Options & SCF_ONLY_SCAN_POP_MALWARE ? " OnlyScanPopMalware" : "",
                r.Options & SCF_USE_AI ? " UseAI" : "", r.Options & SCF_PACKAGE_SIZE_LIMIT ? " PackageSizeLimit" : "",
                r.Options & SCF_ALERT_SOUND ? " AlertSound" : "");
    std::printf("PackageSizeLimit   %lu\n", static_cast<unsigned long>(r.PackageSizeLimit));
    std::printf("Block25            %u bytes, starting %02x %02x %02x %02x\n", SCANCFG_BLOCK25_SIZE, r.Block25[0],
                r.Block25[1], r.Block25[2], r.Block25[3]);
    std::printf("Locks              0x%lx:%s%s%s\n", static_cast<unsigned long>(r.Locks),
                r.Locks & SCL_ONLY_SCAN_POP_MALWARE ? " scan-scope" : "",
                r.Locks & SCL_FILE_TYPE_FILTER ? " file-types" : "", r.Locks & SCL_AUTO_TREAT_INFECTED ? " treatment" : "");
}

int Fail(const char* what, long code) {
    std::fprintf(stderr, "example_host: %s (0x%08lx)\n", what, static_cast<unsigned long>(code));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : DefaultModule();
    void* module = Load(path);
    if (module == nullptr) return Fail(("cannot load the module " + path).c_str(), 0);
    PFN_DllGetClassObject getClassObject = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;
    void* p = Find(module, "DllGetClassObject");
    std::memcpy(&getClassObject, &p, sizeof p);
    p = Find(module, "DllCanUnloadNow");
    std::memcpy(&canUnloadNow, &p, sizeof p);
    if (getClassObject == nullptr || canUnloadNow == nullptr) return Fail("the module lacks its exports", 0);
    std::printf("module %s\n", path.c_str());

    ObjectTable table;
    int status = 0;
    {
        void* pv = nullptr;
        HRESULT hr = getClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv);
        if (FAILED(hr)) return Fail("DllGetClassObject failed", hr);
        qkdk::qkcom::IQKClassFactory* factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
        hr = factory->CreateInstanceWithHost(&table, nullptr, IID_IScanCfg, &pv);
        factory->Release();
        if (FAILED(hr)) return Fail("CreateInstanceWithHost failed", hr);
        IScanCfg* cfg = static_cast<IScanCfg*>(pv);

        ScanCfgRecord record;
        ULONG cb = sizeof record;
        const ULONG result = cfg->GetCfg(&record, &cb);
        if (result == SCANCFG_OK) PrintRecord(record);
        else status = Fail("GetCfg failed", static_cast<long>(result));
        cfg->Release();
    }
    // The module may go once nothing of it is alive any more.
    if (canUnloadNow() == S_OK) Unload(module);
    return status;
}
