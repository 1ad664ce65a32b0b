// Fuzzes SetCfg on arbitrary records against the recording local host. The
// lock values, whether GetCfg runs first, and one to three records come from
// the input. The writes that the change rules give are worked out here from
// the record, a model of the object's cache and the locks, and compared with
// the host's call log: a locked group is never written, the writes are
// exactly those the rules give (keys, values, order), block 25 is stored on
// every change, nothing at all happens for an unchanged record, and the cache
// equals the last record accepted (submitting it again does nothing).
//
// Everything stays in memory: the local host keeps the stores' values in the
// host object, the CPU-limit key lives in the layer's own registry reading and
// writing a text in memory (SetRegistryImage), and a file call of any kind
// stops the run, so that no input writes a file.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <string>
#include <vector>

#include "framework/std_cls_factory.h"
#include "fuzz_support.h"
#include "hostlocal.h"
#include "platform/posix/reg_store.h"
#include "platform/win32.h"
#include "scan_settings/scan_cfg.h"
#include "util/com_ref.h"
#include "util/handle.h"

using namespace vtlfuzz;
using vtl::platform::g_win32;

namespace {

const WCHAR kService[] = WTXT("PqsService");
const WCHAR kProduct[] = WTXT("FZ");
const WCHAR kCpuKey[] = WTXT("SOFTWARE\\vantel\\FZ\\NQT\\cfg\\PqsService\\ResourceCtrl");

DWORD WINAPI FakeProfileString(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR out, DWORD size, LPCWSTR file) {
    if (out == nullptr || size == 0) return 0;
    const bool setting = app != nullptr && app[0] == 'S' && key != nullptr && key[0] == 'I';
    const WCHAR* text = setting ? kProduct : WTXT("");
    DWORD n = 0;
    for (; text[n] != 0 && n + 1 < size; ++n) out[n] = text[n];
    out[n] = 0;
    return n;
}
DWORD WINAPI FixedTick(void) { return 5000; }  // no log refresh: the log stays off

HANDLE WINAPI NoCreateFile(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    FUZZ_CHECK(false, "CreateFileW: an input would open a file");
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI NoWriteProfile(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) {
    FUZZ_CHECK(false, "WritePrivateProfileStringW: an input would write a file");
    return FALSE;
}

struct Write {
    std::string key;
    DWORD value;
    bool operator==(const Write& o) const { return key == o.key && value == o.value; }
};

DWORD CpuValue() {
    vtl::util::RegKey k;
    DWORD v = 0xDEAD, cb = sizeof(v);
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCpuKey, 0, KEY_QUERY_VALUE, k.Receive()) != ERROR_SUCCESS)
        return 0xDEAD;
    g_win32.RegQueryValueExW(k.Get(), WTXT("CpuLimit"), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    return v;
}

void SetCpuValue(DWORD v) {
    vtl::util::RegKey k;
    LONG r = g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCpuKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.Receive(),
                                     nullptr);
    if (r == ERROR_SUCCESS)
        r = g_win32.RegSetValueExW(k.Get(), WTXT("CpuLimit"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    FUZZ_CHECK(r == ERROR_SUCCESS, "setting CpuLimit in the registry image gave %ld", static_cast<long>(r));
}

// The writes the change rules give, in their order.
std::vector<Write> ExpectedWrites(const ScanCfgRecord& r, const ScanCfgRecord& c, const DWORD locks[3], bool* cpu) {
    std::vector<Write> w;
    *cpu = false;
    auto bit = [](DWORD opt, DWORD b) { return (opt & b) ? 1u : 0u; };
    if (locks[0] == 0 && ((r.FileTypeFilter ^ c.FileTypeFilter) & 0x1F7) != 0)
        w.push_back({"TaskRoutine\\FileTypeFilter", r.FileTypeFilter});
    if (locks[1] == 0) {
        if (((r.Options ^ c.Options) & SCF_PACKAGE_SIZE_LIMIT) != 0 || r.PackageSizeLimit != c.PackageSizeLimit)
            w.push_back({"TaskRoutine\\PackageSizeLimit", (r.Options & SCF_PACKAGE_SIZE_LIMIT) ? r.PackageSizeLimit : 0});
        if (((r.Options ^ c.Options) & SCF_ONLY_SCAN_POP_MALWARE) != 0)
            w.push_back({"TaskRoutine\\OnlyScanPopMalware", bit(r.Options, SCF_ONLY_SCAN_POP_MALWARE)});
        if (((r.Options ^ c.Options) & SCF_USE_AI) != 0) w.push_back({"TaskRoutine\\UseAI", bit(r.Options, SCF_USE_AI)});
        *cpu = r.CpuLimitLevel != c.CpuLimitLevel;
    }
    if (locks[2] == 0) {
        if (r.AutoTreatInfected != c.AutoTreatInfected) w.push_back({"TaskRoutine\\AutoTreatInfected", r.AutoTreatInfected});
        if (((r.Options ^ c.Options) & SCF_ALERT_SOUND) != 0)
            w.push_back({"TaskRoutine\\AlertSound", bit(r.Options, SCF_ALERT_SOUND)});
    }
    return w;
}

void FillRecord(FuzzedDataProvider& fdp, const ScanCfgRecord& base, ScanCfgRecord* r) {
    *r = base;
    // Each field kept or changed, so that equal and nearly equal records come up.
    uint8_t which = fdp.ConsumeIntegral<uint8_t>();
    if (which & 1) r->CpuLimitLevel = fdp.ConsumeIntegralInRange<DWORD>(0, 3) == 3 ? fdp.ConsumeIntegral<DWORD>()
                                                                                  : fdp.ConsumeIntegralInRange<DWORD>(0, 2);
    if (which & 2) r->AutoTreatInfected = fdp.ConsumeIntegral<DWORD>();
    if (which & 4) r->FileTypeFilter ^= fdp.ConsumeIntegral<DWORD>();
    if (which & 8) r->Options ^= fdp.ConsumeIntegral<DWORD>();
    if (which & 16) r->PackageSizeLimit = fdp.ConsumeIntegral<DWORD>();
    if (which & 32) r->Block25[fdp.ConsumeIntegralInRange<size_t>(0, sizeof(r->Block25) - 1)] ^= 0x5A;
    if (which & 64) r->Reserved[fdp.ConsumeIntegralInRange<size_t>(0, sizeof(r->Reserved) - 1)] ^= 1;
    if (which & 128) r->Locks ^= fdp.ConsumeIntegral<DWORD>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vtlhost::LocalHost* host = [] {
        // An empty registry, kept from input to input like the host.
        static std::string image = "Windows Registry Editor Version 5.00\n";
        vtl::platform::posix::SetRegistryImage(&image);
        g_win32.GetPrivateProfileStringW = &FakeProfileString;
        g_win32.GetTickCount = &FixedTick;
        g_win32.CreateFileW = &NoCreateFile;
        g_win32.WritePrivateProfileStringW = &NoWriteProfile;
        return new vtlhost::LocalHost(vtlhost::Storage::Memory);
    }();
    FuzzedDataProvider fdp(data, size);
    DWORD locks[3];
    const WCHAR* lockKeys[3] = {WTXT("TaskRoutine\\FileTypeFilter\\lock"), WTXT("TaskRoutine\\OnlyScanPopMalware\\lock"),
                                WTXT("TaskRoutine\\AutoTreatInfected\\lock")};
    for (int i = 0; i < 3; ++i) {
        locks[i] = fdp.ConsumeBool() ? 0 : fdp.ConsumeIntegral<DWORD>();
        host->PutDword(kService, lockKeys[i], locks[i]);
    }
    SetCpuValue(50);

    void* pv = nullptr;
    if (DllGetClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv) != S_OK) abort();
    auto factory = vtl::util::ComRef<qkdk::qkcom::IQKClassFactory>::Adopt(
        static_cast<qkdk::qkcom::IQKClassFactory*>(pv));
    void* obj = nullptr;
    HRESULT hr = factory->CreateInstanceWithHost(host->Table(), nullptr, IID_IScanCfg, &obj);
    factory.Reset();
    FUZZ_CHECK(hr == S_OK, "hosted creation failed: 0x%08X", static_cast<unsigned>(hr));
    auto cfg = vtl::util::ComRef<IScanCfg>::Adopt(static_cast<IScanCfg*>(obj));

    ScanCfgRecord cache;
    memset(&cache, 0, sizeof(cache));
    if (fdp.ConsumeBool()) {
        DWORD len = sizeof(cache);
        FUZZ_CHECK(cfg->GetCfg(&cache, &len) == 0, "GetCfg failed");
    }
    DWORD cpu = CpuValue();
    const int records = fdp.ConsumeIntegralInRange<int>(1, 3);
    for (int n = 0; n < records; ++n) {
        ScanCfgRecord rec;
        FillRecord(fdp, cache, &rec);
        const size_t from = host->Log().Size();
        FUZZ_CHECK(cfg->SetCfg(&rec, sizeof(rec)) == 0, "SetCfg did not give 0");
        const std::vector<vtlhost::Call> calls = host->Log().CallsFrom(from);
        const bool changed = memcmp(&rec, &cache, sizeof(rec)) != 0;
        if (!changed) {
            FUZZ_CHECK(calls.empty(), "an unchanged record made %zu host calls (first %s)", calls.size(),
                       calls[0].name.c_str());
            continue;
        }
        bool cpuChange = false;
        const std::vector<Write> want = ExpectedWrites(rec, cache, locks, &cpuChange);
        std::vector<Write> got;
        size_t blocks = 0, sends = 0;
        for (const auto& c : calls) {
            if (c.name == "ISettingsStore::SetDword") got.push_back({c.key, c.value});
            if (c.name == "IBlockStore::WriteBlock") {
                ++blocks;
                FUZZ_CHECK(c.bytes.size() == sizeof(rec.Block25) && memcmp(c.bytes.data(), rec.Block25, c.bytes.size()) == 0,
                           "block 25 stored is not the record's");
            }
            if (c.name == "IMsgSender::SendMsg") ++sends;
        }
        FUZZ_CHECK(got.size() == want.size(), "%zu writes, the rules give %zu (locks %u %u %u)", got.size(),
                   want.size(), locks[0], locks[1], locks[2]);
        for (size_t i = 0; i < got.size(); ++i)
            FUZZ_CHECK(got[i] == want[i], "write %zu: %s=%u, the rules give %s=%u", i, got[i].key.c_str(),
                       got[i].value, want[i].key.c_str(), want[i].value);
        FUZZ_CHECK(blocks == 1 && sends == 2, "%zu block writes and %zu sends for a changed record", blocks, sends);
        if (cpuChange) cpu = rec.CpuLimitLevel == 0 ? 100 : rec.CpuLimitLevel == 1 ? 50 : 20;
        FUZZ_CHECK(CpuValue() == cpu, "CpuLimit %u, expected %u", CpuValue(), cpu);
        cache = rec;
        // The cache took the record.
        const size_t again = host->Log().Size();
        FUZZ_CHECK(cfg->SetCfg(&rec, sizeof(rec)) == 0 && host->Log().Size() == again, "the cache is not the record");
    }
    cfg.Reset();
    host->Log().Clear();
    return 0;
}
