// The Linux stand-in for a top-level window that other processes find by its
// class name and send messages to (FindWindowW, IsWindow, SendMessageW).
//
// A "window" of class C is a Unix-domain stream socket <runtime>/<C>.sock in
// the private runtime folder, and a lock file <runtime>/<C>.lock on which the
// owner holds an exclusive flock for as long as the window exists, so that a
// client can tell a live window from a stale socket without talking to it.
// Each message is one connection: the client sends a request header and the
// payload, the window answers with the LRESULT and closes.
#ifndef VTL_PLATFORM_POSIX_VIEWER_CHANNEL_H
#define VTL_PLATFORM_POSIX_VIEWER_CHANNEL_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// --- shared by both sides ------------------------------------------------------

constexpr uint32_t kWindowMagic = 0x574C5456u;  // "VTLW"
constexpr uint32_t kWindowVersion = 1;
// The largest payload a window accepts.
constexpr uint32_t kMaxWindowPayload = 16u << 20;

struct WindowRequest {
    uint32_t magic;
    uint32_t version;
    uint32_t msg;
    uint32_t cbData;
    uint64_t wParam;
    uint64_t dwData;
};
static_assert(sizeof(WindowRequest) == 32, "request header layout");

struct WindowAnswer {
    uint32_t magic;
    uint32_t handled;
    int64_t result;
};
static_assert(sizeof(WindowAnswer) == 16, "answer layout");

// A name as a file name: letters, digits, '_', '-' and inner dots stay, every
// other byte of the UTF-8 form becomes %XX; a long name keeps its head and gets
// a hash of the whole, so that every result fits a file name.
std::string EscapeForFileName(const std::string& utf8);

// Where the window of a class lives: the runtime folder as a descriptor of the
// folder that was checked (RuntimeDir), and the names of the socket and the
// lock file in it. Everything is done through that descriptor, never by the
// folder's path again.
struct WindowPlace {
    UniqueFd dir;
    std::string socketName, lockName;
    std::string socketPath;  // for messages
};

// The place of a window class; false when the runtime folder can't be had.
bool WindowPaths(const WCHAR* className, WindowPlace* place);

// Whether some process holds the lock file lockName in the folder dirFd.
bool WindowLockHeld(int dirFd, const std::string& lockName);

// Fills a socket address for the socket name in the folder dirFd:
// "/proc/self/fd/<dirFd>/<name>", which the kernel resolves to that very
// folder (a bind or connect by the folder's path could land in another folder
// put there since it was checked, and fchdir() would move every thread of the
// process). False when it does not fit.
bool MakeSocketAddress(int dirFd, const std::string& name, struct sockaddr_un* addr, socklen_t* len);

// --- the window side -------------------------------------------------------------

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

#endif  // VTL_PLATFORM_POSIX_VIEWER_CHANNEL_H
