// The one owner of a POSIX descriptor in the Linux layer.
//
// Holds -1 when empty; closes what it holds when it dies or is reset. close()
// is never retried: on Linux the descriptor is gone even when close() reports
// EINTR, and a retry could close a descriptor that another thread has just
// been given. errno is kept across the close, so that an owner going out of
// scope on an error path leaves the caller's errno as it was.
#ifndef VTL_PLATFORM_POSIX_UNIQUE_FD_H
#define VTL_PLATFORM_POSIX_UNIQUE_FD_H

#include <errno.h>
#include <unistd.h>

namespace vtl {
namespace platform {
namespace posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Close(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

    // Closes what is held and takes fd (-1: holds nothing).
    void Reset(int fd = -1) {
        if (fd == m_fd) return;
        Close();
        m_fd = fd;
    }

    // Gives up the descriptor without closing it.
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    void Close() {
        if (m_fd < 0) return;
        const int saved = errno;
        ::close(m_fd);
        errno = saved;
        m_fd = -1;
    }

    int m_fd = -1;
};

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_UNIQUE_FD_H
