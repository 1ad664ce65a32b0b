// The system's COM runtime and its registration tool use the built DLL as any
// in-process server: regsvr32 registers and unregisters it, CoCreateInstance
// creates its components, and CoFreeUnusedLibraries unloads it only once
// nothing of it is alive. Windows only (runs under Wine).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "test_support.h"

#ifdef _WIN32

#include <objbase.h>

#include "util/handle.h"
#include "vtlscancfg_ids.h"
#include "vtlscancfg_qkcom.h"
#include "vtlscancfg_record.h"

namespace comruntime {

// The operations of IScanCfg as a host sees them. The test program also holds
// the module's own IScanCfg, so the public declaration is not included here.
// Not in an unnamed namespace: the compiler would then know every class that
// implements it (none) and turn the calls into nothing.
struct ScanCfgView : public IUnknown {
    virtual ULONG STDMETHODCALLTYPE GetCfg(ScanCfgRecord* pRecord, ULONG* pcbRecord) = 0;
    virtual ULONG STDMETHODCALLTYPE SetCfg(const ScanCfgRecord* pRecord, ULONG cbRecord) = 0;
    virtual ULONG STDMETHODCALLTYPE Reserved1() = 0;
    virtual void STDMETHODCALLTYPE Reserved2(ULONG value) = 0;
};

}  // namespace comruntime

namespace {

std::string GuidString(const GUID& g) {
    char text[40];
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return text;
}

// Registers the module as the in-process server of clsid, for this test only.
class ScopedInprocRegistration {
public:
    ScopedInprocRegistration(const GUID& clsid, const std::string& dll)
        : m_key("CLSID\\" + GuidString(clsid)) {
        vtl::util::RegKey key;
        std::string sub = m_key + "\\InprocServer32";
        m_ok = RegCreateKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Receive(),
                               nullptr) == ERROR_SUCCESS;
        if (m_ok) {
            RegSetValueExA(key.Get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                           static_cast<DWORD>(dll.size() + 1));
            RegSetValueExA(key.Get(), "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Both"), 5);
        }
    }
    ~ScopedInprocRegistration() { RegDeleteTreeA(HKEY_CLASSES_ROOT, m_key.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_key;
    bool m_ok = false;
};

bool ModuleLoaded() { return GetModuleHandleA("vtlscancfg.dll") != nullptr; }

// The module's path as Windows spells it (ctest hands Wine a Unix path).
std::string ModulePath() {
    const char* env = getenv("VTL_MODULE_PATH");
    std::string path = env ? env : "";
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

TEST(ComRuntime, RegistrationToolLoadsAndCallsTheModule) {
    if (!getenv("VTL_MODULE_PATH")) GTEST_SKIP() << "VTL_MODULE_PATH is set by ctest";
    EXPECT_EQ(0, vtltest::RunProcess("C:\\windows\\system32\\regsvr32.exe", {"/s", ModulePath()}));
    EXPECT_EQ(0, vtltest::RunProcess("C:\\windows\\system32\\regsvr32.exe", {"/s", "/u", ModulePath()}));
}

TEST(ComRuntime, CreatesComponentsAndUnloadsOnlyWhenNothingIsAlive) {
    if (!getenv("VTL_MODULE_PATH")) GTEST_SKIP() << "VTL_MODULE_PATH is set by ctest";
    const std::string dll = ModulePath();
    ScopedInprocRegistration nullObject(CLSID_QKNullObject, dll);
    ScopedInprocRegistration scanCfg(CLSID_ScanCfg, dll);
    ASSERT_TRUE(nullObject.ok() && scanCfg.ok());
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));

    void* pv = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QKNullObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &pv));
    IUnknown* object = static_cast<IUnknown*>(pv);
    EXPECT_TRUE(ModuleLoaded());

    // The runtime creates by plain creation: the component is not bound.
    pv = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ScanCfg, nullptr, CLSCTX_INPROC_SERVER, IID_IScanCfg, &pv));
    auto* cfg = static_cast<comruntime::ScanCfgView*>(pv);
    ScanCfgRecord record;
    ULONG cb = sizeof record;
    EXPECT_EQ(SCANCFG_NOT_BOUND, cfg->GetCfg(&record, &cb));
    cb = 0;
    EXPECT_EQ(SCANCFG_BAD_LENGTH, cfg->GetCfg(&record, &cb));
    EXPECT_EQ(sizeof(ScanCfgRecord), cb);

    // The factory through the runtime, with the extended interface.
    pv = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_ScanCfg, CLSCTX_INPROC_SERVER, nullptr, IID_IQKClassFactory, &pv));
    auto* factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
    EXPECT_EQ(1, factory->GetClassCount());
    factory->Release();

    // Objects alive: the runtime must keep the module loaded.
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(ModuleLoaded()) << "unloaded under live objects";
    cfg->Release();
    object->Release();

    CoUninitialize();
}

#endif  // _WIN32
