#include "scancfg_fields.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/fnv1a.h"
#include "util/utf.h"

namespace scancfg {

namespace st = vtl::scan_settings;

namespace {

// Also the upper bound for a typed level in ParseEdits, so the table's levels must run 0, 1, 2...
// without gaps, in row order.
constexpr size_t kLevelCount = sizeof(st::kCpuLimitLevels) / sizeof(st::kCpuLimitLevels[0]);

// offsetof takes a member's name, not a member pointer held in a variable, so the offset is
// measured as the byte distance inside a real object.
size_t OffsetOf(DWORD ScanCfgRecord::*field) {
    static const ScanCfgRecord probe{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*field)) - reinterpret_cast<const char*>(&probe));
}

std::string LevelMeaning(const st::CpuLimitLevel& l, bool brief) {
    if (l.percent == 100) return brief ? "no limit" : "no limit (100 % CPU)";
    return std::to_string(l.percent) + " % CPU";
}

// "0 = no limit (100 % CPU), 1 = 50 % CPU, 2 = 20 % CPU"
std::string LevelsAbout() {
    std::string s;
    for (const auto& l : st::kCpuLimitLevels)
        s += (s.empty() ? "" : ", ") + std::to_string(l.level) + " = " + LevelMeaning(l, false);
    return s;
}

// "0 (no limit), 1 (50 % CPU) or 2 (20 % CPU)"
std::string LevelChoices() {
    std::string s;
    for (size_t i = 0; i < kLevelCount; ++i) {
        const auto& l = st::kCpuLimitLevels[i];
        // The first row gets no separator and the last gets " or ". The test for the first comes
        // first, so a table of one row prints no " or ".
        s += (i == 0 ? "" : i + 1 == kLevelCount ? " or " : ", ") + std::to_string(l.level) + " (" + LevelMeaning(l, true) + ")";
    }
    return s;
}

// Sizes an array that is indexed by group id, while Fill uses the same id as a row number of
// kLockGroups. Each group's id must therefore equal its row.
constexpr size_t kGroupCount = sizeof(st::kLockGroups) / sizeof(st::kLockGroups[0]);

struct Lists {
    std::string covers[kGroupCount];  // by LockGroupId
    std::vector<Field> fields;
};

void Fill(Lists* lists) {
    std::vector<const st::ScanSetting*> numbers, flags;
    for (const auto& s : st::kSettings) (s.field != nullptr ? numbers : flags).push_back(&s);
    std::stable_sort(numbers.begin(), numbers.end(),
                     [](const st::ScanSetting* a, const st::ScanSetting* b) { return OffsetOf(a->field) < OffsetOf(b->field); });
    std::stable_sort(flags.begin(), flags.end(),
                     [](const st::ScanSetting* a, const st::ScanSetting* b) { return a->optionBit < b->optionBit; });
    auto& fields = lists->fields;
    for (const st::ScanSetting* s : numbers) {
        const st::LockGroup* g = &st::kLockGroups[s->group];
        const std::string name = s->name;
        if (s->kind == st::SettingKind::kSwitchedNumber) {
            fields.push_back(Field{name, FieldKind::Number, s, false, g,
                                   std::string(s->about) + ", 1 or more; counts only while " + name +
                                       "On is on (setting it turns that on)"});
            fields.push_back(Field{name + "On", FieldKind::Flag, s, true, g, "whether " + name + " applies"});
        } else {
            std::string about = s->about != nullptr ? s->about : LevelsAbout();
            if (s->kind == st::SettingKind::kBitMask) about += ", bits within " + MaskText(s->changeMask);
            fields.push_back(Field{name, FieldKind::Number, s, false, g, about});
        }
    }
    for (const st::ScanSetting* s : flags)
        fields.push_back(Field{s->name, FieldKind::Flag, s, false, &st::kLockGroups[s->group], s->about});
    for (const Field& f : fields) {
        std::string& covers = lists->covers[f.setting->group];
        covers += (covers.empty() ? "" : ", ") + f.name;
    }
}

const Lists& TheLists() {
    static Lists lists;
    // The comma expression runs Fill exactly once, as part of initialising a local static, which
    // C++ also guards between threads. It must stay below the declaration of lists, which it
    // fills.
    static const bool filled = (Fill(&lists), true);
    (void)filled;
    return lists;
}

}  // namespace

// Unlike FindField, this matches case exactly. The result points into the static table, or is null
// for an unknown name.
const st::LockGroup* FindGroup(const std::string& name) {
    for (const auto& g : st::kLockGroups)
        if (name == g.name) return &g;
    return nullptr;
}

std::string GroupList() {
    std::string s;
    for (const auto& g : st::kLockGroups) s += (s.empty() ? "" : ", ") + std::string(g.name);
    return s;
}

const std::string& Covers(const st::LockGroup& group) { return TheLists().covers[group.id]; }

const std::vector<Field>& Fields() { return TheLists().fields; }

static std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be; hence the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The exact pass runs first, so an exact name wins over an earlier one that differs only in case.
// The pointer leads into the static list, so two spellings of one setting give the same address.
const Field* FindField(const std::string& name) {
    for (const auto& f : Fields())
        if (name == f.name) return &f;
    // Names are also taken without regard to case.
    for (const auto& f : Fields())
        if (Lower(name) == Lower(f.name)) return &f;
    return nullptr;
}

DWORD GetField(const ScanCfgRecord& r, const Field& f) {
    // The kind decides, not the member pointer: a switch shares its setting with a number and has
    // a member there too, while a plain flag's member pointer is null and must not be followed.
    if (f.kind == FieldKind::Flag) return (r.Options & f.setting->optionBit) != 0 ? 1 : 0;
    return r.*(f.setting->field);
}

void SetField(ScanCfgRecord* r, const Field& f, DWORD value) {
    if (f.kind == FieldKind::Flag) {
        if (value != 0) r->Options |= f.setting->optionBit;
        else r->Options &= ~f.setting->optionBit;
        return;
    }
    // Stored unchecked and without touching the switch; ParseEdits does the range checks and adds
    // the switch's edit.
    r->*(f.setting->field) = value;
}

bool ParseNumber(const std::string& text, DWORD* value) {
    std::string t = text;
    unsigned base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and fails at the x. There is no
    // octal: "010" is ten.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t = t.substr(2);
    }
    // Ten digits are enough for 4294967295. Leading zeros count, so 35 written with eleven digits
    // is refused.
    if (t.empty() || t.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + static_cast<unsigned>(d);
        // Checked after every digit, so v fits 32 bits before each step and the 64-bit product
        // cannot overflow. "4294967296" fails at its last digit.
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

std::string MaskText(DWORD mask) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(mask));
    return buf;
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
                *error = QuoteArg(text) + " is no value for " + f->name + "; write on or off (also 1/0, true/false, yes/no)";
                return false;
            }
        } else if (!ParseNumber(text, &v)) {
            *error = QuoteArg(text) + " is not a number for " + f->name +
                     "; write a decimal (35) or a hexadecimal number (0x23) of at most 32 bits";
            return false;
        } else if (f->setting->source == st::SettingSource::kCpuLimitRegistry && v >= kLevelCount) {
            *error = f->name + " " + text + " is out of range; write " + LevelChoices();
            return false;
        } else if (f->setting->kind == st::SettingKind::kBitMask && (v & ~f->setting->changeMask) != 0) {
            *error = f->name + " " + Hex32(v) + " has bits outside the mask " + MaskText(f->setting->changeMask) +
                     " (" + Hex32(v & ~f->setting->changeMask) + "), which the module does not use; write a value within " +
                     MaskText(f->setting->changeMask);
            return false;
        } else if (f->setting->kind == st::SettingKind::kSwitchedNumber && v == 0) {
            *error = f->name + " must be 1 or more; to stop applying it write " + f->name + "On=off";
            return false;
        }
        edits->push_back(Edit{f, v, false});
    }
    // A switched number only counts while its switch is on: setting the number
    // turns the switch on, and the number together with the switch off is a
    // contradiction.
    const size_t typed = edits->size();
    for (size_t i = 0; i < typed; ++i) {
        const Field* number = (*edits)[i].field;
        if (number->setting->kind != st::SettingKind::kSwitchedNumber || number->isSwitch) continue;
        const Edit* switchEdit = nullptr;
        for (size_t j = 0; j < typed; ++j)
            if ((*edits)[j].field->setting == number->setting && (*edits)[j].field->isSwitch) switchEdit = &(*edits)[j];
        if (switchEdit != nullptr && switchEdit->value == 0) {
            *error = number->name + " counts only while " + switchEdit->field->name + " is on; leave out one of the two";
            return false;
        }
        if (switchEdit == nullptr) {
            for (const auto& f : Fields())
                if (f.setting == number->setting && f.isSwitch) edits->push_back(Edit{&f, 1, true});
        }
    }
    return true;
}

const char* CpuLimitMeaning(DWORD level) {
    // Static, so the returned c_str() stays valid for the caller. Levels index it by row position.
    static const std::vector<std::string> meanings = [] {
        std::vector<std::string> m;
        for (const auto& l : st::kCpuLimitLevels) m.push_back(LevelMeaning(l, false));
        return m;
    }();
    return level < meanings.size() ? meanings[level].c_str() : "unknown level";
}

DWORD CpuLimitPercent(DWORD level) { return st::CpuLimitPercent(level); }

unsigned long long Fnv1a64(const BYTE* data, size_t size) { return vtl::platform::Fnv1a64Bytes(data, size); }

namespace {

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when the
// bytes there are no valid sequence.
size_t Utf8At(const std::string& s, size_t i, unsigned* cp) {
    size_t next = i;
    bool bad = false;
    const uint32_t c = vtl::util::DecodeUtf8(s.data(), s.size(), &next, &bad);
    if (bad) return 0;
    *cp = c;
    return next - i;
}

}  // namespace

bool IsUtf8(const std::string& text, size_t* badByte) {
    for (size_t i = 0; i < text.size();) {
        unsigned cp = 0;
        const size_t n = Utf8At(text, i, &cp);
        if (n == 0) {
            // The offset is where the bad sequence starts: for 61 C3 28 it is 1, though 28 is the
            // byte that breaks it.
            if (badByte != nullptr) *badByte = i;
            return false;
        }
        i += n;
    }
    return true;
}

std::string Printable(const std::string& text) {
    std::string out;
    char buf[16];
    for (size_t i = 0; i < text.size();) {
        unsigned cp = 0;
        const size_t n = Utf8At(text, i, &cp);
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
            // Skips one byte only, so the next is tried as a start of its own and valid text after
            // a bad byte survives.
            ++i;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
            out += buf;
        } else if (cp >= 0x80 && cp <= 0x9F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// Cuts before escaping, so the limit counts characters of the input and no escape is split; the
// printed text can be longer than 60.
std::string QuoteArg(const std::string& arg) {
    constexpr size_t kMaxShown = 60;
    size_t chars = 0, i = 0;
    while (i < arg.size() && chars < kMaxShown) {
        ++i;
        while (i < arg.size() && (static_cast<unsigned char>(arg[i]) & 0xC0) == 0x80) ++i;  // the rest of a UTF-8 character
        ++chars;
    }
    return "\"" + Printable(arg.substr(0, i)) + (i < arg.size() ? "...\"" : "\"");
}

namespace {

// Where the last n characters of the UTF-8 text s begin (0: it has no more).
size_t StartOfLast(const std::string& s, size_t n) {
    // For 61 C3 A9 62 and n = 2 it steps to 62 at 3, then over A9 to C3, and returns 1.
    size_t i = s.size();
    for (size_t chars = 0; i > 0 && chars < n; ++chars) {
        --i;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;  // back to a character's start
    }
    return i;
}

}  // namespace

std::string QuotePath(const std::string& path) {
    constexpr size_t kMaxWhole = 1024, kTailShown = 60;
    // A start of 0 means the path has at most 1024 characters, so one of exactly 1024 is still
    // shown whole.
    if (StartOfLast(path, kMaxWhole) == 0) return "\"" + Printable(path) + "\"";
    return "\"..." + Printable(path.substr(StartOfLast(path, kTailShown))) + "\"";
}

std::string Hex32(DWORD value) {
    char buf[16];
    // The cast makes the argument fit %lx whatever integer type DWORD is on the platform.
    std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(value));
    return buf;
}

std::string Hex64(unsigned long long value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", value);
    return buf;
}

}  // namespace scancfg
