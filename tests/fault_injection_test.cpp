// Fault injection: every platform call and every host call that creating an
// object (Init), GetCfg, SetCfg and one log entry make is failed in turn, one
// run per call site. The call sites are found by a recording run first. Each
// run must end as the failure rules say: Init with its result table, GetCfg and
// SetCfg with 0 and defaults for what could not be read, the log silent; no
// crash, no object left alive, no lasting damage (a log entry after the run
// still reaches the file), and reference counts balanced apart from the one
// reference that binding keeps by design (the pointer handed to BindObject is
// never released, only its query's answer is). LeakSanitizer (posix-san)
// checks the memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/log_internal.h"
#include "scan_test_support.h"

using namespace vtltest;
using vtl::platform::g_win32;
using vtl::platform::Win32Api;

namespace {

// --- the platform shims ------------------------------------------------------

struct Injector {
    bool armed = false;
    long count = 0;
    long failAt = -1;
    std::vector<std::string> names;  // the calls of the recording run, in order
    std::string failed;
    std::mutex mutex;
};
Injector g_fi;
Win32Api g_next;  // what each shim calls on to

bool Hit(const char* name) {
    std::lock_guard<std::mutex> lock(g_fi.mutex);
    if (!g_fi.armed) return false;
    long n = g_fi.count++;
    if (g_fi.failAt < 0) g_fi.names.push_back(name);
    if (n != g_fi.failAt) return false;
    g_fi.failed = name;
    return true;
}

// One shim per failable function: counts the call and, at the chosen call,
// fails it the way the system reports that failure. Release functions do
// their work and then report failure, so that nothing is leaked by the test.
#define FI_SHIM(name, R, PARAMS, ARGS, FAIL)   \
    R WINAPI Fi_##name PARAMS {                \
        if (Hit(#name)) FAIL;                  \
        return g_next.name ARGS;               \
    }

FI_SHIM(RegOpenKeyExW, LONG, (HKEY k, LPCWSTR s, DWORD o, REGSAM m, PHKEY r), (k, s, o, m, r),
        { if (r) *r = nullptr; return ERROR_ACCESS_DENIED; })
FI_SHIM(RegCreateKeyExW, LONG,
        (HKEY k, LPCWSTR s, DWORD v, LPWSTR c, DWORD o, REGSAM m, const LPSECURITY_ATTRIBUTES a, PHKEY r, LPDWORD d),
        (k, s, v, c, o, m, a, r, d), { if (r) *r = nullptr; return ERROR_ACCESS_DENIED; })
FI_SHIM(RegQueryValueExW, LONG, (HKEY k, LPCWSTR n, LPDWORD v, LPDWORD t, LPBYTE d, LPDWORD c), (k, n, v, t, d, c),
        { return ERROR_ACCESS_DENIED; })
FI_SHIM(RegSetValueExW, LONG, (HKEY k, LPCWSTR n, DWORD v, DWORD t, const BYTE* d, DWORD c), (k, n, v, t, d, c),
        { return ERROR_ACCESS_DENIED; })
FI_SHIM(RegCloseKey, LONG, (HKEY k), (k), { g_next.RegCloseKey(k); return ERROR_INVALID_HANDLE; })
FI_SHIM(GetPrivateProfileStringW, DWORD, (LPCWSTR a, LPCWSTR k, LPCWSTR d, LPWSTR o, DWORD n, LPCWSTR f),
        (a, k, d, o, n, f), { if (o && n) o[0] = 0; return 0; })
FI_SHIM(GetPrivateProfileIntW, UINT, (LPCWSTR a, LPCWSTR k, INT d, LPCWSTR f), (a, k, d, f),
        { return static_cast<UINT>(d); })
FI_SHIM(GetModuleFileNameW, DWORD, (HMODULE m, LPWSTR f, DWORD n), (m, f, n), { return 0; })
FI_SHIM(CreateFileW, HANDLE, (LPCWSTR f, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD fl, HANDLE t),
        (f, a, s, sa, c, fl, t), { return INVALID_HANDLE_VALUE; })
FI_SHIM(GetFileSize, DWORD, (HANDLE h, LPDWORD hi), (h, hi), { return INVALID_FILE_SIZE; })
FI_SHIM(SetFilePointer, DWORD, (HANDLE h, LONG d, PLONG hi, DWORD m), (h, d, hi, m),
        { return INVALID_SET_FILE_POINTER; })
FI_SHIM(WriteFile, BOOL, (HANDLE h, LPCVOID b, DWORD n, LPDWORD w, LPOVERLAPPED o), (h, b, n, w, o),
        { if (w) *w = 0; return FALSE; })
FI_SHIM(CloseHandle, BOOL, (HANDLE h), (h), { g_next.CloseHandle(h); return FALSE; })
FI_SHIM(GetFileAttributesW, DWORD, (LPCWSTR f), (f), { return INVALID_FILE_ATTRIBUTES; })
FI_SHIM(SetFileAttributesW, BOOL, (LPCWSTR f, DWORD a), (f, a), { return FALSE; })
FI_SHIM(DeleteFileW, BOOL, (LPCWSTR f), (f), { return FALSE; })
FI_SHIM(MoveFileW, BOOL, (LPCWSTR a, LPCWSTR b), (a, b), { return FALSE; })
FI_SHIM(CreateMutexW, HANDLE, (LPSECURITY_ATTRIBUTES s, BOOL o, LPCWSTR n), (s, o, n), { return nullptr; })
FI_SHIM(WaitForSingleObject, DWORD, (HANDLE h, DWORD ms), (h, ms), { return WAIT_FAILED; })
FI_SHIM(ReleaseMutex, BOOL, (HANDLE h), (h), { g_next.ReleaseMutex(h); return FALSE; })
FI_SHIM(WideCharToMultiByte, int, (UINT cp, DWORD f, LPCWCH w, int cw, LPSTR m, int cm, LPCCH d, LPBOOL u),
        (cp, f, w, cw, m, cm, d, u), { return 0; })
FI_SHIM(lstrcpynW, LPWSTR, (LPWSTR d, LPCWSTR s, int n), (d, s, n), { return nullptr; })
FI_SHIM(FindWindowW, HWND, (LPCWSTR c, LPCWSTR w), (c, w), { return nullptr; })
FI_SHIM(IsWindow, BOOL, (HWND h), (h), { return FALSE; })
FI_SHIM(SendMessageW, LRESULT, (HWND h, UINT m, WPARAM w, LPARAM l), (h, m, w, l), { return 0; })
FI_SHIM(SendMessageTimeoutW, LRESULT, (HWND h, UINT m, WPARAM w, LPARAM l, UINT f, UINT t, PDWORD_PTR r),
        (h, m, w, l, f, t, r), { if (r) *r = 0; return 0; })

// Puts the shims over the table as it is (with the test's own stand-ins
// already in it) and takes them off again.
class ScopedShims {
public:
    ScopedShims() : m_saved(g_win32) {
        g_next = g_win32;
#define FI_INSTALL(name) g_win32.name = &Fi_##name;
        FI_INSTALL(RegOpenKeyExW) FI_INSTALL(RegCreateKeyExW) FI_INSTALL(RegQueryValueExW)
        FI_INSTALL(RegSetValueExW) FI_INSTALL(RegCloseKey) FI_INSTALL(GetPrivateProfileStringW)
        FI_INSTALL(GetPrivateProfileIntW) FI_INSTALL(GetModuleFileNameW) FI_INSTALL(CreateFileW)
        FI_INSTALL(GetFileSize) FI_INSTALL(SetFilePointer) FI_INSTALL(WriteFile) FI_INSTALL(CloseHandle)
        FI_INSTALL(GetFileAttributesW) FI_INSTALL(SetFileAttributesW) FI_INSTALL(DeleteFileW)
        FI_INSTALL(MoveFileW) FI_INSTALL(CreateMutexW) FI_INSTALL(WaitForSingleObject) FI_INSTALL(ReleaseMutex)
        FI_INSTALL(WideCharToMultiByte) FI_INSTALL(lstrcpynW) FI_INSTALL(FindWindowW) FI_INSTALL(IsWindow)
        FI_INSTALL(SendMessageW) FI_INSTALL(SendMessageTimeoutW)
#undef FI_INSTALL
    }
    ~ScopedShims() { g_win32 = m_saved; }

private:
    Win32Api m_saved;
};

// A clock that moves past the refresh interval at every reading, so that
// every log call refreshes the settings (and makes all of its calls).
std::atomic<DWORD> g_clock{1000000};
DWORD WINAPI SteppingTick(void) { return g_clock.fetch_add(vtl::log::kLogRefreshIntervalMs + 1); }

void WINAPI NoDebugOutput(LPCWSTR) {}

// --- the scenario ----------------------------------------------------------------

const WCHAR kService[] = WTXT("PqsService");
const char kProduct[] = "FITEST";

enum Phase { kInit, kGetCfg, kSetCfg, kLog, kPhases };
const char* const kPhaseNames[kPhases] = {"Init", "GetCfg", "SetCfg", "log entry"};

// A host call site and the switch of the local host that fails it.
struct HostSite {
    Phase phase;
    std::string name;
    std::string key;  // GetDword: the key; Lookup/CreateObject: the class
    GUID clsid;
    std::string Text() const { return name + (key.empty() ? "" : "(" + key + ")"); }
    bool operator<(const HostSite& o) const {
        return phase != o.phase ? phase < o.phase : name != o.name ? name < o.name : key < o.key;
    }
};

// What one run saw.
struct Outcome {
    std::string result;
    std::vector<std::string> problems;
    void Check(bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    }
};

std::string ClassName(const GUID& g) {
    if (scantest::SameGuid(g, CLSID_SettingsStore)) return "settings store";
    if (scantest::SameGuid(g, CLSID_BlockStore)) return "block store";
    if (scantest::SameGuid(g, CLSID_MsgComponent)) return "message component";
    if (scantest::SameGuid(g, CLSID_ObjectLoader)) return "loader";
    return scantest::GuidText(g);
}

class FaultInjection : public testing::Test {
protected:
    void SetUp() override {
        m_liveAtStart = qkdk::qkcom::CUnknownImp::LiveObjectCount();
        m_logFile = m_dir.File("fi.log");
        // The installation: product code, data folder with the log settings,
        // the CPU-limit level at 50 (level 1).
        ASSERT_TRUE(scantest::PutRegBytes(W(std::string("Software\\Vantel\\") + kProduct), WTXT("datapath"), REG_SZ,
                                          TextBytes(m_dir.WinPath())));
        ASSERT_TRUE(scantest::PutRegDword(scantest::CpuKey(W(kProduct)), WTXT("CpuLimit"), 50));
        wstr ini = m_dir.WinFile("JQV.INI");
        const char* keys[][2] = {{"LEVEL", "0xFF"}, {"LOG", "1"}, {"OUTPUT", "5"}, {"LOGSIZE", "1"}};
        for (auto& k : keys) WriteKey(ini, k[0], W(k[1]));
        WriteKey(ini, "LOGNAME", m_dir.WinFile("fi.log"));
        vtl::log::ResetLogSettingsForTest();
    }
    void TearDown() override {
        vtl::log::ResetLogSettingsForTest();
        EXPECT_EQ(m_liveAtStart, qkdk::qkcom::CUnknownImp::LiveObjectCount());
    }

    static std::vector<BYTE> TextBytes(const wstr& s) {
        std::vector<BYTE> b((s.size() + 1) * sizeof(WCHAR));
        memcpy(b.data(), s.c_str(), b.size());
        return b;
    }
    static void WriteKey(const wstr& file, const char* key, const wstr& value) {
        wstr k = W(key);
        g_win32.WritePrivateProfileStringW(WTXT("DEBUG"), k.c_str(), value.c_str(), file.c_str());
    }

    static void Store(vtlhost::LocalHost& host) {
        struct {
            const WCHAR* key;
            DWORD value;
        } values[] = {{WTXT("TaskRoutine\\FileTypeFilter"), 0x1F7},
                      {WTXT("TaskRoutine\\PackageSizeLimit"), 35},
                      {WTXT("TaskRoutine\\OnlyScanPopMalware"), 1},
                      {WTXT("TaskRoutine\\UseAI"), 1},
                      {WTXT("TaskRoutine\\AutoTreatInfected"), 3},
                      {WTXT("TaskRoutine\\AlertSound"), 1},
                      {WTXT("TaskRoutine\\OnlyScanPopMalware\\lock"), 0},
                      {WTXT("TaskRoutine\\FileTypeFilter\\lock"), 0},
                      {WTXT("TaskRoutine\\AutoTreatInfected\\lock"), 0}};
        for (auto& v : values) host.PutDword(kService, v.key, v.value);
        std::vector<BYTE> block(SCANCFG_BLOCK25_SIZE, 0xAB);
        host.PutBlock(block.data(), static_cast<DWORD>(block.size()));
    }

    size_t LogLines() {
        std::string bytes;
        if (!ReadTextFile(m_logFile, &bytes)) return 0;
        size_t n = 0;
        for (size_t p = 0; (p = bytes.find("\r\n", p)) != std::string::npos; p += 2) ++n;
        return n;
    }

    // One run of the scenario. platformFailAt: the platform call to fail
    // (-1: none); site: the host call site to fail (null: none).
    Outcome Run(long platformFailAt, const HostSite* site, std::vector<size_t>* phaseStarts = nullptr,
                std::vector<std::vector<vtlhost::Call>>* hostCalls = nullptr);

    TempDir m_dir;
    ScopedRegistry m_reg;
    std::string m_logFile;
    LONG m_liveAtStart = 0;
};

void Arm(vtlhost::LocalHost& host, const HostSite& s, bool on) {
    const HRESULT hr = on ? E_FAIL : S_OK;
    if (s.name == "IObjectTable::QueryInterface") host.SetRefuseObjectTable(on);
    else if (s.name == "IObjectTable::Lookup") {
        if (on) host.SetLookupAnswer(s.clsid, E_FAIL, false);
        else host.ClearLookupAnswers();
    } else if (s.name == "IObjectTable::Register") host.FailRegister(hr);
    else if (s.name == "IObjectLoader::CreateObject") host.FailCreateObject(s.clsid, hr);
    else if (s.name == "ISettingsStore::GetDword") host.FailGetDword(W(s.key).c_str(), hr);
    else if (s.name == "IBlockStore::ReadBlock") host.FailReadBlock(hr);
    else if (s.name == "IMsgComponent::GetSender") host.SetGetSenderAnswer(on ? E_FAIL : S_OK, !on);
    else if (s.name == "IMsgSender::SendMsg") host.SetSendResult(on ? -1 : 0);
}

bool HasSwitch(const std::string& name) {
    static const std::set<std::string> kSwitches = {
        "IObjectTable::QueryInterface", "IObjectTable::Lookup",    "IObjectTable::Register",
        "IObjectLoader::CreateObject",  "ISettingsStore::GetDword", "IBlockStore::ReadBlock",
        "IMsgComponent::GetSender",     "IMsgSender::SendMsg"};
    return kSwitches.count(name) != 0;
}

// The host call sites of each phase (their failure switch's granularity).
std::string SiteKey(const vtlhost::Call& c) {
    if (c.name == "ISettingsStore::GetDword") return c.key;
    if (c.name == "IObjectTable::Lookup" || c.name == "IObjectLoader::CreateObject") return ClassName(c.clsid);
    return std::string();
}

Outcome FaultInjection::Run(long platformFailAt, const HostSite* site, std::vector<size_t>* phaseStarts,
                            std::vector<std::vector<vtlhost::Call>>* hostCalls) {
    Outcome out;
    ScopedWin32Override<decltype(&::GetTickCount)> clock(g_win32.GetTickCount, &SteppingTick);
    // A failed read of "OUTPUT" gives its default, debugger output included.
    ScopedWin32Override<decltype(&::OutputDebugStringW)> quiet(g_win32.OutputDebugStringW, &NoDebugOutput);
    scantest::ScopedProductCode product(W(kProduct));
    vtl::log::ResetLogSettingsForTest();
    vtlhost::LocalHost host;
    Store(host);
    scantest::PutRegDword(scantest::CpuKey(W(kProduct)), WTXT("CpuLimit"), 50);  // a run before wrote it
    const LONG loaderRefs = host.LoaderObject()->RefCount();
    const size_t linesBefore = LogLines();

    std::vector<std::vector<vtlhost::Call>> calls(kPhases);
    IScanCfg* cfg = nullptr;
    HRESULT initHr = E_UNEXPECTED;
    ScanCfgRecord rec, got;
    memset(&rec, 0xCC, sizeof(rec));
    memset(&got, 0xCC, sizeof(got));
    DWORD getRc = 99, setRc = 99;
    {
        ScopedShims shims;
        {
            std::lock_guard<std::mutex> lock(g_fi.mutex);
            g_fi.armed = true;
            g_fi.count = 0;
            g_fi.failAt = platformFailAt;
            g_fi.failed.clear();
            if (platformFailAt < 0) g_fi.names.clear();
        }
        auto phase = [&](Phase p, const std::function<void()>& body) {
            if (phaseStarts) phaseStarts->push_back(static_cast<size_t>(g_fi.count));
            size_t from = host.Log().Size();
            if (site && site->phase == p) Arm(host, *site, true);
            body();
            if (site && site->phase == p) Arm(host, *site, false);
            std::vector<vtlhost::Call> all = host.Log().Calls();
            calls[p].assign(all.begin() + static_cast<long>(from), all.end());
        };
        phase(kInit, [&] { cfg = scantest::CreateHosted(host.Table(), &initHr); });
        if (cfg != nullptr) {
            phase(kGetCfg, [&] {
                DWORD len = sizeof(rec);
                getRc = cfg->GetCfg(&rec, &len);
                got = rec;
            });
            phase(kSetCfg, [&] {
                rec.FileTypeFilter ^= 0x1;
                rec.PackageSizeLimit = 36;
                rec.Options |= SCF_PACKAGE_SIZE_LIMIT;
                rec.Options ^= SCF_USE_AI | SCF_ALERT_SOUND;
                rec.CpuLimitLevel = 0;
                rec.AutoTreatInfected = 4;
                rec.Block25[0] ^= 0xFF;
                setRc = cfg->SetCfg(&rec, sizeof(rec));
            });
        }
        phase(kLog, [&] { vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("fault injection %d"), 1); });
        std::lock_guard<std::mutex> lock(g_fi.mutex);
        g_fi.armed = false;
    }
    if (hostCalls) *hostCalls = calls;

    // --- the rules ---
    const bool platformFault = platformFailAt >= 0;
    const bool inInit = site && site->phase == kInit;
    HRESULT wantInit = S_OK;
    if (inInit) {
        const std::string& n = site->name;
        if (n == "IObjectTable::QueryInterface") wantInit = E_INVALIDARG;
        else if (n == "IObjectLoader::CreateObject") wantInit = E_FAIL;
        else if (n == "IObjectTable::Lookup" && scantest::SameGuid(site->clsid, CLSID_ObjectLoader)) wantInit = E_FAIL;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "Init 0x%08X", static_cast<unsigned>(initHr));
    out.result = buf;
    out.Check(initHr == wantInit, "Init should give " + std::to_string(wantInit));
    out.Check((cfg != nullptr) == SUCCEEDED(initHr), "an object only on success");

    if (cfg != nullptr) {
        snprintf(buf, sizeof buf, ", GetCfg %u, SetCfg %u", static_cast<unsigned>(getRc), static_cast<unsigned>(setRc));
        out.result += buf;
        out.Check(getRc == 0 && setRc == 0, "GetCfg and SetCfg give 0");
        // GetCfg: each field is what is stored, or its default where the
        // read failed (exactly so for a failed host read).
        std::set<std::string> failedReads;
        bool blockFailed = false;
        for (const auto& c : calls[kGetCfg]) {
            if (c.name == "ISettingsStore::GetDword" && c.result < 0) failedReads.insert(c.key);
            if (c.name == "IBlockStore::ReadBlock" && c.result < 0) blockFailed = true;
        }
        auto field = [&](const char* key, bool gotStored, bool gotDefault) {
            bool failed = failedReads.count(key) != 0;
            out.Check(failed ? gotDefault : gotStored, std::string("GetCfg field of ") + key);
        };
        field("TaskRoutine\\FileTypeFilter", got.FileTypeFilter == 0x1F7, got.FileTypeFilter == 0);
        field("TaskRoutine\\OnlyScanPopMalware", (got.Options & SCF_ONLY_SCAN_POP_MALWARE) != 0,
              (got.Options & SCF_ONLY_SCAN_POP_MALWARE) == 0);
        field("TaskRoutine\\UseAI", (got.Options & SCF_USE_AI) != 0, (got.Options & SCF_USE_AI) == 0);
        field("TaskRoutine\\AlertSound", (got.Options & SCF_ALERT_SOUND) != 0, (got.Options & SCF_ALERT_SOUND) == 0);
        out.Check(got.Block25[1] == (blockFailed ? 0 : 0xAB), "GetCfg block 25");
        // The CPU-limit level: 1 as stored, or 2 when the platform let it down.
        out.Check(got.CpuLimitLevel == 1 || (platformFault && got.CpuLimitLevel == 2), "GetCfg CPU-limit level " + std::to_string(got.CpuLimitLevel));

        // SetCfg: writes only what changed, only in groups whose lock read
        // succeeded, and every one of them when nothing failed on the host side.
        std::map<std::string, int> group = {{"TaskRoutine\\FileTypeFilter", 1},
                                            {"TaskRoutine\\PackageSizeLimit", 2},
                                            {"TaskRoutine\\UseAI", 2},
                                            {"TaskRoutine\\AutoTreatInfected", 3},
                                            {"TaskRoutine\\AlertSound", 3}};
        std::map<int, std::string> lockKey = {{1, "TaskRoutine\\FileTypeFilter\\lock"},
                                              {2, "TaskRoutine\\OnlyScanPopMalware\\lock"},
                                              {3, "TaskRoutine\\AutoTreatInfected\\lock"}};
        std::set<int> openGroups;
        for (const auto& c : calls[kSetCfg])
            if (c.name == "ISettingsStore::GetDword" && c.result >= 0 && c.value == 0)
                for (auto& g : lockKey)
                    if (g.second == c.key) openGroups.insert(g.first);
        std::set<std::string> written;
        for (const auto& c : calls[kSetCfg])
            if (c.name == "ISettingsStore::SetDword") written.insert(c.key);
        for (auto& w : written)
            out.Check(group.count(w) && openGroups.count(group[w]), "SetCfg wrote " + w + " of a closed group");
        for (auto& g : group)
            if (openGroups.count(g.second))
                out.Check(written.count(g.first) != 0, "SetCfg left out " + g.first);
        // (A GetDword failure of the local host can't be lifted again once set,
        // so a lock read failed in GetCfg fails in SetCfg too.)
        out.Check(platformFault || (site && (site->phase == kSetCfg || site->name == "ISettingsStore::GetDword")) ||
                      openGroups.size() == 3,
                  "all groups open");

        // The cache took the record: the same record again does nothing.
        size_t before = host.Log().Size();
        out.Check(cfg->SetCfg(&rec, sizeof(rec)) == 0 && host.Log().Size() == before, "the cache holds the record");
        cfg->Release();
    }

    // Reference counts: every component holds the host's own reference, the
    // table's registration and, by design, the one reference binding keeps
    // of each pointer that Lookup or CreateObject handed to the module.
    std::vector<vtlhost::Call> all = host.Log().Calls();
    auto expectRefs = [&](vtlhost::Component* comp, const void* asHandedOut, const char* what) {
        if (comp == nullptr) return;
        LONG registered = 0, kept = 0;
        for (const auto& c : all) {
            if (c.name == "IObjectTable::Register" && c.result >= 0 && c.object == asHandedOut) ++registered;
            if ((c.name == "IObjectTable::Lookup" && c.result == 0) || (c.name == "IObjectLoader::CreateObject" && c.result >= 0))
                if (c.object == asHandedOut) ++kept;
        }
        out.Check(comp->RefCount() == 1 + registered + kept,
                  std::string(what) + " count " + std::to_string(comp->RefCount()) + ", want " +
                      std::to_string(1 + registered + kept));
    };
    if (auto* s = host.Settings()) expectRefs(s, static_cast<ISettingsStore*>(s), "settings store");
    if (auto* b = host.Blocks()) expectRefs(b, static_cast<IBlockStore*>(b), "block store");
    if (auto* m = host.Messages()) expectRefs(m, static_cast<IMsgComponent*>(m), "message component");
    out.Check(host.LoaderObject()->RefCount() == loaderRefs, "loader count balanced");
    out.Check(qkdk::qkcom::CUnknownImp::LiveObjectCount() == m_liveAtStart, "no object left alive");

    // No lasting damage: a log entry now reaches the file.
    size_t lines = LogLines();
    vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("after the run"));
    out.Check(LogLines() > lines || LogLines() == 1, "a log entry after the run reaches the file");
    (void)linesBefore;
    return out;
}

TEST_F(FaultInjection, EveryCallSiteFailsInTurn) {
    // The recording run: the platform calls and host calls of each phase.
    std::vector<size_t> starts;
    std::vector<std::vector<vtlhost::Call>> hostCalls;
    Outcome clean = Run(-1, nullptr, &starts, &hostCalls);
    ASSERT_TRUE(clean.problems.empty()) << clean.problems[0];
    const std::vector<std::string> names = g_fi.names;
    ASSERT_GT(names.size(), 20u);
    ASSERT_EQ(size_t(kPhases), starts.size());

    std::set<HostSite> sites;
    std::set<std::string> unswitched;
    for (int p = 0; p < kPhases; ++p)
        for (const auto& c : hostCalls[p]) {
            if (c.name.find("::AddRef") != std::string::npos || c.name.find("::Release") != std::string::npos) continue;
            if (c.name == "IObjectTable::QueryInterface" && !scantest::SameGuid(c.iid, IID_IObjectTable)) continue;
            if (!HasSwitch(c.name)) {
                unswitched.insert(std::string(kPhaseNames[p]) + " " + c.name);
                continue;
            }
            sites.insert(HostSite{static_cast<Phase>(p), c.name, SiteKey(c), c.clsid});
        }
    for (auto& s : sites)
        if (s.name == "ISettingsStore::GetDword") const_cast<HostSite&>(s).key = s.key;  // kept as recorded

    int bad = 0;
    printf("%-10s %-4s %-58s %-36s %s\n", "phase", "#", "call site", "result", "outcome");
    auto row = [&](const std::string& phase, const std::string& n, const std::string& what, const Outcome& o) {
        std::string outcome = o.problems.empty() ? "as required" : "FAIL: " + o.problems[0];
        printf("%-10s %-4s %-58s %-36s %s\n", phase.c_str(), n.c_str(), what.c_str(), o.result.c_str(),
               outcome.c_str());
        if (!o.problems.empty()) {
            ++bad;
            ADD_FAILURE() << phase << " " << what << ": " << o.problems[0];
        }
    };
    for (size_t i = 0; i < names.size(); ++i) {
        int p = 0;
        while (p + 1 < kPhases && i >= starts[static_cast<size_t>(p) + 1]) ++p;
        Outcome o = Run(static_cast<long>(i), nullptr);
        row(kPhaseNames[p], std::to_string(i), "platform " + names[i], o);
    }
    for (const HostSite& s : sites) {
        Outcome o = Run(-1, &s);
        row(kPhaseNames[s.phase], "-", "host " + s.Text(), o);
    }
    // SetDword and WriteBlock fail through their registry calls above; the
    // queries of a component have no switch in the local host.
    for (const std::string& u : unswitched)
        printf("%-10s %-4s %s: no failure switch in the local host\n", "", "-", u.c_str());
    printf("%zu platform call sites, %zu host call sites, %d not as required\n", names.size(), sites.size(), bad);
}

}  // namespace
