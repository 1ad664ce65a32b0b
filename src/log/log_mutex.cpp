// The log file's mutexes: opening one (in the machine's namespace with a
// security descriptor that every account may use, else the session's), and
// the table of those that this process has open: one entry for each, with its name and the count of its users (settings slots, the kept
// moved file, lines that write). The entry owns the handle and closes it when
// its last user lets go. Everything here is short copies and counts under one
// spin guard.
#include <string.h>

#include <atomic>

#include "log/log_internal.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;
using util::BoundedCat;

namespace {

// The namespaces tried in turn: the whole machine, then the session.
const WCHAR* const kLockNamespaces[] = {WTXT("Global\\"), WTXT("Local\\")};

// Everyone may wait on the mutex and release it (SYNCHRONIZE and
// MUTEX_MODIFY_STATE), and do nothing else with it.
const WCHAR kLockSecurity[] = WTXT("D:(A;;0x00100001;;;WD)");
static_assert((SYNCHRONIZE | MUTEX_MODIFY_STATE) == 0x00100001u, "the rights in kLockSecurity");
constexpr DWORD kLockAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The three settings slots and the kept moved file, each with its own file,
// and the lines of earlier moved files that still write.
constexpr int kMutexEntries = 32;

struct MutexEntry {
    WCHAR name[LOG_LOCK_NAME_CCH];
    util::KernelHandle handle;
    int users;
    bool sessionOnly;
};

MutexEntry g_entries[kMutexEntries];
std::atomic<bool> g_tableGuard{false};
bool g_givenUp = false;  // the module is unloading: nothing is closed any more

struct TableGuard : SpinGuard {
    TableGuard() : SpinGuard(g_tableGuard) {}
};

// Under the guard: the entry of the machine's mutex of that name, or -1.
int FindShared(const WCHAR* lockName) {
    for (int i = 0; i < kMutexEntries; ++i) {
        const MutexEntry& e = g_entries[i];
        if (e.users > 0 && !e.sessionOnly && util::WEqual(e.name, lockName)) return i;
    }
    return -1;
}

// Under the guard: one user less of the entry at index i.
void ReleaseEntry(int i) {
    MutexEntry& e = g_entries[i];
    if (e.users <= 0 || --e.users > 0) return;
    if (g_givenUp) {
        e.handle.Detach();
    } else {
        e.handle.Reset();
    }
}

// Runs GiveUpLogMutexes' caller, the log's unload, when the module unloads
// (and at exit). Made when the first mutex has been opened, so that the
// platform's own state, made by that first open, outlives it.
struct MutexCloser {
    ~MutexCloser() { CloseLogFileMutexesAtUnload(); }
};

void CloseMutexesAtUnload() {
    static MutexCloser closer;
    (void)closer;
}

}  // namespace

HANDLE OpenLogFileMutex(const WCHAR* lockName, bool machineOnly, bool* sessionOnly) {
    util::LocalMemory owned;
    if (!g_win32.ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockSecurity, SDDL_REVISION_1,
                                                                     owned.Receive(), nullptr)) {
        owned.Detach();  // nothing was allocated: the system's default, the mutex is this account's
    }
    PSECURITY_DESCRIPTOR descriptor = owned.Get();
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    HANDLE mutex = nullptr;
    if (sessionOnly != nullptr) *sessionOnly = false;
    const size_t tries = machineOnly ? 1 : sizeof(kLockNamespaces) / sizeof(kLockNamespaces[0]);
    for (size_t i = 0; i < tries; ++i) {
        const WCHAR* ns = kLockNamespaces[i];
        WCHAR name[MAX_PATH];
        memset(name, 0, sizeof(name));
        util::BoundedCopy(name, MAX_PATH, ns);
        BoundedCat(name, MAX_PATH, lockName);
        // Only the rights that every account has: asking for more would fail
        // on a mutex that another account made.
        mutex = g_win32.CreateMutexExW(descriptor != nullptr ? &attributes : nullptr, name, 0, kLockAccess);
        if (mutex != nullptr) {
            if (sessionOnly != nullptr) *sessionOnly = i > 0;
            break;
        }
    }
    return mutex;
}

LogMutexUse::LogMutexUse(LogMutexUse&& other) noexcept
    : m_ref(other.m_ref), m_handle(other.m_handle), m_own(static_cast<util::KernelHandle&&>(other.m_own)) {
    other.m_ref = 0;
    other.m_handle = nullptr;
}

LogMutexUse& LogMutexUse::operator=(LogMutexUse&& other) noexcept {
    if (this != &other) {
        Reset();
        m_ref = other.m_ref;
        m_handle = other.m_handle;
        m_own = static_cast<util::KernelHandle&&>(other.m_own);
        other.m_ref = 0;
        other.m_handle = nullptr;
    }
    return *this;
}

int LogMutexUse::Keep(HANDLE* mutex) {
    int ref = m_ref;
    *mutex = ref != 0 ? m_handle : nullptr;
    if (ref != 0) {
        m_ref = 0;
        m_handle = nullptr;
    }
    return ref;
}

void LogMutexUse::Reset() {
    ReleaseLogMutex(m_ref);
    m_ref = 0;
    m_handle = nullptr;
    m_own.Reset();
}

LogMutexUse AcquireLogMutex(const WCHAR* lockName, bool machineOnly, bool* sessionOnly) {
    LogMutexUse use;
    if (sessionOnly != nullptr) *sessionOnly = false;
    {
        TableGuard guard;
        if (g_givenUp) return use;
        int i = FindShared(lockName);
        if (i >= 0) {
            ++g_entries[i].users;
            use.m_ref = i + 1;
            use.m_handle = g_entries[i].handle.Get();
            return use;
        }
    }
    bool local = false;
    util::KernelHandle opened(OpenLogFileMutex(lockName, machineOnly, &local));
    if (!opened.Valid()) return use;
    CloseMutexesAtUnload();
    if (sessionOnly != nullptr) *sessionOnly = local;
    TableGuard guard;
    for (int i = 0; i < kMutexEntries; ++i) {
        MutexEntry& e = g_entries[i];
        if (e.users != 0 || e.handle.Valid()) continue;
        memset(e.name, 0, sizeof(e.name));
        util::BoundedCopy(e.name, LOG_LOCK_NAME_CCH, lockName);
        e.sessionOnly = local;
        e.users = 1;
        e.handle = static_cast<util::KernelHandle&&>(opened);
        use.m_ref = i + 1;
        use.m_handle = e.handle.Get();
        return use;
    }
    // No room: the caller's alone, for one line.
    use.m_handle = opened.Get();
    use.m_own = static_cast<util::KernelHandle&&>(opened);
    return use;
}

LogMutexUse ShareLogMutex(int ref) {
    LogMutexUse use;
    if (ref <= 0 || ref > kMutexEntries) return use;
    TableGuard guard;
    MutexEntry& e = g_entries[ref - 1];
    if (e.users <= 0) return use;
    ++e.users;
    use.m_ref = ref;
    use.m_handle = e.handle.Get();
    return use;
}

void ReleaseLogMutex(int ref) {
    if (ref <= 0 || ref > kMutexEntries) return;
    TableGuard guard;
    ReleaseEntry(ref - 1);
}

void GiveUpLogMutexes() {
    TableGuard guard;
    g_givenUp = true;
    for (MutexEntry& e : g_entries) e.handle.Detach();
}

}  // namespace log
}  // namespace vtl
