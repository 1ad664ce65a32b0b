// Named mutexes shared by the threads of a process and between processes.
//
// Each name has one state per process: the owning thread with its recursion
// count (the in-process guard) and one open lock file that keeps other
// processes out while a thread of this process owns the mutex. All handles of
// one name in a process share that state, so ownership is per thread across
// handles, as with a Windows mutex. The lock file stays open (and mapped) as
// long as a handle does.
//
// Where the lock file lies stands in for the object namespace, and how it
// locks follows from who can reach it:
//   - "Local\" names, and names without a namespace, are the account's own:
//     the private runtime folder (RuntimeDir(): this account's, writable by
//     no one else). The file holds a
//     robust, process-shared pthread mutex, mapped into each process. The
//     threads of this process take it directly as well (no in-process guard
//     in front of it): a free mutex is had and released without a system
//     call, and a release wakes a waiter only when there is one. An owner
//     that dies (a thread, or a whole process) leaves it abandoned: the
//     system lets go of it and the next waiter gets WAIT_ABANDONED, as on
//     Windows. The file must be this
//     account's and writable by it alone, or the call fails with
//     ERROR_ACCESS_DENIED (UsableLockFile).
//   - "Global\" names are shared by every account that uses the folder named
//     by VTL_GLOBAL_RUNTIME_DIR, else /tmp/vtlscancfg-global. The layer never
//     makes that folder (an administrator does, owned by root, mode 1777); it
//     is refused unless it is a real folder owned by root or by this account,
//     and one that others may write only with the sticky bit, so that nobody
//     else can swap a lock file. Other accounts must not be able to write
//     into this process's memory, so the file is only ever locked with
//     flock() (one system call to wait, one to release), which they can hold
//     but not corrupt. A process that dies loses its flock, so a crashed owner
//     never blocks others (they get WAIT_OBJECT_0, not WAIT_ABANDONED; only a
//     thread of the same process is seen to have abandoned such a mutex). The
//     file can be opened by other accounts only when the mutex's security
//     descriptor lets Everyone wait on it and release it; otherwise it is the
//     creator's alone (mode 0600), and another account is refused with
//     ERROR_ACCESS_DENIED, as on Windows. A lock file there is used only when
//     it is an empty regular file of root or of this account.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/handles.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/walk.h"
#include "platform/posix/security.h"
#include "platform/posix/process_ids.h"
#include "platform/posix/unique_fd.h"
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

// A number for the calling thread that no other thread of the process ever
// has, not even one that gets the id of a thread that ended (a child made by
// fork() has its parent's: the state's pid tells those apart).
uint64_t ThreadToken() {
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t token = 0;
    if (token == 0) token = next.fetch_add(1, std::memory_order_relaxed);
    return token;
}

bool OwnerThreadGone(pid_t tid) {
    return syscall(SYS_tgkill, static_cast<pid_t>(CurrentProcessId()), tid, 0) != 0 && errno == ESRCH;
}

// The lock file of a Local name, mapped: a robust, process-shared mutex,
// valid once magic is set.
struct SharedLock {
    std::atomic<uint32_t> magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};
constexpr uint32_t kSharedLockMagic = 0x564C4D31;  // "VLM1"

// The one owner of a mapped SharedLock: unmaps it when it dies or is reset.
class MappedLock {
public:
    MappedLock() = default;
    ~MappedLock() { Reset(); }
    MappedLock(MappedLock&& other) noexcept : m_lock(other.m_lock) { other.m_lock = nullptr; }
    MappedLock& operator=(MappedLock&& other) noexcept {
        if (this != &other) {
            Reset();
            m_lock = other.m_lock;
            other.m_lock = nullptr;
        }
        return *this;
    }
    MappedLock(const MappedLock&) = delete;
    MappedLock& operator=(const MappedLock&) = delete;

    // Maps the lock file fd (read and write, shared); empty, with errno set,
    // when it can't.
    static MappedLock Map(int fd) {
        MappedLock m;
        void* p = mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) m.m_lock = static_cast<SharedLock*>(p);
        return m;
    }

    bool Valid() const { return m_lock != nullptr; }
    SharedLock* operator->() const { return m_lock; }

    void Reset() {
        if (m_lock == nullptr) return;
        const int saved = errno;
        munmap(m_lock, sizeof(SharedLock));
        errno = saved;
        m_lock = nullptr;
    }

    // Leaves the lock mapped for the rest of the process: a thread that owns
    // it has its robust list pointing into it.
    void Keep() { m_lock = nullptr; }

private:
    SharedLock* m_lock = nullptr;
};

// How long a wait for a held lock spins before it sleeps.
constexpr std::chrono::microseconds kSpinTime(30);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The blocking flock() of a Global name's lock file, done on a helper thread
// so that a bounded wait can give up on time (flock() has no time limit, and
// polling it with LOCK_NB lets a process that takes the lock again at once
// keep a poller out for tens of ms). The helper holds a descriptor of its own
// on the lock file's open file description, which is what owns a flock, so
// that the lock it takes is this process's and the state may go meanwhile.
//
// At most one flock is under way per lock file: a waiter that gives up leaves
// it under way, and the next thread of the process that wants the lock waits
// for that one instead of starting a second. A flock that succeeds while a
// thread waits for it is that thread's; one that succeeds with nobody waiting
// any more is let go of at once, so a wait that timed out leaves nothing held
// and keeps no other process out. The helper thread stays a little while for
// the next wait, then ends.
struct FileLocker {
    std::mutex m;
    std::condition_variable work;  // to the helper: a flock to do
    std::condition_variable done;  // to the waiter: the flock is over
    UniqueFd flight;               // the helper's descriptor while a flock is under way
    bool requested = false;        // a flock for the helper to start
    bool inFlight = false;         // a flock is under way (requested or started)
    bool wanted = false;           // a thread waits for the flock under way
    bool got = false;              // the flock succeeded for the thread that waited
    int error = 0;                 // the flock failed with this errno
    bool helperRunning = false;
};

// How long a wait for a Global name's lock file polls it, and how often,
// before it blocks; and how long the helper thread stays for another wait.
constexpr std::chrono::microseconds kPollTime(500);
constexpr std::chrono::microseconds kPollPause(50);
constexpr std::chrono::milliseconds kHelperIdle(500);

void RunFileLocker(std::shared_ptr<FileLocker> locker) {
    FileLocker& l = *locker;
    std::unique_lock<std::mutex> guard(l.m);
    for (;;) {
        if (!l.work.wait_for(guard, kHelperIdle, [&] { return l.requested; })) {
            l.helperRunning = false;
            return;
        }
        l.requested = false;
        const int fd = l.flight.Get();
        guard.unlock();
        int rc;
        while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        const int err = rc == 0 ? 0 : errno;
        guard.lock();
        if (rc != 0) {
            l.error = err;
        } else if (l.wanted) {
            l.got = true;
        } else {
            flock(fd, LOCK_UN);  // the waiter gave up: keep no other process out
        }
        l.flight.Reset();  // the lock, when kept, stays with the state's descriptor
        l.inFlight = false;
        l.done.notify_all();
    }
}

// The lock file's lock for the thread that holds a Global name's in-process
// guard (only that thread calls it), by the deadline (forever: none). On
// failure errno is EWOULDBLOCK for a timeout, else the error.
bool LockFile(const std::shared_ptr<FileLocker>& locker, int fd, bool forever, Clock::time_point deadline) {
    FileLocker& l = *locker;
    std::unique_lock<std::mutex> guard(l.m);
    if (!l.inFlight) {
        // No flock is under way, and none starts but by this thread: the lock
        // file is free for it to try without holding l.m. A holder keeps the
        // lock for a few system calls, so a short poll, bounded by the
        // deadline, often has it without waking the helper and then this
        // thread; past kPollTime the wait joins the kernel's queue.
        guard.unlock();
        const Clock::time_point pollEnd = std::min(deadline, Clock::now() + kPollTime);
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            if (Clock::now() >= pollEnd) break;
            std::this_thread::sleep_for(kPollPause);
        }
        if (forever) {  // no time limit to keep: this thread blocks itself
            while (flock(fd, LOCK_EX) != 0)
                if (errno != EINTR) return false;
            return true;
        }
        if (Clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        guard.lock();
        l.flight.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!l.flight.Valid()) return false;
        if (!l.helperRunning) {
            try {
                std::thread(RunFileLocker, locker).detach();
            } catch (...) {
                // No thread to be had (a process limit, memory): the wait
                // polls to its end instead, with pauses of 1 ms.
                l.flight.Reset();
                guard.unlock();
                for (;;) {
                    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
                    if (errno != EWOULDBLOCK && errno != EINTR) return false;
                    const Clock::time_point now = Clock::now();
                    if (now >= deadline) break;
                    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(1)));
                }
                errno = EWOULDBLOCK;
                return false;
            }
            l.helperRunning = true;
        }
        l.inFlight = true;
        l.requested = true;
        l.got = false;
        l.error = 0;
        l.work.notify_one();
    }
    l.wanted = true;
    auto over = [&] { return !l.inFlight; };
    if (forever) l.done.wait(guard, over);
    else l.done.wait_until(guard, deadline, over);
    l.wanted = false;
    if (l.got) {
        l.got = false;
        return true;
    }
    if (!l.inFlight && l.error != 0) {
        errno = l.error;
        l.error = 0;
        return false;
    }
    errno = EWOULDBLOCK;  // still under way: the helper lets go of it if it succeeds
    return false;
}

struct MutexState {
    std::string key;                // empty for an unnamed mutex
    std::string path;               // the lock file's path, empty for an unnamed mutex
    UniqueFd dirFd;                 // Global names: the folder that holds the lock file
    std::string fileName;           // Global names: the lock file's name in that folder
    std::atomic<pid_t> pid{0};      // the process that the state (and fd) belong to
    UniqueFd fd;                    // the lock file, empty for an unnamed mutex
    std::shared_ptr<FileLocker> locker;  // Global names: the wait for the lock file
    MappedLock shared;              // Local names: the mapped lock; else flock(fd)
    std::mutex lock;
    std::condition_variable released;
    // Unnamed and Global names (under lock): the in-process guard.
    // owning (or acquiring) thread, 0 when free; written under lock, read
    // without it by a thread that spins for a release
    std::atomic<pid_t> owner{0};
    unsigned count = 0;   // recursion count of the owner; 0 while acquiring
    unsigned waiters = 0; // threads waiting for the in-process guard
    // Global names: the last owner let go while a thread of this process
    // waited, and kept the lock file locked for it (a hand-over: no unlock,
    // no lock, no second wake-up). handovers counts them in a row.
    bool fileHeld = false;
    unsigned handovers = 0;
    // Local names: the ThreadToken() of the thread that holds the mapped lock
    // (0: none of this process), written only by that thread; count is then
    // its recursion count, touched only by it.
    std::atomic<uint64_t> holder{0};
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
    // A mapped lock that a thread still owns (its last handle closed without a
    // release) stays mapped: that thread's robust list still points into it.
    if (count != 0) shared.Keep();
    shared.Reset();
    fd.Reset();  // also drops the flock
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

// How many times in a row a Global name's lock file is handed from thread to
// thread of this process without being unlocked.
constexpr unsigned kMaxHandovers = 8;


// Takes the other processes' side of the state until the deadline (none:
// wait forever). *abandoned tells that an owner died holding it. On failure
// errno is EWOULDBLOCK for a timeout, else the error.
bool LockAcrossProcesses(MutexState& s, bool forever, Clock::time_point deadline, bool* abandoned) {
    *abandoned = false;
    if (s.shared.Valid()) {
        // A free mutex, or one whose owner died, is had at once.
        int rc = pthread_mutex_trylock(&s.shared->mutex);
        // A holder keeps it for a few system calls: a short spin, bounded in
        // time and by the wait's own deadline, often has it without the
        // holder's release having to wake this thread.
        if (rc == EBUSY && deadline > Clock::now()) {
            const Clock::time_point spinEnd = std::min(deadline, Clock::now() + std::chrono::microseconds(500));
            do {
                for (int k = 0; k < 32; ++k) CpuRelax();
                rc = pthread_mutex_trylock(&s.shared->mutex);
            } while (rc == EBUSY && Clock::now() < spinEnd);
        }
        if (rc == EBUSY && forever) {
            rc = pthread_mutex_lock(&s.shared->mutex);
        } else if (rc == EBUSY) {
            // The wait is bounded by the steady clock; the mutex takes a time
            // of day, so it waits in slices of at most 50 ms: a clock set
            // forward ends a slice early and the wait goes on, one set back
            // stretches no slice beyond 50 ms.
            do {
                auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
                if (left < 0) left = 0;
                if (left > 50000000) left = 50000000;
                struct timespec until;
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_sec += static_cast<time_t>(left / 1000000000);
                until.tv_nsec += static_cast<long>(left % 1000000000);
                if (until.tv_nsec >= 1000000000) {
                    until.tv_sec += 1;
                    until.tv_nsec -= 1000000000;
                }
                rc = pthread_mutex_timedlock(&s.shared->mutex, &until);
            } while (rc == ETIMEDOUT && Clock::now() < deadline);
        }
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&s.shared->mutex);
            *abandoned = true;
            return true;
        }
        errno = rc == ETIMEDOUT ? EWOULDBLOCK : rc;
        return rc == 0;
    }
    if (!s.fd.Valid()) return true;
    return LockFile(s.locker, s.fd.Get(), forever, deadline);
}

void UnlockAcrossProcesses(MutexState& s) {
    if (s.shared.Valid()) pthread_mutex_unlock(&s.shared->mutex);
    else if (s.fd.Valid()) flock(s.fd.Get(), LOCK_UN);
}

UniqueFd OpenLockFile(int dirFd, const std::string& name, bool everyone);

// In a child made by fork(): the state's FileLocker is its parent's, which
// may have been in use by a thread of the parent at the fork (its mutex held,
// its condition variables waited on) and whose helper thread the child does
// not have. The child closes its copy of the helper's descriptor, which would
// otherwise keep the parent's flock alive, and starts a FileLocker of its own;
// the parent's is kept, never destroyed.
void ForgetParentsLocker(MutexState& s) {
    static std::vector<std::shared_ptr<FileLocker>>* s_parents = new std::vector<std::shared_ptr<FileLocker>>();
    if (s.locker) {
        s.locker->flight.Reset();
        s_parents->push_back(std::move(s.locker));
    }
    s.locker = std::make_shared<FileLocker>();
}

// Under s.lock. A child made by fork() holds copies of its parent's states:
// the owner they name is a thread of the parent, and an inherited lock file
// shares the parent's flock, so that parent and child would never keep each
// other out. The child starts each state afresh: no owner, and a lock file
// opened anew. False, with errno set, when that file can't be opened; the
// next call tries again.
bool AdoptAfterFork(MutexState& s) {
    const pid_t process = static_cast<pid_t>(CurrentProcessId());
    if (s.pid.load(std::memory_order_acquire) == process) return true;
    s.owner = 0;
    s.count = 0;
    s.waiters = 0;
    s.fileHeld = false;
    s.handovers = 0;
    s.holder.store(0, std::memory_order_relaxed);
    if (!s.shared.Valid() && !s.path.empty()) {
        // close(), never flock(LOCK_UN): unlocking the shared file would let
        // go of the parent's lock.
        s.fd.Reset();
        ForgetParentsLocker(s);
        s.fd = OpenLockFile(s.dirFd.Get(), s.fileName, false);
        if (!s.fd.Valid()) return false;
    }
    s.pid.store(process, std::memory_order_release);
    return true;
}

// A child made by fork() starts its states afresh (AdoptAfterFork); in the
// process that made a state, this is one load.
void AdoptSharedAfterFork(MutexState& s) {
    if (s.pid.load(std::memory_order_acquire) == static_cast<pid_t>(CurrentProcessId())) return;
    std::lock_guard<std::mutex> guard(s.lock);
    AdoptAfterFork(s);  // never fails for a mapped lock: no file is opened
}

// A Local name: the mapped lock is taken by the thread itself. Free, it costs
// no system call; held by another thread or process, the wait is the lock's
// own (bounded by ms). A holder thread or process that ended leaves it
// abandoned: the system let go of it, and it is had with EOWNERDEAD.
DWORD WaitSharedMutex(MutexState& s, DWORD ms) {
    AdoptSharedAfterFork(s);
    const uint64_t me = ThreadToken();
    if (s.holder.load(std::memory_order_relaxed) == me) {
        if (s.count == 0xFFFFFFFFu) {
            SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        ++s.count;
        return WAIT_OBJECT_0;
    }
    const bool forever = ms == INFINITE;
    bool abandoned = false;
    // A free lock (or one whose owner died) is had at once, without reading
    // the clock for a deadline.
    const int rc = pthread_mutex_trylock(&s.shared->mutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&s.shared->mutex);
        abandoned = true;
    } else if (rc != 0) {
        const Clock::time_point deadline =
            forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
        if (!LockAcrossProcesses(s, forever, deadline, &abandoned)) {
            const int err = errno;
            if (err == EWOULDBLOCK || err == EINTR || err == 0) return WAIT_TIMEOUT;
            SetLastErrorCode(ErrnoToWin32(err));
            return WAIT_FAILED;
        }
    }
    s.count = 1;
    s.holder.store(me, std::memory_order_relaxed);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

BOOL ReleaseSharedMutex(MutexState& s) {
    AdoptSharedAfterFork(s);  // a child owns nothing that its parent held
    if (s.holder.load(std::memory_order_relaxed) != ThreadToken() || s.count == 0) {
        SetLastErrorCode(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--s.count == 0) {
        s.holder.store(0, std::memory_order_relaxed);
        UnlockAcrossProcesses(s);
    }
    return TRUE;
}

DWORD WaitMutex(MutexState& s, DWORD ms) {
    if (s.shared.Valid()) return WaitSharedMutex(s, ms);
    const pid_t me = CurrentTid();
    const bool forever = ms == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> guard(s.lock);
    if (!AdoptAfterFork(s)) {
        SetLastErrorCode(ErrnoToWin32(errno));
        return WAIT_FAILED;
    }
    if (s.owner == me && s.count > 0) {
        if (s.count == 0xFFFFFFFFu) {
            SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        ++s.count;
        return WAIT_OBJECT_0;
    }
    struct Waiting {
        MutexState& s;
        bool counted;
        ~Waiting() {
            if (counted) --s.waiters;
        }
    } waiting{s, s.owner != 0};
    if (waiting.counted) ++s.waiters;
    // Whether to look for an owner thread that ended: on the first look and
    // after a slice ran out, not after a release woke this thread (the owner
    // is then another, live thread or none).
    bool lookForEnded = true;
    bool spun = false;
    while (s.owner != 0) {
        // An owner thread that ended without releasing leaves the mutex
        // abandoned: the next waiter gets it, told so by WAIT_ABANDONED. A
        // lock file stays locked by this process throughout.
        if (lookForEnded && s.count > 0 && OwnerThreadGone(s.owner)) {
            s.owner = me;
            s.count = 1;
            return WAIT_ABANDONED;
        }
        // The owner keeps it for a line's few system calls: a short spin,
        // bounded in time and by the deadline, often has it without this
        // thread sleeping and the release having to wake it.
        if (!spun) {
            spun = true;
            lookForEnded = false;
            const Clock::time_point spinEnd = std::min(deadline, Clock::now() + kSpinTime);
            guard.unlock();
            while (s.owner.load(std::memory_order_relaxed) != 0 && Clock::now() < spinEnd)
                for (int k = 0; k < 32; ++k) CpuRelax();
            guard.lock();
            continue;
        }
        // Wake up now and then to look for an abandoned mutex.
        auto slice = Clock::now() + std::chrono::milliseconds(50);
        lookForEnded = s.released.wait_until(guard, slice < deadline ? slice : deadline) == std::cv_status::timeout;
        if (lookForEnded && s.owner != 0 && !forever && Clock::now() >= deadline) return WAIT_TIMEOUT;
    }
    if (s.fileHeld) {  // handed over: the lock file is still this process's
        s.fileHeld = false;
        s.owner = me;
        s.count = 1;
        return WAIT_OBJECT_0;
    }
    // This thread now holds the in-process guard; the other processes are
    // kept out by the lock file, waited for without holding the state lock.
    s.owner = me;
    s.count = 0;
    guard.unlock();
    bool diedHolding = false;
    bool locked = LockAcrossProcesses(s, forever, deadline, &diedHolding);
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
    return diedHolding ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

// The folder of Global\ names, or empty when there is none that may be used;
// *dirFd receives the folder that was checked (walk.h), in which the lock
// files are then opened.
std::string GlobalDir(UniqueFd* dirFd) {
    const char* v = getenv("VTL_GLOBAL_RUNTIME_DIR");
    std::string dir = v && *v ? v : "/tmp/vtlscancfg-global";
    if (dir[0] != '/') return std::string();  // it would move with the current folder
    Walked w;
    if (WalkPath(dir.c_str(), LastLink::kKeep, &w) != 0 || !w.Exists()) return std::string();
    const struct stat& st = w.info;
    if (!S_ISDIR(st.st_mode)) return std::string();
    if (st.st_uid != 0 && st.st_uid != geteuid()) return std::string();
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return std::string();
    *dirFd = std::move(w.object);
    return dir;
}

// Whether an opened lock file (in the folder dirFd) may be used: a regular
// file of the size that the layer makes (empty for a flock() lock, one
// SharedLock for a mapped one), owned by this account, or for a Global\ lock
// also by root, and no second name of a file in a folder that others may
// write in (walk.h's hard-link rule). A mapped lock must besides be writable
// by no other account, which could otherwise write into the mutex. Anything
// else (a folder, a FIFO, a file planted by another account, a copy of a lock
// whose owner never ends) is refused, so that no caller waits on a lock that
// nobody will release.
bool UsableLockFile(int fd, int dirFd, bool mapped) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size != static_cast<off_t>(mapped ? sizeof(SharedLock) : 0)) return false;
    if (st.st_uid != geteuid() && (mapped || st.st_uid != 0)) return false;
    if (mapped && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (HardLinkRefused(dirFd, st)) return false;
    return true;
}

// Opens the lock file name in the folder dirFd, making it when it is missing.
// An existing file is opened without O_CREAT, which a sticky folder refuses
// for another account's file (fs.protected_regular), never through a link
// (O_NOFOLLOW) and without blocking (O_NONBLOCK: a FIFO); then it must pass
// UsableLockFile. With everyone set, a file of this account's is made
// readable by all, which is what another account needs to flock() it.
// Returns the descriptor, or none with errno set (EACCES for a file refused).
UniqueFd OpenLockFile(int dirFd, const std::string& name, bool everyone) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd fd(openat(dirFd, name.c_str(), flags));
        if (!fd.Valid() && errno == ENOENT) {
            fd.Reset(openat(dirFd, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
            if (!fd.Valid() && errno == EEXIST) continue;  // made by another process meanwhile
        }
        if (!fd.Valid()) {
            if (errno == ELOOP || errno == ENXIO) errno = EACCES;  // a link, or a socket
            return UniqueFd();
        }
        struct stat st;
        if (!UsableLockFile(fd.Get(), dirFd, false) || fstat(fd.Get(), &st) != 0) {
            fd.Reset();
            errno = EACCES;
            return UniqueFd();
        }
        if (everyone && st.st_uid == geteuid() && (st.st_mode & 0044) != 0044)
            fchmod(fd.Get(), (st.st_mode & 0777) | 0044);
        return fd;
    }
    errno = EACCES;
    return UniqueFd();
}

// Opens the mapped lock of a Local name (name in the folder dirFd), making it
// when it is missing: made whole under another name and linked into place, so
// that no process ever maps a lock that is not yet initialised. Returns the
// descriptor, or none with errno set.
UniqueFd OpenSharedLock(int dirFd, const std::string& name, MappedLock* lock) {
    static std::atomic<unsigned> counter{0};
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd fd(openat(dirFd, name.c_str(), flags));
        if (fd.Valid()) {
            MappedLock map;
            if (UsableLockFile(fd.Get(), dirFd, true)) map = MappedLock::Map(fd.Get());
            if (!map.Valid() || map->magic.load(std::memory_order_acquire) != kSharedLockMagic) {
                errno = EACCES;  // not a lock of this layer
                return UniqueFd();
            }
            *lock = std::move(map);
            return fd;
        }
        if (errno == ELOOP || errno == ENXIO) errno = EACCES;  // a link, or a socket
        if (errno != ENOENT) return UniqueFd();
        std::string made = name + ".new." + std::to_string(CurrentProcessId()) + "." + std::to_string(counter++);
        fd.Reset(openat(dirFd, made.c_str(), flags | O_CREAT | O_EXCL, 0600));
        if (!fd.Valid() && errno == EEXIST) continue;  // left by a process of the same id: the next name
        if (!fd.Valid()) return UniqueFd();
        MappedLock map;
        if (ftruncate(fd.Get(), sizeof(SharedLock)) == 0) map = MappedLock::Map(fd.Get());
        bool ready = map.Valid();
        pthread_mutexattr_t attr;
        if (ready && pthread_mutexattr_init(&attr) == 0) {
            ready = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(&map->mutex, &attr) == 0;
            pthread_mutexattr_destroy(&attr);
        } else {
            ready = false;
        }
        int err = ready ? 0 : errno;
        if (ready) {
            map->magic.store(kSharedLockMagic, std::memory_order_release);
            if (linkat(dirFd, made.c_str(), dirFd, name.c_str(), 0) != 0) {
                ready = false;
                err = errno;
            }
        }
        unlinkat(dirFd, made.c_str(), 0);
        if (ready) {
            *lock = std::move(map);
            return fd;
        }
        map.Reset();
        fd.Reset();
        if (err != EEXIST) {
            errno = err;
            return UniqueFd();
        }
        // Another process linked its lock first: open that one.
    }
    errno = EACCES;
    return UniqueFd();
}

// The state of a named mutex: this process's, or a new one with its lock file.
// Returns null with the last error set.
std::shared_ptr<MutexState> NamedState(const WCHAR* lpName, const SECURITY_ATTRIBUTES* sa, bool* existed) {
    std::string name = vtl::platform::Utf16ToUtf8(lpName);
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
    UniqueFd dirFd;
    std::string dir = global ? GlobalDir(&dirFd) : RuntimeDir(&dirFd);
    if (dir.empty()) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const DWORD kWaitAndRelease = SYNCHRONIZE | MUTEX_MODIFY_STATE;
    bool everyone = (EveryoneAccess(sa) & kWaitAndRelease) == kWaitAndRelease;
    std::string fileName = "mutex-" + EscapeForFileName(name) + (global ? ".lock" : ".shm");
    std::string path = dir + "/" + fileName;
    MappedLock shared;
    UniqueFd fd = global ? OpenLockFile(dirFd.Get(), fileName, everyone) : OpenSharedLock(dirFd.Get(), fileName, &shared);
    if (!fd.Valid()) {
        SetLastErrorCode(ErrnoToWin32(errno));
        return nullptr;
    }
    state = std::make_shared<MutexState>();
    state->path = path;
    if (global) {
        state->dirFd = std::move(dirFd);  // a child made by fork() opens its lock again there
        state->locker = std::make_shared<FileLocker>();
        state->fileName = std::move(fileName);
    }
    state->pid = static_cast<pid_t>(CurrentProcessId());
    state->fd = std::move(fd);
    state->shared = std::move(shared);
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
        state->pid = static_cast<pid_t>(CurrentProcessId());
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
    HandleRef obj = UseHandle(hHandle);
    if (!obj) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (obj.kind() == HandleObject::Kind::File) return WAIT_OBJECT_0;  // a file handle is always signalled
    return WaitMutex(static_cast<MutexObject&>(*obj.object()).state(), dwMilliseconds);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    HandleRef m = UseHandle(hMutex);
    if (!m || m.kind() != HandleObject::Kind::Mutex) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    MutexState& s = static_cast<MutexObject&>(*m.object()).state();
    if (s.shared.Valid()) return ReleaseSharedMutex(s);
    std::unique_lock<std::mutex> guard(s.lock);
    AdoptAfterFork(s);  // a child owns nothing that its parent held
    if (s.owner != CurrentTid() || s.count == 0) {
        SetLastErrorCode(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--s.count == 0) {
        // A thread of this process that waits gets the lock file as it is,
        // up to kMaxHandovers times in a row: then it is unlocked, so that
        // other processes get their turn.
        if (s.waiters > 0 && s.fd.Valid() && s.handovers < kMaxHandovers) {
            ++s.handovers;
            s.fileHeld = true;
        } else {
            s.handovers = 0;
            UnlockAcrossProcesses(s);
        }
        s.owner = 0;
        // Woken after the state lock is let go, the waiter need not block on
        // it at once.
        guard.unlock();
        s.released.notify_one();
    }
    return TRUE;
}
