// Named mutexes shared by the threads of a process and between processes.
//
// Each name has one state per process: the owning thread with its recursion
// count (the in-process guard) and one open lock file, on which an exclusive
// flock() keeps other processes out while a thread of this process owns the
// mutex. All handles of one name in a process share that state, so ownership
// is per thread across handles, as with a Windows mutex. The lock file stays
// open as long as a handle does: waiting and releasing cost one flock() each.
// A process that dies loses its flock, so a crashed owner never blocks others
// (they get WAIT_OBJECT_0, not WAIT_ABANDONED as on Windows; only a thread of
// the same process is seen to have abandoned the mutex).
//
// Where the lock file lies stands in for the object namespace:
//   - "Local\" names, and names without a namespace, are the account's own: the
//     private runtime folder (mode 0700, RuntimeDir()).
//   - "Global\" names are shared by every account that uses the folder named
//     by VTL_GLOBAL_RUNTIME_DIR, else /tmp/vtlscancfg-global. The layer never
//     makes that folder (an administrator does, owned by root, mode 1777); it
//     is refused unless it is a real folder owned by root or by this account,
//     and one that others may write only with the sticky bit, so that nobody
//     else can swap a lock file. A lock file there can be opened by other
//     accounts only when the mutex's security descriptor lets Everyone wait on
//     it and release it; otherwise it is the creator's alone (mode 0600), and
//     another account is refused with ERROR_ACCESS_DENIED, as on Windows.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/posix/handles.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/security.h"
#include "platform/posix/process_ids.h"
#include "platform/posix/viewer_channel.h"

#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif

namespace vtl {
namespace platform {
namespace posix {

namespace {

using Clock = std::chrono::steady_clock;

pid_t CurrentTid() { return static_cast<pid_t>(CurrentThreadId()); }

bool OwnerThreadGone(pid_t tid) {
    return syscall(SYS_tgkill, static_cast<pid_t>(CurrentProcessId()), tid, 0) != 0 && errno == ESRCH;
}

struct MutexState {
    std::string key;  // empty for an unnamed mutex
    int fd = -1;      // the lock file, -1 for an unnamed mutex
    std::mutex lock;
    std::condition_variable released;
    pid_t owner = 0;      // owning (or acquiring) thread, 0 when free
    unsigned count = 0;   // recursion count of the owner; 0 while acquiring
    ~MutexState();
};

std::mutex g_namesLock;
// The names of this process's mutexes. A mutex handle left open at exit may
// be destroyed after this table; it then has no name left to remove.
struct NameTable {
    std::map<std::string, std::weak_ptr<MutexState>> map;
    bool alive = true;
    ~NameTable() { alive = false; }
};
NameTable& TheNames() {
    static NameTable names;
    return names;
}
std::map<std::string, std::weak_ptr<MutexState>>& Names() { return TheNames().map; }

MutexState::~MutexState() {
    if (fd >= 0) close(fd);  // also drops the flock
    if (!key.empty() && TheNames().alive) {
        std::lock_guard<std::mutex> guard(g_namesLock);
        auto it = Names().find(key);
        if (it != Names().end() && it->second.expired()) Names().erase(it);
    }
}

class MutexObject : public HandleObject {
public:
    explicit MutexObject(std::shared_ptr<MutexState> state) : HandleObject(Kind::Mutex), m_state(std::move(state)) {}
    MutexState& state() { return *m_state; }

private:
    std::shared_ptr<MutexState> m_state;
};

// Takes the lock file of the state until the deadline (none: wait forever).
bool LockFile(int fd, bool forever, Clock::time_point deadline) {
    if (fd < 0) return true;
    if (forever) {
        while (flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        auto now = Clock::now();
        if (now >= deadline) return false;
        auto left = deadline - now;
        std::this_thread::sleep_for(left < pause ? left : pause);
        if (pause < std::chrono::milliseconds(8)) pause *= 2;
    }
}

DWORD WaitMutex(MutexState& s, DWORD ms) {
    const pid_t me = CurrentTid();
    const bool forever = ms == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> guard(s.lock);
    if (s.owner == me && s.count > 0) {
        if (s.count == 0xFFFFFFFFu) {
            SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        ++s.count;
        return WAIT_OBJECT_0;
    }
    while (s.owner != 0) {
        // An owner thread that ended without releasing leaves the mutex
        // abandoned: the next waiter gets it, told so by WAIT_ABANDONED. The
        // lock file stays locked by this process throughout.
        if (s.count > 0 && OwnerThreadGone(s.owner)) {
            s.owner = me;
            s.count = 1;
            return WAIT_ABANDONED;
        }
        // Wake up now and then to look for an abandoned mutex.
        auto slice = Clock::now() + std::chrono::milliseconds(50);
        if (s.released.wait_until(guard, slice < deadline ? slice : deadline) == std::cv_status::timeout &&
            s.owner != 0 && !forever && Clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        }
    }
    // This thread now holds the in-process guard; the other processes are
    // kept out by the lock file, waited for without holding the state lock.
    s.owner = me;
    s.count = 0;
    guard.unlock();
    bool locked = LockFile(s.fd, forever, deadline);
    int err = errno;
    guard.lock();
    if (!locked) {
        s.owner = 0;
        s.released.notify_one();
        if (err == EWOULDBLOCK || err == EINTR || err == 0) return WAIT_TIMEOUT;
        SetLastErrorCode(ErrnoToWin32(err));
        return WAIT_FAILED;
    }
    s.count = 1;
    return WAIT_OBJECT_0;
}

// The folder of Global\ names, or empty when there is none that may be used.
std::string GlobalDir() {
    const char* v = getenv("VTL_GLOBAL_RUNTIME_DIR");
    std::string dir = v && *v ? v : "/tmp/vtlscancfg-global";
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    if (st.st_uid != 0 && st.st_uid != geteuid()) return std::string();
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return std::string();
    return dir;
}

// Opens the lock file at path, making it when it is missing. An existing file
// is opened without O_CREAT, which a sticky folder refuses for another
// account's file (fs.protected_regular); anything but a regular file is
// refused. With everyone set, a file of this account's is made readable by all,
// which is what another account needs to flock() it. Returns the descriptor,
// or -1 with errno set.
int OpenLockFile(const std::string& path, bool everyone) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) continue;  // made by another process meanwhile
        }
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EACCES;
            return -1;
        }
        if (everyone && st.st_uid == geteuid() && (st.st_mode & 0044) != 0044) fchmod(fd, (st.st_mode & 0777) | 0044);
        return fd;
    }
    errno = EACCES;
    return -1;
}

// The state of a named mutex: this process's, or a new one with its lock file.
// Returns null with the last error set.
std::shared_ptr<MutexState> NamedState(const WCHAR* lpName, const SECURITY_ATTRIBUTES* sa, bool* existed) {
    std::string name = Utf16ToUtf8(lpName);
    bool global = false;
    if (name.compare(0, 7, "Global\\") == 0) {
        global = true;
        name.erase(0, 7);
    } else if (name.compare(0, 6, "Local\\") == 0) {
        name.erase(0, 6);
    }
    std::string key = (global ? "G|" : "L|") + name;
    std::lock_guard<std::mutex> guard(g_namesLock);
    auto it = Names().find(key);
    std::shared_ptr<MutexState> state;
    if (it != Names().end()) state = it->second.lock();
    if (state) {
        *existed = true;
        return state;
    }
    std::string dir = global ? GlobalDir() : RuntimeDir();
    if (dir.empty()) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const DWORD kWaitAndRelease = SYNCHRONIZE | MUTEX_MODIFY_STATE;
    bool everyone = (EveryoneAccess(sa) & kWaitAndRelease) == kWaitAndRelease;
    int fd = OpenLockFile(dir + "/mutex-" + EscapeForFileName(name) + ".lock", everyone);
    if (fd < 0) {
        SetLastErrorCode(ErrnoToWin32(errno));
        return nullptr;
    }
    state = std::make_shared<MutexState>();
    state->fd = fd;
    state->key = key;
    Names()[key] = state;
    *existed = false;
    return state;
}

HANDLE CreateMutexImpl(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, bool initialOwner) {
    std::shared_ptr<MutexState> state;
    bool existed = false;
    if (lpName && lpName[0]) {
        state = NamedState(lpName, sa, &existed);
        if (!state) return nullptr;
    } else {
        state = std::make_shared<MutexState>();
    }
    HANDLE h = AddHandle(std::make_shared<MutexObject>(state));
    if (!h) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (initialOwner && !existed) WaitMutex(*state, INFINITE);
    SetLastErrorCode(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    try {
        return CreateMutexImpl(lpMutexAttributes, lpName, bInitialOwner != FALSE);
    } catch (...) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// The access asked for is not checked: a handle of this layer may do anything.
HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess) {
    if ((dwFlags & ~CREATE_MUTEX_INITIAL_OWNER) != 0) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        return CreateMutexImpl(lpMutexAttributes, lpName, (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0);
    } catch (...) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    std::shared_ptr<HandleObject> obj = LookupHandle(hHandle);
    if (!obj) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (obj->kind() == HandleObject::Kind::File) return WAIT_OBJECT_0;  // a file handle is always signalled
    return WaitMutex(static_cast<MutexObject&>(*obj).state(), dwMilliseconds);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto m = LookupHandleAs<MutexObject>(hMutex, HandleObject::Kind::Mutex);
    if (!m) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    MutexState& s = m->state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.owner != CurrentTid() || s.count == 0) {
        SetLastErrorCode(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--s.count == 0) {
        if (s.fd >= 0) flock(s.fd, LOCK_UN);
        s.owner = 0;
        s.released.notify_one();
    }
    return TRUE;
}
