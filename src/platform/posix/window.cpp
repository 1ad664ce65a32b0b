// Debugger output, and the client side of the window stand-in: finding a
// window by class, telling whether it still exists, sending it messages.
//
// A window handle names one window instance: the socket's device, inode and
// change time as found by FindWindowW. IsWindow checks that the same socket is
// still in place and that its owner still holds the class's lock, which costs
// a stat, an open and a flock and never involves the window's process.
#include <sys/socket.h>
#include <sys/un.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/posix/no_throw.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/viewer_channel.h"

using namespace vtl::platform::posix;

namespace {

using Clock = std::chrono::steady_clock;

// An inode number can be used again once a socket is removed, so a new socket at the same path may
// match the old one in device and inode. The change time, compared down to the nanosecond, tells
// the two apart.
struct WindowIdentity {
    dev_t dev;
    ino_t ino;
    struct timespec ctime;
    bool operator==(const WindowIdentity& o) const {
        return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct WindowEntry {
    std::string socketPath;  // tells windows apart in the table
    std::shared_ptr<UniqueFd> dir;  // the runtime folder in which FindWindowW found it
    std::string socketName, lockName;
    WindowIdentity id;
};

// Guards both the handle table and g_nextWindow. It is held for table work, not while files are
// probed or messages are sent.
std::mutex g_windowsLock;
// The map is built on first use, so it doesn't depend on the order in which static objects are
// initialized. The caller must hold g_windowsLock for as long as it uses the reference.
std::map<uintptr_t, WindowEntry>& Windows() {
    static std::map<uintptr_t, WindowEntry> windows;
    return windows;
}
// Handles go up in steps of 4 (0x10010, 0x10014, ...) and an erased one is not handed out again,
// so an old handle doesn't come to mean a newer window.
uintptr_t g_nextWindow = 0x10010;

// The socket name in the folder dirFd, examined on its own descriptor.
bool IdentityOf(int dirFd, const std::string& socketName, WindowIdentity* id) {
    struct stat st;
    const UniqueFd fd(openat(dirFd, socketName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->ctime = st.st_ctim;
    return true;
}

// Copies the entry out under the lock, so the caller can do slow file and socket work on its copy
// while other threads change the table.
bool LookupWindow(HWND hWnd, WindowEntry* entry) {
    std::lock_guard<std::mutex> guard(g_windowsLock);
    auto it = Windows().find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == Windows().end()) return false;
    *entry = it->second;
    return true;
}

bool StillThere(const WindowEntry& e) {
    WindowIdentity now;
    return IdentityOf(e.dir->Get(), e.socketName, &now) && now == e.id && WindowLockHeld(e.dir->Get(), e.lockName);
}

// Gives a timeout in the form poll() takes: -1 for no limit, 0 once the deadline has passed. The
// cap matters because a count such as 3,000,000,000 doesn't fit an int and could turn negative,
// which poll() reads as no limit.
int MillisLeft(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
}

// Waits for an event on the socket until the deadline; false on timeout.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out anew on each round, so interrupting signals can't stretch the
    // wait. A hangup or socket error also ends it with true; the caller's next send or recv then
    // reports what happened.
    for (;;) {
        int left = MillisLeft(deadline);
        if (left == 0) return false;
        struct pollfd pfd = {fd, events, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Gone means the window can't be reached or closed the connection without a full answer; Failed
// covers the other errors, including an answer with the wrong magic.
enum class SendResult { Done, Timeout, Gone, Failed };

// One message to the window at the entry: connect, request, wait for the answer.
SendResult Deliver(const WindowEntry& e, UINT msg, WPARAM wParam, ULONG_PTR dwData, const void* data, DWORD size,
                   Clock::time_point deadline, LRESULT* result) {
    struct sockaddr_un addr;
    socklen_t len;
    if (!MakeSocketAddress(e.dir->Get(), e.socketName, &addr, &len)) return SendResult::Gone;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) return SendResult::Failed;
    SendResult outcome = SendResult::Failed;
    for (;;) {
        if (connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), len) == 0) {
            outcome = SendResult::Done;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {  // the window's queue is full: it is busy
            if (MillisLeft(deadline) == 0) {
                outcome = SendResult::Timeout;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        outcome = (errno == ECONNREFUSED || errno == ENOENT) ? SendResult::Gone : SendResult::Failed;
        break;
    }
    if (outcome != SendResult::Done) return outcome;

    WindowRequest req = {kWindowMagic, kWindowVersion, msg, size, static_cast<uint64_t>(wParam),
                         static_cast<uint64_t>(dwData)};
    const struct {
        const void* p;
        size_t n;
    } parts[2] = {{&req, sizeof req}, {data, size}};
    for (const auto& part : parts) {
        const char* p = static_cast<const char*>(part.p);
        size_t n = part.n;
        while (n > 0) {
            ssize_t put = send(fd.Get(), p, n, MSG_NOSIGNAL);
            if (put > 0) {
                p += put;
                n -= static_cast<size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno == EAGAIN) {
                if (WaitFor(fd.Get(), POLLOUT, deadline)) continue;
                return SendResult::Timeout;
            }
            return SendResult::Gone;
        }
    }

    WindowAnswer answer;
    char* p = reinterpret_cast<char*>(&answer);
    size_t n = sizeof answer;
    while (n > 0) {
        ssize_t got = recv(fd.Get(), p, n, 0);
        if (got > 0) {
            p += got;
            n -= static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            if (WaitFor(fd.Get(), POLLIN, deadline)) continue;
            return SendResult::Timeout;
        }
        return SendResult::Gone;  // the window closed without answering
    }
    fd.Reset();
    if (answer.magic != kWindowMagic) return SendResult::Failed;
    *result = static_cast<LRESULT>(answer.result);
    return SendResult::Done;
}

// SendMessageW and SendMessageTimeoutW: false with the last error set on failure.
bool Send(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, Clock::time_point deadline, LRESULT* result) {
    *result = 0;
    WindowEntry e;
    if (!LookupWindow(hWnd, &e)) {
        SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    ULONG_PTR dwData = 0;
    const void* data = nullptr;
    DWORD size = 0;
    if (Msg == WM_COPYDATA) {
        const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!cds || (cds->cbData > 0 && !cds->lpData) || cds->cbData > kMaxWindowPayload) {
            SetLastErrorCode(ERROR_INVALID_PARAMETER);
            return false;
        }
        dwData = cds->dwData;
        data = cds->lpData;
        size = cds->cbData;
    }
    WindowIdentity now;
    if (!IdentityOf(e.dir->Get(), e.socketName, &now) || !(now == e.id)) {
        SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    switch (Deliver(e, Msg, wParam, dwData, data, size, deadline, result)) {
        case SendResult::Done: return true;
        case SendResult::Timeout: SetLastErrorCode(ERROR_TIMEOUT); return false;
        case SendResult::Gone: SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE); return false;
        default: SetLastErrorCode(ERROR_ACCESS_DENIED); return false;
    }
}

}  // namespace

// A write may take only part of the text, so the loop goes on from where it stopped. On an error
// other than EINTR the rest of the text is dropped.
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    NoThrowVoid([&] {
        if (!lpOutputString) return;
        std::string text = vtl::platform::Utf16ToUtf8(lpOutputString);
        const char* p = text.data();
        size_t n = text.size();
        while (n > 0) {
            ssize_t put = write(STDERR_FILENO, p, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            p += put;
            n -= static_cast<size_t>(put);
        }
    });
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return NoThrow<HWND>(nullptr, ERROR_NOT_ENOUGH_MEMORY, [&]() -> HWND {
        // Windows of this stand-in have a class but no title; the title is not
        // compared.
        // A class given as an atom (a value below 0x10000) names no class here.
        if ((reinterpret_cast<uintptr_t>(lpClassName) >> 16) == 0) return nullptr;
        WindowPlace place;
        WindowIdentity id;
        if (!WindowPaths(lpClassName, &place) || !IdentityOf(place.dir.Get(), place.socketName, &id) ||
            !WindowLockHeld(place.dir.Get(), place.lockName)) {
            return nullptr;
        }
        const std::string& socketPath = place.socketPath;
        std::lock_guard<std::mutex> guard(g_windowsLock);
        auto& windows = Windows();
        // The same window found again gets the same handle; handles of windows
        // that are gone are dropped here, so the table stays small.
        uintptr_t found = 0;
        for (auto it = windows.begin(); it != windows.end();) {
            if (it->second.socketPath == socketPath) {
                if (it->second.id == id) {
                    found = it->first;
                    ++it;
                    continue;
                }
                it = windows.erase(it);
                continue;
            }
            ++it;
        }
        if (!found) {
            found = g_nextWindow;
            g_nextWindow += 4;
            windows[found] = WindowEntry{socketPath, std::make_shared<UniqueFd>(std::move(place.dir)), place.socketName,
                                         place.lockName, id};
        }
        return reinterpret_cast<HWND>(found);
    });
}

// Knows only handles that FindWindowW gave out in this process and that are still in the table.
BOOL WINAPI IsWindow(HWND hWnd) {
    return NoThrow<BOOL>(FALSE, ERROR_NOT_ENOUGH_MEMORY, [&]() -> BOOL {
        WindowEntry e;
        if (!hWnd || !LookupWindow(hWnd, &e)) return FALSE;
        return StillThere(e) ? TRUE : FALSE;
    });
}

// Waits without limit: if the handler leaves the sender waiting, this returns when the window
// closes the connection. A result of 0 may be the window's own answer or a failure.
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return NoThrow<LRESULT>(0, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LRESULT {
        LRESULT result = 0;
        Send(hWnd, Msg, wParam, lParam, Clock::time_point::max(), &result);
        return result;
    });
}

LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                                   PDWORD_PTR lpdwResult) {
    return NoThrow<LRESULT>(0, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LRESULT {
        LRESULT result = 0;
        // The deadline is fixed once and covers connecting, sending and waiting for the answer
        // together. With uTimeout 0 each step is still tried, but nothing is waited for.
        bool ok = Send(hWnd, Msg, wParam, lParam, Clock::now() + std::chrono::milliseconds(uTimeout), &result);
        // The window's answer goes out through lpdwResult, so an answer of 0 can be told from a
        // failure by the return value.
        if (lpdwResult) *lpdwResult = ok ? static_cast<DWORD_PTR>(result) : 0;
        return ok ? 1 : 0;
    });
}
