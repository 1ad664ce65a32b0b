// Reading a registry value from the Linux registry file while the file is
// unchanged: with 10 keys and with 10,000 keys the cost should be the same
// (one stat of the file, hashed lookups), not grow with the file. And what
// one parsed document of a large file costs: its time and its memory per
// byte of the file.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench_temp.h"
#include "platform/posix/reg_edit.h"
#include "platform/posix/reg_text.h"
#include "platform/win32.h"
#include "util/utf.h"

namespace {

using vtl::platform::g_win32;

// A registry file with `keys` keys under HKLM\Software\VtlBench, each with two
// values; VTL_REGISTRY_FILE points at it for the life of the object.
class BenchRegistry {
public:
    explicit BenchRegistry(int keys) {
        m_dir = m_folder.Path();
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
        unsetenv("VTL_REGISTRY_FILE");  // m_folder goes with the file, its lock file, what a write left
    }

private:
    vtlbench::TempFolder m_folder{"vtlbench"};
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

// A registry file of `keys` unrelated keys, as a large installation's file
// holds them: about 159 bytes a key, 15.9 MB at 100,000.
std::string UnrelatedKeys(int keys) {
    std::string text = "Windows Registry Editor Version 5.00\n";
    text.reserve(static_cast<size_t>(keys) * 170);
    for (int i = 0; i < keys; ++i) {
        char buf[512];
        snprintf(buf, sizeof buf,
                 "\n[HKEY_LOCAL_MACHINE\\Software\\Unrelated\\Vendor%03d\\Product%06d\\Settings]\n"
                 "\"InstallPath\"=\"C:\\\\Program Files\\\\Vendor%03d\\\\Product%06d\"\n\"Enabled\"=dword:%08x\n",
                 i % 500, i, i % 500, i, i & 1);
        text += buf;
    }
    return text;
}

size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The process's resident bytes.
size_t Resident() {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// One document of the file: the time to parse it (from the bytes in memory,
// which it keeps) and the heap it holds, text included, per byte of the file
// (counter bytes_per_file_byte: what the heap handed out, which counts the
// untouched rest of the arena's last block), the resident memory it added
// (rss_per_file_byte, the largest of the iterations: memory freed by one
// iteration and used again by the next is resident already); then the time
// to free it (free_ms).
void BM_ParseLargeRegDocument(benchmark::State& state) {
    const std::string text = UnrelatedKeys(static_cast<int>(state.range(0)));
    double perByte = 0, rssPerByte = 0, freeMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const size_t before = HeapInUse();
        const size_t residentBefore = Resident();
        std::string bytes = text;
        state.ResumeTiming();
        auto doc = std::make_unique<vtl::platform::posix::RegDocument>();
        vtl::platform::posix::RegDamage damage;
        if (!vtl::platform::posix::ParseRegDocument(std::move(bytes), doc.get(), &damage)) {
            state.SkipWithError("the text does not parse");
            return;
        }
        state.PauseTiming();
        perByte = static_cast<double>(HeapInUse() - before) / static_cast<double>(text.size());
        rssPerByte = std::max(rssPerByte, static_cast<double>(Resident() - residentBefore) / static_cast<double>(text.size()));
        const auto t0 = std::chrono::steady_clock::now();
        doc.reset();
        freeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.counters["bytes_per_file_byte"] = perByte;
    state.counters["rss_per_file_byte"] = rssPerByte;
    state.counters["free_ms"] = freeMs;
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseLargeRegDocument)->Arg(100000)->Unit(benchmark::kMillisecond);

// One value set through an open key, each time to new data (a locked
// rewrite of the file), or to the data it has (no lock, no write).
void BM_RegSetValue(benchmark::State& state) {
    BenchRegistry reg(10);
    HKEY key = nullptr;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\VtlBench\\Key00001", 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS) {
        state.SkipWithError("the key is missing");
        return;
    }
    const bool same = state.range(0) != 0;
    DWORD n = 0;
    for (auto _ : state) {
        if (!same) ++n;
        if (g_win32.RegSetValueExW(key, u"CpuLimit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4) !=
            ERROR_SUCCESS) {
            state.SkipWithError("the set failed");
            break;
        }
    }
    g_win32.RegCloseKey(key);
}
BENCHMARK(BM_RegSetValue)->ArgName("same")->Arg(0)->Arg(1);

// One value set in that document, as a write makes it (the edit and its
// check; no file): it should cost no more than a parse of the document.
// lines 1: a dword set again, one line in place of one; lines 2: the value
// goes from one line to two and back at every set, which reads the whole
// edited text back.
void BM_SetValueInLargeRegDocument(benchmark::State& state) {
    vtl::platform::posix::RegDocument doc;
    vtl::platform::posix::RegDamage damage;
    if (!vtl::platform::posix::ParseRegDocument(UnrelatedKeys(static_cast<int>(state.range(0))), &doc, &damage)) {
        state.SkipWithError("the text does not parse");
        return;
    }
    const std::vector<vtl::platform::WString> path = {u"HKEY_LOCAL_MACHINE", u"Software", u"Unrelated", u"Vendor007",
                                                      u"Product000007", u"Settings"};
    const bool twoLines = state.range(1) == 2;
    DWORD n = 0;
    for (auto _ : state) {
        ++n;
        std::vector<BYTE> data = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), 0, 0};
        DWORD type = REG_DWORD;
        if (twoLines && n % 2 == 0) {
            data.resize(30);  // past the 24 bytes of a hex list's first line
            type = REG_BINARY;
        }
        if (vtl::platform::posix::RegDocSetValue(&doc, path, u"Enabled", type, data) != ERROR_SUCCESS) {
            state.SkipWithError("the set failed");
            return;
        }
    }
}
BENCHMARK(BM_SetValueInLargeRegDocument)
    ->ArgNames({"keys", "lines"})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
