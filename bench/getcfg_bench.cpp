// GetCfg against the local host, side by side with loops of only the calls it
// cannot avoid: the platform calls of the CPU-limit lookup (the installation
// file, the registry key, the value query) and the host's store calls. What
// GetCfg costs beyond both is the module's own work.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench_temp.h"
#include "framework/std_cls_factory.h"
#include "hostlocal.h"
#include "platform/win32.h"
#include "scan_settings/scan_cfg.h"
#include "scan_settings/settings_table.h"
#include "util/wstr.h"
#include "util/utf.h"

using vtl::platform::g_win32;
namespace st = vtl::scan_settings;

namespace {

// A demo installation in a temporary folder: the "executable" lies there, with
// NetConfig.ini beside it, and the registry file holds the product's keys.
struct Installation {
    vtlbench::TempFolder folder{"vtlbench"};
    std::string dir{folder.Path()};
    vtl::util::WString exe;

    Installation() {
        FILE* ini = fopen((dir + "/NetConfig.ini").c_str(), "wb");
        fputs("[SETTING]\r\nINI=BENCH.release\r\n", ini);
        fclose(ini);
        FILE* reg = fopen((dir + "/registry.reg").c_str(), "wb");
        fputs("Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\vantel\\BENCH\\NQT\\cfg\\PqsService\\ResourceCtrl]\r\n"
              "\"CpuLimit\"=dword:00000032\r\n",
              reg);
        fclose(reg);
        setenv("VTL_REGISTRY_FILE", (dir + "/registry.reg").c_str(), 1);
        std::string win = "Z:" + dir + "/bench.exe";
        for (char c : win) exe += static_cast<char16_t>(c == '/' ? '\\' : c);
        s_exe = exe.c_str();
        g_win32.GetModuleFileNameW = &FakeModuleFileName;
    }
    ~Installation() {
        vtl::platform::RestoreWin32Api();
    }

    static const WCHAR* s_exe;
    static DWORD WINAPI FakeModuleFileName(HMODULE, LPWSTR out, DWORD cch) {
        DWORD n = 0;
        while (s_exe[n] && n + 1 < cch) {
            out[n] = s_exe[n];
            ++n;
        }
        out[n] = 0;
        return n;
    }
};
const WCHAR* Installation::s_exe = nullptr;

IScanCfg* CreateBound(vtlhost::LocalHost& host) {
    void* pv = nullptr;
    if (DllGetClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv) != S_OK) return nullptr;
    auto* factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
    pv = nullptr;
    factory->CreateInstanceWithHost(host.Table(), nullptr, IID_IScanCfg, &pv);
    factory->Release();
    return static_cast<IScanCfg*>(pv);
}

// The store keys that one GetCfg reads: the settings, then the locks.
std::vector<const WCHAR*> StoreKeys() {
    std::vector<const WCHAR*> keys;
    for (const st::ScanSetting& s : st::kSettings)
        if (s.source == st::SettingSource::kStore) keys.push_back(s.key);
    for (const st::LockGroup& g : st::kLockGroups) keys.push_back(g.lockKey);
    return keys;
}
const std::vector<const WCHAR*> kStoreKeys = StoreKeys();

// Block 25 as an installation stores it: a full block of varied bytes, so that
// each GetCfg reads (and the layer decodes) its hex text as a real call does.
bool PutRealBlock(vtlhost::LocalHost& host) {
    std::vector<BYTE> block(SCANCFG_BLOCK25_SIZE);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>((i * 7 + 3) & 0xFF);
    return host.PutBlock(block.data(), static_cast<DWORD>(block.size()));
}

void BM_GetCfg(benchmark::State& state) {
    Installation install;
    vtlhost::LocalHost host;
    for (const WCHAR* key : kStoreKeys) host.PutDword(st::kService, key, 1);
    if (!PutRealBlock(host)) {
        state.SkipWithError("block 25 could not be stored");
        return;
    }
    IScanCfg* cfg = CreateBound(host);
    if (cfg == nullptr) {
        state.SkipWithError("no bound CScanCfg");
        return;
    }
    ScanCfgRecord record;
    DWORD cb = sizeof record;
    for (auto _ : state) {
        DWORD code = cfg->GetCfg(&record, &cb);
        benchmark::DoNotOptimize(code);
        host.Log().Clear();
    }
    if (record.CpuLimitLevel != 1) state.SkipWithError("the CPU-limit level was not read from the registry");
    if (record.Block25[1] != 10) state.SkipWithError("block 25 was not read from the registry");
    cfg->Release();
}
BENCHMARK(BM_GetCfg);

// The platform calls of one GetCfg: the installation file beside the
// executable, then the CPU-limit key opened, queried and closed.
void BM_GetCfgPlatformCallsOnly(benchmark::State& state) {
    Installation install;
    WCHAR path[260];
    WCHAR code[260];
    WCHAR cpuKey[260];
    vtl::util::BoundedPrintf(cpuKey, 260, st::kCpuLimitKeyFormat, u"BENCH");
    HKEY probe = nullptr;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, cpuKey, 0, KEY_QUERY_VALUE, &probe) != ERROR_SUCCESS) {
        state.SkipWithError("the CPU-limit key of the installation is missing");
        return;
    }
    g_win32.RegCloseKey(probe);
    for (auto _ : state) {
        DWORD n = g_win32.GetModuleFileNameW(nullptr, path, 260);
        WCHAR* slash = path + n;
        while (slash > path && *slash != u'\\') --slash;
        memcpy(slash, u"\\NetConfig.ini", sizeof(u"\\NetConfig.ini"));
        g_win32.GetPrivateProfileStringW(u"SETTING", u"INI", u"", code, 260, path);
        HKEY key = nullptr;
        if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, cpuKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            DWORD value = 0xFFFFFFFF;
            DWORD cb = sizeof value;
            g_win32.RegQueryValueExW(key, st::kCpuLimitValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb);
            benchmark::DoNotOptimize(value);
            g_win32.RegCloseKey(key);
        }
    }
}
BENCHMARK(BM_GetCfgPlatformCallsOnly);

// The host's side of one GetCfg: the reads of the settings and locks and of the block,
// called straight on the local host's components.
void BM_GetCfgHostCallsOnly(benchmark::State& state) {
    Installation install;
    vtlhost::LocalHost host;
    for (const WCHAR* key : kStoreKeys) host.PutDword(st::kService, key, 1);
    if (!PutRealBlock(host)) {
        state.SkipWithError("block 25 could not be stored");
        return;
    }
    IScanCfg* cfg = CreateBound(host);  // makes the two stores
    if (cfg == nullptr || host.Settings() == nullptr || host.Blocks() == nullptr) {
        state.SkipWithError("no local host stores");
        return;
    }
    ISettingsStore* settings = host.Settings();
    IBlockStore* blocks = host.Blocks();
    BYTE block[SCANCFG_BLOCK25_SIZE];
    for (auto _ : state) {
        DWORD v = 0;
        for (const WCHAR* key : kStoreKeys) settings->GetDword(st::kService, key, &v, 0, 0);
        blocks->ReadBlock(SCANCFG_BLOCK_NUMBER, block);
        benchmark::DoNotOptimize(v);
        host.Log().Clear();
    }
    cfg->Release();
}
BENCHMARK(BM_GetCfgHostCallsOnly);

}  // namespace
