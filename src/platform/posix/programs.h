// The Linux layer's interface for the programs (scancfg, qkdebugview): what
// they take from libvtlwin32.so beyond the Win32 functions of platform/win32.h.
// A program includes this header and nothing else of platform/posix/, and the
// library exports the Win32 functions and what is declared here.
#ifndef VTL_PLATFORM_POSIX_PROGRAMS_H
#define VTL_PLATFORM_POSIX_PROGRAMS_H

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/layer_library.h"
#include "platform/posix/unique_fd.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// A Windows path as the module sees it to a POSIX path. "Z:\" (any case) is the
// root "/", "\" and "/" both separate, a path without a drive stays relative or
// rooted as written. Other drive letters have no mapping, and a path holding
// an unpaired surrogate none either (its UTF-8 form would name another file):
// false, with *error (when given) ERROR_PATH_NOT_FOUND or ERROR_INVALID_NAME.
bool ToPosixPath(const WCHAR* winPath, std::string* out, DWORD* error = nullptr);

// A POSIX path as a Windows path: absolute paths get "Z:" and backslashes.
// False (and *out empty) for a path that would not map back to itself: one
// holding a "\" (which the way back reads as a separator) or bytes that are
// not UTF-8 (which become U+FFFD); its error is ERROR_INVALID_NAME.
bool ToWindowsPath(const std::string& posixPath, vtl::platform::WString* out);

// fstat() of the file that a handle of CreateFileW names: how a program tells
// one file from another (device and inode) without a second open by name.
// False for a handle that is no open file, or when fstat() fails.
bool StatFileHandle(HANDLE file, struct stat* st);

// The window of a class, on the side that owns it (qkdebugview).

struct ViewerMessage {
    UINT msg;
    WPARAM wParam;
    ULONG_PTR dwData;
    const void* data;  // the WM_COPYDATA bytes (null when there are none)
    DWORD size;
};

// Handles one message: returns true with *result to answer the sender now,
// false to leave the sender waiting (until the window is closed).
typedef std::function<bool(const ViewerMessage& message, LRESULT* result)> ViewerHandler;

class ViewerWindow {
public:
    ViewerWindow() = default;
    ~ViewerWindow() { Close(); }
    ViewerWindow(const ViewerWindow&) = delete;
    ViewerWindow& operator=(const ViewerWindow&) = delete;

    // Creates the window of a class: takes the class's lock, replaces a stale
    // socket and listens. Fails (with a reason) when a live window of the class
    // exists or the runtime folder is not private.
    bool Create(const WCHAR* className, std::string* error);

    // Waits up to timeoutMs (negative: without limit) for one message and hands
    // it to the handler. Returns 1 when a message was handled, 0 when none came
    // (or a sender gave up or sent garbage), -1 when the window is broken.
    int Pump(int timeoutMs, const ViewerHandler& handler);

    // Stops listening, removes the socket, drops the held senders and the lock.
    void Close();

    bool IsOpen() const { return m_listenFd.Valid(); }
    const std::string& SocketPath() const { return m_socketPath; }

private:
    bool CreateWindowOf(const WCHAR* className, std::string* error);

    UniqueFd m_listenFd;
    UniqueFd m_lockFd;
    UniqueFd m_dirFd;
    std::string m_socketName;
    std::string m_socketPath;
    std::vector<UniqueFd> m_held;  // senders left without an answer
};

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_PROGRAMS_H
