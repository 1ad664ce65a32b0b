// lock: the administrator's locks of the groups of settings.
#include "scancfg_cli.h"

#include <cstdio>
#include <string>

#include "scancfg_errors.h"
#include "util/utf.h"

namespace scancfg {
namespace cli {

using vtl::util::Utf8ToUtf16;

// Writes a lock value and reads it back; on failure *why says what must change.
bool WriteLock(const Options& o, vtlhost::LocalHost& host, const st::LockGroup& g, DWORD on, std::string* why) {
    // The return code catches a write the store refuses; the read below catches one it accepts
    // without holding the value. *why is set only on failure.
    const LONG rc = host.StoreDword(kServiceW, g.lockKey, on);
    DWORD stored = 0;
    if (rc != ERROR_SUCCESS) {
        *why = WhyWriteFailed(rc, StoreName(o));
        return false;
    }
    if (!host.GetStoredDword(kServiceW, g.lockKey, &stored) || stored != on) {
        *why = "the settings store " + StoreName(o) + " did not keep the value";
        return false;
    }
    return true;
}

int CmdLock(const Options& o) {
    bool json = false, quiet = false;
    std::vector<std::string> args;
    if (int rc = ParseCommandArgs(o, {{"--json", &json}, {"--quiet", &quiet, "-q"}}, &args)) return rc;
    if (args.empty()) {
        if (int rc = CheckRegistry()) return rc;
        if (int rc = CheckStore(o)) return rc;
        vtlhost::LocalHost host(Utf8ToUtf16(o.store).c_str());
        if (int rc = CheckStoreReads(o, host)) return rc;
        const Json locks = LocksJson(host);
        for (const auto& g : st::kLockGroups) {
            const LockState l = ReadLock(host, g);
            if (json || quiet) continue;
            if (l.stored) std::printf("%-11s %-10s %s\n", g.name, l.Name(), Covers(g).c_str());
            else std::printf("%-11s %-10s %s: changes held back; %s\n", g.name, l.Name(), Covers(g).c_str(), NotSetWhy(g).c_str());
        }
        if (json) PrintJson(Json{{"format", kJsonFormat}, {"store", StoreName(o)}, {"locks", locks}});
        return kExitOk;
    }
    if (args.size() != 2) return UsageError("lock takes a GROUP and on or off, e.g. scancfg lock scan-scope on");
    const st::LockGroup* g = FindGroup(args[0]);
    if (g == nullptr) return UsageError("unknown lock group " + QuoteArg(args[0]) + "; the groups are " + GroupList());
    DWORD on = 0;
    if (!ParseFlag(args[1], &on)) return UsageError(QuoteArg(args[1]) + " is not on or off; write e.g. scancfg lock " + g->name + " on");
    if (int rc = CheckRegistry()) return rc;
    if (int rc = CheckStore(o)) return rc;
    vtlhost::LocalHost host(Utf8ToUtf16(o.store).c_str());
    if (int rc = CheckStoreReads(o, host)) return rc;
    const LockState was = ReadLock(host, *g);
    std::string why;
    if (!WriteLock(o, host, *g, on, &why)) return Failure("could not write the lock of " + std::string(g->name) + ": " + why);
    const char* now = on ? "locked" : "unlocked";
    const bool unchanged = was.stored && was.value == on;
    if (json)
        PrintJson(Json{{"format", kJsonFormat},
                       {"store", StoreName(o)},
                       {"changes", Json::array({{{"lock", g->name}, {"asked", now}, {"was", was.Name()}, {"now", now},
                                                 {"result", unchanged ? "unchanged" : "stored"}}})},
                       {"locks", LocksJson(host)}});
    else if (!quiet)
        std::printf("%s %s: %s %s\n", g->name, on ? "locked" : "unlocked", Covers(*g).c_str(),
                    on ? "can no longer be changed" : "can be changed");
    return kExitOk;
}

}  // namespace cli
}  // namespace scancfg
