// Named mutexes shared by the threads of a process and between processes.
//
// Each name has one state per process: the owning thread with its recursion
// count (the in-process guard) and one open lock file in the runtime folder,
// on which an exclusive flock() keeps other processes out while a thread of
// this process owns the mutex. All handles of one name in a process share that
// state, so ownership is per thread across handles, as with a Windows mutex.
// A process that dies loses its flock, so a crashed owner never blocks others
// (they get WAIT_OBJECT_0, not WAIT_ABANDONED as on Windows; only a thread of
// the same process is seen to have abandoned the mutex).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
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
#include "platform/posix/viewer_channel.h"

#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif

namespace vtl {
namespace platform {
namespace posix {
namespace {

using Clock = std::chrono::steady_clock;

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool OwnerThreadGone(pid_t tid) { return syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH; }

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

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    std::shared_ptr<MutexState> state;
    bool existed = false;
    if (lpName && lpName[0]) {
        std::string name = Utf16ToUtf8(lpName);
        // The session namespaces mean nothing to a per-user folder.
        for (const char* prefix : {"Local\\", "Global\\"})
            if (name.compare(0, strlen(prefix), prefix) == 0) name.erase(0, strlen(prefix));
        std::lock_guard<std::mutex> guard(g_namesLock);
        auto it = Names().find(name);
        if (it != Names().end()) state = it->second.lock();
        if (state) {
            existed = true;
        } else {
            std::string dir = RuntimeDir();
            if (dir.empty()) {
                SetLastErrorCode(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            std::string path = dir + "/mutex-" + EscapeForFileName(name) + ".lock";
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
            if (fd < 0) {
                SetLastErrorCode(ErrnoToWin32(errno));
                return nullptr;
            }
            state = std::make_shared<MutexState>();
            state->fd = fd;
            state->key = name;
            Names()[name] = state;
        }
    } else {
        state = std::make_shared<MutexState>();
    }
    HANDLE h = AddHandle(std::make_shared<MutexObject>(state));
    if (!h) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (bInitialOwner && !existed) WaitMutex(*state, INFINITE);
    SetLastErrorCode(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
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
