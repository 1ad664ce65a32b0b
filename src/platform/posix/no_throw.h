// The boundary of the functions that stand for Win32 calls: no exception
// leaves them. The only exceptions their bodies can raise come from the
// standard library running out of memory (std::bad_alloc, std::length_error),
// and such a failure is answered as Windows answers it, with
// ERROR_NOT_ENOUGH_MEMORY.
#ifndef VTL_PLATFORM_POSIX_NO_THROW_H
#define VTL_PLATFORM_POSIX_NO_THROW_H

#include <utility>

#include "platform/posix/posix_internal.h"

namespace vtl {
namespace platform {
namespace posix {

// Runs body; when it throws, the thread's last error becomes lastError (unless
// 0) and onFailure is returned.
template <class R, class F>
R NoThrow(R onFailure, DWORD lastError, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        if (lastError != 0) SetLastErrorCode(lastError);
        return onFailure;
    }
}

// For a function that returns its Win32 error: ERROR_NOT_ENOUGH_MEMORY.
template <class F>
LONG NoThrowStatus(F&& body) noexcept {
    return NoThrow<LONG>(ERROR_NOT_ENOUGH_MEMORY, 0, std::forward<F>(body));
}

// For a function without a result: the failure shows in the last error only.
template <class F>
void NoThrowVoid(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_NO_THROW_H
