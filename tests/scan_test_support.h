// Shared setup of the scan settings tests: a clean registry, a local host, and
// CScanCfg objects made through the module's own class factory.
#ifndef VTL_TESTS_SCAN_TEST_SUPPORT_H
#define VTL_TESTS_SCAN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/std_cls_factory.h"
#include "hostlocal.h"
#include "platform/win32.h"
#include "reg_fixture.h"
#include "scan_settings/scan_cfg.h"
#include "util/com_ref.h"

namespace scantest {

using qkdk::qkcom::IQKClassFactory;

inline bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

inline std::string GuidText(const GUID& g) {
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)g.Data1,
             (unsigned)g.Data2, (unsigned)g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

inline vtl::util::ComRef<IQKClassFactory> ScanFactory() {
    void* pv = nullptr;
    EXPECT_EQ(S_OK, DllGetClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv));
    return vtl::util::ComRef<IQKClassFactory>::Adopt(static_cast<IQKClassFactory*>(pv));
}

// Hosted creation; *hr receives the factory's result.
inline IScanCfg* CreateHosted(IUnknown* table, HRESULT* hr, IUnknown* outer = nullptr,
                              const IID& iid = IID_IScanCfg) {
    vtl::util::ComRef<IQKClassFactory> factory = ScanFactory();
    if (factory == nullptr) return nullptr;
    void* pv = reinterpret_cast<void*>(1);
    *hr = factory->CreateInstanceWithHost(table, outer, iid, &pv);
    if (FAILED(*hr)) {
        EXPECT_EQ(nullptr, pv);
    }
    return static_cast<IScanCfg*>(pv);
}

// Plain creation: an object that is never bound.
inline IScanCfg* CreatePlain() {
    vtl::util::ComRef<IQKClassFactory> factory = ScanFactory();
    if (factory == nullptr) return nullptr;
    void* pv = nullptr;
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IScanCfg, &pv));
    return static_cast<IScanCfg*>(pv);
}

// Every test gets a clean registry and a fresh host; the host dies before
// the registry scope ends, and no object of the module may outlive a test.
class ScanHostTest : public testing::Test {
protected:
    void SetUp() override {
        m_liveAtStart = qkdk::qkcom::CUnknownImp::LiveObjectCount();
        host.reset(new vtlhost::LocalHost());
    }
    void TearDown() override {
        host.reset();
        EXPECT_EQ(m_liveAtStart, qkdk::qkcom::CUnknownImp::LiveObjectCount()) << "an object outlived its test";
    }

    // A bound object; fails the test when binding fails.
    IScanCfg* Bound() {
        HRESULT hr = E_UNEXPECTED;
        IScanCfg* cfg = CreateHosted(host->Table(), &hr);
        EXPECT_EQ(S_OK, hr);
        return cfg;
    }

    vtltest::ScopedRegistry reg;
    std::unique_ptr<vtlhost::LocalHost> host;
    LONG m_liveAtStart = 0;
};

inline std::vector<std::string> NamesSince(const vtlhost::CallLog& log, size_t from, bool withRefCounting = false) {
    std::vector<vtlhost::Call> calls = log.Calls();
    std::vector<std::string> names;
    for (size_t i = from; i < calls.size(); ++i) {
        const std::string& n = calls[i].name;
        bool refCounting = n.find("::QueryInterface") != std::string::npos || n.find("::AddRef") != std::string::npos ||
                           n.find("::Release") != std::string::npos;
        if (withRefCounting || !refCounting) names.push_back(n);
    }
    return names;
}

typedef std::vector<std::string> Names;

// Native path of tests/fixtures/scan/<name>.
inline std::string ScanFixture(const std::string& name) {
    std::string path = std::string(VTL_FIXTURES_DIR) + "/scan/" + name;
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
        if (c == '/') c = '\\';
#endif
    return path;
}

// Steers the product code: while alive, the installation file's "INI" value
// of section "SETTING" reads as code (other profile reads go through).
class ScopedProductCode {
public:
    explicit ScopedProductCode(const vtltest::WString& code);
    ~ScopedProductCode();
    ScopedProductCode(const ScopedProductCode&) = delete;
    ScopedProductCode& operator=(const ScopedProductCode&) = delete;

private:
    decltype(&::GetPrivateProfileStringW) m_saved;
};

// Registry values under HKEY_LOCAL_MACHINE, straight through the platform table.
bool PutRegDword(const vtltest::WString& key, const WCHAR* name, DWORD value);
bool PutRegBytes(const vtltest::WString& key, const WCHAR* name, DWORD type, const std::vector<BYTE>& bytes);
bool GetRegDword(const vtltest::WString& key, const WCHAR* name, DWORD* value);
bool RegKeyExists(const vtltest::WString& key);

// The resource-control key of a product.
inline vtltest::WString CpuKey(const vtltest::WString& code) {
    return vtltest::Utf8ToUtf16("SOFTWARE\\vantel\\") + code + vtltest::Utf8ToUtf16("\\NQT\\cfg\\PqsService\\ResourceCtrl");
}

// The service and keys that the reads and writes must name, spelled out here
// rather than taken from the module's table, so that a wrong row shows.
namespace keys {
inline const WCHAR kService[] = WTXT("PqsService");
inline const WCHAR kFileTypeFilter[] = WTXT("TaskRoutine\\FileTypeFilter");
inline const WCHAR kPackageSizeLimit[] = WTXT("TaskRoutine\\PackageSizeLimit");
inline const WCHAR kOnlyScanPopMalware[] = WTXT("TaskRoutine\\OnlyScanPopMalware");
inline const WCHAR kUseAI[] = WTXT("TaskRoutine\\UseAI");
inline const WCHAR kAutoTreatInfected[] = WTXT("TaskRoutine\\AutoTreatInfected");
inline const WCHAR kAlertSound[] = WTXT("TaskRoutine\\AlertSound");
inline const WCHAR kOnlyScanPopMalwareLock[] = WTXT("TaskRoutine\\OnlyScanPopMalware\\lock");
inline const WCHAR kFileTypeFilterLock[] = WTXT("TaskRoutine\\FileTypeFilter\\lock");
inline const WCHAR kAutoTreatInfectedLock[] = WTXT("TaskRoutine\\AutoTreatInfected\\lock");
}  // namespace keys

}  // namespace scantest

#endif  // VTL_TESTS_SCAN_TEST_SUPPORT_H
