// The editable settings of the record by name, their lock groups, and the
// parsing of NAME=VALUE edits. Both come from the module's table of the scan
// settings; this file only presents them.
#ifndef VTL_TOOLS_SCANCFG_FIELDS_H
#define VTL_TOOLS_SCANCFG_FIELDS_H

#include <string>
#include <vector>

#include "scan_settings/settings_table.h"
#include "vtlscancfg_record.h"

namespace scancfg {

enum class FieldKind { Number, Flag };

// A setting as the user names it: a row of the table, or the option bit of a
// switched number (PackageSizeLimitOn for PackageSizeLimit).
struct Field {
    std::string name;
    FieldKind kind;
    const vtl::scan_settings::ScanSetting* setting;
    bool isSwitch;  // the option bit of a switched number
    const vtl::scan_settings::LockGroup* group;  // the row of kLockGroups that holds it back
    std::string about;  // one line for --help
};

// The lock groups are the rows of vtl::scan_settings::kLockGroups.
const vtl::scan_settings::LockGroup* FindGroup(const std::string& name);
// The settings a group holds back, for the user: "UseAI, UseCloud, ..."
const std::string& Covers(const vtl::scan_settings::LockGroup& group);
// "scan-scope, file-types, treatment"
std::string GroupList();
// In the record's order: the numbers (a switched number followed by its
// switch), then the flags by bit.
const std::vector<Field>& Fields();
const Field* FindField(const std::string& name);

DWORD GetField(const ScanCfgRecord& record, const Field& field);  // flags as 0 or 1
void SetField(ScanCfgRecord* record, const Field& field, DWORD value);

// "35" or "0x23" (any case), the whole text, up to 0xFFFFFFFF.
bool ParseNumber(const std::string& text, DWORD* value);
// on/off, 1/0, true/false, yes/no (any case).
bool ParseFlag(const std::string& text, DWORD* value);

struct Edit {
    const Field* field;
    DWORD value;
    bool implied;  // added by the program, not typed (PackageSizeLimitOn with PackageSizeLimit)
};

// Parses NAME=VALUE arguments. On failure *error is one line for the user.
bool ParseEdits(const std::vector<std::string>& args, std::vector<Edit>* edits, std::string* error);

// What a CPU-limit level means: "no limit (100 % CPU)", "50 % CPU", "20 % CPU";
// "unknown level" outside the table.
const char* CpuLimitMeaning(DWORD level);
// The percent that the module stores for a level.
DWORD CpuLimitPercent(DWORD level);

// Text as it may reach a terminal: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 written as \xNN (\u0080... for C1), so that no
// escape sequence of a path or an argument acts on the terminal.
std::string Printable(const std::string& text);
// Whether text is UTF-8 throughout; if not, *badByte is the first bad byte's offset.
bool IsUtf8(const std::string& text, size_t* badByte = nullptr);

// An argument as an error quotes it (Printable): in double quotes, at most its first 60
// characters (then "..."), so that a huge argument does not flood the terminal.
std::string QuoteArg(const std::string& arg);
// A path as an error quotes it (Printable): whole, since its end names what is missing;
// one of more than 1024 characters by its last 60 (after "...").
std::string QuotePath(const std::string& path);

// FNV-1a, 64 bits.
unsigned long long Fnv1a64(const BYTE* data, size_t size);
std::string Hex32(DWORD value);   // 0x000001f7
std::string MaskText(DWORD mask);  // 0x1f7
std::string Hex64(unsigned long long value);

}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_FIELDS_H
