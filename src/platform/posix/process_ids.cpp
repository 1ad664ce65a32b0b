// The identifiers of the calling process and thread, fetched from the system
// once (per process, per thread). A child made by fork() starts with copies
// that name its parent and the parent's thread: it forgets them, in the one
// thread that it has, before any code of its own runs.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/process_ids.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

std::atomic<pid_t> g_processId{0};
thread_local pid_t t_threadId = 0;

void ForgetIds() {
    g_processId.store(0, std::memory_order_relaxed);
    t_threadId = 0;
}

void ForgetIdsAtFork() {
    static const bool kRegistered = pthread_atfork(nullptr, nullptr, &ForgetIds) == 0;
    (void)kRegistered;
}

}  // namespace

DWORD CurrentProcessId() {
    pid_t pid = g_processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        ForgetIdsAtFork();
        pid = getpid();
        g_processId.store(pid, std::memory_order_relaxed);
    }
    return static_cast<DWORD>(pid);
}

DWORD CurrentThreadId() {
    if (t_threadId == 0) {
        ForgetIdsAtFork();
        t_threadId = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return static_cast<DWORD>(t_threadId);
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
