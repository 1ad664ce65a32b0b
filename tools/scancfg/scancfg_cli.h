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

// --- session (scancfg_session.cpp) ------------------------------------------------

// A message on standard error; the exit status of a usage error or a failure.
int UsageError(const std::string& message);
int Failure(const std::string& message);
void PrintJson(const Json& j);
// "HKLM\\<store>"
std::string StoreName(const Options& o);

// An option of a command: "--name" in its arguments sets *on.
struct CommandFlag {
    const char* name;
    bool* on;
};
// Sorts the command's arguments into its options and its operands, in order;
// kExitOk, or the usage error, said: an argument that begins with "-" and is
// none of the options ("-" alone, standard input, and an argument with "=",
// a NAME=VALUE that set checks, are operands); any operand when operands is
// null (a command that takes none); --json with --quiet.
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
// Checks, warns without an installation, loads the module and creates the component.
int OpenSession(const Options& o, Session* s);
// GetCfg; kExitOk or the failure, said.
int ReadRecord(Session* s, ScanCfgRecord* record);

// A lock as the module applies it: a group is written only while its lock
// value reads as 0, so a missing or unreadable value holds it back too.
struct LockState {
    bool stored = false;
    DWORD value = 0;
    bool HeldBack() const { return !stored || value != 0; }
    const char* Name() const { return !stored ? "not set" : value != 0 ? "locked" : "unlocked"; }
};

LockState ReadLock(vtlhost::LocalHost& host, const st::LockGroup& g);
// Why a lock that is not set holds changes back.
std::string NotSetWhy(const st::LockGroup& g);
// Why the module answered a setting from its defaults; empty when it read it.
std::string DefaultReason(vtlhost::LocalHost& host, const Field& f);

// --- show, get, export (scancfg_show.cpp) ---------------------------------------------

// A setting's value for a report (the CPU-limit level with its meaning), and as JSON.
std::string ValueText(const Field& f, DWORD v);
Json JsonValue(const Field& f, DWORD v);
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

int ApplyEdits(const Options& o, Session& s, const std::vector<Edit>& edits, bool json, bool quiet, bool followLog,
               ChangeReport* report, Json* messages, Json* logJson);
// The exit status of a change report, and its summary on standard error.
int FinishReport(const ChangeReport& r);
// The report as JSON on standard output; the exit status.
int ReportJson(const Options& o, const ChangeReport& r, const Json& messages, const Json& logJson, const Json* locks);
int CmdSet(const Options& o);

// --- lock (scancfg_lock.cpp) -------------------------------------------------------------

// Writes a lock value and reads it back; on failure *why says what must change.
bool WriteLock(const Options& o, vtlhost::LocalHost& host, const st::LockGroup& g, DWORD on, std::string* why);
int CmdLock(const Options& o);

// --- import (scancfg_import.cpp) -------------------------------------------------------

int CmdImport(const Options& o);

}  // namespace cli
}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_CLI_H
