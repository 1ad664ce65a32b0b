#include "scancfg_fields.h"

#include <cctype>
#include <cstdio>

namespace scancfg {

const std::vector<LockGroup>& LockGroups() {
    static const std::vector<LockGroup> groups = {
        {"scan-scope", "TaskRoutine\\OnlyScanPopMalware\\lock", SCL_ONLY_SCAN_POP_MALWARE,
         "CpuLimitLevel, PackageSizeLimit, PackageSizeLimitOn, OnlyScanPopMalware, UseAI"},
        {"file-types", "TaskRoutine\\FileTypeFilter\\lock", SCL_FILE_TYPE_FILTER, "FileTypeFilter"},
        {"treatment", "TaskRoutine\\AutoTreatInfected\\lock", SCL_AUTO_TREAT_INFECTED, "AutoTreatInfected, AlertSound"},
    };
    return groups;
}

const LockGroup* FindGroup(const std::string& name) {
    for (const auto& g : LockGroups())
        if (name == g.name) return &g;
    return nullptr;
}

const std::vector<Field>& Fields() {
    const auto& g = LockGroups();
    static const std::vector<Field> fields = {
        {"CpuLimitLevel", FieldKind::Number, 0, &g[0], "0 = no limit (100 % CPU), 1 = 50 % CPU, 2 = 20 % CPU"},
        {"AutoTreatInfected", FieldKind::Number, 0, &g[2], "what to do with infected files (a number of the suite)"},
        {"FileTypeFilter", FieldKind::Number, 0, &g[1], "bit mask of the file types to scan"},
        {"PackageSizeLimit", FieldKind::Number, 0, &g[0],
         "largest package to scan, 1 or more; counts only while PackageSizeLimitOn is on (setting it turns that on)"},
        {"PackageSizeLimitOn", FieldKind::Flag, SCF_PACKAGE_SIZE_LIMIT, &g[0], "whether PackageSizeLimit applies"},
        {"OnlyScanPopMalware", FieldKind::Flag, SCF_ONLY_SCAN_POP_MALWARE, &g[0], "scan for widespread malware only"},
        {"UseAI", FieldKind::Flag, SCF_USE_AI, &g[0], "use the learning engine"},
        {"AlertSound", FieldKind::Flag, SCF_ALERT_SOUND, &g[2], "play a sound on an alert"},
    };
    return fields;
}

static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const Field* FindField(const std::string& name) {
    for (const auto& f : Fields())
        if (name == f.name) return &f;
    // Names are also taken without regard to case.
    for (const auto& f : Fields())
        if (Lower(name) == Lower(f.name)) return &f;
    return nullptr;
}

DWORD GetField(const ScanCfgRecord& r, const Field& f) {
    if (f.kind == FieldKind::Flag) return (r.Options & f.optionBit) != 0 ? 1 : 0;
    const std::string n = f.name;
    if (n == "CpuLimitLevel") return r.CpuLimitLevel;
    if (n == "AutoTreatInfected") return r.AutoTreatInfected;
    if (n == "FileTypeFilter") return r.FileTypeFilter;
    return r.PackageSizeLimit;
}

void SetField(ScanCfgRecord* r, const Field& f, DWORD value) {
    if (f.kind == FieldKind::Flag) {
        if (value != 0) r->Options |= f.optionBit;
        else r->Options &= ~f.optionBit;
        return;
    }
    const std::string n = f.name;
    if (n == "CpuLimitLevel") r->CpuLimitLevel = value;
    else if (n == "AutoTreatInfected") r->AutoTreatInfected = value;
    else if (n == "FileTypeFilter") r->FileTypeFilter = value;
    else r->PackageSizeLimit = value;
}

bool ParseNumber(const std::string& text, DWORD* value) {
    std::string t = text;
    unsigned base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t = t.substr(2);
    }
    if (t.empty() || t.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<DWORD>(v);
    return true;
}

bool ParseFlag(const std::string& text, DWORD* value) {
    const std::string t = Lower(text);
    if (t == "on" || t == "1" || t == "true" || t == "yes") {
        *value = 1;
        return true;
    }
    if (t == "off" || t == "0" || t == "false" || t == "no") {
        *value = 0;
        return true;
    }
    return false;
}

static std::string FieldList() {
    std::string s;
    for (const auto& f : Fields()) {
        if (!s.empty()) s += ", ";
        s += f.name;
    }
    return s;
}

bool ParseEdits(const std::vector<std::string>& args, std::vector<Edit>* edits, std::string* error) {
    edits->clear();
    if (args.empty()) {
        *error = "set needs at least one NAME=VALUE, e.g. scancfg set UseAI=on (settings: " + FieldList() + ")";
        return false;
    }
    for (const auto& arg : args) {
        size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = QuoteArg(arg) + " is not NAME=VALUE; write e.g. CpuLimitLevel=1";
            return false;
        }
        const std::string name = arg.substr(0, eq), text = arg.substr(eq + 1);
        const Field* f = FindField(name);
        if (f == nullptr) {
            *error = "unknown setting " + QuoteArg(name) + "; the settings are " + FieldList();
            return false;
        }
        for (const auto& e : *edits) {
            if (e.field == f) {
                *error = std::string(f->name) + " is given twice; give each setting once";
                return false;
            }
        }
        DWORD v = 0;
        if (f->kind == FieldKind::Flag) {
            if (!ParseFlag(text, &v)) {
                *error = QuoteArg(text) + " is no value for " + f->name + "; write on or off (also 1/0, true/false)";
                return false;
            }
        } else if (!ParseNumber(text, &v)) {
            *error = QuoteArg(text) + " is not a number for " + f->name +
                     "; write a decimal (35) or a hexadecimal number (0x23) of at most 32 bits";
            return false;
        } else if (std::string(f->name) == "CpuLimitLevel" && v > 2) {
            *error = "CpuLimitLevel " + text + " is out of range; write 0 (no limit), 1 (50 % CPU) or 2 (20 % CPU)";
            return false;
        } else if (std::string(f->name) == "PackageSizeLimit" && v == 0) {
            *error = "PackageSizeLimit must be 1 or more; to stop limiting the package size write PackageSizeLimitOn=off";
            return false;
        }
        edits->push_back(Edit{f, v, false});
    }
    // A limit only counts while its flag is on: setting the limit turns the flag
    // on, and a limit together with the flag off is a contradiction.
    const Field* limit = FindField("PackageSizeLimit");
    const Field* limitOn = FindField("PackageSizeLimitOn");
    const Edit* limitEdit = nullptr;
    const Edit* flagEdit = nullptr;
    for (const auto& e : *edits) {
        if (e.field == limit) limitEdit = &e;
        if (e.field == limitOn) flagEdit = &e;
    }
    if (limitEdit != nullptr && flagEdit != nullptr && flagEdit->value == 0) {
        *error = "PackageSizeLimit counts only while PackageSizeLimitOn is on; leave out one of the two";
        return false;
    }
    if (limitEdit != nullptr && flagEdit == nullptr) edits->push_back(Edit{limitOn, 1, true});
    return true;
}

const char* CpuLimitMeaning(DWORD level) {
    switch (level) {
        case 0: return "no limit (100 % CPU)";
        case 1: return "50 % CPU";
        case 2: return "20 % CPU";
        default: return "unknown level";
    }
}

DWORD CpuLimitPercent(DWORD level) { return level == 0 ? 100 : level == 1 ? 50 : 20; }

unsigned long long Fnv1a64(const BYTE* data, size_t size) {
    unsigned long long h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string QuoteArg(const std::string& arg) {
    constexpr size_t kMaxShown = 60;
    size_t chars = 0, i = 0;
    while (i < arg.size() && chars < kMaxShown) {
        ++i;
        while (i < arg.size() && (static_cast<unsigned char>(arg[i]) & 0xC0) == 0x80) ++i;  // the rest of a UTF-8 character
        ++chars;
    }
    return "\"" + arg.substr(0, i) + (i < arg.size() ? "...\"" : "\"");
}

std::string Hex32(DWORD value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(value));
    return buf;
}

std::string Hex64(unsigned long long value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", value);
    return buf;
}

}  // namespace scancfg
