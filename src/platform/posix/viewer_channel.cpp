// The window side of the socket stand-in for a top-level window, and the
// pieces that the client side (window.cpp) shares with it.
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/posix/viewer_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fnv1a.h"
#include "platform/posix/posix_internal.h"

namespace vtl {
namespace platform {
namespace posix {

std::string EscapeForFileName(const std::string& utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            (c == '.' && !out.empty())) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (out.size() > 160) {
        const uint64_t h = Fnv1a64NamesBytes(out.data(), out.size());
        std::string tail = "~";
        for (int i = 15; i >= 0; --i) tail += kHex[(h >> (i * 4)) & 15];
        out = out.substr(0, 120) + tail;
    }
    return out;
}

bool WindowPaths(const WCHAR* className, WindowPlace* place) {
    place->dir.Reset();
    place->socketName.clear();
    place->lockName.clear();
    place->socketPath.clear();
    if (!className || !className[0]) return false;
    std::string dir = RuntimeDir(&place->dir);
    if (dir.empty()) return false;
    std::string base = "window-" + EscapeForFileName(vtl::platform::Utf16ToUtf8(className));
    place->socketName = base + ".sock";
    place->lockName = base + ".lock";
    place->socketPath = dir + "/" + place->socketName;
    return true;
}

bool WindowLockHeld(int dirFd, const std::string& lockName) {
    UniqueFd fd(openat(dirFd, lockName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) return false;
    // Closing fd drops the probe's shared lock, if it got one.
    return flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool MakeSocketAddress(int dirFd, const std::string& name, struct sockaddr_un* addr, socklen_t* len) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    const std::string target = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    if (target.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, target.c_str(), target.size() + 1);
    *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + target.size() + 1);
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes, waiting at most until the deadline.
bool ReadAll(int fd, void* buf, size_t n, Clock::time_point deadline) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (n > 0) {
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, static_cast<int>(left));
            continue;
        }
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Whether something accepts connections on the socket name in the folder dirFd.
bool SomeoneListens(int dirFd, const std::string& name) {
    struct sockaddr_un addr;
    socklen_t len;
    if (!MakeSocketAddress(dirFd, name, &addr, &len)) return false;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.Valid() && connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), len) == 0;
}

}  // namespace

bool ViewerWindow::Create(const WCHAR* className, std::string* error) {
    try {
        return CreateWindowOf(className, error);
    } catch (...) {
        Close();
        return false;  // out of memory: not even the reason fits
    }
}

bool ViewerWindow::CreateWindowOf(const WCHAR* className, std::string* error) {
    Close();
    WindowPlace place;
    if (!WindowPaths(className, &place)) {
        *error = "no private runtime folder (VTL_RUNTIME_DIR, XDG_RUNTIME_DIR or the temporary folder)";
        return false;
    }
    m_dirFd = std::move(place.dir);
    m_socketName = place.socketName;
    m_socketPath = place.socketPath;
    const int dir = m_dirFd.Get();
    m_lockFd.Reset(openat(dir, place.lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                          0600));
    if (!m_lockFd.Valid()) {
        *error = "cannot open " + m_socketPath.substr(0, m_socketPath.size() - m_socketName.size()) + place.lockName +
                 ": " + strerror(errno);
        Close();
        return false;
    }
    struct stat lockInfo;
    if (fstat(m_lockFd.Get(), &lockInfo) != 0 || !S_ISREG(lockInfo.st_mode)) {
        *error = m_socketPath + ": its lock file is not a regular file";
        Close();
        return false;
    }
    // A client's probe holds a shared lock for an instant; wait that out.
    bool locked = false;
    for (int i = 0; i < 100 && !locked; ++i) {
        locked = flock(m_lockFd.Get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!locked) {
        *error = "a window of this class already exists (" + m_socketPath + ")";
        Close();
        return false;
    }
    // Holding the lock, no live window of the class can exist; a socket left by
    // one that died is removed, unless something else listens on it.
    const UniqueFd old(openat(dir, m_socketName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (old.Valid() && fstat(old.Get(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || SomeoneListens(dir, m_socketName)) {
            *error = m_socketPath + " is in use";
            Close();
            return false;
        }
        unlinkat(dir, m_socketName.c_str(), 0);
    }
    struct sockaddr_un addr;
    socklen_t len;
    if (!MakeSocketAddress(dir, m_socketName, &addr, &len)) {
        *error = "socket path too long: " + m_socketPath;
        Close();
        return false;
    }
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool ok = listener.Valid() && bind(listener.Get(), reinterpret_cast<struct sockaddr*>(&addr), len) == 0 &&
              listen(listener.Get(), 64) == 0;
    int err = errno;
    if (!ok) {
        *error = "cannot listen on " + m_socketPath + ": " + strerror(err);
        listener.Reset();  // not ours to unlink: Close() removes a socket only when listening
        Close();
        return false;
    }
    m_listenFd = std::move(listener);
    // Only this account may connect (the folder is its own as well). The
    // socket is changed through its own descriptor: fchmodat would follow a
    // link at the name.
    const UniqueFd made(openat(dir, m_socketName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (made.Valid() && fstat(made.Get(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        char self[40];
        snprintf(self, sizeof self, "/proc/self/fd/%d", made.Get());
        chmod(self, 0600);
    }
    return true;
}

int ViewerWindow::Pump(int timeoutMs, const ViewerHandler& handler) {
    if (!m_listenFd.Valid()) return -1;
    struct pollfd pfd = {m_listenFd.Get(), POLLIN, 0};
    int r = poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    UniqueFd conn(accept4(m_listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.Valid()) return (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) ? 0 : -1;

    // Only our own user can reach the folder; a sender that stalls or sends
    // garbage is dropped after a short while.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    WindowRequest req;
    std::vector<unsigned char> data;
    bool ok = ReadAll(conn.Get(), &req, sizeof req, deadline) && req.magic == kWindowMagic &&
              req.version == kWindowVersion && req.cbData <= kMaxWindowPayload;
    if (ok && req.cbData > 0) {
        try {
            data.resize(req.cbData);
        } catch (...) {
            ok = false;  // no room for the payload: the sender is dropped
        }
        ok = ok && ReadAll(conn.Get(), data.data(), data.size(), deadline);
    }
    if (!ok) return 0;
    ViewerMessage msg;
    msg.msg = req.msg;
    msg.wParam = static_cast<WPARAM>(req.wParam);
    msg.dwData = static_cast<ULONG_PTR>(req.dwData);
    msg.data = data.empty() ? nullptr : data.data();
    msg.size = req.cbData;
    LRESULT result = 0;
    if (!handler(msg, &result)) {
        try {
            m_held.push_back(std::move(conn));
        } catch (...) {
            // can't hold the sender: conn closes, and it gets no answer
        }
        return 1;
    }
    WindowAnswer answer = {kWindowMagic, 1, static_cast<int64_t>(result)};
    WriteAll(conn.Get(), &answer, sizeof answer);
    return 1;
}

void ViewerWindow::Close() {
    m_held.clear();
    if (m_listenFd.Valid()) {
        // Remove the socket while the lock still says it is ours.
        unlinkat(m_dirFd.Get(), m_socketName.c_str(), 0);
        m_listenFd.Reset();
    }
    m_lockFd.Reset();
    m_dirFd.Reset();
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
