// set: the edits handed to the module, and for each whether it is in effect
// and, when not, why (the report import shares).
#include "scancfg_cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "scancfg_errors.h"
#include "scancfg_logtail.h"
#include "util/handle.h"
#include "util/utf.h"

namespace scancfg {
namespace cli {

using vtl::util::Utf16ToUtf8;

namespace {

// Prints each message the module sends as the host's sender receives it.
void ShowMessagesAsTheyArrive(vtlhost::LocalHost& host, Json* collected) {
    // The lambda keeps the bare pointer, so the array behind collected must live as long as the
    // observer is set.
    host.SetMessageObserver([collected](const vtlhost::Call& c) {
        LONG monId = 0;
        DWORD area = 0;
        // The area is at bytes 264 to 267 and monId at 268 to 271, so both need a message of 272
        // bytes. A shorter one is still reported, with both as 0.
        if (c.bytes.size() >= 272) {
            std::memcpy(&area, &c.bytes[264], 4);
            std::memcpy(&monId, &c.bytes[268], 4);
        }
        // With an array to fill, nothing is printed, which keeps standard output free for the one
        // JSON document at the end.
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

// Why a change is not in effect: held back by a lock, or not stored.
struct NotInEffect {
    // Picks the counter in the report: true adds to heldBack, false to failed, and FinishReport
    // turns the two into different exit statuses.
    bool byLock;
    std::string why;
};

// The Win32 error of the store's write of key during the SetCfg just made, or 0.
LONG StoreWriteError(vtlhost::LocalHost& host, const WCHAR* key) {
    // Looks for logged writes of this key with a negative result; the last one counts. ApplyEdits
    // empties the log just before SetCfg, which keeps older failures out.
    const std::string name = Utf16ToUtf8(key);
    LONG code = 0;
    for (const auto& c : host.Log().Named("ISettingsStore::SetDword"))
        if (c.key == name && c.result < 0) code = vtlhost::Win32CodeOf(c.result);
    return code;
}

// The first error of the store's writes during the SetCfg just made, or 0.
LONG AnyStoreWriteError(vtlhost::LocalHost& host) {
    for (const auto& c : host.Log().Named("ISettingsStore::SetDword"))
        if (c.result < 0) return vtlhost::Win32CodeOf(c.result);
    return 0;
}

// Why the CPU limit that the module wrote is not in effect, from what the key
// allows and holds now. Nothing is written: a write made here to find the
// module's error would store the value while the report says it was not.
std::string WhyCpuLimitNotInEffect(const Options& o, vtlhost::LocalHost& host, const WString& cpuKey) {
    using vtl::platform::g_win32;
    const std::string key = "HKLM\\" + Utf16ToUtf8(cpuKey);
    // Opening for writing, as the module does, writes nothing.
    vtl::util::RegKey h;
    if (LONG rc = g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, cpuKey.c_str(), 0, KEY_WRITE, h.Receive()); rc != ERROR_SUCCESS)
        return WhyWriteFailed(rc, key);
    DWORD held = 0, cb = sizeof held, type = REG_NONE;
    LONG rc = g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, cpuKey.c_str(), 0, KEY_QUERY_VALUE, h.Receive());
    if (rc == ERROR_SUCCESS)
        rc = g_win32.RegQueryValueExW(h.Get(), st::kCpuLimitValue, nullptr, &type, reinterpret_cast<BYTE*>(&held), &cb);
    std::string why;
    if (rc == ERROR_FILE_NOT_FOUND)
        why = "the CPU-limit key " + key + " holds no value " + Utf16ToUtf8(st::kCpuLimitValue) + " after the module's write";
    else if (rc != ERROR_SUCCESS)
        why = WhyReadFailed(rc, key);
    else if (type != REG_DWORD || cb != sizeof held)
        why = "the CPU-limit key " + key + " holds a " + Utf16ToUtf8(st::kCpuLimitValue) + " that is no REG_DWORD after the module's write";
    else
        why = "the CPU-limit key " + key + " still holds " + Utf16ToUtf8(st::kCpuLimitValue) + " = " + std::to_string(held) +
              " after the module's write, though the key opens for writing (the module keeps its error to itself)";
    // The store's writes go to the same registry: their error tells what
    // stopped the writes of this run.
    if (LONG storeRc = AnyStoreWriteError(host); storeRc != 0)
        why += "; the store's writes failed too: " + WhyWriteFailed(storeRc, StoreName(o));
    return why;
}

NotInEffect WhyNotInEffect(const Options& o, vtlhost::LocalHost& host, const Edit& e, const ScanCfgRecord& before) {
    const st::LockGroup& g = *e.field->group;
    const LockState lock = ReadLock(host, g);
    if (lock.error != 0)
        return {false, "the lock of group " + std::string(g.name) + " could not be read: " +
                           WhyReadFailed(lock.error, StoreName(o) + "\\" + kService + "\\" + Utf16ToUtf8(g.lockKey))};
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
        const WString code = ProductCode();
        const std::optional<WString> cpuKey = CpuLimitKey(code);
        if (!cpuKey) return {false, code.empty() ? NoProductWhy() : NoCpuLimitKeyWhy(code)};
        const std::string key = "HKLM\\" + Utf16ToUtf8(*cpuKey);
        if (!KeyExists(*cpuKey)) return {false, "the CPU-limit key " + key + " does not exist, and the module never creates it"};
        return {false, WhyCpuLimitNotInEffect(o, host, *cpuKey)};
    }
    if (LONG rc = StoreWriteError(host, s.key); rc != 0) return {false, WhyWriteFailed(rc, StoreName(o))};
    DWORD v = 0;
    if (LONG rc = host.ReadStoredDword(kServiceW, s.key, &v); rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return {false, WhyReadFailed(rc, StoreName(o))};
    return {false, "the settings store " + StoreName(o) + " did not keep the value"};
}

// One number of the log settings as the module reads it: decimal, 0x hex or
// 0 octal; empty or zero gives the default.
DWORD LogNumber(const WString& file, const WCHAR* key, DWORD defaultValue, std::string* text) {
    // The buffer is zeroed and one element longer than the size passed on. The raw text goes back
    // to the caller, whose messages quote the setting as written.
    WCHAR buf[MAX_PATH + 1] = {};
    vtl::platform::g_win32.GetPrivateProfileStringW(WTXT("DEBUG"), key, WTXT(""), buf, MAX_PATH, file.c_str());
    *text = Utf16ToUtf8(buf);
    const std::string& t = *text;
    if (t.empty()) return defaultValue;
    unsigned long v = 0;
    char* end = nullptr;
    // "0x1F" is read from its third character on and gives 31; "010" is octal and gives 8.
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) v = std::strtoul(t.c_str() + 2, &end, 16);
    else if (t[0] == '0') v = std::strtoul(t.c_str(), &end, 8);
    // Plain decimal text gets here with 0, and so does "08", where base 8 stops at the 8; base 10
    // then gives 8. A real zero such as "0x0" stays 0 and becomes the default.
    if (v == 0) v = std::strtoul(t.c_str(), &end, 10);
    return v != 0 ? static_cast<DWORD>(v) : defaultValue;
}

// Why the log file got no line from this run.
std::string WhyNoLogLine(bool sent) {
    const WString data = DataPath(ProductCode());
    if (data.empty()) return "the module finds no data folder, so it reads no log settings (no installation)";
    // The file name is appended without a separator, so DataPath has to end in one.
    const WString file = data + WTXT("JQV.INI");
    std::string logText, levelText, outputText;
    // LOG falls back to all bits set, so a missing entry counts as on, and so does LOG=0, while
    // LOG=2 counts as off. LEVEL falls back to 0, which has no action bit.
    const DWORD log = LogNumber(file, WTXT("LOG"), 0xFFFFFFFFu, &logText);
    const DWORD level = LogNumber(file, WTXT("LEVEL"), 0, &levelText);
    const DWORD output = LogNumber(file, WTXT("OUTPUT"), vtl::log::LOG_OUTPUT_FILE | vtl::log::LOG_OUTPUT_DEBUGGER, &outputText);
    const std::string where = " in " + Utf16ToUtf8(file);
    // The settings are tested before sent, and the first test that explains the missing line gives
    // the answer.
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

}  // namespace

// Hands the record with the edits to the module, reads it again and reports
// every edit. Returns 0 when the module took the record (the report tells
// what is in effect), else the failure's exit status.
int ApplyEdits(const Options& o, Session& s, const EditSet& editSet, bool json, bool quiet, bool followLog,
               ChangeReport* report, Json* messages, Json* logJson) {
    const std::vector<Edit>& edits = editSet.edits;
    if (int rc = CheckStoreReads(o, *s.host)) return rc;
    ScanCfgRecord before;
    if (int rc = ReadRecord(&s, &before)) return rc;
    ScanCfgRecord wanted = before;
    for (const auto& e : edits) SetField(&wanted, *e.field, e.value);
    if (editSet.hasBlock) std::memcpy(wanted.Block25, editSet.block, sizeof wanted.Block25);

    LogMark logMark;
    if (followLog) {
        std::string backup;
        const std::string path = LogFilePath(&backup);
        logMark = MarkLog(path, backup);
    }

    s.host->Log().Clear();
    if (!quiet) ShowMessagesAsTheyArrive(*s.host, json ? messages : nullptr);
    ULONG code = s.cfg->SetCfg(&wanted, sizeof wanted);
    s.host->SetMessageObserver(nullptr);
    if (code != SCANCFG_OK) return Failure("the module refused the record (SetCfg returned " + std::to_string(code) + ")");
    const bool sent = s.host->Log().Count("IMsgSender::SendMsg") > 0;
    LONG blockWrite = 0;
    for (const auto& c : s.host->Log().Named("IBlockStore::WriteBlock"))
        if (c.result < 0) blockWrite = vtlhost::Win32CodeOf(c.result);

    // A read that fails now is a failure, not a value that was not kept.
    if (int rc = CheckStoreReads(o, *s.host)) return rc;
    ScanCfgRecord after;
    if (int rc = ReadRecord(&s, &after)) return rc;
    // Bits outside a mask's compared bits that the store holds (put there by an
    // older version, or by hand) never change through the module, which sees
    // no change: the host writes its own store then, when the group is open.
    bool wroteMasks = false;
    for (const auto& e : edits) {
        const st::ScanSetting& set = *e.field->setting;
        if (e.field->isSwitch || set.kind != st::SettingKind::kBitMask || set.source != st::SettingSource::kStore) continue;
        const DWORD now = GetField(after, *e.field);
        const LockState lock = ReadLock(*s.host, *e.field->group);
        if (now == e.value || ((now ^ e.value) & set.changeMask) != 0 || lock.HeldBack() || lock.error != 0) continue;
        if (s.host->StoreDword(kServiceW, set.key, e.value) == ERROR_SUCCESS) wroteMasks = true;
    }
    if (wroteMasks)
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
            if (editSet.reset) {
                line += "  (the module's default)";
                c["default"] = true;
            }
            if (e.implied) line += "  (" + std::string(f.setting->name) + " applies only while this is on)";
            // A switch turned on brings its number back: say which one counts now.
            if (f.isSwitch && now != 0 && limit != nullptr) {
                const DWORD inEffect = after.PackageSizeLimit;
                line += "; the limit in effect is " + limit->name + " = " + std::to_string(inEffect);
                if (!e.implied)
                    line += (before.Options & f.setting->optionBit) == 0
                                ? " (the module's default: the store kept no limit while this was off; " + limit->name +
                                      "=N sets another)"
                                : "";
                c["limitInEffect"] = {{limit->name, inEffect}};
            }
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
    if (editSet.hasBlock) {
        const bool was = std::memcmp(before.Block25, editSet.block, sizeof before.Block25) == 0;
        const bool now = std::memcmp(after.Block25, editSet.block, sizeof after.Block25) == 0;
        Json c = {{"name", "block25"}, {"asked", BlockJson(editSet.block, false)}, {"was", BlockJson(before.Block25, false)},
                  {"now", BlockJson(after.Block25, false)}};
        const std::string digest = Hex64(Fnv1a64(editSet.block, sizeof editSet.block));
        std::string line;
        if (was && now) {
            c["result"] = "unchanged";
            line = "unchanged  block25 (FNV-1a 64 " + digest + ")";
        } else if (now) {
            c["result"] = "stored";
            line = "stored     block25 (FNV-1a 64 " + digest + ", was " + Hex64(Fnv1a64(before.Block25, sizeof before.Block25)) + ")";
        } else {
            ++report->failed;
            const std::string why = blockWrite != 0 ? WhyWriteFailed(blockWrite, StoreName(o))
                                                    : "the settings store " + StoreName(o) + " did not keep the block";
            c["result"] = "not stored";
            c["why"] = why;
            line = "not stored block25 (FNV-1a 64 " + digest + "): " + why;
            if (quiet) std::fprintf(stderr, "scancfg: %s\n", Printable(line).c_str());
        }
        report->changes.push_back(c);
        if (!json && !quiet) std::printf("%s\n", Printable(line).c_str());
    }
    if (followLog) {
        const LogTail tail = ReadLogSince(logMark);
        Json lines = Json::array();
        for (const auto& l : tail.lines) lines.push_back(l);
        std::string why;
        if (!tail.found) why = "no log file: " + WhyNoLogLine(sent);
        else if (lines.empty()) why = "no new line: " + WhyNoLogLine(sent);
        else if (tail.cut) why = "only the first " + std::to_string(kMaxTailBytes >> 20) + " MiB of new lines: the log grew by more";
        if (tail.refused && lines.empty()) why = "the log file or its backup is not a regular file that may be read here (a FIFO, a device, a folder, another account's link): not read";
        std::string rotation;
        if (tail.rotated)
            rotation = tail.lost ? "the module rotated the log more than once during the change: the lines are its backup " +
                                       logMark.backup + " and then the new file; those before went with the first file"
                                 : "the module rotated the log during the change: the lines are the rest of the old file "
                                   "(now " + logMark.backup + ") and then the new file";
        if (json) {
            *logJson = {{"file", logMark.path}, {"lines", lines}};
            if (tail.rotated) {
                (*logJson)["backup"] = logMark.backup;
                (*logJson)["rotated"] = rotation;
            }
            if (!why.empty()) (*logJson)["why"] = why;
        } else if (!quiet) {
            std::printf("log file %s\n", Printable(logMark.path).c_str());
            if (!rotation.empty()) std::printf("  (%s)\n", Printable(rotation).c_str());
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
    const size_t asked = r.changes.size();
    const bool none = static_cast<size_t>(notInEffect) >= asked;
    if (r.failed > 0) {
        std::fprintf(stderr, "scancfg: %d of the %zu changes asked for %s not in effect (%d not stored, %d held back by a lock)%s\n",
                     notInEffect, asked, notInEffect == 1 ? "is" : "are", r.failed, r.heldBack,
                     none ? "" : "; the rest is in effect");
        return kExitFailure;
    }
    if (none)
        std::fprintf(stderr, "scancfg: %s held back by a lock; nothing asked for was changed\n",
                     asked == 1 ? "the change asked for is" : ("all " + std::to_string(asked) + " changes asked for are").c_str());
    else
        std::fprintf(stderr, "scancfg: %d of the %zu changes asked for %s held back by a lock; the rest is in effect\n",
                     notInEffect, asked, notInEffect == 1 ? "is" : "are");
    return kExitHeldBack;
}

Json LocksJson(vtlhost::LocalHost& host) {
    Json locks = Json::object();
    for (const auto& g : st::kLockGroups) locks[g.name] = LockJson(ReadLock(host, g));
    return locks;
}

int ReportJson(const Options& o, Session& s, const ChangeReport& r, const Json& messages, const Json& logJson) {
    const int rc = FinishReport(r);
    Json j = {{"format", kJsonFormat}, {"store", StoreName(o)}, {"changes", r.changes}, {"lost", r.lost},
              {"messages", messages}, {"locks", LocksJson(*s.host)}};
    if (!logJson.is_null()) j["log"] = logJson;
    j["exitStatus"] = rc;
    PrintJson(j);
    return rc;
}

int CmdSet(const Options& o) {
    bool followLog = false, json = false, quiet = false;
    std::vector<std::string> assignments;
    if (int rc = ParseCommandArgs(o, {{"--follow-log", &followLog}, {"--json", &json}, {"--quiet", &quiet, "-q"}},
                                  &assignments))
        return rc;
    EditSet edits;
    std::string error;
    if (!ParseEdits(assignments, &edits.edits, &error)) return UsageError(error);

    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    ChangeReport report;
    Json messages = Json::array(), logJson;
    if (int rc = ApplyEdits(o, s, edits, json, quiet, followLog, &report, &messages, &logJson)) return rc;
    if (json) return ReportJson(o, s, report, messages, logJson);
    return FinishReport(report);
}

int CmdReset(const Options& o) {
    bool json = false, quiet = false;
    std::vector<std::string> names;
    if (int rc = ParseCommandArgs(o, {{"--json", &json}, {"--quiet", &quiet, "-q"}}, &names)) return rc;
    if (names.empty()) return UsageError("reset needs at least one NAME, e.g. scancfg reset UseAI");
    EditSet edits;
    edits.reset = true;
    for (const auto& n : names) {
        const Field* f = FindField(n);
        if (f == nullptr) return UsageError("unknown setting " + QuoteArg(n) + "; see scancfg set --help for the names");
        // What the module answers when nothing is stored, and what it stores so
        // that it reads the same: a switched number is its switch turned off.
        const Field* target = f;
        DWORD value = f->setting->readDefault;
        if (f->setting->kind == st::SettingKind::kSwitchedNumber) {
            for (const auto& g : Fields())
                if (g.setting == f->setting && g.isSwitch) target = &g;
            value = 0;
        } else if (f->kind == FieldKind::Flag) {
            value = 0;
        } else if (f->setting->source == st::SettingSource::kCpuLimitRegistry) {
            value = st::kCpuLimitFallbackLevel;
        }
        bool twice = false;
        for (const auto& e : edits.edits) twice |= e.field == target;
        if (twice) return UsageError(f->name + " is named twice (PackageSizeLimit and PackageSizeLimitOn are one setting)");
        edits.edits.push_back(Edit{target, value, false});
    }
    Session s;
    if (int rc = OpenSession(o, &s)) return rc;
    ChangeReport report;
    Json messages = Json::array(), logJson;
    if (int rc = ApplyEdits(o, s, edits, json, quiet, false, &report, &messages, &logJson)) return rc;
    if (json) return ReportJson(o, s, report, messages, logJson);
    return FinishReport(report);
}

}  // namespace cli
}  // namespace scancfg
