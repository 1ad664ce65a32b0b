/*
 * Backs the global operator new and delete with malloc and free, and refuses allocations through a
 * per-thread countdown. Arming sets the count, successful allocations lower it, and a refusal at
 * zero is remembered until the next arming.
 */
#include "alloc/alloc_failure.h"

#include <stdlib.h>

#include <new>

#include "platform/posix/posix_internal.h"

namespace {

thread_local long t_allocationsLeft = -1;  // -1: no failure armed
thread_local bool t_refused = false;
thread_local bool t_failOnce = false;  // the one refusal disarms the failure

void* Allocate(size_t size) noexcept {
    // Armed with 2, two calls succeed and the third is refused; the count then stays at 0, so
    // later calls fail too unless t_failOnce disarms it.
    if (t_allocationsLeft == 0) {
        t_refused = true;
        if (t_failOnce) t_allocationsLeft = -1;
        return nullptr;
    }
    if (t_allocationsLeft > 0) --t_allocationsLeft;
    // malloc(0) may return null, which operator new would report as a failure.
    return malloc(size ? size : 1);
}

void* AllocateOrThrow(size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace vtlalloc {

void FailAllocationsAfter(long n) {
    // Disarming with -1 keeps the flag, so RefusedOne still answers afterwards.
    if (n >= 0) t_refused = false;
    t_failOnce = false;
    t_allocationsLeft = n;
}

void FailOneAllocationAfter(long n) {
    FailAllocationsAfter(n);
    // Must follow the call above, which resets it.
    t_failOnce = true;
}

bool RefusedOne() { return t_refused; }

void ClearLastError() { vtl::platform::posix::SetLastErrorCode(0); }

}  // namespace vtlalloc

// Every plain form of new and delete goes through these, so that the
// program's allocations pair up whichever form made them.
void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
