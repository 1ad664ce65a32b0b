// The bounded read of a regular file.
#include "platform/posix/file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace vtl {
namespace platform {
namespace posix {

FileReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::string* bytes, int* error,
                               struct stat* info, int* keptFd) {
    bytes->clear();
    *error = 0;
    // Anything but a regular file is refused before it is opened: opening a
    // device can act on it. O_NONBLOCK: opening a FIFO without a writer
    // returns at once instead of waiting for one. O_NOCTTY: a terminal never
    // becomes ours. What was opened is checked again on the descriptor, so
    // that a file swapped for another kind between the two is still refused.
    struct stat before;
    if (stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        *error = S_ISDIR(before.st_mode) ? EISDIR : ENODEV;
        return FileReadStatus::kNotRegular;
    }
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) {
        *error = errno;
        return errno == ENOENT || errno == ENOTDIR ? FileReadStatus::kMissing : FileReadStatus::kFailed;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        *error = errno;
        return FileReadStatus::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        return FileReadStatus::kNotRegular;
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        *error = EFBIG;
        return FileReadStatus::kTooLarge;
    }
    try {
        bytes->reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd.Get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                *error = errno;
                bytes->clear();
                return FileReadStatus::kFailed;
            }
            if (n == 0) break;
            // The file may have grown since fstat.
            if (bytes->size() + static_cast<size_t>(n) > maxBytes) {
                bytes->clear();
                *error = EFBIG;
                return FileReadStatus::kTooLarge;
            }
            bytes->append(buf, static_cast<size_t>(n));
        }
    } catch (...) {  // out of memory (std::bad_alloc, std::length_error)
        bytes->clear();
        bytes->shrink_to_fit();
        *error = ENOMEM;
        return FileReadStatus::kNoMemory;
    }
    if (info != nullptr) *info = st;
    if (keptFd != nullptr) *keptFd = fd.Release();
    return FileReadStatus::kOk;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
