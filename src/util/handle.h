// One owner for the handles of the platform: it knows each kind's empty value
// and how it is closed, and closes what it holds once, at the end of its scope
// or when it is given another. Closing goes through the platform table, so
// that the tests that fail or count platform calls see every close.
//
//   util::RegKey key;
//   if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return;
//   g_win32.RegQueryValueExW(key.Get(), ...);       // RegCloseKey at the end of the scope
//
//   util::FileHandle file(g_win32.CreateFileW(...));  // INVALID_HANDLE_VALUE: nothing to close
//   if (!file.Valid()) return;
#ifndef VTL_UTIL_HANDLE_H
#define VTL_UTIL_HANDLE_H

#include "platform/win32.h"

namespace vtl {
namespace util {

// Traits: Handle, the empty value Empty(), and Close(h) for a handle that is
// not empty.
template <class Traits>
class UniqueHandle {
public:
    typedef typename Traits::Handle Handle;

    UniqueHandle() : m_handle(Traits::Empty()) {}
    explicit UniqueHandle(Handle h) : m_handle(h) {}
    ~UniqueHandle() { Reset(); }

    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.Detach()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }

    Handle Get() const { return m_handle; }
    bool Valid() const { return m_handle != Traits::Empty(); }

    // Closes what it holds, then holds h.
    void Reset(Handle h = Traits::Empty()) {
        Handle old = m_handle;
        m_handle = h;
        if (old != Traits::Empty()) Traits::Close(old);
    }

    // Gives the handle up without closing it.
    Handle Detach() {
        Handle h = m_handle;
        m_handle = Traits::Empty();
        return h;
    }

    // Where a function that opens a handle writes it: closes what it holds
    // first. A failed open leaves the empty value there (the system's rule).
    Handle* Receive() {
        Reset();
        return &m_handle;
    }

private:
    Handle m_handle;
};

// The empty value of a kind of handle: null, or INVALID_HANDLE_VALUE (what
// CreateFileW fails with).
enum class EmptyHandle { kNull, kInvalid };

// A kind of handle: its type, its empty value, and the entry of the platform
// table that closes it.
template <class H, EmptyHandle kEmpty, auto platform::Win32Api::*kClose>
struct PlatformHandleTraits {
    typedef H Handle;
    static H Empty() {
        if constexpr (kEmpty == EmptyHandle::kInvalid) {
            return INVALID_HANDLE_VALUE;
        } else {
            return nullptr;
        }
    }
    static void Close(H h) { (platform::g_win32.*kClose)(h); }
};

typedef UniqueHandle<PlatformHandleTraits<HKEY, EmptyHandle::kNull, &platform::Win32Api::RegCloseKey>> RegKey;
typedef UniqueHandle<PlatformHandleTraits<HANDLE, EmptyHandle::kInvalid, &platform::Win32Api::CloseHandle>>
    FileHandle;
// A kernel object that is null when it could not be had: a mutex, a process, a thread.
typedef UniqueHandle<PlatformHandleTraits<HANDLE, EmptyHandle::kNull, &platform::Win32Api::CloseHandle>>
    KernelHandle;
// Memory that a system call allocated for the caller (a security descriptor
// from ConvertStringSecurityDescriptorToSecurityDescriptorW), given back with
// LocalFree.
typedef UniqueHandle<PlatformHandleTraits<HLOCAL, EmptyHandle::kNull, &platform::Win32Api::LocalFree>> LocalMemory;

// The ownership of a mutex that this thread holds, given back with
// ReleaseMutex; the handle itself belongs to someone else. Made from the
// mutex that a wait has just won, so it has no out-parameter to write into.
class HeldMutex {
public:
    typedef HANDLE Handle;

    HeldMutex() = default;
    explicit HeldMutex(HANDLE won) : m_held(won) {}

    HANDLE Get() const { return m_held.Get(); }
    bool Valid() const { return m_held.Valid(); }
    // Gives the ownership back now.
    void Reset() { m_held.Reset(); }

private:
    UniqueHandle<PlatformHandleTraits<HANDLE, EmptyHandle::kNull, &platform::Win32Api::ReleaseMutex>> m_held;
};

}  // namespace util
}  // namespace vtl

#endif  // VTL_UTIL_HANDLE_H
