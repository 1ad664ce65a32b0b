// The help texts of scancfg and of each command.
#include "scancfg_cli.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace scancfg {
namespace cli {

namespace {

// Joined into ProgramHelp near its end. The texts of set and import state their own statuses in
// words, and reset refers to set, so a change of meaning here must be carried into those texts
// too. Status 3 stands apart from 1 so that a script can tell a lock from a failure.
const char kExitTable[] =
    "exit status:\n"
    "  0  done: everything asked for is in effect\n"
    "  1  failure: a change not stored, or the module, host, store, registry or\n"
    "     installation failed; the error says which and what to change\n"
    "  2  usage error: nothing was read or written\n"
    "  3  done, except what a lock held back (set, reset, import)\n";

// Joined into ProgramHelp after the part on locks. LEVEL and OUTPUT are sums of bits: by this
// table, LEVEL 72 is 8 + 64 and writes warnings and actions, while LEVEL 8 leaves out the lines of
// set. A doubled backslash in these literals prints as one.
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

}  // namespace

// Builds the text from three long literals with kLogValues and kExitTable between them. The first
// literal is wrapped in std::string because two character arrays can't be added with +. Numbers
// are typed by hand and must agree with each other and with the other texts: block 25 has 1918
// bytes, so its hex form has 2 x 1918 = 3836 digits, and the example FileTypeFilter=0xf7 lies
// within the mask 0x1f7. A new command needs its line under "commands" here and its name in
// kHelpHelp.
std::string ProgramHelp() {
    return std::string(
               "usage: scancfg [--module PATH] [--store KEY] COMMAND [OPTIONS] [--] [ARGS]\n"
               "\n"
               "Shows and edits the scan settings of the scheduled scan task of the service\n"
               "\"PqsService\", through the scan settings module and this program's own host\n"
               "components.\n"
               "\n"
               "commands:\n"
               "  show [--json] [--block] [--defaults]\n"
               "                              every setting of the record, the locks, block 25\n"
               "  get [--json] [--defaults] NAME...\n"
               "                              the value of each named setting, one per line\n"
               "  set [--json] [-q] [--follow-log] NAME=VALUE ...\n"
               "                              change settings; tells which were stored and which a lock held back\n"
               "  reset [--json] [-q] NAME... give settings back their defaults (what the module reads when\n"
               "                              nothing is stored)\n"
               "  lock [--json] [-q] [GROUP on|off]\n"
               "                              lock or unlock a group of settings (the administrator's side)\n"
               "  export [--defaults] [-o FILE]\n"
               "                              every setting, lock and block 25 as JSON on standard output or in FILE\n"
               "  import [--json] [-q] FILE   the settings, locks and block 25 of an export; checks the whole file\n"
               "                              first\n"
               "  demo [--dir DIR]            make a demo installation in a folder of its own and run through it\n"
               "  help [COMMAND]              this text, or the help of one command\n"
               "\n"
               "options:\n"
               "  --module PATH   the module to load (default: the module beside this program)\n"
               "  --store KEY     the registry key under HKEY_LOCAL_MACHINE that holds this host's settings\n"
               "                  store and block store (default: Software\\Vantel\\ScanCfg\\HostStore; also\n"
               "                  as show prints it, HKLM\\..., or HKEY_LOCAL_MACHINE\\...); it must exist: no\n"
               "                  command but demo creates it\n"
               "  -q, --quiet     (set, reset, lock, import) nothing on standard output; the exit status tells\n"
               "  --              the end of the options: every argument after it is an operand\n"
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
               "Without an installation (no NetConfig.ini beside the program, or one that names\n"
               "no product) every command but lock and demo refuses (exit 1): the module would\n"
               "answer its defaults. show, get and export take --defaults to print them anyway,\n"
               "marked as defaults.\n"
               "\n"
               "Locks: a group whose lock value is missing from the store is held back as if\n"
               "locked (show and lock say \"not set\"); scancfg lock GROUP off creates it.\n"
               "\n"
               "Each setting is its own write: a set, reset or import that was cut short (the\n"
               "power, a kill, a full disk) has stored some of its changes and not the others;\n"
               "running the same command again completes it.\n"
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
           "regard to case. The same concept has the same shape in every command:\n"
           "  a setting's value   NAME: true|false for on/off, a number otherwise\n"
           "  \"defaults\"          {NAME: why the module answered its default} (show, get, export)\n"
           "  \"locks\"             {GROUP: {\"state\": \"locked\"|\"unlocked\"|\"not set\",\n"
           "                       \"changesHeldBack\": true|false}} (show, lock, set, reset, import, export)\n"
           "  \"block25\"           {\"size\": 1918, \"fnv1a64\": \"16 hex digits\", \"hex\": \"3836 hex digits\"}\n"
           "  \"changes\"           [{\"name\": NAME | \"lock\": GROUP, \"asked\", \"was\", \"now\",\n"
           "                       \"result\": \"stored\"|\"unchanged\"|\"held back\"|\"not stored\",\n"
           "                       \"why\" (held back, not stored)}] (set, reset, lock, import)\n"
           "  \"exitStatus\"        the exit status of the command (set, reset, import)\n"
           "\n" +
           kExitTable +
           "\n"
           "examples:\n"
           "  scancfg show                                   the settings, the locks, block 25\n"
           "  scancfg get --json CpuLimitLevel UseAI         two values for a script\n"
           "  scancfg set CpuLimitLevel=1 UseAI=off          change two settings\n"
           "  scancfg set FileTypeFilter=0xf7                the file types (bits within 0x1f7)\n"
           "  scancfg reset AlertSound                       back to the module's default\n"
           "  scancfg lock treatment on                      hold back the treatment settings\n"
           "  scancfg export -o backup.json                  a full backup (settings, locks, block 25)\n"
           "  scancfg import backup.json                     restore it; run again if it was cut short\n"
           "  scancfg --store HKLM\\Software\\Vantel\\ScanCfg\\HostStore show --json\n"
           "                                                 the store as show --json names it\n"
           "  scancfg set -q UseAI=on || echo \"exit $?\"       a script that looks at the status alone\n";
}

// The command names are typed here a second time, after the list in ProgramHelp, and nothing ties
// the two together. Like the other arrays outside the unnamed namespace, this one is const and so
// has internal linkage by itself; another source file can use it only if an extern declaration
// comes before this definition.
const char kHelpHelp[] =
    "usage: scancfg help [COMMAND]\n"
    "\n"
    "Prints the help of the program, or of one command: show, get, set, reset, lock,\n"
    "export, import, demo, help. scancfg COMMAND --help does the same.\n";

// Holds the full explanation of --defaults. The texts of get and export only point to it with "see
// show --help", so it can't be shortened here without leaving them pointing at nothing.
const char kShowHelp[] =
    "usage: scancfg show [--json] [--block] [--defaults]\n"
    "\n"
    "Reads the scan settings through the module and prints the module file, the store\n"
    "key and every field of the record: CpuLimitLevel with its meaning,\n"
    "AutoTreatInfected, FileTypeFilter, the option bits by name, PackageSizeLimit,\n"
    "block 25 as its size and FNV-1a 64-bit digest, and each lock group with what it\n"
    "does. A value the module answered from its defaults (nothing stored, no\n"
    "installation key) is marked, in JSON under \"defaults\".\n"
    "\n"
    "  --json      the same as one JSON object\n"
    "  --block     also block 25 as a hex dump (in JSON: \"hex\")\n"
    "  --defaults  read also where the module finds no installation (it answers its\n"
    "              defaults then; without it the command refuses, exit 1)\n";

// Doesn't list the setting names but sends the reader to set --help, where SetHelp builds the list
// from Fields(). A new field therefore needs no change here.
const char kGetHelp[] =
    "usage: scancfg get [--json] [--defaults] [--] NAME...\n"
    "\n"
    "Prints the value of each named setting (the names of scancfg set --help), one per\n"
    "line, as set takes it: on/off, a decimal number, or a 0x mask.\n"
    "\n"
    "  --json      {\"format\": 1, \"settings\": {NAME: value}, \"defaults\": {NAME: why}}:\n"
    "              \"defaults\" names each value that the module answered from its\n"
    "              defaults (nothing stored, no installation key)\n"
    "  --defaults  read also where the module finds no installation (see show --help)\n";

// The part on FILE describes what WriteFileAtomically does: a new file in the same folder, a
// rename, and a refusal of an existing file that isn't an export. The words "on Linux" are exact,
// since the owner is compared only in the POSIX branch, while links are refused in both. The block
// size 1918 stands here as well as in ProgramHelp.
const char kExportHelp[] =
    "usage: scancfg export [--defaults] [-o FILE | --output FILE]\n"
    "\n"
    "Prints every setting, every lock and block 25 as one JSON object (UTF-8) on\n"
    "standard output, or writes it to FILE:\n"
    "  {\"format\": 1, \"service\": \"PqsService\", \"settings\": {NAME: value},\n"
    "   \"defaults\": {NAME: why}, \"locks\": {GROUP: {\"state\": ..., \"changesHeldBack\": ...}},\n"
    "   \"block25\": {\"size\": 1918, \"fnv1a64\": ..., \"hex\": ...}}\n"
    "scancfg import takes it back: export and import are a full backup.\n"
    "\n"
    "  -o, --output FILE  write FILE through a new file in its folder, renamed over\n"
    "              FILE when complete, so FILE is never half written. An existing FILE\n"
    "              is replaced only when it is an earlier export (of this account, on\n"
    "              Linux, and no link); anything else is left alone (exit 1)\n"
    "  --defaults  export also where the module finds no installation (see show --help)\n";

// Several statements follow from the file functions and must change with them. "More than 1 MiB"
// is kMaxImportBytes, 1 << 20 = 1048576 bytes. The encodings are those DecodeText accepts, UTF-16
// only with its mark. The two exit statuses match ReadResult: kUnreadable is 1 and kBad is 2.
const char kImportHelp[] =
    "usage: scancfg import [--json] [-q] [--] FILE\n"
    "\n"
    "Reads FILE (an export; - for standard input) in UTF-8 (with or without a byte-order\n"
    "mark) or UTF-16LE/BE with a byte-order mark, as editors and PowerShell save it, and\n"
    "checks all of it first: a file that is no export (not JSON: the line and column\n"
    "are named; an unknown name, a value out of range, a wrong format or block digest,\n"
    "more than 1 MiB) changes nothing (exit 2); a file that can't be read is exit 1,\n"
    "with the reason. Then opens the locks the file has unlocked, stores the settings\n"
    "and block 25 as set does, closes the locks the file has locked, and reports and\n"
    "exits as set does. A lock \"not set\" is left as it is when it is not set.\n"
    "PackageSizeLimit is not taken while PackageSizeLimitOn is false (the store keeps\n"
    "no limit then). Each setting is its own write: an import cut short is completed\n"
    "by running it again.\n"
    "\n"
    "  --json       the report as JSON (as set --json)\n"
    "  -q, --quiet  nothing on standard output; the exit status tells\n";

// The preprocessor picks the pieces, then the compiler joins the neighbouring literals into one
// array. Each piece must therefore fit what comes before and after it: on Windows the text runs
// "logging on. Then runs", elsewhere the registry file is put in before that full stop. The space
// after "refused." separates it from the sentence of either branch, and each branch ends the
// declaration with its own semicolon.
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

// Puts a fixed introduction before a table made from Fields(), so the settings listed are those
// the program knows at run time. get --help sends its readers to this table for the names. The
// sentences about single settings are fixed text, though, and don't follow a change in Fields().
std::string SetHelp() {
    // The mask 0x1f7 is typed into this text and doesn't come from the field's own data;
    // ProgramHelp names it too. Of its low nine bits only the one worth 8 is missing, so
    // FileTypeFilter=0xf7 is within it and FileTypeFilter=0x8 is a usage error by this text.
    std::string s =
        "usage: scancfg set [--json] [-q] [--follow-log] [--] NAME=VALUE ...\n"
        "\n"
        "Reads the record, changes the named settings, hands it to the module, reads it\n"
        "again and tells for each change: stored, unchanged, held back (by which lock) or\n"
        "not stored (and why). Exit status 0 when every change is in effect, 3 when all\n"
        "are but what a lock held back, else 1. The messages the module sent (802, then\n"
        "the broadcast 200; see scancfg --help) come before the report. Numbers are\n"
        "decimal or 0x hexadecimal; flags are on/off (also 1/0, true/false, yes/no, in any\n"
        "case). FileTypeFilter takes only the bits of its mask 0x1f7 (the module uses no\n"
        "other; a value with another bit is a usage error). Nothing is written when any\n"
        "argument is wrong. Each setting is its own write: a set cut short is completed\n"
        "by running it again.\n"
        "\n"
        "PackageSizeLimit counts only while PackageSizeLimitOn is on, and the store keeps\n"
        "it as 0 while the switch is off: PackageSizeLimitOn=off loses the limit (the\n"
        "report says which); PackageSizeLimit=N sets it again and turns the switch on, and\n"
        "PackageSizeLimitOn=on says which limit is then in effect.\n"
        "\n"
        "  --json         the report as one JSON object (see scancfg --help, JSON)\n"
        "  -q, --quiet    nothing on standard output; the exit status tells\n"
        "  --follow-log   afterwards print the lines the module added to its log file\n"
        "                 (across a rotation: from its backup on), or why there are none\n"
        "\n"
        "settings:\n";
    // The rows keep the order of Fields(). Switches such as PackageSizeLimitOn get a row of their
    // own here, unlike in ResetHelp, because set takes them by name.
    for (const auto& f : Fields()) {
        // snprintf cuts a row that is too long instead of writing past the buffer, but the cut
        // also takes the newline, and the next row would then follow on the same line. The first
        // three columns take 42 characters when their texts fit, so f.about has room for 255 - 42
        // - 1 = 212 bytes.
        char line[256];
        // The widths are minimums: a shorter text is filled with spaces on its right, a longer one
        // pushes the rest of its row along. PackageSizeLimitOn has 18 characters and fits the 19
        // of the first column. f.group is followed without a test, so each entry of Fields() needs
        // a lock group.
        std::snprintf(line, sizeof line, "  %-19s %-7s %-11s %s\n", f.name.c_str(),
                      f.kind == FieldKind::Flag ? "on|off" : "number", f.group->name, f.about.c_str());
        s += line;
    }
    // The table has no heading line, so this sentence tells what its third column means. It must
    // stay right if the columns in the format above are reordered.
    s += "\n(the third column is the lock group that holds the setting back)\n";
    return s;
}

// Works out the list of defaults first and then appends it to the fixed text, which ends with
// "defaults:" for that reason. The values come from the same settings data the program runs with,
// so a changed default shows up here without an edit.
std::string ResetHelp() {
    // The defaults as the module's table gives them.
    std::string defaults;
    for (const auto& f : Fields()) {
        // A switch has no row of its own: the row of the number it belongs to already tells its
        // state. PackageSizeLimit, as a switched number, ends in "with PackageSizeLimitOn off",
        // and the text below says that the two are reset together.
        if (f.isSwitch) continue;
        std::string v;
        // The order of the cases matters, as the first match wins. A flag shows "off" without a
        // look at readDefault. A switched number also names its switch, made by adding "On" to its
        // own name, so the two fields must keep that naming. The level that comes from the CPU
        // limit's registry value shows kCpuLimitFallbackLevel in place of readDefault. Numbers
        // appear in decimal, so a mask of 0xf7 would read 247.
        if (f.kind == FieldKind::Flag) v = "off";
        else if (f.setting->kind == st::SettingKind::kSwitchedNumber) v = std::to_string(f.setting->readDefault) + ", with " + f.name + "On off";
        else if (f.setting->source == st::SettingSource::kCpuLimitRegistry) v = std::to_string(st::kCpuLimitFallbackLevel);
        else v = std::to_string(f.setting->readDefault);
        // Fills the name up to 20 characters so that the values line up: PackageSizeLimit has 16
        // and gets 4 spaces, CpuLimitLevel has 13 and gets 7. The size is tested before the
        // subtraction because both sides are unsigned: 20 - 21 would wrap to a huge count, and the
        // string constructor would throw. A name of 20 or more gets a single space.
        defaults += "  " + f.name + std::string(f.name.size() < 20 ? 20 - f.name.size() : 1, ' ') + v + "\n";
    }
    // The neighbouring literals become one before the + is applied, so only defaults is added at
    // run time. The list has to stay last, since nothing after it would separate it from further
    // text.
    return "usage: scancfg reset [--json] [-q] [--] NAME...\n"
           "\n"
           "Gives each named setting its default: the value the module answers when nothing\n"
           "is stored. The module stores it as set would, under the same locks, so that it\n"
           "reads the same as nothing stored; the report says \"the module's default\" for\n"
           "each. PackageSizeLimit and PackageSizeLimitOn are reset together (the switch\n"
           "off). Reports and exits as set does.\n"
           "\n"
           "  --json       the report as JSON (as set --json)\n"
           "  -q, --quiet  nothing on standard output; the exit status tells\n"
           "\n"
           "defaults:\n" +
           defaults;
}

// Takes the groups and their order from st::kLockGroups and asks Covers what each of them holds,
// so the fixed text names no group. ProgramHelp does name one in its example, "lock treatment on",
// which has to follow if that group is renamed.
std::string LockHelp() {
    std::string s =
        "usage: scancfg lock [--json] [-q] [GROUP on|off]\n"
        "\n"
        "Sets the administrator's lock of a group of settings in the host's settings store;\n"
        "while a group is locked the module stores none of its settings. A group whose lock\n"
        "value is missing from the store is held back the same way (\"not set\"). Without\n"
        "arguments, lists the groups and their state. Groups:\n";
    // Lines up the descriptions after a name column of 12: "treatment" has 9 letters and gets 3
    // spaces. The subtraction is unsigned and has no test like the one in ResetHelp, so a group
    // name may have at most 12 characters, and 11 if a space is to remain before the description.
    for (const auto& g : st::kLockGroups) s += "  " + std::string(g.name) + std::string(12 - std::strlen(g.name), ' ') + Covers(g) + "\n";
    return s;
}

}  // namespace cli
}  // namespace scancfg
