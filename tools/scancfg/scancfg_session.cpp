// Messages to the user, and what every command that reads the settings does
// first: check the registry and the store, load the module, create the
// component with the local host, read the record and the locks.
#include "scancfg_cli.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/registry_file.h"
#include "scancfg_errors.h"
#include "util/handle.h"
#include "util/utf.h"

namespace scancfg {
namespace cli {

using vtl::util::Utf16ToUtf8;
using vtl::util::Utf8ToUtf16;

const std::string kService = Utf16ToUtf8(kServiceW);

namespace {

// The module finds the installation through NetConfig.ini beside the program
// that loads it; without one it answers its defaults and keeps nothing in
// the installation's keys. Says so, and which copy to run.
void WarnWithoutInstallation() {
    std::error_code ec;
    const std::string folderText = FolderOf(SelfPath());
    if (const std::string problem = FolderProblem(folderText); !problem.empty()) {
        std::fprintf(stderr, "scancfg: warning: %s\n", Printable(problem).c_str());
        return;
    }
    const std::filesystem::path folder = std::filesystem::u8path(folderText);
    if (std::filesystem::exists(folder / "NetConfig.ini", ec)) return;
    std::string copy = "the copy of scancfg in the installation's folder (scancfg demo puts one there)";
#ifndef _WIN32
    // A demo installation keeps its registry file beside its copy of scancfg.
    if (const char* file = std::getenv("VTL_REGISTRY_FILE"); file != nullptr && *file != 0) {
        const std::filesystem::path dir = std::filesystem::u8path(file).parent_path();
        if (std::filesystem::exists(dir / "NetConfig.ini", ec) && std::filesystem::exists(dir / "scancfg", ec))
            copy = (dir / "scancfg").u8string();
    }
#endif
    std::fprintf(stderr,
                 "scancfg: warning: no NetConfig.ini beside this program (%s): the module finds no installation and "
                 "answers its defaults; run %s\n",
                 Printable(folder.u8string()).c_str(), Printable(copy).c_str());
}

}  // namespace

int UsageError(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "scancfg: %s\n", Printable(message).c_str());
    return kExitUsage;
}

int Failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "scancfg: %s\n", Printable(message).c_str());
    return kExitFailure;
}

void PrintJson(const Json& j) {
    // Text that is not UTF-8 (a Linux path) is replaced, never thrown over.
    std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

std::string StoreName(const Options& o) { return "HKLM\\" + o.store; }

// The registry the program works on: on Linux a file that the environment
// names. A missing or refused one stops every command before anything is
// read or written (nothing is created).
int CheckRegistry() {
    using vtl::platform::RegistryFileState;
    const vtl::platform::RegistryFileReport r = vtl::platform::CheckRegistryFile();
    const std::string demo = "; scancfg demo makes an installation with its registry file";
    const std::string path = QuotePath(r.path);
    switch (r.state) {
        case RegistryFileState::kSystem:
        case RegistryFileState::kOk:
            return kExitOk;
        case RegistryFileState::kNoVariable:
            return Failure("no registry: set VTL_REGISTRY_FILE to the installation's .reg file" + demo);
        case RegistryFileState::kMissing:
            return Failure("VTL_REGISTRY_FILE names " + path + ", which does not exist; nothing was created" + demo);
        case RegistryFileState::kNotRegular:
            return Failure("VTL_REGISTRY_FILE names " + path + ", which is not a registry file: " + r.problem + demo);
        case RegistryFileState::kTooLarge:
            return Failure("the registry file " + path + " is refused: " + r.problem);
        case RegistryFileState::kUnreadable:
            return Failure("cannot read the registry file " + path + ": " + r.problem);
        case RegistryFileState::kDamaged:
            return Failure("the registry file " + path + " is damaged at line " + std::to_string(r.line) + ": " +
                           r.problem + "; it was left as it is: repair that line (or put back a copy) and run again");
    }
    return Failure("the registry file can't be used");
}

int ParseCommandArgs(const Options& o, std::initializer_list<CommandFlag> flags, std::vector<std::string>* operands) {
    const std::string notTaken = o.command + " does not take ";
    const std::string seeHelp = "; see scancfg " + o.command + " --help";
    bool json = false, quiet = false;
    for (const auto& a : o.args) {
        const CommandFlag* flag = nullptr;
        for (const CommandFlag& f : flags)
            if (a == f.name) flag = &f;
        if (flag != nullptr) {
            *flag->on = true;
            json |= a == "--json";
            quiet |= a == "--quiet";
        } else if (operands == nullptr || (a.size() > 1 && a[0] == '-' && a.find('=') == std::string::npos)) {
            return UsageError(notTaken + QuoteArg(a) + seeHelp);
        } else {
            operands->push_back(a);
        }
    }
    if (json && quiet) return UsageError(o.command + " takes --json or --quiet, not both");
    return kExitOk;
}

// The store key must exist: a typo must not create a store of its own.
int CheckStore(const Options& o) {
    if (KeyExists(Utf8ToUtf16(o.store))) return kExitOk;
    return Failure("the settings store " + StoreName(o) +
                   " does not exist; nothing was read or created (check --store; scancfg demo makes an "
                   "installation with its store)");
}

std::string ModulePath(const Options& o) { return o.module.empty() ? DefaultModulePath() : o.module; }

int OpenSession(const Options& o, Session* s) {
    if (int rc = CheckRegistry()) return rc;
    if (int rc = CheckStore(o)) return rc;
    WarnWithoutInstallation();
    std::string error;
    if (!s->module.Load(ModulePath(o), &error)) return Failure(error);
    s->host.reset(new vtlhost::LocalHost(Utf8ToUtf16(o.store).c_str()));
    s->cfg = s->module.Create(s->host->Table(), &error);
    if (s->cfg == nullptr) return Failure(error);
    return kExitOk;
}

int ReadRecord(Session* s, ScanCfgRecord* record) {
    ULONG cb = sizeof *record;
    ULONG code = s->cfg->GetCfg(record, &cb);
    if (code != SCANCFG_OK)
        return Failure("the module could not read the settings (GetCfg returned " + std::to_string(code) +
                       (code == SCANCFG_BAD_LENGTH ? ", record length " + std::to_string(cb) + " expected; the module does not match this program" : "") +
                       ")");
    return kExitOk;
}

LockState ReadLock(vtlhost::LocalHost& host, const st::LockGroup& g) {
    LockState l;
    l.stored = host.GetStoredDword(kServiceW, g.lockKey, &l.value);
    return l;
}

std::string NotSetWhy(const st::LockGroup& g) {
    return std::string("no lock value in the store, which holds the changes back as a lock does (scancfg lock ") +
           g.name + " off allows them)";
}

// Why the module answered a setting from its defaults, or empty when it read
// the value (from the store, or the CPU limit from the installation's key).
std::string DefaultReason(vtlhost::LocalHost& host, const Field& f) {
    if (f.setting->source == st::SettingSource::kCpuLimitRegistry) {
        const WString code = ProductCode();
        const std::optional<WString> cpuKey = CpuLimitKey(code);
        if (!cpuKey) return NoCpuLimitKeyWhy(code);
        const std::string name = "HKLM\\" + Utf16ToUtf8(*cpuKey);
        if (!KeyExists(*cpuKey)) return name + " does not exist";
        vtl::util::RegKey key;
        DWORD v = 0, cb = sizeof v;
        if (vtl::platform::g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, cpuKey->c_str(), 0, KEY_QUERY_VALUE,
                                                 key.Receive()) != ERROR_SUCCESS ||
            vtl::platform::g_win32.RegQueryValueExW(key.Get(), st::kCpuLimitValue, nullptr, nullptr,
                                                    reinterpret_cast<BYTE*>(&v), &cb) != ERROR_SUCCESS)
            return name + " has no readable value " + Utf16ToUtf8(st::kCpuLimitValue);
        return std::string();
    }
    DWORD v = 0;
    if (!host.GetStoredDword(kServiceW, f.setting->key, &v))
        return Utf16ToUtf8(f.setting->key) + " is not in the store";
    return std::string();
}

}  // namespace cli
}  // namespace scancfg
