// scancfg: the reference host of the scan settings module. Loads the module at
// run time, creates its component with the local host components, and shows
// and edits the scan settings of the scheduled scan task.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlocal.h"
#include "platform/registry_file.h"
#include "scancfg_demo.h"
#include "scancfg_fields.h"
#include "scancfg_install.h"
#include "scancfg_module.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#endif

using namespace scancfg;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const WCHAR* const kServiceW = vtl::scan_settings::kService;
const std::string kService = ToUtf8(kServiceW);

const char kProgramHelp[] =
    "usage: scancfg [--module PATH] [--store KEY] COMMAND [ARGS]\n"
    "\n"
    "Shows and edits the scan settings of the scheduled scan task of the service\n"
    "\"PqsService\", through the scan settings module and this program's own host\n"
    "components.\n"
    "\n"
    "commands:\n"
    "  show [--json] [--block]     every setting of the record, the locks, block 25\n"
    "  set NAME=VALUE ...          change settings; tells which were stored and which a lock held back\n"
    "  lock [GROUP on|off]         lock or unlock a group of settings (the administrator's side)\n"
    "  demo [--dir DIR]            make a demo installation in a folder of its own and run through it\n"
    "  help [COMMAND]              this text, or the help of one command\n"
    "\n"
    "options:\n"
    "  --module PATH   the module to load (default: the module beside this program)\n"
    "  --store KEY     the registry key under HKEY_LOCAL_MACHINE that holds this host's settings\n"
    "                  store and block store (default: Software\\Vantel\\ScanCfg\\HostStore)\n"
    "  --help, -h      help of the program or of the command\n"
    "  --version       the version of this program\n"
    "\n"
    "The installation, as the module finds it from the program that loads it (run the\n"
    "copy of scancfg in the installation's folder; scancfg demo makes one):\n"
    "  NetConfig.ini beside the program     [SETTING] INI=<product code>.ini\n"
    "  HKLM\\Software\\Vantel\\<product code>  value datapath: the data folder\n"
    "  HKLM\\SOFTWARE\\vantel\\<product code>\\NQT\\cfg\\PqsService\\ResourceCtrl\n"
    "                                       value CpuLimit (REG_DWORD): the CPU-limit level\n"
    "  <data folder>\\JQV.INI                [DEBUG] the log settings\n"
    "  HKLM\\<--store key>                   this program's settings store and block 25\n"
    "\n"
    "environment:\n"
    "  VTL_REGISTRY_FILE   (Linux) the .reg file that stands for the registry: a regular\n"
    "                      file that must exist; a damaged one is refused and left alone\n"
    "\n"
    "messages (set prints them as they arrive): a changed record makes the module send\n"
    "  802  first, a payload of zeros: the scan settings were changed\n"
    "  200  then the broadcast to the suite: MonID 1003 (the scan settings) changed in\n"
    "       ChangeArea 7\n"
    "  Both go out whenever the record differs from the one read, also when a lock held\n"
    "  every change back: they announce a change request, not what was stored.\n"
    "\n"
    "Exit status: 0 done (for set: every change is in effect), 1 failure (a change not\n"
    "stored, or the module, host, registry or installation failed), 2 usage error.\n";

const char kHelpHelp[] =
    "usage: scancfg help [COMMAND]\n"
    "\n"
    "Prints the help of the program, or of one command: show, set, lock, demo, help.\n"
    "scancfg COMMAND --help does the same.\n";

const char kShowHelp[] =
    "usage: scancfg show [--json] [--block]\n"
    "\n"
    "Reads the scan settings through the module and prints every field of the record:\n"
    "CpuLimitLevel with its meaning, AutoTreatInfected, FileTypeFilter, the option bits\n"
    "by name, PackageSizeLimit, block 25 as its size and FNV-1a 64-bit digest, and the\n"
    "lock bits by group.\n"
    "\n"
    "  --json    the same as one JSON object\n"
    "  --block   also block 25 as a hex dump (in JSON: \"hex\")\n";

const char kLockHelp[] =
    "usage: scancfg lock [GROUP on|off]\n"
    "\n"
    "Sets the administrator's lock of a group of settings in the host's settings store;\n"
    "while a group is locked the module stores none of its settings. Without arguments,\n"
    "lists the groups and their state. Groups:\n";

const char kDemoHelp[] =
    "usage: scancfg demo [--dir DIR]\n"
    "\n"
    "Creates a complete demo installation in DIR (default: a fresh folder under the\n"
    "temporary folder): a copy of this program and of the module, NetConfig.ini beside\n"
    "it, the product key with its data path, the CPU-limit key, a log settings file with\n"
    "logging on"
#ifndef _WIN32
    ", and the registry file (VTL_REGISTRY_FILE)"
#endif
    ". Then runs the copy there: shows the settings, changes some, locks a\n"
    "group, tries again, and shows what was stored, what a lock held back, the messages\n"
    "and the log file's lines.\n";

std::string SetHelp() {
    std::string s =
        "usage: scancfg set [--follow-log] NAME=VALUE ...\n"
        "\n"
        "Reads the record, changes the named settings, hands it to the module, reads it\n"
        "again and tells for each change: stored, unchanged, held back (by which lock) or\n"
        "not stored (and why). Exit status 0 only when every change is in effect, else 1.\n"
        "The messages the module sent (802, then the broadcast 200; see scancfg --help)\n"
        "come before the report. Numbers are decimal or 0x hexadecimal; flags are on/off\n"
        "(also 1/0, true/false). Nothing is written when any argument is wrong.\n"
        "\n"
        "  --follow-log   afterwards print the lines the module added to its log file\n"
        "\n"
        "settings:\n";
    for (const auto& f : Fields()) {
        char line[256];
        std::snprintf(line, sizeof line, "  %-19s %-7s %-11s %s\n", f.name.c_str(),
                      f.kind == FieldKind::Flag ? "on|off" : "number", f.group->name, f.about.c_str());
        s += line;
    }
    s += "\n(the third column is the lock group that holds the setting back)\n";
    return s;
}

std::string LockHelp() {
    std::string s = kLockHelp;
    for (const auto& g : LockGroups()) s += "  " + std::string(g.name) + std::string(12 - std::strlen(g.name), ' ') + g.covers + "\n";
    return s;
}

struct Options {
    std::string module;
    std::string store = kDefaultStore;
    std::string command;
    std::vector<std::string> args;
    bool help = false;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "scancfg: %s\n", message.c_str());
    return kExitUsage;
}

int Failure(const std::string& message) {
    std::fprintf(stderr, "scancfg: %s\n", message.c_str());
    return kExitFailure;
}

// The module, the local host and the component, in the order they must end.
struct Session {
    Module module;
    std::unique_ptr<vtlhost::LocalHost> host;
    vtl::util::ComRef<ScanCfgApi> cfg;
    ~Session() {
        cfg.Reset();
        host.reset();
    }
};

// The registry the program works on: on Linux a file that the environment
// names. A missing or refused one stops every command before anything is
// read or written (nothing is created).
int CheckRegistry() {
    using vtl::platform::RegistryFileState;
    const vtl::platform::RegistryFileReport r = vtl::platform::CheckRegistryFile();
    const std::string demo = "; scancfg demo makes an installation with its registry file";
    switch (r.state) {
        case RegistryFileState::kSystem:
        case RegistryFileState::kOk:
            return kExitOk;
        case RegistryFileState::kNoVariable:
            return Failure("no registry: set VTL_REGISTRY_FILE to the installation's .reg file" + demo);
        case RegistryFileState::kMissing:
            return Failure("VTL_REGISTRY_FILE names " + r.path + ", which does not exist; nothing was created" + demo);
        case RegistryFileState::kNotRegular:
            return Failure("VTL_REGISTRY_FILE names " + r.path + ", which is not a registry file: " + r.problem + demo);
        case RegistryFileState::kTooLarge:
            return Failure("the registry file " + r.path + " is refused: " + r.problem);
        case RegistryFileState::kUnreadable:
            return Failure("cannot read the registry file " + r.path + ": " + r.problem);
        case RegistryFileState::kDamaged:
            return Failure("the registry file " + r.path + " is damaged at line " + std::to_string(r.line) + ": " +
                           r.problem + "; it was left as it is: repair that line (or put back a copy) and run again");
    }
    return Failure("the registry file can't be used");
}

// The module finds the installation through NetConfig.ini beside the program
// that loads it; without one it answers its defaults and keeps nothing in
// the installation's keys. Says so, and which copy to run.
void WarnWithoutInstallation() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::u8path(FolderOf(SelfPath()));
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
                 folder.u8string().c_str(), copy.c_str());
}

int OpenSession(const Options& o, Session* s) {
    if (int rc = CheckRegistry()) return rc;
    WarnWithoutInstallation();
    std::string error;
    const std::string path = o.module.empty() ? DefaultModulePath() : o.module;
    if (!s->module.Load(path, &error)) return Failure(error);
    s->host.reset(new vtlhost::LocalHost(FromUtf8(o.store).c_str()));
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

// --- show --------------------------------------------------------------------------

std::string HexDump(const BYTE* data, size_t size) {
    std::string out;
    char line[128];
    for (size_t off = 0; off < size; off += 16) {
        int n = std::snprintf(line, sizeof line, "    %04zx ", off);
        std::string text(line, static_cast<size_t>(n));
        std::string chars;
        for (size_t i = off; i < off + 16; ++i) {
            if (i < size) {
                std::snprintf(line, sizeof line, " %02x", data[i]);
                text += line;
                chars += (data[i] >= 0x20 && data[i] < 0x7f) ? static_cast<char>(data[i]) : '.';
            } else {
                text += "   ";
            }
        }
        out += text + "  " + chars + "\n";
    }
    return out;
}

bool AllZero(const BYTE* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

nlohmann::ordered_json RecordJson(const ScanCfgRecord& r, bool withBlock) {
    nlohmann::ordered_json j;
    j["service"] = kService;
    j["CpuLimitLevel"] = r.CpuLimitLevel;
    j["CpuLimitMeaning"] = CpuLimitMeaning(r.CpuLimitLevel);
    j["CpuLimitPercent"] = CpuLimitPercent(r.CpuLimitLevel);
    j["AutoTreatInfected"] = r.AutoTreatInfected;
    j["FileTypeFilter"] = r.FileTypeFilter;
    j["Options"] = r.Options;
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    for (const auto& f : Fields())
        if (f.kind == FieldKind::Flag) options[f.name] = GetField(r, f) != 0;
    j["options"] = options;
    j["PackageSizeLimit"] = r.PackageSizeLimit;
    nlohmann::ordered_json block;
    block["size"] = SCANCFG_BLOCK25_SIZE;
    block["fnv1a64"] = Hex64(Fnv1a64(r.Block25, sizeof r.Block25));
    block["allZero"] = AllZero(r.Block25, sizeof r.Block25);
    if (withBlock) {
        std::string hex;
        char b[3];
        for (BYTE c : r.Block25) {
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        block["hex"] = hex;
    }
    j["Block25"] = block;
    j["ReservedAllZero"] = AllZero(r.Reserved, sizeof r.Reserved);
    j["Locks"] = r.Locks;
    nlohmann::ordered_json locks = nlohmann::ordered_json::object();
    for (const auto& g : LockGroups()) locks[g.name] = (r.Locks & g.bit) != 0;
    j["locks"] = locks;
    return j;
}

void PrintRecord(const ScanCfgRecord& r, bool withBlock) {
    std::printf("Scan settings of the scheduled scan task of \"%s\"\n", kService.c_str());
    std::printf("  CpuLimitLevel       %lu  %s\n", static_cast<unsigned long>(r.CpuLimitLevel), CpuLimitMeaning(r.CpuLimitLevel));
    // The level comes from the installation's registry key; say so when the
    // module can only have answered its default.
    const wstr code = ProductCode();
    if (code.empty())
        std::printf("    (the module's default: NetConfig.ini beside this program names no product, [SETTING] INI=...)\n");
    else if (!KeyExists(CpuLimitKey(code)))
        std::printf("    (the module's default: HKLM\\%s does not exist)\n", ToUtf8(CpuLimitKey(code)).c_str());
    std::printf("  AutoTreatInfected   %lu\n", static_cast<unsigned long>(r.AutoTreatInfected));
    std::printf("  FileTypeFilter      %s\n", Hex32(r.FileTypeFilter).c_str());
    std::printf("  Options             %s\n", Hex32(r.Options).c_str());
    for (const auto& f : Fields())
        if (f.kind == FieldKind::Flag) std::printf("    %-19s %s\n", f.name.c_str(), GetField(r, f) ? "on" : "off");
    std::printf("  PackageSizeLimit    %lu%s\n", static_cast<unsigned long>(r.PackageSizeLimit),
                (r.Options & SCF_PACKAGE_SIZE_LIMIT) ? "" : "  (not applied: PackageSizeLimitOn is off)");
    std::printf("  Block25             %u bytes, FNV-1a 64 %s%s\n", SCANCFG_BLOCK25_SIZE,
                Hex64(Fnv1a64(r.Block25, sizeof r.Block25)).c_str(), AllZero(r.Block25, sizeof r.Block25) ? " (all zero)" : "");
    if (withBlock) std::fputs(HexDump(r.Block25, sizeof r.Block25).c_str(), stdout);
    std::printf("  Reserved            %u bytes%s\n", SCANCFG_RESERVED_SIZE, AllZero(r.Reserved, sizeof r.Reserved) ? ", all zero" : ", NOT all zero");
    std::printf("  Locks               %s\n", Hex32(r.Locks).c_str());
    for (const auto& g : LockGroups())
        std::printf("    %-19s %-9s %s\n", g.name, (r.Locks & g.bit) ? "locked" : "unlocked", g.covers.c_str());
}

int CmdShow(const Options& o) {
    bool json = false, block = false;
    for (const auto& a : o.args) {
        if (a == "--json") json = true;
        else if (a == "--block") block = true;
        else return UsageError("show does not take " + QuoteArg(a) + "; see scancfg show --help");
    }
    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    ScanCfgRecord r;
    if (int rc = ReadRecord(&s, &r)) return rc;
    if (json) std::printf("%s\n", RecordJson(r, block).dump(2).c_str());
    else PrintRecord(r, block);
    return kExitOk;
}

// --- set ---------------------------------------------------------------------------

std::string ValueText(const Field& f, DWORD v) {
    using vtl::scan_settings::SettingKind;
    if (f.kind == FieldKind::Flag) return v ? "on" : "off";
    if (f.setting->kind == SettingKind::kBitMask) return Hex32(v);
    std::string s = std::to_string(v);
    if (f.setting->source == vtl::scan_settings::SettingSource::kCpuLimitRegistry)
        s += " (" + std::string(CpuLimitMeaning(v)) + ")";
    return s;
}

// Prints each message the module sends as the host's sender receives it.
void ShowMessagesAsTheyArrive(vtlhost::LocalHost& host) {
    host.SetMessageObserver([](const vtlhost::Call& c) {
        LONG monId = 0;
        DWORD area = 0;
        if (c.bytes.size() >= 272) {
            std::memcpy(&area, &c.bytes[264], 4);
            std::memcpy(&monId, &c.bytes[268], 4);
        }
        std::printf("message %lu  %zu bytes  MonID=%ld ChangeArea=%s  (sender returned %ld)\n",
                    static_cast<unsigned long>(c.value), c.bytes.size(), static_cast<long>(monId), Hex32(area).c_str(),
                    static_cast<long>(c.result));
        std::fflush(stdout);
    });
}

long long FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return -1;
    return static_cast<long long>(in.tellg());
}

// Why a change is not in effect: held back by a lock, or not stored.
struct NotInEffect {
    bool byLock;
    std::string why;
};

NotInEffect WhyNotInEffect(vtlhost::LocalHost& host, const Edit& e, const ScanCfgRecord& before) {
    const LockGroup& g = *e.field->group;
    DWORD lock = 0;
    if (!host.GetStoredDword(kServiceW, g.lockKey, &lock))
        return {true, std::string("the lock setting of group ") + g.name +
                          " is not in the store, which counts as locked (scancfg lock " + g.name +
                          " off creates it unlocked)"};
    if (lock != 0) return {true, std::string("group ") + g.name + " is locked (scancfg lock " + g.name + " off lifts the lock)"};
    const vtl::scan_settings::ScanSetting& s = *e.field->setting;
    if (!e.field->isSwitch && s.field != nullptr && s.changeMask != vtl::scan_settings::kAllBits &&
        ((before.*s.field ^ e.value) & s.changeMask) == 0) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(s.changeMask));
        return {false, std::string("only bits outside ") + mask + " changed, and the module compares only the bits in " + mask};
    }
    if (s.source == vtl::scan_settings::SettingSource::kCpuLimitRegistry) {
        const wstr code = ProductCode();
        if (code.empty())
            return {false, "no product code: NetConfig.ini beside this program has no [SETTING] INI=..., so the CPU-limit key is unknown"};
        return {false, "the CPU-limit key HKLM\\" + ToUtf8(CpuLimitKey(code)) +
                           (KeyExists(CpuLimitKey(code)) ? " did not keep the value (is the registry writable?)"
                                                         : " does not exist, and the module never creates it")};
    }
    return {false, "the settings store did not keep the value (is the registry writable?)"};
}

int CmdSet(const Options& o) {
    bool followLog = false;
    std::vector<std::string> assignments;
    for (const auto& a : o.args) {
        if (a == "--follow-log") followLog = true;
        else if (a.size() > 1 && a[0] == '-' && a.find('=') == std::string::npos) return UsageError("set does not take " + QuoteArg(a) + "; see scancfg set --help");
        else assignments.push_back(a);
    }
    std::vector<Edit> edits;
    std::string error;
    if (!ParseEdits(assignments, &edits, &error)) return UsageError(error);

    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    ScanCfgRecord before;
    if (int rc = ReadRecord(&s, &before)) return rc;
    ScanCfgRecord wanted = before;
    for (const auto& e : edits) SetField(&wanted, *e.field, e.value);

    const std::string logPath = followLog ? LogFilePath() : std::string();
    const long long logStart = followLog ? FileSize(logPath) : -1;

    s.host->Log().Clear();
    ShowMessagesAsTheyArrive(*s.host);
    ULONG code = s.cfg->SetCfg(&wanted, sizeof wanted);
    s.host->SetMessageObserver(nullptr);
    if (code != SCANCFG_OK) return Failure("the module refused the record (SetCfg returned " + std::to_string(code) + ")");

    ScanCfgRecord after;
    if (int rc = ReadRecord(&s, &after)) return rc;
    // One line per change, from the record as the module reads it now.
    int notInEffect = 0;
    for (const auto& e : edits) {
        const Field& f = *e.field;
        const DWORD was = GetField(before, f), now = GetField(after, f);
        const std::string implied = e.implied ? "  (" + std::string(f.setting->name) + " applies only while this is on)" : "";
        if (was == e.value && now == e.value) {
            if (e.implied) continue;
            std::printf("unchanged  %s = %s%s\n", f.name.c_str(), ValueText(f, now).c_str(), implied.c_str());
        } else if (now == e.value) {
            std::printf("stored     %s = %s  (was %s)%s\n", f.name.c_str(), ValueText(f, now).c_str(), ValueText(f, was).c_str(), implied.c_str());
        } else {
            ++notInEffect;
            const NotInEffect why = WhyNotInEffect(*s.host, e, before);
            std::printf("%s %s = %s  (stays %s): %s\n", why.byLock ? "held back " : "not stored", f.name.c_str(),
                        ValueText(f, e.value).c_str(), ValueText(f, now).c_str(), why.why.c_str());
        }
    }
    if (followLog) {
        std::printf("log file %s\n", logPath.c_str());
        std::ifstream in(logPath, std::ios::binary);
        if (!in) {
            std::printf("  (no log file: is logging switched on in %sJQV.INI?)\n", ToUtf8(DataPath(ProductCode())).c_str());
        } else {
            if (logStart > 0) in.seekg(logStart);
            std::string line;
            bool any = false;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::printf("  log: %s\n", line.c_str());
                any = true;
            }
            if (!any) std::printf("  (no new line)\n");
        }
    }
    if (notInEffect > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "scancfg: %d of the changes asked for %s not in effect\n", notInEffect,
                     notInEffect == 1 ? "is" : "are");
        return kExitFailure;
    }
    return kExitOk;
}

// --- lock --------------------------------------------------------------------------

int CmdLock(const Options& o) {
    if (o.args.empty()) {
        if (int rc = CheckRegistry()) return rc;
        vtlhost::LocalHost host(FromUtf8(o.store).c_str());
        for (const auto& g : LockGroups()) {
            DWORD v = 0;
            bool stored = host.GetStoredDword(kServiceW, g.lockKey, &v);
            std::printf("%-11s %-10s %s\n", g.name, !stored ? "not set" : v ? "locked" : "unlocked", g.covers.c_str());
        }
        return kExitOk;
    }
    if (o.args.size() != 2) return UsageError("lock takes a GROUP and on or off, e.g. scancfg lock scan-scope on");
    const LockGroup* g = FindGroup(o.args[0]);
    if (g == nullptr) return UsageError("unknown lock group " + QuoteArg(o.args[0]) + "; the groups are " + GroupList());
    DWORD on = 0;
    if (!ParseFlag(o.args[1], &on)) return UsageError(QuoteArg(o.args[1]) + " is not on or off; write e.g. scancfg lock " + g->name + " on");
    if (int rc = CheckRegistry()) return rc;
    vtlhost::LocalHost host(FromUtf8(o.store).c_str());
    DWORD stored = 0;
    if (!host.PutDword(kServiceW, g->lockKey, on) || !host.GetStoredDword(kServiceW, g->lockKey, &stored) || stored != on)
        return Failure("could not write the lock setting to HKLM\\" + o.store + "; check that the registry is writable" 
#ifndef _WIN32
                       " (VTL_REGISTRY_FILE names a writable file)"
#endif
        );
    std::printf("%s %s: %s %s\n", g->name, on ? "locked" : "unlocked", g->covers.c_str(), on ? "can no longer be changed" : "can be changed");
    return kExitOk;
}

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

#ifndef VTL_VERSION
#define VTL_VERSION "unknown"
#endif

// scancfg --version. On Windows the version is read back from this program's
// own version resource, which is what the shell and installers show.
int PrintVersion() {
#ifdef _WIN32
    const wstr self = FromUtf8(SelfPath());
    DWORD ignored = 0;
    const DWORD size = self.empty() ? 0 : GetFileVersionInfoSizeW(self.c_str(), &ignored);
    std::vector<BYTE> info(size);
    auto text = [&](const wchar_t* name) -> std::string {
        void* value = nullptr;
        UINT chars = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!VerQueryValueW(info.data(), path.c_str(), &value, &chars) || value == nullptr) return std::string();
        const wchar_t* w = static_cast<const wchar_t*>(value);
        return ToUtf8(wstr(w, w + std::wcslen(w)));
    };
    if (size == 0 || !GetFileVersionInfoW(self.c_str(), 0, size, info.data()) || text(L"FileVersion").empty()) {
        std::fprintf(stderr, "scancfg: this program carries no version resource (built %s)\n", VTL_VERSION);
        return kExitFailure;
    }
    std::printf("scancfg %s (%s %s)\n", text(L"FileVersion").c_str(), text(L"ProductName").c_str(),
                text(L"ProductVersion").c_str());
#else
    std::printf("scancfg %s (vtlscancfg %s)\n", VTL_VERSION, VTL_VERSION);
#endif
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--module" || a == "--store") {
            if (i + 1 >= argc) return UsageError(a + " needs a value, e.g. " + a + (a == "--module" ? " ./" + std::string(kModuleFileName) : " " + std::string(kDefaultStore)));
            (a == "--module" ? o.module : o.store) = argv[++i];
        } else if (a.rfind("--module=", 0) == 0) {
            o.module = a.substr(9);
        } else if (a.rfind("--store=", 0) == 0) {
            o.store = a.substr(8);
        } else if (IsHelp(a)) {
            o.help = true;
        } else if (a == "--version" && o.command.empty()) {
            return PrintVersion();
        } else if (o.command.empty() && (a.empty() || a[0] != '-')) {
            o.command = a;
        } else if (o.command.empty()) {
            return UsageError("unknown option " + QuoteArg(a) + "; see scancfg --help");
        } else {
            o.args.push_back(a);
        }
    }
    if (o.store.empty()) return UsageError("--store needs a registry key, e.g. " + std::string(kDefaultStore));
    if (o.command == "help") {
        o.help = true;
        o.command = o.args.empty() ? std::string() : o.args[0];
        o.args.clear();
    }
    if (o.command.empty()) {
        if (o.help) {
            std::fputs(kProgramHelp, stdout);
            return kExitOk;
        }
        std::fputs(kProgramHelp, stderr);
        return UsageError("no command given; try scancfg show");
    }
    if (o.command == "show") {
        if (o.help) return std::fputs(kShowHelp, stdout), kExitOk;
        return CmdShow(o);
    }
    if (o.command == "set") {
        if (o.help) return std::fputs(SetHelp().c_str(), stdout), kExitOk;
        return CmdSet(o);
    }
    if (o.command == "lock") {
        if (o.help) return std::fputs(LockHelp().c_str(), stdout), kExitOk;
        return CmdLock(o);
    }
    if (o.command == "demo") {
        if (o.help) return std::fputs(kDemoHelp, stdout), kExitOk;
        return RunDemo(o.module, o.store, o.args);
    }
    if (o.command == "help" && o.help) return std::fputs(kHelpHelp, stdout), kExitOk;
    return UsageError("unknown command " + QuoteArg(o.command) + "; the commands are show, set, lock, demo, help");
}
