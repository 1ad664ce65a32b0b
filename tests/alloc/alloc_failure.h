// Allocation failure on demand, for the programs of this folder: their
// operator new (alloc_failure.cpp, every plain and nothrow form) fails on the
// thread that armed it, once a given number of its allocations have worked.
// A program of its own, since it replaces the global operator new.
#ifndef VTL_TESTS_ALLOC_ALLOC_FAILURE_H
#define VTL_TESTS_ALLOC_ALLOC_FAILURE_H

#include <gtest/gtest.h>

namespace vtlalloc {

// n >= 0: n more allocations of this thread work, then each one fails, and
// the refusal flag is cleared. -1: allocations work again.
void FailAllocationsAfter(long n);

// n >= 0: n more allocations of this thread work, the next one fails, and
// the later ones work again (a failure in the middle of a call).
void FailOneAllocationAfter(long n);

// Whether an allocation of this thread was refused since it was last armed.
bool RefusedOne();

// Clears this thread's last error (Win32), so that a run shows only its own.
void ClearLastError();

// Runs call() with the failure armed after n = 0, 1, 2, ... allocations and
// check(refused) after each run, outside the armed window, until a run in
// which no allocation was refused. Returns the number of runs in which one
// was, or -1 after a failure that ended the loop (an exception that left the
// call, or a fatal failure in check).
template <class Call, class Check>
int EveryAllocationFails(Call&& call, Check&& check) {
    for (long n = 0; n < 100000; ++n) {
        ClearLastError();
        FailAllocationsAfter(n);
        bool threw = false;
        try {
            call();
        } catch (...) {
            threw = true;
        }
        const bool refused = RefusedOne();
        FailAllocationsAfter(-1);
        SCOPED_TRACE(testing::Message() << "with " << n << " allocations allowed");
        if (threw) {
            ADD_FAILURE() << "an exception left the call";
            return -1;
        }
        check(refused);
        if (testing::Test::HasFatalFailure()) return -1;
        if (!refused) return static_cast<int>(n);
    }
    ADD_FAILURE() << "no end to the allocations";
    return -1;
}

}  // namespace vtlalloc

#endif  // VTL_TESTS_ALLOC_ALLOC_FAILURE_H
