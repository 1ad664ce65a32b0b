#include "platform/posix/write_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "platform/fnv1a.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/replace_file.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

// How often a waiting writer tries the lock again.
constexpr unsigned kWriteLockPollMs = 10;

std::atomic<unsigned> g_waitMs{0};

// A call that makes several writes (a host storing several settings) should
// not wait the whole time again for each while the same holder keeps the
// lock: after a wait for a lock file ran out, the writes of this process to
// that file wait at most kWriteLockRetryMs, until a whole wait has passed.
constexpr unsigned kWriteLockRetryMs = 100;

struct RanOut {
    std::mutex mu;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t pathHash = 0;  // with the file's identity: a reused inode is another lock
    uint64_t untilUs = 0;
};

uint64_t HashOf(const std::string& s) { return Fnv1a64Bytes(s.data(), s.size()); }

RanOut& LastRanOut() {
    static RanOut r;
    return r;
}

uint64_t NowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens the lock file name in the folder dirFd, making it when missing;
// *created tells which.
UniqueFd OpenLockFile(int dirFd, const std::string& lockName, bool* created, int* err) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd fd(openat(dirFd, lockName.c_str(), kOpenFlags));
        if (fd.Valid() || errno != ENOENT) {
            *created = false;
            *err = errno;
            return fd;
        }
        // O_EXCL: a link at the name (even one that points nowhere) is not
        // followed, and its target is not made.
        fd.Reset(openat(dirFd, lockName.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
        if (fd.Valid() || errno != EEXIST) {
            *created = true;
            *err = errno;
            return fd;
        }
    }
    *err = EEXIST;
    return UniqueFd();
}

}  // namespace

void SetWriteLockWaitForTesting(unsigned ms) { g_waitMs = ms; }

std::string WriteLockPath(const std::string& target) { return SiblingPath(target, ".lock", 5); }

LONG WriteLock::Acquire(const Walked& target) {
    if (m_fd.Valid()) return ERROR_SUCCESS;
    std::string lockName;
    try {
        lockName = SiblingName(target.name, ".lock", 5);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    bool created = false;
    int err = 0;
    // Closing the descriptor releases the lock: a refusal below just returns.
    UniqueFd lockFd = OpenLockFile(target.folder.Get(), lockName, &created, &err);
    if (!lockFd.Valid())
        return err == ELOOP || err == ENXIO ? ERROR_ACCESS_DENIED : static_cast<LONG>(ErrnoToWin32(err));
    const int fd = lockFd.Get();
    struct stat lock;
    if (fstat(fd, &lock) != 0) return static_cast<LONG>(ErrnoToWin32(errno));
    // The guarded file as the walk found it: its owner may share the lock.
    const bool hasFile = target.Exists() && S_ISREG(target.info.st_mode);
    const struct stat& file = target.info;
    if (!S_ISREG(lock.st_mode) || HardLinkRefused(target.folder.Get(), lock)) return ERROR_ACCESS_DENIED;
    if (created) {
        // Root writing another account's file: the lock is that account's too.
        if (geteuid() == 0 && hasFile && lock.st_uid != file.st_uid && fchown(fd, file.st_uid, file.st_gid) != 0)
            return static_cast<LONG>(ErrnoToWin32(errno));
    } else if (lock.st_uid != geteuid() && !(hasFile && lock.st_uid == file.st_uid)) {
        return ERROR_ACCESS_DENIED;
    } else if (lock.st_uid == geteuid() && (lock.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        // A lock file of ours that others could open (and hold): theirs no more.
        return static_cast<LONG>(ErrnoToWin32(errno));
    }
    const unsigned fullMs = g_waitMs != 0 ? g_waitMs.load() : kWriteLockWaitMs;
    const uint64_t start = NowUs();
    unsigned waitMs = fullMs;
    const uint64_t pathHash = HashOf(lockName);
    {
        RanOut& last = LastRanOut();
        std::lock_guard<std::mutex> guard(last.mu);
        if (last.dev == lock.st_dev && last.ino == lock.st_ino && last.pathHash == pathHash && start < last.untilUs)
            waitMs = fullMs < kWriteLockRetryMs ? fullMs : kWriteLockRetryMs;
    }
    const uint64_t deadline = start + uint64_t{waitMs} * 1000;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return static_cast<LONG>(ErrnoToWin32(errno));
        const uint64_t now = NowUs();
        if (now >= deadline) {
            if (waitMs == fullMs) {
                RanOut& last = LastRanOut();
                std::lock_guard<std::mutex> guard(last.mu);
                last.dev = lock.st_dev;
                last.ino = lock.st_ino;
                last.pathHash = pathHash;
                last.untilUs = now + uint64_t{fullMs} * 1000;
            }
            return ERROR_LOCK_VIOLATION;
        }
        const uint64_t pause = deadline - now < kWriteLockPollMs * 1000 ? deadline - now : kWriteLockPollMs * 1000;
        usleep(static_cast<useconds_t>(pause));
    }
    m_fd = std::move(lockFd);
    return ERROR_SUCCESS;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
