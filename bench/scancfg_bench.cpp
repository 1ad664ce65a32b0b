// The scan settings module as the reference host uses it: a GetCfg + SetCfg
// round trip through the module loaded at run time, with the local host
// components storing in a registry file; and one `scancfg show` as a whole
// process (start, load, read, print, exit).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostlocal/hostlocal.h"
#include "vtlscancfg.h"

namespace {

const WCHAR kRoot[] = WTXT("Software\\VtlBench\\ScanCfgHost");
const WCHAR kService[] = WTXT("PqsService");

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
        char tmpl[] = "/tmp/vtlbench-scancfg-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        m_file = m_dir + "/registry.reg";
        setenv("VTL_REGISTRY_FILE", m_file.c_str(), 1);
        vtlhost::LocalHost host(kRoot);
        const WCHAR* keys[] = {WTXT("TaskRoutine\\FileTypeFilter"), WTXT("TaskRoutine\\PackageSizeLimit"),
                               WTXT("TaskRoutine\\OnlyScanPopMalware"), WTXT("TaskRoutine\\UseAI"),
                               WTXT("TaskRoutine\\AutoTreatInfected"), WTXT("TaskRoutine\\AlertSound")};
        for (const WCHAR* k : keys) host.PutDword(kService, k, 1);
        const WCHAR* locks[] = {WTXT("TaskRoutine\\OnlyScanPopMalware\\lock"), WTXT("TaskRoutine\\FileTypeFilter\\lock"),
                                WTXT("TaskRoutine\\AutoTreatInfected\\lock")};
        for (const WCHAR* k : locks) host.PutDword(kService, k, 0);
        std::vector<BYTE> block(SCANCFG_BLOCK25_SIZE, 0x5A);
        host.PutBlock(block.data(), static_cast<DWORD>(block.size()));
    }
    ~BenchInstall() {
        unsetenv("VTL_REGISTRY_FILE");
        unlink(m_file.c_str());
        rmdir(m_dir.c_str());
    }

private:
    std::string m_dir, m_file;
};

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);

// The module loaded with dlopen and one component created with the host's table.
class LoadedComponent {
public:
    explicit LoadedComponent(vtlhost::LocalHost& host) {
        m_handle = dlopen(PathFromEnv("VTL_MODULE_PATH", "libvtlscancfg.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) return;
        auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(m_handle, "DllGetClassObject"));
        void* pv = nullptr;
        if (getClassObject == nullptr || getClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv) < 0) return;
        auto* factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
        void* object = nullptr;
        if (factory->CreateInstanceWithHost(host.Table(), nullptr, IID_IScanCfg, &object) >= 0)
            m_cfg = static_cast<IScanCfg*>(object);
        factory->Release();
    }
    ~LoadedComponent() {
        if (m_cfg != nullptr) m_cfg->Release();
        if (m_handle != nullptr) dlclose(m_handle);
    }
    IScanCfg* Get() const { return m_cfg; }

private:
    void* m_handle = nullptr;
    IScanCfg* m_cfg = nullptr;
};

// One read and one write of a changed record (UseAI toggles, so every write
// stores a setting and block 25 and sends both messages).
void BM_ScanCfgGetSetRoundTrip(benchmark::State& state) {
    BenchInstall install;
    vtlhost::LocalHost host(kRoot);
    LoadedComponent component(host);
    if (component.Get() == nullptr) {
        state.SkipWithError("the module could not be loaded or created (set VTL_MODULE_PATH)");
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
