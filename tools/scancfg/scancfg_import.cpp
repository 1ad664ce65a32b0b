// import: an export checked as a whole, then its locks and settings stored.
#include "scancfg_cli.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace scancfg {
namespace cli {

namespace {

// This bounds the memory one import can take: 1 << 20 is 1048576 bytes, so a wrong file or an
// endless pipe on standard input is given up early.
constexpr size_t kMaxImportBytes = 1 << 20;

// Takes the whole input in one read, from standard input when the path is "-". On false *error is
// set and *text is left as it was.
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
    // The buffer has one byte more than the limit so that size can be judged by the read itself,
    // which also works for a pipe: a file of 1048576 bytes passes, while one of 1048577 or more
    // fills the last byte and is refused.
    std::vector<char> buf(kMaxImportBytes + 1);
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t n = static_cast<size_t>(in->gcount());
    if (n > kMaxImportBytes) {
        *error = QuotePath(path) + " has more than " + std::to_string(kMaxImportBytes) + " bytes; an export has a few hundred";
        return false;
    }
    // A file shorter than the buffer ends the read with eofbit and failbit set, which is the
    // normal case here, so only badbit counts as a read error.
    if (in->bad()) {
        *error = "cannot read " + QuotePath(path);
        return false;
    }
    text->assign(buf.data(), n);
    return true;
}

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
bool ParseImport(const std::string& text, vtlhost::LocalHost* host, std::vector<Edit>* edits,
                 std::vector<LockChange>* locks, std::string* error) {
    // A key given twice in one object (also in another case) is refused: the
    // parser would keep one of them without a word.
    std::vector<std::vector<std::string>> open;
    std::string twice;
    // The stack holds one list of lowercased keys for each object still open, so a key counts as
    // repeated only within its own object. In {"locks":{"A":1,"a":2}} the second key matches the
    // "a" seen first and is reported as "a", the way the file spells it; the same name in an outer
    // and an inner object is fine.
    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
        else if (event == Json::parse_event_t::key && !open.empty()) {
            const std::string k = Lower(parsed.get<std::string>());
            for (const auto& seen : open.back())
                if (seen == k && twice.empty()) twice = parsed.get<std::string>();
            open.back().push_back(k);
        }
        // True keeps the parsed value: the callback only watches and drops nothing from the
        // result.
        return true;
    };
    // With false as the last argument malformed text gives a discarded value instead of an
    // exception, which the next test catches.
    const Json j = Json::parse(text, check, false);
    if (j.is_discarded() || !j.is_object()) {
        *error = "the file is not a JSON object (make one with scancfg export)";
        return false;
    }
    if (!twice.empty()) {
        *error = "the file has the key " + QuoteArg(twice) + " twice (without regard to case) in one object";
        return false;
    }
    // Top-level keys are compared exactly, so "Settings" is refused as unknown rather than skipped
    // and its values silently ignored.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "format" && it.key() != "service" && it.key() != "settings" && it.key() != "locks") {
            *error = "the file has the unknown key " + QuoteArg(it.key()) + "; an export has format, service, settings, locks";
            return false;
        }
    // j is const, so operator[] must not be used for a key that is absent; contains has to come
    // first here and below.
    if (!j.contains("format") || !j["format"].is_number_integer() || j["format"].get<long long>() != kJsonFormat) {
        *error = "the file's \"format\" is not 1 (this program reads format 1)";
        return false;
    }
    // Unlike format, the service may be left out, as may settings and locks. A file with only a
    // format is valid and changes nothing.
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
        // This needs a pass of its own, because the main loop may meet the limit before its
        // switch. Unknown names and values of a wrong type are passed over here, as the main loop
        // reports them.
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
                // The parser keeps -1 as a signed number and 5.0 as a float, so the unsigned test
                // refuses both. The upper bound is the largest DWORD, checked on 64 bits before
                // anything is narrowed.
                if (!v.is_number_unsigned() || v.get<unsigned long long>() > 0xFFFFFFFFull) {
                    *error = "\"settings\"." + f->name + " is not a number from 0 to 4294967295";
                    return false;
                }
                value = std::to_string(v.get<unsigned long long>());
            }
            // A limit equal to the default is left out of the edits; another number is refused,
            // since skipping it would lose a value the file asks for.
            if (f == limit && limitSwitchOff) {
                if (v.get<unsigned long long>() != f->setting->readDefault) {
                    *error = "\"settings\".PackageSizeLimit is " + value + " while PackageSizeLimitOn is false: the store keeps no limit then";
                    return false;
                }
                continue;
            }
            // Each value goes on as NAME=VALUE text, e.g. PackageSizeLimit=500, so that ParseEdits
            // checks it in that form.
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
            // A value that is not a string becomes an empty text, matches no state and so ends in
            // the error of the last branch.
            const std::string state = it.value().is_string() ? it.value().get<std::string>() : std::string();
            if (state == "locked" || state == "unlocked") {
                locks->push_back(LockChange{g, state == "locked" ? 1u : 0u});
            } else if (state == "not set") {
                // "not set" is a condition, not a change: it passes when the store has no value
                // for the lock, and then adds nothing to locks. This reads the store, so the host
                // must be open before the file is checked.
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

}  // namespace

// Nothing from the file is stored until ParseImport has accepted all of it. After that a lock that
// can't be stored is counted in the report and the others still go on, so a failure at this stage
// can leave the file partly applied.
int CmdImport(const Options& o) {
    bool json = false, quiet = false;
    std::vector<std::string> files;
    if (int rc = ParseCommandArgs(o, {{"--json", &json}, {"--quiet", &quiet}}, &files)) return rc;
    if (files.size() != 1) return UsageError("import takes one FILE (an export of scancfg export; - for standard input)");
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
        // Only a stored value can be "unchanged": for a lock that is not set, "unlocked" in the
        // file is still written.
        if (was.stored && was.value == l.on) {
            lockJson[l.group->name] = "unchanged";
            if (!json && !quiet) std::printf("unchanged  lock %s = %s\n", l.group->name, was.Name());
            return;
        }
        std::string why;
        // The failure goes to stderr even with --quiet; with --json it is carried by the lock's
        // entry instead.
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
    // By now the locks the file opens have been handled, and those it closes have not been
    // touched. A group locked in both the store and the file is never opened in between. A nonzero
    // code ends the command here, before the closing locks are written.
    if (!edits.empty())
        if (int rc = ApplyEdits(o, s, edits, json, quiet, false, &report, &messages, &logJson)) return rc;
    for (const auto& l : locks)
        if (l.on != 0) applyLock(l);
    if (json) return ReportJson(o, report, messages, logJson, &lockJson);
    return FinishReport(report);
}

}  // namespace cli
}  // namespace scancfg
