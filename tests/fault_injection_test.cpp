// Fault injection: every platform call and every host call that creating an
// object (Init), GetCfg, SetCfg and one log entry make is failed in turn, one
// run per call. The platform calls are those of the platform table: every
// entry of win32_functions.inc gets a shim, made from the entry's own type, and
// a recording run finds which entries these operations call; the entries they
// never call are listed as such. Each run must end as the failure rules say:
// Init with its result table, GetCfg and SetCfg with 0 and defaults for what
// could not be read, the log silent; a store call fails only when the fault
// lies inside it; no crash, no object left alive, no lasting damage (a log
// entry after the run still reaches the log), and reference counts balanced
// apart from the one reference that each binding keeps (IComRot::BindObject).
// Each rule is a checker of its own (Check...), called on what the run left
// behind (RunFacts). LeakSanitizer (posix-san) checks the memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log/debug_view_record.h"
#include "log/log.h"
#include "log/log_internal.h"
#include "scan_settings/settings_table.h"
#include "scan_test_support.h"
#include "viewer_test_support.h"
#include "win32_wrap.h"
#include "util/utf.h"

using namespace vtltest;
using vtl::platform::g_win32;
using vtl::platform::kWin32FnCount;
using vtl::platform::kWin32FnNames;
using vtl::platform::Win32Api;
using vtl::platform::Win32Fn;
using vtl::platform::Win32Slot;
namespace st = vtl::scan_settings;

namespace {

enum Phase { kInit, kGetCfg, kSetCfg, kLog, kPhases };
const char* const kPhaseNames[kPhases] = {"Init", "GetCfg", "SetCfg", "log entry"};

// --- what each platform function reports when it fails ---------------------------
//
// One entry per function that these operations call: the failure as the
// system reports it, with the same parameters as the function. Release
// functions do their work and then report failure, so that the test leaks
// nothing. A function that the system never fails for valid arguments is
// marked as such and called through. A table entry that the operations call
// and that has neither makes EveryCallFailsInTurn fail, naming it.

enum class FailKind { kUnknown, kFails, kCannotFail };

template <size_t I>
struct Failure {
    static constexpr FailKind kKind = FailKind::kUnknown;
};

// The shims of the table's entries (below); next is what each calls on to.
struct Shims {
    static inline Win32Api next;
    template <size_t I, class R, class... A>
    static R Call(A... args);
};

#define FI_FAILS(fn, ...)                                         \
    template <>                                                   \
    struct Failure<static_cast<size_t>(Win32Fn::fn)> {            \
        static constexpr FailKind kKind = FailKind::kFails;       \
        static constexpr auto Fail = __VA_ARGS__;                 \
    };
#define FI_CANNOT_FAIL(fn)                                        \
    template <>                                                   \
    struct Failure<static_cast<size_t>(Win32Fn::fn)> {            \
        static constexpr FailKind kKind = FailKind::kCannotFail;  \
    };

FI_FAILS(RegOpenKeyExW, [](HKEY, LPCWSTR, DWORD, REGSAM, PHKEY r) -> LONG {
    if (r) *r = nullptr;
    return ERROR_ACCESS_DENIED;
})
FI_FAILS(RegCreateKeyExW,
         [](HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES, PHKEY r, LPDWORD) -> LONG {
             if (r) *r = nullptr;
             return ERROR_ACCESS_DENIED;
         })
FI_FAILS(RegQueryValueExW, [](HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) -> LONG { return ERROR_ACCESS_DENIED; })
FI_FAILS(RegGetValueW, [](HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD) -> LONG { return ERROR_ACCESS_DENIED; })
FI_FAILS(RegSetValueExW, [](HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) -> LONG { return ERROR_ACCESS_DENIED; })
FI_FAILS(RegCloseKey, [](HKEY k) -> LONG {
    Shims::next.RegCloseKey(k);
    return ERROR_INVALID_HANDLE;
})
FI_FAILS(GetPrivateProfileStringW, [](LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR o, DWORD n, LPCWSTR) -> DWORD {
    if (o && n) o[0] = 0;
    return 0;
})
// A profile that cannot be read gives the caller's default.
FI_FAILS(GetPrivateProfileIntW, [](LPCWSTR, LPCWSTR, INT d, LPCWSTR) -> UINT { return static_cast<UINT>(d); })
FI_FAILS(GetModuleFileNameW, [](HMODULE, LPWSTR, DWORD) -> DWORD { return 0; })
FI_FAILS(CreateFileW, [](LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) -> HANDLE {
    return INVALID_HANDLE_VALUE;
})
FI_FAILS(GetFileSize, [](HANDLE, LPDWORD) -> DWORD { return INVALID_FILE_SIZE; })
// The failure value is also the low half of a valid position: the last error tells.
FI_FAILS(SetFilePointer, [](HANDLE, LONG, PLONG, DWORD) -> DWORD {
    Shims::next.SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_SET_FILE_POINTER;
})
FI_FAILS(WriteFile, [](HANDLE, LPCVOID, DWORD, LPDWORD w, LPOVERLAPPED) -> BOOL {
    if (w) *w = 0;
    return FALSE;
})
FI_FAILS(SetEndOfFile, [](HANDLE) -> BOOL { return FALSE; })
FI_FAILS(CloseHandle, [](HANDLE h) -> BOOL {
    Shims::next.CloseHandle(h);
    return FALSE;
})
FI_FAILS(GetFileAttributesW, [](LPCWSTR) -> DWORD { return INVALID_FILE_ATTRIBUTES; })
FI_FAILS(SetFileAttributesW, [](LPCWSTR, DWORD) -> BOOL { return FALSE; })
FI_FAILS(DeleteFileW, [](LPCWSTR) -> BOOL { return FALSE; })
FI_FAILS(MoveFileW, [](LPCWSTR, LPCWSTR) -> BOOL { return FALSE; })
FI_FAILS(CreateMutexExW, [](LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) -> HANDLE { return nullptr; })
FI_FAILS(GetFullPathNameW, [](LPCWSTR, DWORD, LPWSTR, LPWSTR*) -> DWORD { return 0; })
FI_FAILS(GetLongPathNameW, [](LPCWSTR, LPWSTR, DWORD) -> DWORD { return 0; })
FI_FAILS(ConvertStringSecurityDescriptorToSecurityDescriptorW,
         [](LPCWSTR, DWORD, PSECURITY_DESCRIPTOR* d, PULONG) -> BOOL {
             if (d) *d = nullptr;
             return FALSE;
         })
// A failed LocalFree hands the memory back; the shim frees it all the same.
FI_FAILS(LocalFree, [](HLOCAL h) -> HLOCAL {
    Shims::next.LocalFree(h);
    return h;
})
FI_FAILS(WaitForSingleObject, [](HANDLE, DWORD) -> DWORD { return WAIT_FAILED; })
FI_FAILS(ReleaseMutex, [](HANDLE h) -> BOOL {
    Shims::next.ReleaseMutex(h);
    return FALSE;
})
FI_FAILS(WideCharToMultiByte, [](UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL) -> int { return 0; })
FI_FAILS(FindWindowW, [](LPCWSTR, LPCWSTR) -> HWND { return nullptr; })
FI_FAILS(IsWindow, [](HWND) -> BOOL { return FALSE; })
FI_FAILS(SendMessageTimeoutW, [](HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR r) -> LRESULT {
    if (r) *r = 0;
    return 0;
})
FI_CANNOT_FAIL(GetCurrentProcessId)
FI_CANNOT_FAIL(GetCurrentThreadId)
FI_CANNOT_FAIL(GetTickCount)
FI_CANNOT_FAIL(SetLastError)
FI_CANNOT_FAIL(GetLocalTime)
FI_CANNOT_FAIL(OutputDebugStringW)
FI_CANNOT_FAIL(CharUpperW)  // converts in place; no failure for a valid text
FI_CANNOT_FAIL(lstrcpynW)   // fails only on an access violation

#undef FI_FAILS
#undef FI_CANNOT_FAIL

template <size_t... I>
constexpr std::array<FailKind, kWin32FnCount> FailKinds(std::index_sequence<I...>) {
    return {{Failure<I>::kKind...}};
}
constexpr std::array<FailKind, kWin32FnCount> kFailKinds = FailKinds(std::make_index_sequence<kWin32FnCount>());

// --- the shims, one per table entry ----------------------------------------------

// One platform call as the injector saw it.
struct PlatformCall {
    size_t fn = kWin32FnCount;  // the table entry
    Phase phase = kInit;
    size_t hostIndex = 0;       // calls in the host's log at that moment
    bool inStore = false;       // made by a store operation: the one logged at hostIndex
};

struct Injector {
    bool armed = false;
    long count = 0;
    long failAt = -1;
    Phase phase = kInit;
    vtlhost::LocalHost* host = nullptr;
    std::vector<PlatformCall> calls;  // the calls of the recording run, in order
    bool failed = false;
    PlatformCall failedCall;
    std::mutex mutex;
};
Injector g_fi;

bool Hit(size_t fn) {
    std::lock_guard<std::mutex> lock(g_fi.mutex);
    if (!g_fi.armed) return false;
    PlatformCall call;
    call.fn = fn;
    call.phase = g_fi.phase;
    if (g_fi.host != nullptr) {
        call.hostIndex = g_fi.host->Log().Size();
        call.inStore = g_fi.host->InStoreCall();
    }
    long n = g_fi.count++;
    if (g_fi.failAt < 0) g_fi.calls.push_back(call);
    if (n != g_fi.failAt || kFailKinds[fn] != FailKind::kFails) return false;
    g_fi.failed = true;
    g_fi.failedCall = call;
    return true;
}

// The shim of entry I: counts the call and, at the chosen call, fails it as
// Failure<I> says; otherwise calls on. ScopedWrapAll<Shims> puts one over
// every entry of the table as it is (with the test's own stand-ins already in
// it), typed exactly as the entry.
template <size_t I, class R, class... A>
R Shims::Call(A... args) {
    if constexpr (Failure<I>::kKind == FailKind::kFails) {
        if (Hit(I)) {
            R (*fail)(A...) = Failure<I>::Fail;  // the behaviour's parameters must be the entry's
            return fail(args...);
        }
    } else {
        Hit(I);
    }
    return (next.*Win32Slot<I>::kMember)(args...);
}

// A clock that moves past the refresh interval at every reading, so that
// every log call refreshes the settings (and makes all of its calls).
std::atomic<DWORD> g_clock{1000000};
DWORD WINAPI SteppingTick(void) { return g_clock.fetch_add(vtl::log::kLogRefreshIntervalMs + 1); }

// The debugger output and a viewer window, as texts of the run.
std::string g_debugText, g_viewerText;
HWND const kViewer = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5150));
void WINAPI DebugOutput(LPCWSTR text) { g_debugText += Utf16ToUtf8(text); }
HWND WINAPI ViewerFind(LPCWSTR, LPCWSTR) { return kViewer; }
BOOL WINAPI ViewerIsWindow(HWND h) { return h == kViewer; }
LRESULT WINAPI ViewerSend(HWND h, UINT msg, WPARAM, LPARAM lp, UINT, UINT, PDWORD_PTR result) {
    const COPYDATASTRUCT* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (h != kViewer || msg != WM_COPYDATA || data == nullptr || data->cbData != vtl::log::kDebugViewRecordSize)
        return 0;
    const auto* record = static_cast<const vtl::log::DebugViewRecord*>(data->lpData);
    g_viewerText += Utf16ToUtf8(record->szText);
    if (result) *result = 1;
    return 1;
}

// The host executable as the module sees it: a file in the test's folder,
// so that the log's default names stay there.
WString g_exePath;
DWORD WINAPI TestExePath(HMODULE module, LPWSTR out, DWORD size) {
    if (module != nullptr) return vtl::platform::kRealWin32Api.GetModuleFileNameW(module, out, size);
    if (out == nullptr || size == 0) return 0;
    DWORD n = static_cast<DWORD>(g_exePath.size());
    if (n >= size) n = size - 1;
    memcpy(out, g_exePath.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return n;
}

// --- the scenario ----------------------------------------------------------------

const char kProduct[] = "FITEST";
const char kBroadcastLine[] = "[ACTION]SendMsg(BroadcastMsg): MonID=1003 ChangeArea=0x00000007 Resver2=0x00000000 return=0\r\n";

// A host call site and the switch of the local host that fails it.
struct HostSite {
    Phase phase;
    std::string name;
    std::string key;  // GetDword: the key; Lookup/CreateObject: the class
    GUID clsid;
    std::string Text() const { return name + (key.empty() ? "" : "(" + key + ")"); }
    bool operator<(const HostSite& o) const {
        return phase != o.phase ? phase < o.phase : name != o.name ? name < o.name : key < o.key;
    }
};

// What one run saw: the visible effects of the fault, and what broke a rule.
struct Outcome {
    std::vector<std::string> effects;
    std::vector<std::string> problems;
    void Check(bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    }
    void Effect(bool seen, const std::string& what) {
        if (seen) effects.push_back(what);
    }
    std::string Effects() const { return effects.empty() ? "no effect" : Join(effects); }
    std::string Problems() const { return Join(problems); }
    static std::string Join(const std::vector<std::string>& items) {
        std::string text;
        for (const std::string& e : items) text += (text.empty() ? "" : "; ") + e;
        return text;
    }
};

std::string ShortKey(const std::string& key) {
    const std::string prefix = "TaskRoutine\\";
    return key.compare(0, prefix.size(), prefix) == 0 ? key.substr(prefix.size()) : key;
}

std::string ClassName(const GUID& g) {
    if (scantest::SameGuid(g, CLSID_SettingsStore)) return "settings store";
    if (scantest::SameGuid(g, CLSID_BlockStore)) return "block store";
    if (scantest::SameGuid(g, CLSID_MsgComponent)) return "message component";
    if (scantest::SameGuid(g, CLSID_ObjectLoader)) return "loader";
    return scantest::GuidText(g);
}

// The outputs of a log entry, and the platform functions whose failure may
// keep an entry from each: the reads of the log settings (a failed "LEVEL"
// gates every output) and the calls on that output's own path. Any other
// failure leaves every output its entry.
enum Output { kFileOutput, kDebuggerOutput, kViewerOutput };

bool MayLoseEntry(size_t fn, Output output) {
    auto is = [fn](std::initializer_list<Win32Fn> fns) {
        for (Win32Fn f : fns)
            if (static_cast<size_t>(f) == fn) return true;
        return false;
    };
    if (is({Win32Fn::GetPrivateProfileStringW, Win32Fn::RegOpenKeyExW, Win32Fn::RegQueryValueExW})) return true;
    switch (output) {
    case kFileOutput:
        // GetModuleFileNameW and GetFileAttributesW place the file elsewhere;
        // a rotation that can't replace the backup (DeleteFileW, MoveFileW)
        // loses its line rather than let the log grow past its limit.
        return is({Win32Fn::GetModuleFileNameW, Win32Fn::GetFileAttributesW, Win32Fn::CreateFileW,
                   Win32Fn::SetFilePointer, Win32Fn::WideCharToMultiByte, Win32Fn::WriteFile,
                   Win32Fn::DeleteFileW, Win32Fn::MoveFileW});
    case kViewerOutput:
        return is({Win32Fn::IsWindow, Win32Fn::FindWindowW, Win32Fn::SendMessageTimeoutW});
    case kDebuggerOutput:
        return false;
    }
    return false;
}

bool IsNotification(const std::string& name, const GUID& clsid) {
    return name == "IMsgComponent::GetSender" || name == "IMsgSender::SendMsg" ||
           ((name == "IObjectTable::Lookup" || name == "IObjectLoader::CreateObject") &&
            scantest::SameGuid(clsid, CLSID_MsgComponent));
}

bool IsStoreCall(const std::string& name) {
    return name == "ISettingsStore::GetDword" || name == "ISettingsStore::SetDword" ||
           name == "IBlockStore::ReadBlock" || name == "IBlockStore::WriteBlock";
}

// The host call sites of each phase (their failure switch's granularity).
std::string SiteKey(const vtlhost::Call& c) {
    if (c.name == "ISettingsStore::GetDword") return c.key;
    if (c.name == "IObjectTable::Lookup" || c.name == "IObjectLoader::CreateObject") return ClassName(c.clsid);
    return std::string();
}

// What the store holds: every setting away from what reading gives without
// it (each flag on, each number nonzero and off its default), every group
// unlocked.
ScanCfgRecord Stored() {
    ScanCfgRecord r;
    memset(&r, 0, sizeof(r));
    r.FileTypeFilter = 0x1F7;
    r.PackageSizeLimit = 35;
    r.AutoTreatInfected = 3;
    for (const st::ScanSetting& s : st::kSettings) r.Options |= s.optionBit;
    return r;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// --- what one run left behind, and the rules it is held to ----------------------

// Everything a run's checkers look at, gathered once the run is over.
struct RunFacts {
    const HostSite* site = nullptr;  // the failed host call site, if any
    bool platformFault = false;      // a platform call was to fail
    bool platformFailed = false;     // and one did
    PlatformCall fault;              // the one that did
    std::vector<vtlhost::Call> all;  // the host's log
    size_t phaseFrom[kPhases + 1] = {};
    HRESULT initHr = E_UNEXPECTED;
    bool created = false;
    DWORD getRc = 99, setRc = 99;
    ScanCfgRecord got, rec;  // what GetCfg gave; what SetCfg was given
    DWORD cpuLimitAfterSetCfg = 0;
    std::string logAfterSetCfg;
    bool cacheHeld = false;  // the same record again made no host call
    std::string logMarker, afterMarker;
    std::string logFile, debugText, viewerText;  // the outputs at the end

    size_t From(Phase p) const { return phaseFrom[p]; }
    size_t To(Phase p) const { return phaseFrom[p + 1]; }
    bool SiteIn(Phase p) const { return site != nullptr && site->phase == p; }
    // A failed platform call of the module's own (not a store's) in phase p,
    // before the host's log held `before` calls.
    bool ModuleFaultIn(Phase p, size_t before) const {
        return platformFault && fault.phase == p && !fault.inStore && fault.hostIndex <= before;
    }
    // Whether the fault may keep phase p's log entry from an output: a host
    // fault in SetCfg's notification (nothing sent, or a failed send logged
    // with its result), or a failed platform call of the module in phase p
    // that MayLoseEntry names.
    bool MayLose(Phase p, Output o) const {
        if (site) return site->phase == p && IsNotification(site->name, site->clsid);
        return platformFault && fault.phase == p && !fault.inStore && MayLoseEntry(fault.fn, o);
    }
    // Whether the fault lies inside the host call at index.
    bool FaultInside(size_t index) const {
        const vtlhost::Call& c = all[index];
        if (platformFault) return fault.inStore && fault.hostIndex == index;
        if (site == nullptr || index < From(site->phase) || index >= To(site->phase)) return false;
        return c.name == site->name && (c.name != "ISettingsStore::GetDword" || c.key == site->key);
    }
    // Whether SetCfg's read of lockKey failed.
    bool SetCfgLockReadFailed(const std::string& lockKey) const {
        for (size_t i = From(kSetCfg); i < To(kSetCfg); ++i)
            if (all[i].name == "ISettingsStore::GetDword" && all[i].key == lockKey && all[i].result < 0) return true;
        return false;
    }
};

// The run failed the call the recording run saw there, and no other.
void CheckTheRunMadeTheRecordedCalls(const RunFacts& r, Outcome& out) {
    out.Check(r.platformFault == r.platformFailed, "the run made other platform calls than the recording run");
}

// Init succeeds unless the object table can't be had (E_INVALIDARG) or the
// loader can't be found or make an object (E_FAIL); an object only on success.
void CheckInitAnswersByItsResultTable(const RunFacts& r, Outcome& out) {
    HRESULT want = S_OK;
    if (r.SiteIn(kInit)) {
        const std::string& n = r.site->name;
        if (n == "IObjectTable::QueryInterface") want = E_INVALIDARG;
        else if (n == "IObjectLoader::CreateObject") want = E_FAIL;
        else if (n == "IObjectTable::Lookup" && scantest::SameGuid(r.site->clsid, CLSID_ObjectLoader)) want = E_FAIL;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "Init 0x%08X", static_cast<unsigned>(r.initHr));
    out.Effect(r.initHr != S_OK, buf);
    out.Check(r.initHr == want, "Init should give " + std::to_string(want));
    out.Check(r.created == SUCCEEDED(r.initHr), "an object only on success");
}

// A store call fails only when the fault lies inside it: no failure of the
// module's own spills into the host.
void CheckAStoreCallFailsOnlyWithTheFaultInside(const RunFacts& r, Outcome& out) {
    for (size_t i = 0; i < r.all.size(); ++i)
        if (IsStoreCall(r.all[i].name) && r.all[i].result < 0)
            out.Check(r.FaultInside(i), r.all[i].name + "(" + r.all[i].key + ") failed with no fault inside it");
}

// GetCfg gives 0, and each field is what is stored or, where its read
// failed, its default; no lock is set (a failed lock read counts as
// unlocked); block 25 is zero only when its read failed; the CPU-limit level
// is 1 as stored, or 2 when one of the module's own calls in GetCfg failed.
void CheckGetCfgGivesWhatIsStoredOrTheDefault(const RunFacts& r, Outcome& out) {
    out.Check(r.getRc == 0, "GetCfg gives 0");
    std::set<std::string> failedReads;
    bool blockFailed = false;
    for (size_t i = r.From(kGetCfg); i < r.To(kGetCfg); ++i) {
        if (r.all[i].name == "ISettingsStore::GetDword" && r.all[i].result < 0) failedReads.insert(r.all[i].key);
        if (r.all[i].name == "IBlockStore::ReadBlock" && r.all[i].result < 0) blockFailed = true;
    }
    const ScanCfgRecord stored = Stored();
    for (const st::ScanSetting& s : st::kSettings) {
        if (s.source != st::SettingSource::kStore) continue;
        const std::string key = vtl::util::Utf16ToUtf8(s.key);
        // As stored: the value that writing it back would store. The
        // default: its bit clear, its field at the read default.
        const bool gotStored = st::StoredValue(r.got, s) == st::StoredValue(stored, s);
        const bool gotDefault =
            (r.got.Options & s.optionBit) == 0 && (s.field == nullptr || r.got.*s.field == s.readDefault);
        const bool failed = failedReads.count(key) != 0;
        out.Check(failed ? gotDefault : gotStored, "GetCfg field of " + key);
        out.Effect(failed, "GetCfg default " + ShortKey(key));
    }
    out.Check(r.got.Locks == 0, "GetCfg locks: none is set, and a failed lock read counts as unlocked");
    out.Check(r.got.Block25[1] == (blockFailed ? 0 : 0xAB), "GetCfg block 25");
    out.Effect(blockFailed, "GetCfg block 25 zero");
    out.Effect(r.got.CpuLimitLevel == 2, "GetCfg CPU level 2");
    out.Check(r.got.CpuLimitLevel == 1 || (r.ModuleFaultIn(kGetCfg, r.To(kGetCfg)) && r.got.CpuLimitLevel == 2),
              "GetCfg CPU-limit level " + std::to_string(r.got.CpuLimitLevel));
}

// The lock groups whose lock SetCfg read as 0.
std::set<std::string> SetCfgOpenGroups(const RunFacts& r) {
    std::set<std::string> open;
    for (size_t i = r.From(kSetCfg); i < r.To(kSetCfg); ++i) {
        const vtlhost::Call& c = r.all[i];
        if (c.name != "ISettingsStore::GetDword" || c.result < 0 || c.value != 0) continue;
        for (const st::LockGroup& g : st::kLockGroups)
            if (vtl::util::Utf16ToUtf8(g.lockKey) == c.key) open.insert(g.name);
    }
    return open;
}

// SetCfg gives 0; a lock read gives the stored 0 unless the fault lies in
// it; every changed setting of an open group is written, none of a closed
// one; block 25 is stored once, as the record has it.
void CheckSetCfgWritesTheOpenGroupsOnly(const RunFacts& r, Outcome& out) {
    out.Check(r.setRc == 0, "SetCfg gives 0");
    std::map<std::string, std::string> group;  // each store key's lock group
    for (const st::ScanSetting& s : st::kSettings)
        if (s.source == st::SettingSource::kStore) group[vtl::util::Utf16ToUtf8(s.key)] = st::kLockGroups[s.group].name;
    const std::set<std::string> openGroups = SetCfgOpenGroups(r);
    std::set<std::string> written;
    size_t blockWrites = 0;
    for (size_t i = r.From(kSetCfg); i < r.To(kSetCfg); ++i) {
        const vtlhost::Call& c = r.all[i];
        if (c.name == "ISettingsStore::GetDword" && c.result >= 0)
            out.Check(c.value == 0, "SetCfg read lock " + c.key + " as " + std::to_string(c.value));
        if (c.name == "ISettingsStore::SetDword") written.insert(c.key);
        if (c.name == "IBlockStore::WriteBlock") {
            ++blockWrites;
            out.Check(c.bytes.size() == sizeof(r.rec.Block25) && memcmp(c.bytes.data(), r.rec.Block25, c.bytes.size()) == 0,
                      "SetCfg stored another block than the record's");
        }
    }
    for (const std::string& w : written)
        out.Check(group.count(w) && openGroups.count(group[w]), "SetCfg wrote " + w + " of a closed group");
    for (const auto& g : group)
        if (openGroups.count(g.second)) out.Check(written.count(g.first) != 0, "SetCfg left out " + g.first);
    for (const st::LockGroup& g : st::kLockGroups) {
        const std::string lockKey = vtl::util::Utf16ToUtf8(g.lockKey);
        out.Check(r.SetCfgLockReadFailed(lockKey) || openGroups.count(g.name) != 0, "group of " + lockKey + " not open");
        out.Effect(openGroups.count(g.name) == 0, std::string("SetCfg group ") + g.name + " closed");
    }
    for (size_t i = r.From(kSetCfg); i < r.To(kSetCfg); ++i) {
        const vtlhost::Call& c = r.all[i];
        out.Effect((c.name == "ISettingsStore::SetDword" || c.name == "IBlockStore::WriteBlock") && c.result < 0,
                   c.name.substr(c.name.find("::") + 2) + (c.key.empty() ? "" : " " + ShortKey(c.key)) + " failed");
    }
    out.Check(blockWrites == 1, "SetCfg stored block 25 " + std::to_string(blockWrites) + " times");
}

// The CPU-limit level went to the registry (level 0 is 100), unless its
// group stayed closed or one of the module's own calls before the block
// write failed.
void CheckSetCfgStoresTheCpuLimit(const RunFacts& r, Outcome& out) {
    size_t blockAt = r.To(kSetCfg);
    for (size_t i = r.From(kSetCfg); i < r.To(kSetCfg); ++i)
        if (r.all[i].name == "IBlockStore::WriteBlock") blockAt = i;
    const bool cpuMayStay =
        !SetCfgOpenGroups(r).count(st::kLockGroups[st::FindSetting("CpuLimitLevel")->group].name) ||
        r.ModuleFaultIn(kSetCfg, blockAt);
    const DWORD cpu = r.cpuLimitAfterSetCfg;
    out.Check(cpu == 100 || (cpuMayStay && cpu == 50), "CpuLimit " + std::to_string(cpu) + " after SetCfg");
    out.Effect(cpu != 100, "CpuLimit stays " + std::to_string(cpu));
}

// SetCfg sends 802 and then 200, and logs the broadcast, unless the fault
// lies in the notification (or the broadcast's line may be lost).
void CheckSetCfgNotifiesUnlessTheNotificationFails(const RunFacts& r, Outcome& out) {
    std::vector<DWORD> messages;
    for (size_t i = r.From(kSetCfg); i < r.To(kSetCfg); ++i)
        if (r.all[i].name == "IMsgSender::SendMsg") messages.push_back(r.all[i].value);
    const bool bothSent = messages == std::vector<DWORD>({802, 200});
    out.Check(bothSent || (r.SiteIn(kSetCfg) && IsNotification(r.site->name, r.site->clsid)),
              "SetCfg sent " + std::to_string(messages.size()) + " messages, not 802 and 200");
    out.Effect(!bothSent, std::to_string(messages.size()) + " messages sent");
    const bool broadcastLogged = Occurrences(r.logAfterSetCfg, kBroadcastLine) == 1;
    out.Check(broadcastLogged || r.MayLose(kSetCfg, kFileOutput), "the broadcast's line is not in the log");
    out.Effect(!broadcastLogged, "broadcast not in the log");
}

// Whatever failed, the cache took the record: the same record again does nothing.
void CheckTheCacheHoldsTheRecord(const RunFacts& r, Outcome& out) {
    out.Check(r.cacheHeld, "the cache holds the record");
}

// Every component holds the host's own reference, the table's registration
// and, by design, the one reference binding keeps of each pointer that
// Lookup or CreateObject handed to the module; the loader's count is as it
// was, and no object of the module is left alive.
void CheckReferenceCountsBalance(vtlhost::LocalHost& host, LONG loaderRefs, LONG liveAtStart, Outcome& out) {
    const std::vector<vtlhost::Call> ending = host.Log().Calls();
    auto expectRefs = [&](vtlhost::Component* comp, const void* asHandedOut, const char* what) {
        if (comp == nullptr) return;
        LONG registered = 0, kept = 0;
        for (const auto& c : ending) {
            if (c.name == "IObjectTable::Register" && c.result >= 0 && c.object == asHandedOut) ++registered;
            if ((c.name == "IObjectTable::Lookup" && c.result == 0) || (c.name == "IObjectLoader::CreateObject" && c.result >= 0))
                if (c.object == asHandedOut) ++kept;
        }
        out.Check(comp->RefCount() == 1 + registered + kept,
                  std::string(what) + " count " + std::to_string(comp->RefCount()) + ", want " +
                      std::to_string(1 + registered + kept));
    };
    if (auto* s = host.Settings()) expectRefs(s, static_cast<ISettingsStore*>(s), "settings store");
    if (auto* b = host.Blocks()) expectRefs(b, static_cast<IBlockStore*>(b), "block store");
    if (auto* m = host.Messages()) expectRefs(m, static_cast<IMsgComponent*>(m), "message component");
    out.Check(host.LoaderObject()->RefCount() == loaderRefs, "loader count balanced");
    out.Check(qkdk::qkcom::CUnknownImp::LiveObjectCount() == liveAtStart, "no object left alive");
}

// The log phase's entry reached each output once, or not at all where the
// fault may keep it away; and no lasting damage: an entry after the run
// reaches them all.
void CheckTheLogEntryReachesEveryOutputItMay(const RunFacts& r, Outcome& out) {
    const struct {
        Output output;
        const char* name;
        const std::string& text;
    } outputs[] = {{kFileOutput, "log file", r.logFile},
                   {kDebuggerOutput, "debugger", r.debugText},
                   {kViewerOutput, "viewer", r.viewerText}};
    for (const auto& o : outputs) {
        const size_t logged = Occurrences(o.text, r.logMarker);
        out.Check(logged == 1 || (r.MayLose(kLog, o.output) && logged == 0),
                  std::string("the log phase's entry reached the ") + o.name + " " + std::to_string(logged) + " times");
        out.Effect(logged == 0, std::string("entry missed the ") + o.name);
        out.Check(Occurrences(o.text, r.afterMarker) == 1,
                  std::string("a log entry after the run does not reach the ") + o.name);
    }
}

class FaultInjection : public testing::Test {
protected:
    void SetUp() override {
        m_liveAtStart = qkdk::qkcom::CUnknownImp::LiveObjectCount();
        // The host executable lies in the test's folder, with a "logfiles"
        // folder beside it: the log is <dir>\logfiles\fi.exe.log, its backup
        // fi.exe2.log there.
        g_exePath = m_dir.WinFile("fi.exe");
        ASSERT_TRUE(MakeDir(m_dir.File("logfiles")));
        m_logFile = m_dir.File("logfiles") + kSep + "fi.exe.log";
        m_backupFile = m_dir.File("logfiles") + kSep + "fi.exe2.log";
        // The installation: product code, data folder with the log settings
        // (every level, every output, a size limit of 0 so that every line
        // rotates the log), the CPU-limit level at 50 (level 1).
        ASSERT_TRUE(scantest::PutRegBytes(Utf8ToUtf16(std::string("Software\\Vantel\\") + kProduct), WTXT("datapath"), REG_SZ,
                                          TextBytes(m_dir.WinPath())));
        ASSERT_TRUE(scantest::PutRegDword(scantest::CpuKey(Utf8ToUtf16(kProduct)), WTXT("CpuLimit"), 50));
        WString ini = m_dir.WinFile("JQV.INI");
        const char* keys[][2] = {{"LEVEL", "0xFF"}, {"LOG", "1"}, {"OUTPUT", "7"}, {"LOGSIZE", "0"}};
        for (auto& k : keys) WriteKey(ini, k[0], Utf8ToUtf16(k[1]));
        vtl::log::ResetLogSettingsForTest();
    }
    void TearDown() override {
        vtl::log::ResetLogSettingsForTest();
        EXPECT_EQ(m_liveAtStart, qkdk::qkcom::CUnknownImp::LiveObjectCount());
    }

    static std::vector<BYTE> TextBytes(const WString& s) {
        std::vector<BYTE> b((s.size() + 1) * sizeof(WCHAR));
        memcpy(b.data(), s.c_str(), b.size());
        return b;
    }
    static void WriteKey(const WString& file, const char* key, const WString& value) {
        WString k = Utf8ToUtf16(key);
        g_win32.WritePrivateProfileStringW(WTXT("DEBUG"), k.c_str(), value.c_str(), file.c_str());
    }

    static void Store(vtlhost::LocalHost& host) {
        const ScanCfgRecord stored = Stored();
        for (const st::ScanSetting& s : st::kSettings)
            if (s.source == st::SettingSource::kStore) host.PutDword(st::kService, s.key, st::StoredValue(stored, s));
        for (const st::LockGroup& g : st::kLockGroups) host.PutDword(st::kService, g.lockKey, 0);
        std::vector<BYTE> block(SCANCFG_BLOCK25_SIZE, 0xAB);
        host.PutBlock(block.data(), static_cast<DWORD>(block.size()));
    }

    // The log and its backup, as they are now.
    std::string LogText() {
        std::string log, backup;
        ReadTextFile(m_logFile, &log);
        ReadTextFile(m_backupFile, &backup);
        return backup + log;
    }
    // Every run starts from the same files: the log holds one earlier line
    // (so that the first line of the run rotates it), there is no backup,
    // and nothing lies where a failed lookup would put the log instead.
    void ResetLogFiles() {
        remove(m_backupFile.c_str());
        remove(m_dir.File("fi.exe.log").c_str());
        remove(m_dir.File("fi.exe2.log").c_str());
        remove(m_dir.File(".log").c_str());
        WriteTextFile(m_logFile, "an earlier line\r\n");
    }

    // One run of the scenario. platformFailAt: the platform call to fail
    // (-1: none, a recording run); site: the host call site to fail (null: none).
    // A recording run also hands out the host's calls and where each phase's calls begin.
    Outcome Run(long platformFailAt, const HostSite* site, std::vector<vtlhost::Call>* hostCalls = nullptr,
                std::vector<size_t>* hostPhaseFrom = nullptr);

    ScopedRuntimeDir m_runtime;  // the log's lock files
    TempDir m_dir;
    ScopedRegistry m_reg;
    std::string m_logFile;
    std::string m_backupFile;
    LONG m_liveAtStart = 0;
    int m_runs = 0;
};

void Arm(vtlhost::LocalHost& host, const HostSite& s, bool on) {
    const HRESULT hr = on ? E_FAIL : S_OK;
    if (s.name == "IObjectTable::QueryInterface") host.SetRefuseObjectTable(on);
    else if (s.name == "IObjectTable::Lookup") {
        if (on) host.SetLookupAnswer(s.clsid, E_FAIL, false);
        else host.ClearLookupAnswers();
    } else if (s.name == "IObjectTable::Register") host.FailRegister(hr);
    else if (s.name == "IObjectLoader::CreateObject") host.FailCreateObject(s.clsid, hr);
    else if (s.name == "ISettingsStore::GetDword") host.FailGetDword(Utf8ToUtf16(s.key).c_str(), hr);
    else if (s.name == "IBlockStore::ReadBlock") host.FailReadBlock(hr);
    else if (s.name == "IMsgComponent::GetSender") host.SetGetSenderAnswer(on ? E_FAIL : S_OK, !on);
    else if (s.name == "IMsgSender::SendMsg") host.SetSendResult(on ? -1 : 0);
}

bool HasSwitch(const std::string& name) {
    static const std::set<std::string> kSwitches = {
        "IObjectTable::QueryInterface", "IObjectTable::Lookup",    "IObjectTable::Register",
        "IObjectLoader::CreateObject",  "ISettingsStore::GetDword", "IBlockStore::ReadBlock",
        "IMsgComponent::GetSender",     "IMsgSender::SendMsg"};
    return kSwitches.count(name) != 0;
}

Outcome FaultInjection::Run(long platformFailAt, const HostSite* site, std::vector<vtlhost::Call>* hostCalls,
                            std::vector<size_t>* hostPhaseFrom) {
    Outcome out;
    const int run = ++m_runs;
    ScopedWin32Override<decltype(&::GetTickCount)> clock(g_win32.GetTickCount, &SteppingTick);
    ScopedWin32Override<decltype(&::GetModuleFileNameW)> exe(g_win32.GetModuleFileNameW, &TestExePath);
    ScopedWin32Override<decltype(&::OutputDebugStringW)> debugger(g_win32.OutputDebugStringW, &DebugOutput);
    ScopedWin32Override<decltype(&::FindWindowW)> find(g_win32.FindWindowW, &ViewerFind);
    ScopedWin32Override<decltype(&::IsWindow)> isWindow(g_win32.IsWindow, &ViewerIsWindow);
    ScopedWin32Override<decltype(&::SendMessageTimeoutW)> send(g_win32.SendMessageTimeoutW, &ViewerSend);
    g_debugText.clear();
    g_viewerText.clear();
    scantest::ScopedProductCode product(Utf8ToUtf16(kProduct));
    vtl::log::ResetLogSettingsForTest();
    ResetLogFiles();
    vtlhost::LocalHost host;
    Store(host);
    scantest::PutRegDword(scantest::CpuKey(Utf8ToUtf16(kProduct)), WTXT("CpuLimit"), 50);  // a run before wrote it
    const LONG loaderRefs = host.LoaderObject()->RefCount();
    const std::string logMarker = "fault injection run " + std::to_string(run) + "\r\n";
    const std::string afterMarker = "after run " + std::to_string(run) + "\r\n";

    size_t phaseFrom[kPhases + 1] = {};  // each phase's calls in the host's log
    IScanCfg* cfg = nullptr;
    HRESULT initHr = E_UNEXPECTED;
    ScanCfgRecord rec, got;
    memset(&rec, 0xCC, sizeof(rec));
    memset(&got, 0xCC, sizeof(got));
    DWORD getRc = 99, setRc = 99;
    std::string logAfterSetCfg;
    {
        ScopedWrapAll<Shims> shims;
        {
            std::lock_guard<std::mutex> lock(g_fi.mutex);
            g_fi.armed = true;
            g_fi.count = 0;
            g_fi.failAt = platformFailAt;
            g_fi.failed = false;
            g_fi.host = &host;
            if (platformFailAt < 0) g_fi.calls.clear();
        }
        auto phase = [&](Phase p, const std::function<void()>& body) {
            {
                std::lock_guard<std::mutex> lock(g_fi.mutex);
                g_fi.phase = p;
            }
            phaseFrom[p] = host.Log().Size();
            if (site && site->phase == p) Arm(host, *site, true);
            body();
            if (site && site->phase == p) Arm(host, *site, false);
            phaseFrom[p + 1] = host.Log().Size();
        };
        phase(kInit, [&] { cfg = scantest::CreateHosted(host.Table(), &initHr); });
        if (cfg != nullptr) {
            phase(kGetCfg, [&] {
                DWORD len = sizeof(rec);
                getRc = cfg->GetCfg(&rec, &len);
                got = rec;
            });
            phase(kSetCfg, [&] {
                // Every setting changes (bit 0x1 is in FileTypeFilter's change
                // mask; the CPU-limit level goes from 1, or 2 after a failed
                // read, to 0), and block 25.
                for (const st::ScanSetting& s : st::kSettings) {
                    if (s.source == st::SettingSource::kCpuLimitRegistry) rec.*s.field = 0;
                    else if (s.kind == st::SettingKind::kFlag) rec.Options ^= s.optionBit;
                    else if (s.kind == st::SettingKind::kSwitchedNumber) rec.*s.field += 1;
                    else rec.*s.field ^= 0x1;
                }
                rec.Block25[0] ^= 0xFF;
                setRc = cfg->SetCfg(&rec, sizeof(rec));
                logAfterSetCfg = LogText();
            });
        } else {
            phaseFrom[kSetCfg] = phaseFrom[kLog] = host.Log().Size();  // no calls in GetCfg and SetCfg
        }
        phase(kLog, [&] {
            vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, Utf8ToUtf16("fault injection run %d").c_str(), run);
        });
        std::lock_guard<std::mutex> lock(g_fi.mutex);
        g_fi.armed = false;
        g_fi.host = nullptr;
    }
    RunFacts r;
    r.all = host.Log().Calls();
    if (hostCalls) *hostCalls = r.all;
    if (hostPhaseFrom) hostPhaseFrom->assign(phaseFrom, phaseFrom + kPhases + 1);
    r.site = site;
    r.platformFault = platformFailAt >= 0;
    r.platformFailed = g_fi.failed;
    r.fault = g_fi.failedCall;
    memcpy(r.phaseFrom, phaseFrom, sizeof(phaseFrom));
    r.initHr = initHr;
    r.created = cfg != nullptr;
    r.getRc = getRc;
    r.setRc = setRc;
    r.got = got;
    r.rec = rec;
    r.logAfterSetCfg = logAfterSetCfg;
    r.logMarker = logMarker;
    r.afterMarker = afterMarker;
    scantest::GetRegDword(scantest::CpuKey(Utf8ToUtf16(kProduct)), WTXT("CpuLimit"), &r.cpuLimitAfterSetCfg);
    if (cfg != nullptr) {
        const size_t before = host.Log().Size();
        r.cacheHeld = cfg->SetCfg(&rec, sizeof(rec)) == 0 && host.Log().Size() == before;
        cfg->Release();
    }

    CheckTheRunMadeTheRecordedCalls(r, out);
    CheckInitAnswersByItsResultTable(r, out);
    CheckAStoreCallFailsOnlyWithTheFaultInside(r, out);
    if (r.created) {
        CheckGetCfgGivesWhatIsStoredOrTheDefault(r, out);
        CheckSetCfgWritesTheOpenGroupsOnly(r, out);
        CheckSetCfgStoresTheCpuLimit(r, out);
        CheckSetCfgNotifiesUnlessTheNotificationFails(r, out);
        CheckTheCacheHoldsTheRecord(r, out);
    }
    CheckReferenceCountsBalance(host, loaderRefs, m_liveAtStart, out);

    vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, Utf8ToUtf16("after run %d").c_str(), run);
    r.logFile = LogText();
    r.debugText = g_debugText;
    r.viewerText = g_viewerText;
    CheckTheLogEntryReachesEveryOutputItMay(r, out);
    return out;
}

TEST_F(FaultInjection, EveryCallFailsInTurn) {
    // The recording run: the platform calls and host calls of each phase.
    std::vector<vtlhost::Call> hostCalls;
    std::vector<size_t> phaseFrom;
    Outcome clean = Run(-1, nullptr, &hostCalls, &phaseFrom);
    ASSERT_TRUE(clean.problems.empty()) << clean.Problems();
    const std::vector<PlatformCall> calls = g_fi.calls;
    ASSERT_GT(calls.size(), 20u);

    // The host call sites, from the same run.
    std::set<HostSite> sites;
    std::set<std::string> unswitched;
    for (size_t i = 0; i < phaseFrom[kPhases]; ++i) {
        Phase p = kInit;
        while (i >= phaseFrom[p + 1]) p = static_cast<Phase>(p + 1);
        const vtlhost::Call& c = hostCalls[i];
        if (c.name.find("::AddRef") != std::string::npos || c.name.find("::Release") != std::string::npos) continue;
        if (c.name == "IObjectTable::QueryInterface" && !scantest::SameGuid(c.iid, IID_IObjectTable)) continue;
        if (!HasSwitch(c.name)) {
            unswitched.insert(std::string(kPhaseNames[p]) + " " + c.name);
            continue;
        }
        sites.insert(HostSite{p, c.name, SiteKey(c), c.clsid});
    }

    int bad = 0;
    printf("%-4s %-10s %-52s %-26s %-12s %s\n", "#", "phase", "call site", "function", "outcome", "effect");
    auto row = [&](const std::string& n, Phase phase, const std::string& where, const std::string& fn,
                   const std::string& effects, const std::string& outcome, bool ok) {
        printf("%-4s %-10s %-52s %-26s %-12s %s\n", n.c_str(), kPhaseNames[phase], where.c_str(), fn.c_str(),
               outcome.c_str(), effects.c_str());
        if (!ok) {
            ++bad;
            ADD_FAILURE() << kPhaseNames[phase] << " " << where << " " << fn << ": " << effects;
        }
    };
    std::array<size_t, kWin32FnCount> called = {};
    for (size_t i = 0; i < calls.size(); ++i) {
        const PlatformCall& c = calls[i];
        ++called[c.fn];
        std::string where = "module";
        if (c.inStore && c.hostIndex < hostCalls.size()) {
            const vtlhost::Call& h = hostCalls[c.hostIndex];
            where = "host " + h.name + (h.key.empty() ? "" : "(" + h.key + ")");
        }
        const std::string fn = kWin32FnNames[c.fn];
        switch (kFailKinds[c.fn]) {
        case FailKind::kUnknown:
            row(std::to_string(i), c.phase, where, fn, "no failure behaviour for this entry in the test", "FAIL", false);
            break;
        case FailKind::kCannotFail:
            row(std::to_string(i), c.phase, where, fn, "called through: the system reports no failure", "not failed", true);
            break;
        case FailKind::kFails: {
            Outcome o = Run(static_cast<long>(i), nullptr);
            bool same = g_fi.failed && g_fi.failedCall.fn == c.fn;
            if (!same) o.problems.insert(o.problems.begin(), "another call than the recording run's was failed");
            row(std::to_string(i), c.phase, where, fn, o.problems.empty() ? o.Effects() : o.Problems(),
                o.problems.empty() ? "as required" : "FAIL", o.problems.empty());
            break;
        }
        }
    }
    for (const HostSite& s : sites) {
        Outcome o = Run(-1, &s);
        row("-", s.phase, "host " + s.Text(), "-", o.problems.empty() ? o.Effects() : o.Problems(),
            o.problems.empty() ? "as required" : "FAIL", o.problems.empty());
    }
    // SetDword and WriteBlock fail through their platform calls above; the
    // queries of a component have no switch in the local host.
    for (const std::string& u : unswitched) printf("%-4s %s: no failure switch in the local host\n", "-", u.c_str());
    size_t notCalled = 0;
    for (size_t f = 0; f < kWin32FnCount; ++f)
        if (called[f] == 0) {
            printf("%-4s %-10s %-52s %-26s %-12s\n", "-", "-", "-", kWin32FnNames[f],
                   "not called in Init, GetCfg, SetCfg or a log entry");
            ++notCalled;
        }
    printf("%zu platform calls of %zu table entries (%zu entries not called), %zu host call sites, %d not as required\n",
           calls.size(), kWin32FnCount - notCalled, notCalled, sites.size(), bad);
}

}  // namespace
