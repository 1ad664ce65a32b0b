// show, get and export: the record and the locks as text and as JSON.
#include "scancfg_cli.h"

#include <cstdio>
#include <string>

#include "scancfg_files.h"

namespace scancfg {
namespace cli {

namespace {

// Each row covers 16 bytes. A short last row gets three blanks for each absent byte, the width of
// " %02x", so the character column stays in line: 20 bytes give a second row with offset 0010, 4
// values and 36 blanks.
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
                // Bytes outside 0x20 to 0x7e become a dot, so no control character of the block
                // reaches the terminal.
                chars += (data[i] >= 0x20 && data[i] < 0x7f) ? static_cast<char>(data[i]) : '.';
            } else {
                text += "   ";
            }
        }
        out += text + "  " + chars + "\n";
    }
    return out;
}

// An empty range counts as all zero.
bool AllZero(const BYTE* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

// A setting's value as set takes it and get prints it.
std::string PlainValue(const Field& f, DWORD v) {
    // The flag test has to come first: a flag prints as on or off whatever the kind of the setting
    // it belongs to.
    if (f.kind == FieldKind::Flag) return v ? "on" : "off";
    if (f.setting->kind == st::SettingKind::kBitMask) return Hex32(v);
    return std::to_string(v);
}

// Used by show --json and by export, so both give the same names and the same form of values.
Json SettingsJson(const ScanCfgRecord& r) {
    Json settings = Json::object();
    for (const auto& f : Fields()) settings[f.name] = JsonValue(f, GetField(r, f));
    return settings;
}

// The settings the module answered from its defaults, each with why.
Json DefaultsJson(Session& s, const std::vector<const Field*>& fields) {
    Json defaults = Json::object();
    for (const Field* f : fields)
        if (!f->isSwitch)
            if (std::string why = DefaultReason(*s.host, *f); !why.empty()) defaults[f->name] = why;
    return defaults;
}

std::vector<const Field*> AllFields() {
    std::vector<const Field*> all;
    for (const auto& f : Fields()) all.push_back(&f);
    return all;
}

Json RecordJson(const Options& o, Session& s, const ScanCfgRecord& r, bool withBlock) {
    Json j;
    j["format"] = kJsonFormat;
    j["service"] = kService;
    j["module"] = s.module.Path();
    j["store"] = StoreName(o);
    j["settings"] = SettingsJson(r);
    j["defaults"] = DefaultsJson(s, AllFields());
    j["cpuLimit"] = {{"meaning", CpuLimitMeaning(r.CpuLimitLevel)}, {"percent", CpuLimitPercent(r.CpuLimitLevel)}};
    j["packageSizeLimitApplied"] = (r.Options & SCF_PACKAGE_SIZE_LIMIT) != 0;
    j["optionBits"] = r.Options;
    Json block = BlockJson(r.Block25, withBlock);
    block["allZero"] = AllZero(r.Block25, sizeof r.Block25);
    j["block25"] = block;
    j["reservedAllZero"] = AllZero(r.Reserved, sizeof r.Reserved);
    j["lockBits"] = r.Locks;
    j["locks"] = LocksJson(*s.host);
    return j;
}

void PrintRecord(const Options& o, Session& s, const ScanCfgRecord& r, bool withBlock) {
    std::printf("Scan settings of the scheduled scan task of \"%s\"\n", kService.c_str());
    std::printf("  module              %s\n", Printable(s.module.Path()).c_str());
    std::printf("  store               %s\n", Printable(StoreName(o)).c_str());
    // Adds a line below the value just printed, so each call has to follow the printf of its own
    // setting. An unknown name or an empty reason prints nothing.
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
    // While the switch is off, the line above already says that the limit is not applied, and no
    // default is looked up.
    if (r.Options & SCF_PACKAGE_SIZE_LIMIT) defaulted("PackageSizeLimit");
    std::printf("  Block25             %u bytes, FNV-1a 64 %s%s\n", SCANCFG_BLOCK25_SIZE,
                Hex64(Fnv1a64(r.Block25, sizeof r.Block25)).c_str(), AllZero(r.Block25, sizeof r.Block25) ? " (all zero)" : "");
    if (withBlock) std::fputs(HexDump(r.Block25, sizeof r.Block25).c_str(), stdout);
    std::printf("  Reserved            %u bytes%s\n", SCANCFG_RESERVED_SIZE, AllZero(r.Reserved, sizeof r.Reserved) ? ", all zero" : ", NOT all zero");
    std::printf("  Locks               %s\n", Hex32(r.Locks).c_str());
    for (const auto& g : st::kLockGroups) {
        const LockState l = ReadLock(*s.host, g);
        // A missing lock value also holds changes back, which the state name alone does not
        // explain, so the other branch spells it out.
        if (l.stored)
            std::printf("    %-19s %-9s %s\n", g.name, l.Name(), Covers(g).c_str());
        else
            std::printf("    %-19s %-9s %s: changes held back; %s\n", g.name, l.Name(), Covers(g).c_str(),
                        NotSetWhy(g).c_str());
    }
}

}  // namespace

// The same for a report: the CPU-limit level with its meaning.
std::string ValueText(const Field& f, DWORD v) {
    // The meaning is added here and not in PlainValue, because get prints that text bare and set
    // has to accept it.
    std::string s = PlainValue(f, v);
    if (f.setting->source == st::SettingSource::kCpuLimitRegistry) s += " (" + std::string(CpuLimitMeaning(v)) + ")";
    return s;
}

// Unlike in the text form, a bit mask comes out as a plain number: 0x30 is 48. Any nonzero flag
// value is true.
Json JsonValue(const Field& f, DWORD v) {
    if (f.kind == FieldKind::Flag) return Json(v != 0);
    return Json(v);
}

Json BlockJson(const BYTE* block, bool withHex) {
    Json j = {{"size", SCANCFG_BLOCK25_SIZE}, {"fnv1a64", Hex64(Fnv1a64(block, SCANCFG_BLOCK25_SIZE))}};
    if (withHex) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * SCANCFG_BLOCK25_SIZE);
        for (size_t i = 0; i < SCANCFG_BLOCK25_SIZE; ++i) {
            hex += digits[block[i] >> 4];
            hex += digits[block[i] & 15];
        }
        j["hex"] = hex;
    }
    return j;
}

namespace {

// Opens the session and reads the record and the store for show, get and export.
int ReadAll(const Options& o, bool defaults, Session* s, ScanCfgRecord* r) {
    if (int rc = OpenSession(o, s, defaults)) return rc;
    if (int rc = CheckStoreReads(o, *s->host)) return rc;
    return ReadRecord(s, r);
}

}  // namespace

int CmdShow(const Options& o) {
    bool json = false, block = false, defaults = false;
    if (int rc = ParseCommandArgs(o, {{"--json", &json}, {"--block", &block}, {"--defaults", &defaults}}, nullptr))
        return rc;
    Session s;
    ScanCfgRecord r;
    if (int rc = ReadAll(o, defaults, &s, &r)) return rc;
    if (json) PrintJson(RecordJson(o, s, r, block));
    else PrintRecord(o, s, r, block);
    return kExitOk;
}

int CmdGet(const Options& o) {
    bool json = false, defaults = false;
    std::vector<std::string> names;
    if (int rc = ParseCommandArgs(o, {{"--json", &json}, {"--defaults", &defaults}}, &names)) return rc;
    std::vector<const Field*> fields;
    for (const auto& a : names) {
        const Field* f = FindField(a);
        if (f == nullptr) return UsageError("unknown setting " + QuoteArg(a) + "; see scancfg set --help for the names");
        fields.push_back(f);
    }
    if (fields.empty()) return UsageError("get needs at least one NAME, e.g. scancfg get UseAI");
    Session s;
    ScanCfgRecord r;
    if (int rc = ReadAll(o, defaults, &s, &r)) return rc;
    if (json) {
        Json settings = Json::object();
        for (const Field* f : fields) settings[f->name] = JsonValue(*f, GetField(r, *f));
        PrintJson(Json{{"format", kJsonFormat}, {"settings", settings}, {"defaults", DefaultsJson(s, fields)}});
    } else {
        for (const Field* f : fields) std::printf("%s\n", PlainValue(*f, GetField(r, *f)).c_str());
    }
    return kExitOk;
}

int CmdExport(const Options& o) {
    bool json = false, defaults = false;  // --json: the only form
    std::string output;
    if (int rc = ParseCommandArgs(o, {{"--json", &json}, {"--defaults", &defaults},
                                      {"--output", nullptr, "-o", &output, "scancfg-export.json"}},
                                  nullptr))
        return rc;
    Session s;
    ScanCfgRecord r;
    if (int rc = ReadAll(o, defaults, &s, &r)) return rc;
    const Json j = {{"format", kJsonFormat},
                    {"service", kService},
                    {"settings", SettingsJson(r)},
                    {"defaults", DefaultsJson(s, AllFields())},
                    {"locks", LocksJson(*s.host)},
                    {"block25", BlockJson(r.Block25, true)}};
    const std::string text = JsonText(j);
    if (output.empty() || output == "-") {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return std::ferror(stdout) ? Failure("could not write the export to standard output") : kExitOk;
    }
    std::string error;
    if (!WriteFileAtomically(output, text, IsExport, &error)) return Failure(error);
    return kExitOk;
}

}  // namespace cli
}  // namespace scancfg
