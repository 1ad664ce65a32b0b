// What the commands of scancfg share: the exit statuses, the parsed command
// line, the session with the module and the local host, the locks as the
// store holds them, and the declarations of each command's file:
//   scancfg_help.cpp      the help texts
//   scancfg_session.cpp   messages to the user, opening the module, reading the record and the locks
//   scancfg_show.cpp      show, get, export
//   scancfg_set.cpp       set, and the report of a change that import shares
//   scancfg_lock.cpp      lock
//   scancfg_import.cpp    import
//   main.cpp              the command line and the dispatch to the commands
#ifndef VTL_TOOLS_SCANCFG_CLI_H
#define VTL_TOOLS_SCANCFG_CLI_H

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlocal.h"
#include "scan_settings/settings_table.h"
#include "scancfg_fields.h"
#include "scancfg_install.h"
#include "scancfg_module.h"
#include "util/com_ref.h"

namespace scancfg {
namespace cli {

namespace st = vtl::scan_settings;
using Json = nlohmann::ordered_json;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHeldBack = 3;
constexpr int kJsonFormat = 1;

inline const WCHAR* const kServiceW = st::kService;
extern const std::string kService;  // UTF-8

struct Options {
    std::string module;
    std::string store = kDefaultStore;
    bool storeGiven = false;
    std::string command;
    std::vector<std::string> args;
    bool help = false;
};

// --- help (scancfg_help.cpp) ---------------------------------------------------------

extern const char kHelpHelp[];
extern const char kShowHelp[];
extern const char kGetHelp[];
extern const char kExportHelp[];
extern const char kImportHelp[];
extern const char kDemoHelp[];
std::string ProgramHelp();
std::string SetHelp();   // with the table of settings
std::string LockHelp();  // with the groups
std::string ResetHelp();  // with the defaults

// --- session (scancfg_session.cpp) ------------------------------------------------

// A message on standard error; the exit status of a usage error or a failure.
int UsageError(const std::string& message);
int Failure(const std::string& message);
void PrintJson(const Json& j);
// A JSON document as PrintJson prints it.
std::string JsonText(const Json& j);
// "HKLM\\<store>"
std::string StoreName(const Options& o);

// An option of a command: "--name" (or its short name, e.g. "-q") in its
// arguments sets *on; one with a value ("--output FILE", "--output=FILE",
// "-o FILE") stores it in *value.
struct CommandFlag {
    const char* name;
    bool* on;
    const char* shortName = nullptr;
    std::string* value = nullptr;
    const char* example = nullptr;  // a value for the usage error of a missing one
};
// Sorts the command's arguments into its options and its operands, in order;
// kExitOk, or the usage error, said: an argument that begins with "-" and is
// none of the options ("-" alone, standard input, and an argument with "=",
// a NAME=VALUE that set checks, are operands; after "--" every argument is
// one); a value given to an option that takes none (--json=pretty); any
// operand when operands is null (a command that takes none); --json with --quiet.
int ParseCommandArgs(const Options& o, std::initializer_list<CommandFlag> flags, std::vector<std::string>* operands);
// The module to load: --module, else the one beside this program.
std::string ModulePath(const Options& o);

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

// Whether the registry and the store can be used; kExitOk or the failure, said.
int CheckRegistry();
int CheckStore(const Options& o);
// Why the module finds no installation beside this program (no NetConfig.ini,
// one that can't be read or names no product, a folder it can't use), or empty.
std::string NoInstallationWhy();
// The same, for a product code that read as empty during a command (the
// file may have become readable again since).
std::string NoProductWhy();
// kExitOk when the module finds an installation; else the failure, said,
// or with defaultsAsked a warning that the values are the module's defaults.
int CheckInstallation(bool defaultsAsked);
// Checks the registry, the store and the installation, loads the module and
// creates the component.
int OpenSession(const Options& o, Session* s, bool defaultsAsked = false);
// Reads every value of the store that the module reads; kExitOk when each is
// there or missing, else the first failed read, said (a read that fails is
// no default and no lock).
int CheckStoreReads(const Options& o, vtlhost::LocalHost& host);
// GetCfg; kExitOk or the failure, said.
int ReadRecord(Session* s, ScanCfgRecord* record);

// A lock as the module applies it: a group is written only while its lock
// value reads as 0, so a missing or unreadable value holds it back too.
struct LockState {
    bool stored = false;
    DWORD value = 0;
    LONG error = 0;  // the Win32 code of a read that failed (not "nothing stored")
    bool HeldBack() const { return !stored || value != 0; }
    const char* Name() const { return !stored ? "not set" : value != 0 ? "locked" : "unlocked"; }
};

LockState ReadLock(vtlhost::LocalHost& host, const st::LockGroup& g);
// A lock as every JSON document gives it: {"state": ..., "changesHeldBack": ...}.
Json LockJson(const LockState& l);
// Why a lock that is not set holds changes back.
std::string NotSetWhy(const st::LockGroup& g);
// Why the module answered a setting from its defaults; empty when it read it.
std::string DefaultReason(vtlhost::LocalHost& host, const Field& f);

// --- show, get, export (scancfg_show.cpp) ---------------------------------------------

// A setting's value for a report (the CPU-limit level with its meaning), and as JSON.
std::string ValueText(const Field& f, DWORD v);
Json JsonValue(const Field& f, DWORD v);
// Block 25 as JSON: {"size": 1918, "fnv1a64": "...", "hex": "..." (withHex)}.
Json BlockJson(const BYTE* block, bool withHex);
int CmdShow(const Options& o);
int CmdGet(const Options& o);
int CmdExport(const Options& o);

// --- set (scancfg_set.cpp) -------------------------------------------------------------

struct ChangeReport {
    int heldBack = 0;
    int failed = 0;
    Json changes = Json::array();
    Json lost = Json::object();
};

// What a command asks ApplyEdits to change: settings, and block 25 (import).
struct EditSet {
    std::vector<Edit> edits;
    bool hasBlock = false;
    BYTE block[SCANCFG_BLOCK25_SIZE] = {};
    bool reset = false;  // the values are the module's defaults (reset)
};

int ApplyEdits(const Options& o, Session& s, const EditSet& edits, bool json, bool quiet, bool followLog,
               ChangeReport* report, Json* messages, Json* logJson);
// The exit status of a change report, and its summary on standard error.
int FinishReport(const ChangeReport& r);
// The report as JSON on standard output, with the locks as they are now; the exit status.
int ReportJson(const Options& o, Session& s, const ChangeReport& r, const Json& messages, const Json& logJson);
// Every lock group's LockJson.
Json LocksJson(vtlhost::LocalHost& host);
int CmdSet(const Options& o);
// reset NAME...: each setting back to the value the module answers when nothing is stored.
int CmdReset(const Options& o);

// --- lock (scancfg_lock.cpp) -------------------------------------------------------------

// Writes a lock value and reads it back; on failure *why says what must change.
bool WriteLock(const Options& o, vtlhost::LocalHost& host, const st::LockGroup& g, DWORD on, std::string* why);
int CmdLock(const Options& o);

// --- import (scancfg_import.cpp) -------------------------------------------------------

int CmdImport(const Options& o);
// Whether bytes are an export of this program (what export --output may replace).
bool IsExport(const std::string& bytes);

}  // namespace cli
}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_CLI_H
