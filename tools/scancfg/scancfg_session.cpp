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

// The copy of scancfg to run instead of this one: the copy in the
// installation's folder (a demo installation keeps one beside its registry file).
std::string CopyToRun() {
    std::string copy = "the copy of scancfg in the installation's folder (scancfg demo puts one there)";
#ifndef _WIN32
    std::error_code ec;
    if (const char* file = std::getenv("VTL_REGISTRY_FILE"); file != nullptr && *file != 0) {
        const std::filesystem::path dir = std::filesystem::u8path(file).parent_path();
        if (std::filesystem::exists(dir / "NetConfig.ini", ec) && std::filesystem::exists(dir / "scancfg", ec))
            copy = (dir / "scancfg").u8string();
    }
#endif
    return copy;
}

// Why a file could not be opened for reading, in words that say what must change.
std::string WhyFileUnreadable(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED: return "this account may not read it (access denied)";
        case ERROR_NOT_ENOUGH_MEMORY: return "the process ran out of memory";
        case 4: return "the process may open no more files (ulimit -n); raise the limit";
        case ERROR_SHARING_VIOLATION: return "another process holds it open; run again when it is done";
        case ERROR_INVALID_NAME:
            return "its path has a folder name that a Windows path can't carry (a \\ in it, or bytes that are not UTF-8)";
        case ERROR_FILENAME_EXCED_RANGE: return "its path is too long";
        default: return "it can't be opened (Win32 code " + std::to_string(code) + "); check the file and its folder";
    }
}

}  // namespace

std::string NoInstallationWhy() {
    const std::string folderText = FolderOf(SelfPath());
    if (std::string problem = FolderProblem(folderText); !problem.empty()) return problem;
    if (!ProductCode().empty()) return std::string();
    // The module reads NetConfig.ini beside the program by its Windows path.
    const WString iniPath = WinFolderOf(ExeWinPath()) + WTXT("\\NetConfig.ini");
    using vtl::platform::g_win32;
    const vtl::util::FileHandle ini(g_win32.CreateFileW(iniPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD code = ini.Valid() ? 0 : g_win32.GetLastError();
    const std::string where = QuotePath(folderText);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return "no NetConfig.ini beside this program (" + where + ")";
    if (code != 0) return "NetConfig.ini beside this program (" + where + ") can't be read: " + WhyFileUnreadable(code);
    return "NetConfig.ini beside this program (" + where + ") names no product ([SETTING] INI=<product code>.ini)";
}

// The module finds the installation through NetConfig.ini beside the program
// that loads it; without one it answers its defaults and keeps nothing in
// the installation's keys. Refused unless the defaults are asked for, then said.
int CheckInstallation(bool defaultsAsked) {
    const std::string why = NoInstallationWhy();
    if (why.empty()) return kExitOk;
    if (!defaultsAsked)
        return Failure("the module finds no installation: " + why + "; it would answer its defaults. Run " +
                       CopyToRun() + " (show, get and export take --defaults to print the defaults); nothing was "
                       "read or written");
    std::fprintf(stderr, "scancfg: warning: the module finds no installation: %s; the values are its defaults\n",
                 Printable(why).c_str());
    return kExitOk;
}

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

std::string JsonText(const Json& j) {
    // Text that is not UTF-8 (a Linux path) is replaced, never thrown over.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void PrintJson(const Json& j) { std::fputs(JsonText(j).c_str(), stdout); }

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
    bool json = false, quiet = false, endOfOptions = false;
    for (size_t i = 0; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        if (!endOfOptions && a == "--") {
            endOfOptions = true;
            continue;
        }
        const CommandFlag* flag = nullptr;
        std::string inlineValue;
        bool hasInline = false;
        if (!endOfOptions && a.size() > 1 && a[0] == '-') {
            const size_t eq = a.find('=');
            const std::string name = a.substr(0, eq);
            for (const CommandFlag& f : flags)
                if (name == f.name || (f.shortName != nullptr && a == f.shortName)) flag = &f;
            if (flag != nullptr && eq != std::string::npos) {
                if (flag->value == nullptr)
                    return UsageError(std::string(flag->name) + " takes no value (" + QuoteArg(a) + "); write " +
                                      flag->name + " alone" + seeHelp);
                hasInline = true;
                inlineValue = a.substr(eq + 1);
            }
        }
        if (flag != nullptr) {
            if (flag->value != nullptr) {
                if (!hasInline) {
                    if (i + 1 >= o.args.size())
                        return UsageError(std::string(flag->name) + " needs a value, e.g. " + flag->name + " " +
                                          flag->example + seeHelp);
                    inlineValue = o.args[++i];
                }
                if (inlineValue.empty()) return UsageError(std::string(flag->name) + " needs a value that is not empty" + seeHelp);
                *flag->value = inlineValue;
            }
            if (flag->on != nullptr) *flag->on = true;
            json |= std::string(flag->name) == "--json";
            quiet |= std::string(flag->name) == "--quiet";
        } else if (operands == nullptr ||
                   (!endOfOptions && a.size() > 1 && a[0] == '-' && a.find('=') == std::string::npos)) {
            return UsageError(notTaken + QuoteArg(a) + seeHelp);
        } else if (!endOfOptions && a.size() > 2 && a[0] == '-' && a[1] == '-') {
            // "--json=pretty" and the like: an option given a value, not a NAME=VALUE.
            return UsageError(notTaken + "the option " + QuoteArg(a.substr(0, a.find('='))) + seeHelp);
        } else {
            operands->push_back(a);
        }
    }
    if (json && quiet) return UsageError(o.command + " takes --json or --quiet, not both");
    return kExitOk;
}

// The store key must exist: a typo must not create a store of its own.
// A store that can't be opened for another reason (out of memory, a refused
// registry file) says so: it is not a missing store.
int CheckStore(const Options& o) {
    const WString store = Utf8ToUtf16(o.store);
    vtl::util::RegKey key;
    const LONG code = store.empty() ? static_cast<LONG>(ERROR_FILE_NOT_FOUND)
                                    : vtl::platform::g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, store.c_str(), 0,
                                                                           KEY_QUERY_VALUE, key.Receive());
    if (code == ERROR_SUCCESS) return kExitOk;
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        return Failure(WhyReadFailed(code, StoreName(o)) + "; nothing was written");
    return Failure("the settings store " + StoreName(o) +
                   " does not exist; nothing was read or created (check --store; scancfg demo makes an "
                   "installation with its store)");
}

std::string ModulePath(const Options& o) { return o.module.empty() ? DefaultModulePath() : o.module; }

int OpenSession(const Options& o, Session* s, bool defaultsAsked) {
    if (int rc = CheckRegistry()) return rc;
    if (int rc = CheckStore(o)) return rc;
    if (int rc = CheckInstallation(defaultsAsked)) return rc;
    std::string error;
    if (!s->module.Load(ModulePath(o), &error)) return Failure(error);
    s->host = std::make_unique<vtlhost::LocalHost>(Utf8ToUtf16(o.store).c_str());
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

namespace {

// Whether a store read's code means "nothing stored" rather than a failure.
bool NothingStored(LONG code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

LockState ReadLock(vtlhost::LocalHost& host, const st::LockGroup& g) {
    LockState l;
    const LONG code = host.ReadStoredDword(kServiceW, g.lockKey, &l.value);
    l.stored = code == ERROR_SUCCESS;
    if (!l.stored && !NothingStored(code)) l.error = code;
    return l;
}

Json LockJson(const LockState& l) { return Json{{"state", l.Name()}, {"changesHeldBack", l.HeldBack()}}; }

int CheckStoreReads(const Options& o, vtlhost::LocalHost& host) {
    auto check = [&](const WCHAR* key) {
        DWORD v = 0;
        const LONG code = host.ReadStoredDword(kServiceW, key, &v);
        if (code == ERROR_SUCCESS || NothingStored(code)) return kExitOk;
        return Failure(WhyReadFailed(code, StoreName(o) + "\\" + kService + "\\" + Utf16ToUtf8(key)) +
                       "; nothing was written");
    };
    for (const auto& s : st::kSettings)
        if (s.source == st::SettingSource::kStore)
            if (int rc = check(s.key)) return rc;
    for (const auto& g : st::kLockGroups)
        if (int rc = check(g.lockKey)) return rc;
    // The CPU limit, which the module reads from the installation's key.
    const std::optional<WString> cpuKey = CpuLimitKey(ProductCode());
    if (!cpuKey) return kExitOk;
    using vtl::platform::g_win32;
    vtl::util::RegKey key;
    const std::string name = "HKLM\\" + Utf16ToUtf8(*cpuKey);
    LONG code = g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, cpuKey->c_str(), 0, KEY_QUERY_VALUE, key.Receive());
    if (code == ERROR_SUCCESS) {
        DWORD v = 0, cb = sizeof v;
        code = g_win32.RegQueryValueExW(key.Get(), st::kCpuLimitValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    }
    if (code == ERROR_SUCCESS || NothingStored(code) || code == ERROR_MORE_DATA) return kExitOk;
    return Failure(WhyReadFailed(code, name) + "; nothing was written");
}

std::string NoProductWhy() {
    std::string why = NoInstallationWhy();
    return why.empty() ? "NetConfig.ini beside this program named no product when the module read it" : why;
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
        if (!cpuKey) return code.empty() ? NoProductWhy() : NoCpuLimitKeyWhy(code);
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
