// The kernel-object handles of the Linux layer: files and mutexes.
//
// A HANDLE is a small number from a process-wide table (as on Windows, a
// multiple of 4, never null and never INVALID_HANDLE_VALUE); numbers are not
// reused for a long while, so a closed handle is reported as invalid rather
// than silently naming a newer object. A call that runs while another thread
// closes the handle still finishes on a live object: a file's descriptor is
// closed by the last call that uses it, a mutex's object lives while anyone
// holds it.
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

// The object behind a handle, or null when the handle is not open. For a file
// handle: an object of kind File that stands for every file (the descriptor
// is had through LookupFileHandle).
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

// Removes a handle from the table; false when it was not open. Its object
// (or descriptor) goes when the last call that uses it is done.
bool RemoveHandle(HANDLE handle);

// The object behind a handle when it has the wanted kind, else null.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, HandleObject::Kind kind) {
    std::shared_ptr<HandleObject> obj = LookupHandle(handle);
    if (!obj || obj->kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(obj);
}

struct HandleSlot;

// A file handle in use by one call: its descriptor stays open while this
// lives, also when another thread closes the handle meanwhile.
class FileRef {
public:
    FileRef() = default;
    ~FileRef();
    FileRef(FileRef&& other) noexcept : m_slot(other.m_slot), m_fd(other.m_fd) {
        other.m_slot = nullptr;
        other.m_fd = -1;
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    FileRef& operator=(FileRef&&) = delete;

    explicit operator bool() const { return m_slot != nullptr; }
    int fd() const { return m_fd; }

private:
    friend FileRef LookupFileHandle(HANDLE handle);
    FileRef(HandleSlot* slot, int fd) : m_slot(slot), m_fd(fd) {}

    HandleSlot* m_slot = nullptr;
    int m_fd = -1;
};

// The descriptor behind a file handle; empty when the handle is not an open
// file handle.
FileRef LookupFileHandle(HANDLE handle);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_HANDLES_H
