// import: an export checked as a whole, then its locks and settings stored.
#include "scancfg_cli.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "scancfg_files.h"

namespace scancfg {
namespace cli {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, and bytes of UTF-8 text can be negative as plain char.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One lock value to store: group is borrowed from what FindGroup returned, and on is 1 for locked
// and 0 for unlocked.
struct LockChange {
    const st::LockGroup* group;
    DWORD on;
};

// Checks the whole export; on success the edits and lock changes it asks for.
// nlohmann's words for a parse error, without its prefix and position.
std::string ParseErrorWords(const std::string& what) {
    const size_t at = what.find("parse error");
    const size_t colon = at == std::string::npos ? std::string::npos : what.find(": ", at);
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned HexDigit(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// "block25": {"size": 1918, "fnv1a64": "...", "hex": "..."} as export writes it.
bool ParseBlock(const Json& b, BYTE* block, std::string* error) {
    if (!b.is_object() || !b.contains("hex") || !b["hex"].is_string()) {
        *error = "\"block25\" is not an object with \"hex\" (as scancfg export writes it)";
        return false;
    }
    for (auto it = b.begin(); it != b.end(); ++it)
        if (it.key() != "size" && it.key() != "fnv1a64" && it.key() != "hex" && it.key() != "allZero") {
            *error = "\"block25\" has the unknown key " + QuoteArg(it.key()) + "; it has size, fnv1a64, hex";
            return false;
        }
    if (b.contains("size") && (!b["size"].is_number_unsigned() || b["size"].get<unsigned long long>() != SCANCFG_BLOCK25_SIZE)) {
        *error = "\"block25\".size is not " + std::to_string(SCANCFG_BLOCK25_SIZE) + ", the size of block 25";
        return false;
    }
    const std::string hex = b["hex"].get<std::string>();
    if (hex.size() != 2 * SCANCFG_BLOCK25_SIZE) {
        *error = "\"block25\".hex has " + std::to_string(hex.size()) + " hex digits, not " +
                 std::to_string(2 * SCANCFG_BLOCK25_SIZE) + " (two for each of its " + std::to_string(SCANCFG_BLOCK25_SIZE) + " bytes)";
        return false;
    }
    for (size_t i = 0; i < SCANCFG_BLOCK25_SIZE; ++i) {
        if (!IsHex(hex[2 * i]) || !IsHex(hex[2 * i + 1])) {
            *error = "\"block25\".hex has a character that is no hex digit at offset " + std::to_string(2 * i);
            return false;
        }
        block[i] = static_cast<BYTE>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
    }
    if (b.contains("fnv1a64")) {
        const std::string want = b["fnv1a64"].is_string() ? b["fnv1a64"].get<std::string>() : std::string();
        const std::string got = Hex64(Fnv1a64(block, SCANCFG_BLOCK25_SIZE));
        if (Lower(want) != got) {
            *error = "\"block25\".fnv1a64 is " + QuoteArg(want) + ", but the digest of its hex is " + got +
                     ": the block was changed or cut; take it from the export again";
            return false;
        }
    }
    return true;
}

bool ParseImport(const std::string& text, vtlhost::LocalHost* host, EditSet* edits, std::vector<LockChange>* locks,
                 std::string* error) {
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
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        *error = "the file is empty; an export is one JSON object (make one with scancfg export)";
        return false;
    }
    Json j;
    try {
        j = Json::parse(text, check, true);
    } catch (const Json::parse_error& e) {
        *error = "not JSON at " + TextPosition(text, e.byte > 0 ? e.byte - 1 : 0) + ": " + ParseErrorWords(e.what());
        return false;
    } catch (const Json::exception& e) {
        // A number too large for a double, and the like.
        *error = std::string("not an export: ") + ParseErrorWords(e.what());
        return false;
    }
    if (!j.is_object()) {
        *error = "the file is JSON but not an object (make one with scancfg export)";
        return false;
    }
    if (!twice.empty()) {
        *error = "the file has the key " + QuoteArg(twice) + " twice (without regard to case) in one object";
        return false;
    }
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "format" && it.key() != "service" && it.key() != "settings" && it.key() != "locks" &&
            it.key() != "defaults" && it.key() != "block25") {
            *error = "the file has the unknown key " + QuoteArg(it.key()) +
                     "; an export has format, service, settings, defaults, locks, block25";
            return false;
        }
    // "defaults" tells which values were the module's defaults; the values
    // themselves are in "settings" and are imported as they are.
    if (j.contains("defaults")) {
        const Json& d = j["defaults"];
        if (!d.is_object()) {
            *error = "\"defaults\" is not an object";
            return false;
        }
        for (auto it = d.begin(); it != d.end(); ++it)
            if (FindField(it.key()) == nullptr) {
                *error = "unknown setting " + QuoteArg(it.key()) + " in \"defaults\"";
                return false;
            }
    }
    if (j.contains("block25")) {
        if (!ParseBlock(j["block25"], edits->block, error)) return false;
        edits->hasBlock = true;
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
            // {"state": ..., "changesHeldBack": ...} as export writes it; an older
            // export wrote the state alone.
            const Json& v = it.value();
            const Json* stateJson = &v;
            if (v.is_object()) {
                for (auto k = v.begin(); k != v.end(); ++k)
                    if (k.key() != "state" && k.key() != "changesHeldBack") {
                        *error = "\"locks\"." + std::string(g->name) + " has the unknown key " + QuoteArg(k.key());
                        return false;
                    }
                stateJson = v.contains("state") ? &v["state"] : nullptr;
            }
            const std::string state = stateJson != nullptr && stateJson->is_string() ? stateJson->get<std::string>() : std::string();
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
    edits->edits.clear();
    if (assignments.empty()) return true;
    return ParseEdits(assignments, &edits->edits, error);
}

}  // namespace

bool IsExport(const std::string& bytes) {
    std::string text, error;
    if (!DecodeText(bytes, &text, &error)) return false;
    const Json j = Json::parse(text, nullptr, false);
    return j.is_object() && j.contains("format") && j.contains("service") && j["service"] == kService;
}

int CmdImport(const Options& o) {
    bool json = false, quiet = false;
    std::vector<std::string> files;
    if (int rc = ParseCommandArgs(o, {{"--json", &json}, {"--quiet", &quiet, "-q"}}, &files)) return rc;
    if (files.size() != 1) return UsageError("import takes one FILE (an export of scancfg export; - for standard input)");
    const std::string name = files[0] == "-" ? std::string("standard input") : QuotePath(files[0]);
    std::string bytes, text, error;
    switch (ReadInputFile(files[0], kMaxImportBytes, &bytes, &error)) {
        case ReadResult::kOk: break;
        case ReadResult::kUnreadable: return Failure(error + "; nothing was changed");
        case ReadResult::kBad: return UsageError(error + "; nothing was changed");
    }
    if (!DecodeText(bytes, &text, &error)) return UsageError(name + ": " + error + "; nothing was changed");

    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    if (int rc = CheckStoreReads(o, *s.host)) return rc;
    EditSet edits;
    std::vector<LockChange> locks;
    if (!ParseImport(text, s.host.get(), &edits, &locks, &error))
        return UsageError(name + ": " + error + "; nothing was changed");

    ChangeReport report;
    Json messages = Json::array(), logJson;
    // Locks that open go before the settings and locks that close after
    // them, so that the file's settings are stored under the file's locks.
    auto applyLock = [&](const LockChange& l) {
        const LockState was = ReadLock(*s.host, *l.group);
        const char* asked = l.on ? "locked" : "unlocked";
        Json c = {{"lock", l.group->name}, {"asked", asked}, {"was", was.Name()}};
        if (was.stored && was.value == l.on) {
            c["now"] = was.Name();
            c["result"] = "unchanged";
            if (!json && !quiet) std::printf("unchanged  lock %s = %s\n", l.group->name, was.Name());
        } else if (std::string why; !WriteLock(o, *s.host, *l.group, l.on, &why)) {
            ++report.failed;
            c["now"] = ReadLock(*s.host, *l.group).Name();
            c["result"] = "not stored";
            c["why"] = why;
            if (!json) std::fprintf(stderr, "scancfg: not stored lock %s = %s: %s\n", l.group->name, asked, Printable(why).c_str());
        } else {
            c["now"] = asked;
            c["result"] = "stored";
            if (!json && !quiet) std::printf("stored     lock %s = %s  (was %s)\n", l.group->name, asked, was.Name());
        }
        report.changes.push_back(c);
    };
    for (const auto& l : locks)
        if (l.on == 0) applyLock(l);
    if (!edits.edits.empty() || edits.hasBlock)
        if (int rc = ApplyEdits(o, s, edits, json, quiet, false, &report, &messages, &logJson)) return rc;
    for (const auto& l : locks)
        if (l.on != 0) applyLock(l);
    if (json) return ReportJson(o, s, report, messages, logJson);
    return FinishReport(report);
}

}  // namespace cli
}  // namespace scancfg
