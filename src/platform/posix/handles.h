// The kernel-object handles of the Linux layer: files and mutexes.
//
// A HANDLE is a small number from a process-wide table (as on Windows, a
// multiple of 4, never null and never INVALID_HANDLE_VALUE); numbers are not
// reused for a long while, so a closed handle is reported as invalid rather
// than silently naming a newer object. Lookups hand out shared ownership, so
// a call that runs while another thread closes the handle still finishes on a
// live object.
#ifndef VTL_PLATFORM_POSIX_HANDLES_H
#define VTL_PLATFORM_POSIX_HANDLES_H

#include <memory>

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

class HandleObject {
public:
    enum class Kind { File, Mutex };
    explicit HandleObject(Kind kind) : m_kind(kind) {}
    virtual ~HandleObject() = default;
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Puts the object into the table; returns its new handle (null when the table
// is full, which never happens in practice).
HANDLE AddHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null when the handle is not open.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

// Removes a handle from the table and returns its object (null when it was
// not open). The object dies when the last user lets go of it.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);

// The object behind a handle when it has the wanted kind, else null.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, HandleObject::Kind kind) {
    std::shared_ptr<HandleObject> obj = LookupHandle(handle);
    if (!obj || obj->kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(obj);
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_HANDLES_H
