// Reading a registry value from the Linux registry file while the file is
// unchanged: with 10 keys and with 10,000 keys the cost should be the same
// (one stat of the file, hashed lookups), not grow with the file.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include "platform/win32.h"
#include "util/utf.h"

namespace {

using vtl::platform::g_win32;

// A registry file with `keys` keys under HKLM\Software\VtlBench, each with two
// values; VTL_REGISTRY_FILE points at it for the life of the object.
class BenchRegistry {
public:
    explicit BenchRegistry(int keys) {
        char tmpl[] = "/tmp/vtlbench-reg-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        m_file = m_dir + "/registry.reg";
        std::string text = "Windows Registry Editor Version 5.00\n";
        for (int i = 0; i < keys; ++i) {
            char buf[256];
            snprintf(buf, sizeof buf,
                     "\n[HKEY_LOCAL_MACHINE\\Software\\VtlBench\\Key%05d]\n\"CpuLimit\"=dword:%08x\n"
                     "\"datapath\"=\"C:\\\\Data\\\\%05d\"\n",
                     i, i, i);
            text += buf;
        }
        FILE* f = fopen(m_file.c_str(), "wb");
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        setenv("VTL_REGISTRY_FILE", m_file.c_str(), 1);
    }
    ~BenchRegistry() {
        unsetenv("VTL_REGISTRY_FILE");
        unlink(m_file.c_str());
        rmdir(m_dir.c_str());
    }

private:
    std::string m_dir, m_file;
};

// One query through an open key.
void BM_RegQueryValue(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    BenchRegistry reg(keys);
    char path[64];
    snprintf(path, sizeof path, "Software\\VtlBench\\Key%05d", keys / 2);
    vtl::util::WString wpath(path, path + strlen(path));
    HKEY h = nullptr;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        DWORD v = 0, cb = 4;
        LONG r = g_win32.RegQueryValueExW(h, u"CpuLimit", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(v);
    }
    g_win32.RegCloseKey(h);
}
BENCHMARK(BM_RegQueryValue)->Arg(10)->Arg(10000);

// Open, query, close: what the module does for every read.
void BM_RegOpenQueryClose(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    BenchRegistry reg(keys);
    char path[64];
    snprintf(path, sizeof path, "Software\\VtlBench\\Key%05d", keys / 2);
    vtl::util::WString wpath(path, path + strlen(path));
    for (auto _ : state) {
        HKEY h = nullptr;
        g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_QUERY_VALUE, &h);
        WCHAR buf[260];
        DWORD cb = sizeof buf;
        LONG r = g_win32.RegQueryValueExW(h, u"datapath", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
        g_win32.RegCloseKey(h);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RegOpenQueryClose)->Arg(10)->Arg(10000);

}  // namespace
