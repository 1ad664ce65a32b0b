// The kernel-object handles of the Linux layer: files and mutexes.
//
// A HANDLE is a small number from a process-wide table (as on Windows, a
// multiple of 4, never null and never INVALID_HANDLE_VALUE); numbers are not
// reused for a long while, so a closed handle is reported as invalid rather
// than silently naming a newer object. A call that runs while another thread
// closes the handle still finishes on a live object: what the handle names is
// let go of by the last call that uses it (HandleRef).
//
// The table is an array of slots, each with one atomic word (the handle's
// number, whether it is open, and how many calls use it now): adding, looking
// up and closing a handle take no lock and allocate nothing, except when every
// slot is in use and the table grows by a larger array (never given back).
// A file's slot holds its descriptor itself.
#ifndef VTL_PLATFORM_POSIX_HANDLES_H
#define VTL_PLATFORM_POSIX_HANDLES_H

#include <memory>

#include "platform/posix/unique_fd.h"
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
// can grow no more or memory for it runs out).
HANDLE AddHandle(std::shared_ptr<HandleObject> object);

// A handle for an open descriptor, which the table owns from now on; null
// (the descriptor closed) when no handle can be had.
HANDLE AddFileHandle(UniqueFd fd);

// Removes a handle from the table; false when it was not open. Its object
// (or descriptor) goes when the last call that uses it is done.
bool RemoveHandle(HANDLE handle);

struct HandleSlot;

// A handle in use by one call: what it names (a file's descriptor, another
// kind's object) stays while this lives, also when another thread closes the
// handle meanwhile. Costs no more than the handle's lookup; no object is
// shared for it.
class HandleRef {
public:
    HandleRef() = default;
    ~HandleRef();
    HandleRef(HandleRef&& other) noexcept
        : m_slot(other.m_slot), m_kind(other.m_kind), m_fd(other.m_fd), m_object(other.m_object) {
        other.m_slot = nullptr;
        other.m_fd = -1;
        other.m_object = nullptr;
    }
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;
    HandleRef& operator=(HandleRef&&) = delete;

    explicit operator bool() const { return m_slot != nullptr; }
    HandleObject::Kind kind() const { return m_kind; }
    int fd() const { return m_fd; }                     // a file's descriptor, else -1
    HandleObject* object() const { return m_object; }  // another kind's object, null for a file

private:
    friend HandleRef UseHandle(HANDLE handle);
    HandleRef(HandleSlot* slot, HandleObject::Kind kind, int fd, HandleObject* object)
        : m_slot(slot), m_kind(kind), m_fd(fd), m_object(object) {}

    HandleSlot* m_slot = nullptr;
    HandleObject::Kind m_kind = HandleObject::Kind::File;
    int m_fd = -1;
    HandleObject* m_object = nullptr;
};

// The handle in use by the caller; empty when the handle is not open.
HandleRef UseHandle(HANDLE handle);

// The same for a file handle only: empty for another kind.
HandleRef LookupFileHandle(HANDLE handle);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_HANDLES_H
