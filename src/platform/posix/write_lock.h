// The lock that every writer of one data file (the registry file, a profile
// file) takes across processes around its read, change and replacement:
// flock() on "<file>.lock" beside the file.
//
// The lock file is made 0600 in the folder of the file it guards, through that
// folder's descriptor, opened without following a link (a link there is
// refused and its target is never made) and without blocking, and used only
// when it is a regular file owned by the caller or by the owner of the file it
// guards, and no hard link in a folder that others may write in (walk.h);
// otherwise the write fails with ERROR_ACCESS_DENIED. Made by root for
// another account's file, it is given to that account, so that the file's
// owner can still take it. The wait for it is bounded (kWriteLockWaitMs):
// past it the write fails with ERROR_LOCK_VIOLATION and the file stays as it
// was, so that a process that holds the lock (stopped, or another account's)
// can't stop every write forever. Once a wait has run out, further writes of
// the process to that file wait only 100 ms each for the next 5 s, so that a
// call that makes several writes fails in about 5 s, not 5 s per write.
// Readers don't take the lock: they read the
// last whole file, which the atomic replacement guarantees.
#ifndef VTL_PLATFORM_POSIX_WRITE_LOCK_H
#define VTL_PLATFORM_POSIX_WRITE_LOCK_H

#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/posix/walk.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// How long a writer waits for the lock: 5 s, as long as the log's writers
// wait for theirs. Writers hold it for a read and a rewrite of a small file.
constexpr unsigned kWriteLockWaitMs = 5000;

// For tests: the wait in ms from now on (0: kWriteLockWaitMs again).
void SetWriteLockWaitForTesting(unsigned ms);

// The lock file's path for the path of a write target.
std::string WriteLockPath(const std::string& target);

// Holds the lock from Acquire until it is destroyed.
class WriteLock {
public:
    WriteLock() = default;
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    // Takes the lock of target: ERROR_SUCCESS; ERROR_LOCK_VIOLATION when it
    // is still held after the wait; ERROR_ACCESS_DENIED for a lock file that
    // can't be trusted (above); the error of the open otherwise. Never throws.
    LONG Acquire(const Walked& target);

private:
    UniqueFd m_fd;
};

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_WRITE_LOCK_H
