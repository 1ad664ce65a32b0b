// scancfg: the reference host of the scan settings module. Loads the module at
// run time, creates its component with the local host components, and shows
// and edits the scan settings of the scheduled scan task.
#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlocal.h"
#include "log/log.h"
#include "platform/registry_file.h"
#include "scancfg_demo.h"
#include "scancfg_errors.h"
#include "scancfg_fields.h"
#include "scancfg_install.h"
#include "scancfg_module.h"
#include "util/handle.h"
#include "util/utf.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#endif

using namespace scancfg;
using vtl::util::Utf16ToUtf8;
using vtl::util::Utf8ToUtf16;
namespace st = vtl::scan_settings;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHeldBack = 3;
constexpr int kJsonFormat = 1;

const WCHAR* const kServiceW = st::kService;
const std::string kService = Utf16ToUtf8(kServiceW);

const char kExitTable[] =
    "exit status:\n"
    "  0  done: everything asked for is in effect\n"
    "  1  failure: a change not stored, or the module, host, store, registry or\n"
    "     installation failed; the error says which and what to change\n"
    "  2  usage error: nothing was read or written\n"
    "  3  done, except what a lock held back (set, import)\n";

const char kLogValues[] =
    "log settings (<data folder>\\JQV.INI, section [DEBUG]; numbers decimal, 0x hex, 0 octal):\n"
    "  LOG      bit 1 on: the log is on (0 or missing counts as on)\n"
    "  LEVEL    the levels written, a sum of: 1 fatal, 4 alert, 8 warning, 64 action,\n"
    "           128 detail (0xFF: all); 0 or missing: none. set's lines are action (64)\n"
    "  OUTPUT   where lines go, a sum of: 1 the log file, 2 the debugger, 4 the viewer\n"
    "           (qkdebugview); other bits mean nothing (0x11 is 1 + 16: the file\n"
    "           only). Missing or 0: 3\n"
    "  LOGSIZE  the log file's size limit in KB before it moves to its backup\n"
    "  LOGNAME  the log file's name (default: beside the program, <program>.log)\n"
    "  The module reads them again at most every 10 s.\n";

std::string ProgramHelp() {
    return std::string(
               "usage: scancfg [--module PATH] [--store KEY] COMMAND [ARGS]\n"
               "\n"
               "Shows and edits the scan settings of the scheduled scan task of the service\n"
               "\"PqsService\", through the scan settings module and this program's own host\n"
               "components.\n"
               "\n"
               "commands:\n"
               "  show [--json] [--block]     every setting of the record, the locks, block 25\n"
               "  get [--json] NAME...        the value of each named setting, one per line\n"
               "  set [--json] [--quiet] [--follow-log] NAME=VALUE ...\n"
               "                              change settings; tells which were stored and which a lock held back\n"
               "  lock [--json] [--quiet] [GROUP on|off]\n"
               "                              lock or unlock a group of settings (the administrator's side)\n"
               "  export                      every setting and lock as JSON on standard output\n"
               "  import [--json] [--quiet] FILE\n"
               "                              the settings and locks of an export; checks the whole file first\n"
               "  demo [--dir DIR]            make a demo installation in a folder of its own and run through it\n"
               "  help [COMMAND]              this text, or the help of one command\n"
               "\n"
               "options:\n"
               "  --module PATH   the module to load (default: the module beside this program)\n"
               "  --store KEY     the registry key under HKEY_LOCAL_MACHINE that holds this host's settings\n"
               "                  store and block store (default: Software\\Vantel\\ScanCfg\\HostStore); it\n"
               "                  must exist: no command but demo creates it\n"
               "  --help, -h      help of the program or of the command\n"
               "  --version       the version of this program and of the module it loads\n"
               "\n"
               "The installation, as the module finds it from the program that loads it (run the\n"
               "copy of scancfg in the installation's folder; scancfg demo makes one):\n"
               "  NetConfig.ini beside the program     [SETTING] INI=<product code>.ini\n"
               "  HKLM\\Software\\Vantel\\<product code>  value datapath: the data folder\n"
               "  HKLM\\SOFTWARE\\vantel\\<product code>\\NQT\\cfg\\PqsService\\ResourceCtrl\n"
               "                                       value CpuLimit (REG_DWORD): the CPU-limit level\n"
               "  <data folder>\\JQV.INI                [DEBUG] the log settings\n"
               "  HKLM\\<--store key>                   this program's settings store and block 25\n"
               "The module's paths hold at most 259 UTF-16 units.\n"
               "\n"
               "Locks: a group whose lock value is missing from the store is held back as if\n"
               "locked (show and lock say \"not set\"); scancfg lock GROUP off creates it.\n"
               "\n") +
           kLogValues +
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
           "JSON (--json, export): one object with \"format\": 1; its keys differ also without\n"
           "regard to case.\n"
           "\n" +
           kExitTable;
}

const char kHelpHelp[] =
    "usage: scancfg help [COMMAND]\n"
    "\n"
    "Prints the help of the program, or of one command: show, get, set, lock, export,\n"
    "import, demo, help. scancfg COMMAND --help does the same.\n";

const char kShowHelp[] =
    "usage: scancfg show [--json] [--block]\n"
    "\n"
    "Reads the scan settings through the module and prints the module file, the store\n"
    "key and every field of the record: CpuLimitLevel with its meaning,\n"
    "AutoTreatInfected, FileTypeFilter, the option bits by name, PackageSizeLimit,\n"
    "block 25 as its size and FNV-1a 64-bit digest, and each lock group with what it\n"
    "does. A value the module answered from its defaults (nothing stored, no\n"
    "installation key) is marked, in JSON under \"defaults\".\n"
    "\n"
    "  --json    the same as one JSON object\n"
    "  --block   also block 25 as a hex dump (in JSON: \"hex\")\n";

const char kGetHelp[] =
    "usage: scancfg get [--json] NAME...\n"
    "\n"
    "Prints the value of each named setting (the names of scancfg set --help), one per\n"
    "line, as set takes it: on/off, a decimal number, or a 0x mask.\n"
    "\n"
    "  --json    {\"format\": 1, \"settings\": {NAME: value}}\n";

const char kExportHelp[] =
    "usage: scancfg export\n"
    "\n"
    "Prints every setting and every lock as one JSON object on standard output:\n"
    "{\"format\": 1, \"settings\": {NAME: value}, \"locks\": {GROUP: \"locked\" | \"unlocked\"\n"
    "| \"not set\"}}. scancfg import takes it back.\n";

const char kImportHelp[] =
    "usage: scancfg import [--json] [--quiet] FILE\n"
    "\n"
    "Reads FILE (an export; - for standard input) and checks all of it first: an\n"
    "unknown name, a value out of range or a wrong format changes nothing (exit 2).\n"
    "Then opens the locks the file has unlocked, stores the settings as set does,\n"
    "closes the locks the file has locked, and reports and exits as set does. A lock \"not set\" is left as it is when it is not set.\n"
    "PackageSizeLimit is not taken while PackageSizeLimitOn is false (the store keeps\n"
    "no limit then).\n"
    "\n"
    "  --json    the report as JSON (as set --json)\n"
    "  --quiet   nothing on standard output; the exit status tells\n";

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
    "and the log file's lines.\n"
    "\n"
    "DIR must be new, empty, or an earlier demo's (it keeps a file scancfg-demo.txt);\n"
    "a folder holding anything else is refused. "
#ifdef _WIN32
    "Each demo gets a product code and a store\n"
    "key of its own (VTLDEMO, VTLDEMO2, ...; Software\\Vantel\\ScanCfg\\<code>), so a\n"
    "second demo leaves the first one as it was; a key it did not make is never\n"
    "written.\n";
#else
    "Its registry is a file of its own.\n";
#endif

std::string SetHelp() {
    std::string s =
        "usage: scancfg set [--json] [--quiet] [--follow-log] NAME=VALUE ...\n"
        "\n"
        "Reads the record, changes the named settings, hands it to the module, reads it\n"
        "again and tells for each change: stored, unchanged, held back (by which lock) or\n"
        "not stored (and why). Exit status 0 when every change is in effect, 3 when all\n"
        "are but what a lock held back, else 1. The messages the module sent (802, then\n"
        "the broadcast 200; see scancfg --help) come before the report. Numbers are\n"
        "decimal or 0x hexadecimal; flags are on/off (also 1/0, true/false). Nothing is\n"
        "written when any argument is wrong.\n"
        "\n"
        "PackageSizeLimit counts only while PackageSizeLimitOn is on, and the store keeps\n"
        "it as 0 while the switch is off: PackageSizeLimitOn=off loses the limit (the\n"
        "report says which); PackageSizeLimit=N sets it again and turns the switch on.\n"
        "\n"
        "  --json         the report as one JSON object\n"
        "  --quiet        nothing on standard output; the exit status tells\n"
        "  --follow-log   afterwards print the lines the module added to its log file,\n"
        "                 or why there are none\n"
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
    std::string s =
        "usage: scancfg lock [--json] [--quiet] [GROUP on|off]\n"
        "\n"
        "Sets the administrator's lock of a group of settings in the host's settings store;\n"
        "while a group is locked the module stores none of its settings. A group whose lock\n"
        "value is missing from the store is held back the same way (\"not set\"). Without\n"
        "arguments, lists the groups and their state. Groups:\n";
    for (const auto& g : st::kLockGroups) s += "  " + std::string(g.name) + std::string(12 - std::strlen(g.name), ' ') + Covers(g) + "\n";
    return s;
}

struct Options {
    std::string module;
    std::string store = kDefaultStore;
    bool storeGiven = false;
    std::string command;
    std::vector<std::string> args;
    bool help = false;
};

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

// The store key must exist: a typo must not create a store of its own.
int CheckStore(const Options& o) {
    if (KeyExists(Utf8ToUtf16(o.store))) return kExitOk;
    return Failure("the settings store " + StoreName(o) +
                   " does not exist; nothing was read or created (check --store; scancfg demo makes an "
                   "installation with its store)");
}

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

// --- what the store holds ----------------------------------------------------------

// A lock as the module applies it: a group is written only while its lock
// value reads as 0, so a missing or unreadable value holds it back too.
struct LockState {
    bool stored = false;
    DWORD value = 0;
    bool HeldBack() const { return !stored || value != 0; }
    const char* Name() const { return !stored ? "not set" : value != 0 ? "locked" : "unlocked"; }
};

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
        const wstr code = ProductCode();
        if (code.empty()) return "NetConfig.ini beside this program names no product ([SETTING] INI=...)";
        if (!KeyExists(CpuLimitKey(code))) return "HKLM\\" + Utf16ToUtf8(CpuLimitKey(code)) + " does not exist";
        vtl::util::RegKey key;
        DWORD v = 0, cb = sizeof v;
        if (vtl::platform::g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, CpuLimitKey(code).c_str(), 0, KEY_QUERY_VALUE,
                                                 key.Receive()) != ERROR_SUCCESS ||
            vtl::platform::g_win32.RegQueryValueExW(key.Get(), st::kCpuLimitValue, nullptr, nullptr,
                                                    reinterpret_cast<BYTE*>(&v), &cb) != ERROR_SUCCESS)
            return "HKLM\\" + Utf16ToUtf8(CpuLimitKey(code)) + " has no readable value " + Utf16ToUtf8(st::kCpuLimitValue);
        return std::string();
    }
    DWORD v = 0;
    if (!host.GetStoredDword(kServiceW, f.setting->key, &v))
        return Utf16ToUtf8(f.setting->key) + " is not in the store";
    return std::string();
}

// --- show, get, export ----------------------------------------------------------------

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

// A setting's value as set takes it and get prints it.
std::string PlainValue(const Field& f, DWORD v) {
    if (f.kind == FieldKind::Flag) return v ? "on" : "off";
    if (f.setting->kind == st::SettingKind::kBitMask) return Hex32(v);
    return std::to_string(v);
}

// The same for a report: the CPU-limit level with its meaning.
std::string ValueText(const Field& f, DWORD v) {
    std::string s = PlainValue(f, v);
    if (f.setting->source == st::SettingSource::kCpuLimitRegistry) s += " (" + std::string(CpuLimitMeaning(v)) + ")";
    return s;
}

Json JsonValue(const Field& f, DWORD v) {
    if (f.kind == FieldKind::Flag) return Json(v != 0);
    return Json(v);
}

Json SettingsJson(const ScanCfgRecord& r) {
    Json settings = Json::object();
    for (const auto& f : Fields()) settings[f.name] = JsonValue(f, GetField(r, f));
    return settings;
}

Json RecordJson(const Options& o, Session& s, const ScanCfgRecord& r, bool withBlock) {
    Json j;
    j["format"] = kJsonFormat;
    j["service"] = kService;
    j["module"] = s.module.Path();
    j["store"] = StoreName(o);
    j["settings"] = SettingsJson(r);
    Json defaults = Json::object();
    for (const auto& f : Fields())
        if (!f.isSwitch)
            if (std::string why = DefaultReason(*s.host, f); !why.empty()) defaults[f.name] = why;
    j["defaults"] = defaults;
    j["cpuLimit"] = {{"meaning", CpuLimitMeaning(r.CpuLimitLevel)}, {"percent", CpuLimitPercent(r.CpuLimitLevel)}};
    j["packageSizeLimitApplied"] = (r.Options & SCF_PACKAGE_SIZE_LIMIT) != 0;
    j["optionBits"] = r.Options;
    Json block;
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
    j["block25"] = block;
    j["reservedAllZero"] = AllZero(r.Reserved, sizeof r.Reserved);
    j["lockBits"] = r.Locks;
    Json locks = Json::object();
    for (const auto& g : st::kLockGroups) {
        const LockState l = ReadLock(*s.host, g);
        locks[g.name] = {{"state", l.Name()}, {"changesHeldBack", l.HeldBack()}};
    }
    j["locks"] = locks;
    return j;
}

void PrintRecord(const Options& o, Session& s, const ScanCfgRecord& r, bool withBlock) {
    std::printf("Scan settings of the scheduled scan task of \"%s\"\n", kService.c_str());
    std::printf("  module              %s\n", Printable(s.module.Path()).c_str());
    std::printf("  store               %s\n", Printable(StoreName(o)).c_str());
    auto defaulted = [&](const char* name) {
        const Field* f = FindField(name);
        const std::string why = f != nullptr ? DefaultReason(*s.host, *f) : std::string();
        if (!why.empty()) std::printf("    (the module's default: %s)\n", Printable(why).c_str());
    };
    std::printf("  CpuLimitLevel       %lu  %s\n", static_cast<unsigned long>(r.CpuLimitLevel), CpuLimitMeaning(r.CpuLimitLevel));
    defaulted("CpuLimitLevel");
    std::printf("  AutoTreatInfected   %lu\n", static_cast<unsigned long>(r.AutoTreatInfected));
    defaulted("AutoTreatInfected");
    std::printf("  FileTypeFilter      %s\n", Hex32(r.FileTypeFilter).c_str());
    defaulted("FileTypeFilter");
    std::printf("  Options             %s\n", Hex32(r.Options).c_str());
    for (const auto& f : Fields()) {
        if (f.kind != FieldKind::Flag) continue;
        std::printf("    %-19s %s\n", f.name.c_str(), GetField(r, f) ? "on" : "off");
        if (!f.isSwitch) defaulted(f.name.c_str());
    }
    std::printf("  PackageSizeLimit    %lu%s\n", static_cast<unsigned long>(r.PackageSizeLimit),
                (r.Options & SCF_PACKAGE_SIZE_LIMIT) ? "" : "  (not applied: PackageSizeLimitOn is off)");
    if (r.Options & SCF_PACKAGE_SIZE_LIMIT) defaulted("PackageSizeLimit");
    std::printf("  Block25             %u bytes, FNV-1a 64 %s%s\n", SCANCFG_BLOCK25_SIZE,
                Hex64(Fnv1a64(r.Block25, sizeof r.Block25)).c_str(), AllZero(r.Block25, sizeof r.Block25) ? " (all zero)" : "");
    if (withBlock) std::fputs(HexDump(r.Block25, sizeof r.Block25).c_str(), stdout);
    std::printf("  Reserved            %u bytes%s\n", SCANCFG_RESERVED_SIZE, AllZero(r.Reserved, sizeof r.Reserved) ? ", all zero" : ", NOT all zero");
    std::printf("  Locks               %s\n", Hex32(r.Locks).c_str());
    for (const auto& g : st::kLockGroups) {
        const LockState l = ReadLock(*s.host, g);
        if (l.stored)
            std::printf("    %-19s %-9s %s\n", g.name, l.Name(), Covers(g).c_str());
        else
            std::printf("    %-19s %-9s %s: changes held back; %s\n", g.name, l.Name(), Covers(g).c_str(),
                        NotSetWhy(g).c_str());
    }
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
    if (json) PrintJson(RecordJson(o, s, r, block));
    else PrintRecord(o, s, r, block);
    return kExitOk;
}

int CmdGet(const Options& o) {
    bool json = false;
    std::vector<const Field*> fields;
    for (const auto& a : o.args) {
        if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            return UsageError("get does not take " + QuoteArg(a) + "; see scancfg get --help");
        } else {
            const Field* f = FindField(a);
            if (f == nullptr) return UsageError("unknown setting " + QuoteArg(a) + "; see scancfg set --help for the names");
            fields.push_back(f);
        }
    }
    if (fields.empty()) return UsageError("get needs at least one NAME, e.g. scancfg get UseAI");
    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    ScanCfgRecord r;
    if (int rc = ReadRecord(&s, &r)) return rc;
    if (json) {
        Json settings = Json::object();
        for (const Field* f : fields) settings[f->name] = JsonValue(*f, GetField(r, *f));
        PrintJson(Json{{"format", kJsonFormat}, {"settings", settings}});
    } else {
        for (const Field* f : fields) std::printf("%s\n", PlainValue(*f, GetField(r, *f)).c_str());
    }
    return kExitOk;
}

int CmdExport(const Options& o) {
    for (const auto& a : o.args)
        if (a != "--json") return UsageError("export does not take " + QuoteArg(a) + "; see scancfg export --help");
    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    ScanCfgRecord r;
    if (int rc = ReadRecord(&s, &r)) return rc;
    Json locks = Json::object();
    for (const auto& g : st::kLockGroups) locks[g.name] = ReadLock(*s.host, g).Name();
    PrintJson(Json{{"format", kJsonFormat}, {"service", kService}, {"settings", SettingsJson(r)}, {"locks", locks}});
    return kExitOk;
}

// --- set and import ---------------------------------------------------------------------

// Prints each message the module sends as the host's sender receives it.
void ShowMessagesAsTheyArrive(vtlhost::LocalHost& host, Json* collected) {
    host.SetMessageObserver([collected](const vtlhost::Call& c) {
        LONG monId = 0;
        DWORD area = 0;
        if (c.bytes.size() >= 272) {
            std::memcpy(&area, &c.bytes[264], 4);
            std::memcpy(&monId, &c.bytes[268], 4);
        }
        if (collected != nullptr) {
            collected->push_back({{"number", c.value}, {"bytes", c.bytes.size()}, {"monId", monId},
                                  {"changeArea", area}, {"senderResult", c.result}});
            return;
        }
        std::printf("message %lu  %zu bytes  MonID=%ld ChangeArea=%s  (sender returned %ld)\n",
                    static_cast<unsigned long>(c.value), c.bytes.size(), static_cast<long>(monId), Hex32(area).c_str(),
                    static_cast<long>(c.result));
        std::fflush(stdout);
    });
}

long long FileSize(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary | std::ios::ate);
    if (!in) return -1;
    return static_cast<long long>(in.tellg());
}

// Why a change is not in effect: held back by a lock, or not stored.
struct NotInEffect {
    bool byLock;
    std::string why;
};

// The Win32 error of the store's write of key during the SetCfg just made, or 0.
LONG StoreWriteError(vtlhost::LocalHost& host, const WCHAR* key) {
    const std::string name = Utf16ToUtf8(key);
    LONG code = 0;
    for (const auto& c : host.Log().Named("ISettingsStore::SetDword"))
        if (c.key == name && c.result < 0) code = vtlhost::Win32CodeOf(c.result);
    return code;
}

// The module writes the CPU limit itself and keeps the error to itself: the
// same write of the value the key holds now tells what stops it (it changes
// nothing when it succeeds).
LONG ProbeCpuLimitWrite(const wstr& key) {
    using vtl::platform::g_win32;
    vtl::util::RegKey h;
    LONG rc = g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WRITE, h.Receive());
    if (rc != ERROR_SUCCESS) return rc;
    DWORD v = 0, cb = sizeof v, type = 0;
    rc = g_win32.RegQueryValueExW(h.Get(), st::kCpuLimitValue, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || cb != sizeof v) return 0;
    return g_win32.RegSetValueExW(h.Get(), st::kCpuLimitValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

NotInEffect WhyNotInEffect(const Options& o, vtlhost::LocalHost& host, const Edit& e, const ScanCfgRecord& before) {
    const st::LockGroup& g = *e.field->group;
    const LockState lock = ReadLock(host, g);
    if (!lock.stored) return {true, std::string("the lock of group ") + g.name + " is not set: " + NotSetWhy(g)};
    if (lock.value != 0) return {true, std::string("group ") + g.name + " is locked (scancfg lock " + g.name + " off lifts the lock)"};
    const st::ScanSetting& s = *e.field->setting;
    if (!e.field->isSwitch && s.field != nullptr && s.changeMask != st::kAllBits &&
        ((before.*s.field ^ e.value) & s.changeMask) == 0) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(s.changeMask));
        return {false, std::string("only bits outside ") + mask + " changed, and the module compares only the bits in " + mask};
    }
    if (s.source == st::SettingSource::kCpuLimitRegistry) {
        const wstr code = ProductCode();
        if (code.empty())
            return {false, "no product code: NetConfig.ini beside this program has no [SETTING] INI=..., so the CPU-limit key is unknown"};
        const std::string key = "HKLM\\" + Utf16ToUtf8(CpuLimitKey(code));
        if (!KeyExists(CpuLimitKey(code))) return {false, "the CPU-limit key " + key + " does not exist, and the module never creates it"};
        if (LONG rc = ProbeCpuLimitWrite(CpuLimitKey(code)); rc != ERROR_SUCCESS) return {false, WhyWriteFailed(rc, key)};
        return {false, "the CPU-limit key " + key + " did not keep the value"};
    }
    if (LONG rc = StoreWriteError(host, s.key); rc != 0) return {false, WhyWriteFailed(rc, StoreName(o))};
    return {false, "the settings store " + StoreName(o) + " did not keep the value"};
}

// One number of the log settings as the module reads it: decimal, 0x hex or
// 0 octal; empty or zero gives the default.
DWORD LogNumber(const wstr& file, const WCHAR* key, DWORD defaultValue, std::string* text) {
    WCHAR buf[MAX_PATH + 1] = {};
    vtl::platform::g_win32.GetPrivateProfileStringW(WTXT("DEBUG"), key, WTXT(""), buf, MAX_PATH, file.c_str());
    *text = Utf16ToUtf8(buf);
    const std::string& t = *text;
    if (t.empty()) return defaultValue;
    unsigned long v = 0;
    char* end = nullptr;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) v = std::strtoul(t.c_str() + 2, &end, 16);
    else if (t[0] == '0') v = std::strtoul(t.c_str(), &end, 8);
    if (v == 0) v = std::strtoul(t.c_str(), &end, 10);
    return v != 0 ? static_cast<DWORD>(v) : defaultValue;
}

// Why the log file got no line from this run.
std::string WhyNoLogLine(bool sent) {
    const wstr data = DataPath(ProductCode());
    if (data.empty()) return "the module finds no data folder, so it reads no log settings (no installation)";
    const wstr file = data + WTXT("JQV.INI");
    std::string logText, levelText, outputText;
    const DWORD log = LogNumber(file, WTXT("LOG"), 0xFFFFFFFFu, &logText);
    const DWORD level = LogNumber(file, WTXT("LEVEL"), 0, &levelText);
    const DWORD output = LogNumber(file, WTXT("OUTPUT"), vtl::log::LOG_OUTPUT_FILE | vtl::log::LOG_OUTPUT_DEBUGGER, &outputText);
    const std::string where = " in " + Utf16ToUtf8(file);
    if ((log & 1u) == 0) return "the log is off: LOG=" + logText + where + " has bit 1 clear";
    if ((output & vtl::log::LOG_OUTPUT_FILE) == 0)
        return "file output is off: OUTPUT=" + outputText + where + " has no bit 1 (1 file, 2 debugger, 4 viewer)";
    if ((level & vtl::log::LOG_LEVEL_ACTION) == 0)
        return "LEVEL=" + (levelText.empty() ? std::string("(missing)") : levelText) + where +
               " leaves out the action lines (64) that a change writes";
    if (!sent) return "the record did not change, so the module sent and logged nothing";
    return "the log settings let the line through; the module reads them at most every 10 s, and a process "
           "that was already running may still use older ones";
}

struct ChangeReport {
    int heldBack = 0;
    int failed = 0;
    Json changes = Json::array();
    Json lost = Json::object();
};

// Hands the record with the edits to the module, reads it again and reports
// every edit. Returns 0 when the module took the record (the report tells
// what is in effect), else the failure's exit status.
int ApplyEdits(const Options& o, Session& s, const std::vector<Edit>& edits, bool json, bool quiet, bool followLog,
               ChangeReport* report, Json* messages, Json* logJson) {
    ScanCfgRecord before;
    if (int rc = ReadRecord(&s, &before)) return rc;
    ScanCfgRecord wanted = before;
    for (const auto& e : edits) SetField(&wanted, *e.field, e.value);

    const std::string logPath = followLog ? LogFilePath() : std::string();
    const long long logStart = followLog ? FileSize(logPath) : -1;

    s.host->Log().Clear();
    if (!quiet) ShowMessagesAsTheyArrive(*s.host, json ? messages : nullptr);
    ULONG code = s.cfg->SetCfg(&wanted, sizeof wanted);
    s.host->SetMessageObserver(nullptr);
    if (code != SCANCFG_OK) return Failure("the module refused the record (SetCfg returned " + std::to_string(code) + ")");
    const bool sent = s.host->Log().Count("IMsgSender::SendMsg") > 0;

    ScanCfgRecord after;
    if (int rc = ReadRecord(&s, &after)) return rc;
    const Field* limit = FindField("PackageSizeLimit");
    for (const auto& e : edits) {
        const Field& f = *e.field;
        const DWORD was = GetField(before, f), now = GetField(after, f);
        Json c = {{"name", f.name}, {"asked", JsonValue(f, e.value)}, {"was", JsonValue(f, was)}, {"now", JsonValue(f, now)}};
        std::string line;
        if (was == e.value && now == e.value) {
            if (e.implied) continue;
            c["result"] = "unchanged";
            line = "unchanged  " + f.name + " = " + ValueText(f, now);
        } else if (now == e.value) {
            c["result"] = "stored";
            line = "stored     " + f.name + " = " + ValueText(f, now) + "  (was " + ValueText(f, was) + ")";
            if (e.implied) line += "  (" + std::string(f.setting->name) + " applies only while this is on)";
            // The store keeps a switched number as 0 while its switch is off.
            if (f.isSwitch && now == 0 && limit != nullptr && before.PackageSizeLimit != 0) {
                const std::string lostValue = std::to_string(before.PackageSizeLimit);
                line += "; the store keeps no " + limit->name + " while this is off: the limit " + lostValue +
                        " is gone (" + limit->name + "=" + lostValue + " sets it again and turns this on)";
                report->lost[limit->name] = before.PackageSizeLimit;
                c["lost"] = {{limit->name, before.PackageSizeLimit}};
            }
        } else {
            const NotInEffect why = WhyNotInEffect(o, *s.host, e, before);
            (why.byLock ? report->heldBack : report->failed) += 1;
            c["result"] = why.byLock ? "held back" : "not stored";
            c["why"] = why.why;
            if (why.byLock) c["lockGroup"] = f.group->name;
            line = std::string(why.byLock ? "held back  " : "not stored ") + f.name + " = " + ValueText(f, e.value) +
                   "  (stays " + ValueText(f, now) + "): " + why.why;
            if (quiet) std::fprintf(stderr, "scancfg: %s\n", Printable(line).c_str());
        }
        report->changes.push_back(c);
        if (!json && !quiet) std::printf("%s\n", Printable(line).c_str());
    }
    if (followLog) {
        Json lines = Json::array();
        std::ifstream in(std::filesystem::u8path(logPath), std::ios::binary);
        std::string why;
        if (!in) {
            why = "no log file: " + WhyNoLogLine(sent);
        } else {
            if (logStart > 0) in.seekg(logStart);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines.push_back(line);
            }
            if (lines.empty()) why = "no new line: " + WhyNoLogLine(sent);
        }
        if (json) {
            *logJson = {{"file", logPath}, {"lines", lines}};
            if (!why.empty()) (*logJson)["why"] = why;
        } else if (!quiet) {
            std::printf("log file %s\n", Printable(logPath).c_str());
            for (const auto& l : lines) std::printf("  log: %s\n", Printable(l.get<std::string>()).c_str());
            if (!why.empty()) std::printf("  (%s)\n", Printable(why).c_str());
        }
    }
    return kExitOk;
}

// The exit status of a change report, and its summary on standard error.
int FinishReport(const ChangeReport& r) {
    const int notInEffect = r.heldBack + r.failed;
    if (notInEffect == 0) return kExitOk;
    std::fflush(stdout);
    if (r.failed > 0) {
        std::fprintf(stderr, "scancfg: %d of the changes asked for %s not in effect (%d not stored, %d held back by a lock)\n",
                     notInEffect, notInEffect == 1 ? "is" : "are", r.failed, r.heldBack);
        return kExitFailure;
    }
    std::fprintf(stderr, "scancfg: %d of the changes asked for %s held back by a lock; the rest is in effect\n", notInEffect,
                 notInEffect == 1 ? "is" : "are");
    return kExitHeldBack;
}

int ReportJson(const Options& o, const ChangeReport& r, const Json& messages, const Json& logJson, const Json* locks) {
    const int rc = FinishReport(r);
    Json j = {{"format", kJsonFormat}, {"store", StoreName(o)}, {"changes", r.changes}, {"lost", r.lost}, {"messages", messages}};
    if (locks != nullptr) j["locks"] = *locks;
    if (!logJson.is_null()) j["log"] = logJson;
    j["exitStatus"] = rc;
    PrintJson(j);
    return rc;
}

int CmdSet(const Options& o) {
    bool followLog = false, json = false, quiet = false;
    std::vector<std::string> assignments;
    for (const auto& a : o.args) {
        if (a == "--follow-log") followLog = true;
        else if (a == "--json") json = true;
        else if (a == "--quiet") quiet = true;
        else if (a.size() > 1 && a[0] == '-' && a.find('=') == std::string::npos) return UsageError("set does not take " + QuoteArg(a) + "; see scancfg set --help");
        else assignments.push_back(a);
    }
    if (json && quiet) return UsageError("set takes --json or --quiet, not both");
    std::vector<Edit> edits;
    std::string error;
    if (!ParseEdits(assignments, &edits, &error)) return UsageError(error);

    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    ChangeReport report;
    Json messages = Json::array(), logJson;
    if (int rc = ApplyEdits(o, s, edits, json, quiet, followLog, &report, &messages, &logJson)) return rc;
    if (json) return ReportJson(o, report, messages, logJson, nullptr);
    return FinishReport(report);
}

// --- lock --------------------------------------------------------------------------

// Writes a lock value and reads it back; on failure *why says what must change.
bool WriteLock(const Options& o, vtlhost::LocalHost& host, const st::LockGroup& g, DWORD on, std::string* why) {
    const LONG rc = host.StoreDword(kServiceW, g.lockKey, on);
    DWORD stored = 0;
    if (rc != ERROR_SUCCESS) {
        *why = WhyWriteFailed(rc, StoreName(o));
        return false;
    }
    if (!host.GetStoredDword(kServiceW, g.lockKey, &stored) || stored != on) {
        *why = "the settings store " + StoreName(o) + " did not keep the value";
        return false;
    }
    return true;
}

int CmdLock(const Options& o) {
    bool json = false, quiet = false;
    std::vector<std::string> args;
    for (const auto& a : o.args) {
        if (a == "--json") json = true;
        else if (a == "--quiet") quiet = true;
        else args.push_back(a);
    }
    if (args.empty()) {
        if (int rc = CheckRegistry()) return rc;
        if (int rc = CheckStore(o)) return rc;
        vtlhost::LocalHost host(Utf8ToUtf16(o.store).c_str());
        Json locks = Json::object();
        for (const auto& g : st::kLockGroups) {
            const LockState l = ReadLock(host, g);
            locks[g.name] = {{"state", l.Name()}, {"changesHeldBack", l.HeldBack()}};
            if (json || quiet) continue;
            if (l.stored) std::printf("%-11s %-10s %s\n", g.name, l.Name(), Covers(g).c_str());
            else std::printf("%-11s %-10s %s: changes held back; %s\n", g.name, l.Name(), Covers(g).c_str(), NotSetWhy(g).c_str());
        }
        if (json) PrintJson(Json{{"format", kJsonFormat}, {"store", StoreName(o)}, {"locks", locks}});
        return kExitOk;
    }
    if (args.size() != 2) return UsageError("lock takes a GROUP and on or off, e.g. scancfg lock scan-scope on");
    const st::LockGroup* g = FindGroup(args[0]);
    if (g == nullptr) return UsageError("unknown lock group " + QuoteArg(args[0]) + "; the groups are " + GroupList());
    DWORD on = 0;
    if (!ParseFlag(args[1], &on)) return UsageError(QuoteArg(args[1]) + " is not on or off; write e.g. scancfg lock " + g->name + " on");
    if (int rc = CheckRegistry()) return rc;
    if (int rc = CheckStore(o)) return rc;
    vtlhost::LocalHost host(Utf8ToUtf16(o.store).c_str());
    const LockState was = ReadLock(host, *g);
    std::string why;
    if (!WriteLock(o, host, *g, on, &why)) return Failure("could not write the lock of " + std::string(g->name) + ": " + why);
    if (json)
        PrintJson(Json{{"format", kJsonFormat}, {"store", StoreName(o)}, {"group", g->name}, {"was", was.Name()},
                       {"state", on ? "locked" : "unlocked"}});
    else if (!quiet)
        std::printf("%s %s: %s %s\n", g->name, on ? "locked" : "unlocked", Covers(*g).c_str(),
                    on ? "can no longer be changed" : "can be changed");
    return kExitOk;
}

// --- import ------------------------------------------------------------------------

constexpr size_t kMaxImportBytes = 1 << 20;

bool ReadImportFile(const std::string& path, std::string* text, std::string* error) {
    std::istream* in = &std::cin;
    std::ifstream file;
    if (path != "-") {
        file.open(std::filesystem::u8path(path), std::ios::binary);
        if (!file) {
            *error = "cannot read " + QuotePath(path);
            return false;
        }
        in = &file;
    }
    std::vector<char> buf(kMaxImportBytes + 1);
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t n = static_cast<size_t>(in->gcount());
    if (n > kMaxImportBytes) {
        *error = QuotePath(path) + " has more than " + std::to_string(kMaxImportBytes) + " bytes; an export has a few hundred";
        return false;
    }
    if (in->bad()) {
        *error = "cannot read " + QuotePath(path);
        return false;
    }
    text->assign(buf.data(), n);
    return true;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct LockChange {
    const st::LockGroup* group;
    DWORD on;
};

// Checks the whole export; on success the edits and lock changes it asks for.
bool ParseImport(const std::string& text, vtlhost::LocalHost* host, std::vector<Edit>* edits,
                 std::vector<LockChange>* locks, std::string* error) {
    // A key given twice in one object (also in another case) is refused: the
    // parser would keep one of them without a word.
    std::vector<std::vector<std::string>> open;
    std::string twice;
    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
        else if (event == Json::parse_event_t::key && !open.empty()) {
            const std::string k = Lower(parsed.get<std::string>());
            for (const auto& seen : open.back())
                if (seen == k && twice.empty()) twice = parsed.get<std::string>();
            open.back().push_back(k);
        }
        return true;
    };
    const Json j = Json::parse(text, check, false);
    if (j.is_discarded() || !j.is_object()) {
        *error = "the file is not a JSON object (make one with scancfg export)";
        return false;
    }
    if (!twice.empty()) {
        *error = "the file has the key " + QuoteArg(twice) + " twice (without regard to case) in one object";
        return false;
    }
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "format" && it.key() != "service" && it.key() != "settings" && it.key() != "locks") {
            *error = "the file has the unknown key " + QuoteArg(it.key()) + "; an export has format, service, settings, locks";
            return false;
        }
    if (!j.contains("format") || !j["format"].is_number_integer() || j["format"].get<long long>() != kJsonFormat) {
        *error = "the file's \"format\" is not 1 (this program reads format 1)";
        return false;
    }
    if (j.contains("service") && (!j["service"].is_string() || j["service"].get<std::string>() != kService)) {
        *error = "the file's \"service\" is not \"" + kService + "\"";
        return false;
    }
    std::vector<std::string> assignments;
    if (j.contains("settings")) {
        const Json& settings = j["settings"];
        if (!settings.is_object()) {
            *error = "\"settings\" is not an object";
            return false;
        }
        // The limit is not kept while its switch is off: an export writes the
        // value the module reads then (its default), which is not taken.
        const Field* limit = FindField("PackageSizeLimit");
        bool limitSwitchOff = false;
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            const Field* f = FindField(it.key());
            if (f != nullptr && f->isSwitch && it.value().is_boolean() && !it.value().get<bool>()) limitSwitchOff = true;
        }
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            const Field* f = FindField(it.key());
            if (f == nullptr) {
                *error = "unknown setting " + QuoteArg(it.key()) + " in \"settings\"";
                return false;
            }
            const Json& v = it.value();
            std::string value;
            if (f->kind == FieldKind::Flag) {
                if (!v.is_boolean()) {
                    *error = "\"settings\"." + f->name + " is not true or false";
                    return false;
                }
                value = v.get<bool>() ? "on" : "off";
            } else {
                if (!v.is_number_unsigned() || v.get<unsigned long long>() > 0xFFFFFFFFull) {
                    *error = "\"settings\"." + f->name + " is not a number from 0 to 4294967295";
                    return false;
                }
                value = std::to_string(v.get<unsigned long long>());
            }
            if (f == limit && limitSwitchOff) {
                if (v.get<unsigned long long>() != f->setting->readDefault) {
                    *error = "\"settings\".PackageSizeLimit is " + value + " while PackageSizeLimitOn is false: the store keeps no limit then";
                    return false;
                }
                continue;
            }
            assignments.push_back(f->name + "=" + value);
        }
    }
    if (j.contains("locks")) {
        const Json& l = j["locks"];
        if (!l.is_object()) {
            *error = "\"locks\" is not an object";
            return false;
        }
        for (auto it = l.begin(); it != l.end(); ++it) {
            const st::LockGroup* g = FindGroup(it.key());
            if (g == nullptr) {
                *error = "unknown lock group " + QuoteArg(it.key()) + "; the groups are " + GroupList();
                return false;
            }
            const std::string state = it.value().is_string() ? it.value().get<std::string>() : std::string();
            if (state == "locked" || state == "unlocked") {
                locks->push_back(LockChange{g, state == "locked" ? 1u : 0u});
            } else if (state == "not set") {
                if (ReadLock(*host, *g).stored) {
                    *error = std::string("the lock of ") + g->name + " is \"not set\" in the file, but set in the store; "
                             "import does not remove a lock value (write \"locked\" or \"unlocked\")";
                    return false;
                }
            } else {
                *error = "\"locks\"." + std::string(g->name) + " is not \"locked\", \"unlocked\" or \"not set\"";
                return false;
            }
        }
    }
    if (assignments.empty()) {
        edits->clear();
        return true;
    }
    if (!ParseEdits(assignments, edits, error)) return false;
    return true;
}

int CmdImport(const Options& o) {
    bool json = false, quiet = false;
    std::vector<std::string> files;
    for (const auto& a : o.args) {
        if (a == "--json") json = true;
        else if (a == "--quiet") quiet = true;
        else if (a.size() > 1 && a[0] == '-') return UsageError("import does not take " + QuoteArg(a) + "; see scancfg import --help");
        else files.push_back(a);
    }
    if (files.size() != 1) return UsageError("import takes one FILE (an export of scancfg export; - for standard input)");
    if (json && quiet) return UsageError("import takes --json or --quiet, not both");
    std::string text, error;
    if (!ReadImportFile(files[0], &text, &error)) return Failure(error);

    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    std::vector<Edit> edits;
    std::vector<LockChange> locks;
    if (!ParseImport(text, s.host.get(), &edits, &locks, &error))
        return UsageError(QuotePath(files[0]) + ": " + error + "; nothing was changed");

    ChangeReport report;
    Json messages = Json::array(), logJson;
    Json lockJson = Json::object();
    // Locks that open go before the settings and locks that close after
    // them, so that the file's settings are stored under the file's locks.
    auto applyLock = [&](const LockChange& l) {
        const LockState was = ReadLock(*s.host, *l.group);
        if (was.stored && was.value == l.on) {
            lockJson[l.group->name] = "unchanged";
            if (!json && !quiet) std::printf("unchanged  lock %s = %s\n", l.group->name, was.Name());
            return;
        }
        std::string why;
        if (!WriteLock(o, *s.host, *l.group, l.on, &why)) {
            ++report.failed;
            lockJson[l.group->name] = "not stored: " + why;
            if (!json) std::fprintf(stderr, "scancfg: not stored lock %s: %s\n", l.group->name, Printable(why).c_str());
            return;
        }
        lockJson[l.group->name] = "stored";
        if (!json && !quiet)
            std::printf("stored     lock %s = %s  (was %s)\n", l.group->name, l.on ? "locked" : "unlocked", was.Name());
    };
    for (const auto& l : locks)
        if (l.on == 0) applyLock(l);
    if (!edits.empty())
        if (int rc = ApplyEdits(o, s, edits, json, quiet, false, &report, &messages, &logJson)) return rc;
    for (const auto& l : locks)
        if (l.on != 0) applyLock(l);
    if (json) return ReportJson(o, report, messages, logJson, &lockJson);
    return FinishReport(report);
}

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

#ifndef VTL_VERSION
#define VTL_VERSION "unknown"
#endif

// scancfg --version: this program's version (on Windows read back from its
// own version resource, which is what the shell and installers show) and
// what the module it loads says of its own.
int PrintVersion(const Options& o) {
#ifdef _WIN32
    const wstr self = Utf8ToUtf16(SelfPath());
    DWORD ignored = 0;
    const DWORD size = self.empty() ? 0 : GetFileVersionInfoSizeW(self.c_str(), &ignored);
    std::vector<BYTE> info(size);
    auto text = [&](const wchar_t* name) -> std::string {
        void* value = nullptr;
        UINT chars = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!VerQueryValueW(info.data(), path.c_str(), &value, &chars) || value == nullptr) return std::string();
        const wchar_t* w = static_cast<const wchar_t*>(value);
        return Utf16ToUtf8(wstr(w, w + std::wcslen(w)));
    };
    if (size == 0 || !GetFileVersionInfoW(self.c_str(), 0, size, info.data()) ||
        text(L"FileVersion").empty()) {
        std::fprintf(stderr, "scancfg: this program carries no version resource (built %s)\n", VTL_VERSION);
        return kExitFailure;
    }
    std::printf("scancfg %s (%s %s)\n", text(L"FileVersion").c_str(), text(L"ProductName").c_str(),
                text(L"ProductVersion").c_str());
#else
    std::printf("scancfg %s (vtlscancfg %s)\n", VTL_VERSION, VTL_VERSION);
#endif
    Module module;
    std::string error;
    if (!module.Load(ModulePath(o), &error)) {
        std::fflush(stdout);
        return Failure(error);
    }
    const std::string version = module.FileVersion();
    std::printf("module %s: %s\n", Printable(module.Path()).c_str(),
                version.empty() ? "its version can't be read" : Printable(version).c_str());
    return kExitOk;
}

int Run(const std::vector<std::string>& argv) {
    Options o;
    bool version = false;
    const size_t argc = argv.size();
    for (size_t i = 1; i < argc; ++i) {
        const std::string& a = argv[i];
        if (a == "--module" || a == "--store") {
            if (i + 1 >= argc) return UsageError(a + " needs a value, e.g. " + a + (a == "--module" ? " ./" + std::string(kModuleFileName) : " " + std::string(kDefaultStore)));
            if (a == "--store") o.storeGiven = true;
            (a == "--module" ? o.module : o.store) = argv[++i];
        } else if (a.rfind("--module=", 0) == 0) {
            o.module = a.substr(9);
        } else if (a.rfind("--store=", 0) == 0) {
            o.store = a.substr(8);
            o.storeGiven = true;
        } else if (IsHelp(a)) {
            o.help = true;
        } else if (a == "--version" && o.command.empty()) {
            version = true;
        } else if (o.command.empty() && (a.empty() || a[0] != '-')) {
            o.command = a;
        } else if (o.command.empty()) {
            return UsageError("unknown option " + QuoteArg(a) + "; see scancfg --help");
        } else {
            o.args.push_back(a);
        }
    }
    if (o.store.empty()) return UsageError("--store needs a registry key, e.g. " + std::string(kDefaultStore));
    if (version && !o.help) return PrintVersion(o);
    if (o.command == "help" && !(o.help && o.args.empty())) {
        o.help = true;
        o.command = o.args.empty() ? std::string() : o.args[0];
        o.args.clear();
    }
    if (o.command.empty()) {
        if (o.help) {
            std::fputs(ProgramHelp().c_str(), stdout);
            return kExitOk;
        }
        std::fputs(ProgramHelp().c_str(), stderr);
        return UsageError("no command given; try scancfg show");
    }
    struct Command {
        const char* name;
        std::string (*help)();
        int (*run)(const Options&);
    };
    static const Command commands[] = {
        {"show", [] { return std::string(kShowHelp); }, CmdShow},
        {"get", [] { return std::string(kGetHelp); }, CmdGet},
        {"set", SetHelp, CmdSet},
        {"lock", LockHelp, CmdLock},
        {"export", [] { return std::string(kExportHelp); }, CmdExport},
        {"import", [] { return std::string(kImportHelp); }, CmdImport},
        {"demo", [] { return std::string(kDemoHelp); },
         [](const Options& opt) { return RunDemo(opt.module, opt.storeGiven ? opt.store : std::string(), opt.args); }},
        {"help", [] { return std::string(kHelpHelp); }, nullptr},
    };
    for (const auto& c : commands) {
        if (o.command != c.name) continue;
        if (o.help) return std::fputs(c.help().c_str(), stdout), kExitOk;
        if (c.run != nullptr) return c.run(o);
    }
    return UsageError("unknown command " + QuoteArg(o.command) + "; the commands are show, get, set, lock, export, import, demo, help");
}

// The arguments as UTF-8: on Windows from the UTF-16 command line (the ANSI
// argv loses what the code page lacks), elsewhere as given.
bool Arguments(int argc, char** argv, std::vector<std::string>* out, std::string* error) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (w == nullptr) {
        *error = "cannot read the command line (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w[i], -1, nullptr, 0, nullptr, nullptr);
        if (len <= 0) {
            *error = "argument " + std::to_string(i) + " is not valid UTF-16 (a lone surrogate)";
            LocalFree(w);
            return false;
        }
        std::string s(static_cast<size_t>(len - 1), '\0');
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w[i], -1, &s[0], len, nullptr, nullptr);
        out->push_back(s);
    }
    LocalFree(w);
#else
    (void)error;
    for (int i = 0; i < argc; ++i) out->push_back(argv[i]);
#endif
    return true;
}

}  // namespace

#ifdef _WIN32
// What this program prints is UTF-8: a console shows it as such while the
// program runs, and gets its own code page back at the end.
struct ConsoleUtf8 {
    UINT old = GetConsoleOutputCP();
    ConsoleUtf8() {
        if (old != 0) SetConsoleOutputCP(CP_UTF8);
    }
    ~ConsoleUtf8() {
        std::fflush(stdout);
        if (old != 0) SetConsoleOutputCP(old);
    }
};
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    const ConsoleUtf8 console;
#else
    // A write past the file size limit fails with EFBIG and is reported,
    // instead of ending the process in the middle of it.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    try {
        std::vector<std::string> args;
        std::string error;
        if (!Arguments(argc, argv, &args, &error)) return UsageError(error);
        if (const char* fault = std::getenv("VTL_SCANCFG_TEST_THROW"); fault != nullptr && *fault != 0)
            throw std::runtime_error(std::string("test fault ") + fault);  // the tests' way into the handler below
        const int rc = Run(args);
        std::fflush(stdout);
        return rc;
    } catch (const std::bad_alloc&) {
        return Failure("out of memory; nothing more was done");
    } catch (const std::exception& e) {
        return Failure(std::string("internal error: ") + e.what() + "; the store is as the last report says");
    } catch (...) {
        return Failure("internal error; the store is as the last report says");
    }
}
