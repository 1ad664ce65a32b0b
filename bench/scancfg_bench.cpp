// The scan settings module as the reference host uses it: a GetCfg + SetCfg
// round trip through the module loaded at run time (by scancfg's loader, with
// the public header's view of IScanCfg), with the local host components
// storing in a registry file; and one `scancfg show` as a whole process
// (start, load, read, print, exit). A program of its own, vtl_host_bench:
// the benchmarks that link the module's internals are another (vtl_bench).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_temp.h"
#include "hostlocal.h"
#include "scan_settings/settings_table.h"
#include "scancfg/scancfg_module.h"

namespace {

namespace st = vtl::scan_settings;

const WCHAR kRoot[] = WTXT("Software\\VtlBench\\ScanCfgHost");

std::string BuildDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    std::string dir = self.substr(0, self.find_last_of('/'));   // build/<preset>/bench
    return dir.substr(0, dir.find_last_of('/'));                 // build/<preset>
}

std::string PathFromEnv(const char* name, const char* fileInBuildDir) {
    const char* v = getenv(name);
    return v != nullptr && *v ? std::string(v) : BuildDir() + "/" + fileInBuildDir;
}

// A registry file of its own with the store's settings, open locks and block 25.
class BenchInstall {
public:
    BenchInstall() {
        m_dir = m_folder.Path();
        m_file = m_dir + "/registry.reg";
        setenv("VTL_REGISTRY_FILE", m_file.c_str(), 1);
        vtlhost::LocalHost host(kRoot);
        for (const st::ScanSetting& s : st::kSettings)
            if (s.source == st::SettingSource::kStore) host.PutDword(st::kService, s.key, 1);
        for (const st::LockGroup& g : st::kLockGroups) host.PutDword(st::kService, g.lockKey, 0);
        std::vector<BYTE> block(SCANCFG_BLOCK25_SIZE, 0x5A);
        host.PutBlock(block.data(), static_cast<DWORD>(block.size()));
    }
    ~BenchInstall() {
        unsetenv("VTL_REGISTRY_FILE");
        unlink(m_file.c_str());
        rmdir(m_dir.c_str());
    }

private:
    vtlbench::TempFolder m_folder{"vtlbench"};
    std::string m_dir, m_file;
};

// One component created with the host's table from the module, which
// scancfg's loader loads once and keeps loaded.
class LoadedComponent {
public:
    explicit LoadedComponent(vtlhost::LocalHost& host) {
        static scancfg::Module module;
        static const bool loaded = module.Load(PathFromEnv("VTL_MODULE_PATH", scancfg::kModuleFileName), &m_error);
        if (loaded) m_cfg = module.Create(host.Table(), &m_error);
    }
    scancfg::ScanCfgApi* Get() const { return m_cfg.Get(); }
    const std::string& Error() const { return m_error; }

private:
    std::string m_error;
    vtl::util::ComRef<scancfg::ScanCfgApi> m_cfg;
};

// One read and one write of a changed record (UseAI toggles, so every write
// stores a setting and block 25 and sends both messages).
void BM_ScanCfgGetSetRoundTrip(benchmark::State& state) {
    BenchInstall install;
    vtlhost::LocalHost host(kRoot);
    LoadedComponent component(host);
    if (component.Get() == nullptr) {
        const std::string why = "the module could not be loaded or created (set VTL_MODULE_PATH): " + component.Error();
        state.SkipWithError(why.c_str());
        return;
    }
    ScanCfgRecord record;
    for (auto _ : state) {
        ULONG cb = sizeof record;
        if (component.Get()->GetCfg(&record, &cb) != SCANCFG_OK) {
            state.SkipWithError("GetCfg failed");
            break;
        }
        record.Options ^= SCF_USE_AI;
        if (component.Get()->SetCfg(&record, sizeof record) != SCANCFG_OK) {
            state.SkipWithError("SetCfg failed");
            break;
        }
        host.Log().Clear();  // the host records every call; keep the record from growing
    }
}
BENCHMARK(BM_ScanCfgGetSetRoundTrip);

// `scancfg show` as a whole process, its output thrown away.
void BM_ScancfgShowProcess(benchmark::State& state) {
    BenchInstall install;
    const std::string program = PathFromEnv("VTL_SCANCFG_PATH", "scancfg");
    if (access(program.c_str(), X_OK) != 0) {
        state.SkipWithError("scancfg not found (set VTL_SCANCFG_PATH)");
        return;
    }
    const std::string root = "--store=Software\\VtlBench\\ScanCfgHost";
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), root.c_str(), "show", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("scancfg show failed");
            break;
        }
    }
}
BENCHMARK(BM_ScancfgShowProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
