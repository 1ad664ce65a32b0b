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

#include <string>

#include "platform/posix/programs.h"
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

// The window side (ViewerWindow) is in programs.h, for qkdebugview.

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_VIEWER_CHANNEL_H
