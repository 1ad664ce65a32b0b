// The bounded read of a regular file.
#include "platform/posix/file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/unique_fd.h"

namespace vtl {
namespace platform {
namespace posix {

void AdviseHugePages(void* p, size_t n) {
    constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t last = (begin + n) / kHugePage * kHugePage;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

FileReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::string* bytes, int* error,
                               struct stat* info, int* keptFd) {
    bytes->clear();
    *error = 0;
    Walked walked;
    if (const int err = FindPath(path.c_str(), &walked)) {
        *error = err;
        return err == ENOENT || err == ENOTDIR ? FileReadStatus::kMissing
               : err == ENOMEM                 ? FileReadStatus::kNoMemory
                                               : FileReadStatus::kFailed;
    }
    return ReadWalkedFile(walked, maxBytes, bytes, error, info, keptFd);
}

FileReadStatus ReadWalkedFile(const Walked& walked, size_t maxBytes, std::string* bytes, int* error,
                              struct stat* info, int* keptFd, size_t spare) {
    bytes->clear();
    *error = 0;
    if (!walked.Exists()) {
        *error = ENOENT;
        return FileReadStatus::kMissing;
    }
    // Anything but a regular file is refused before it is opened: opening a
    // device can act on it. The walk's descriptor is opened again as itself
    // (no name is looked up). O_NONBLOCK: a FIFO swapped in can't make the
    // open wait. O_NOCTTY: a terminal never becomes ours. What was opened is
    // checked again on the descriptor.
    if (!S_ISREG(walked.info.st_mode)) {
        *error = S_ISDIR(walked.info.st_mode) ? EISDIR : S_ISLNK(walked.info.st_mode) ? ELOOP : ENODEV;
        return S_ISLNK(walked.info.st_mode) ? FileReadStatus::kFailed : FileReadStatus::kNotRegular;
    }
    UniqueFd fd(ReopenObject(walked.object.Get(), walked.folder.Get(), walked.name, walked.info,
                             O_RDONLY | O_NONBLOCK));
    if (!fd.Valid()) {
        *error = errno;
        return errno == ENOENT || errno == ENOTDIR ? FileReadStatus::kMissing : FileReadStatus::kFailed;
    }
    // The descriptor is the walked object itself (ReopenObject), so the
    // walk's fstat holds for it: a regular file, of this size when it was
    // looked at. It is taken before any byte is read, so a write after it
    // leaves the file newer than *info says and a cache keyed on *info reads
    // it again. The read below holds to the cap whatever the size is now.
    const struct stat& st = walked.info;
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        *error = EFBIG;
        return FileReadStatus::kTooLarge;
    }
    try {
        bytes->reserve(static_cast<size_t>(st.st_size) + spare);
        AdviseHugePages(bytes->data(), bytes->capacity());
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

bool FileHolds(int fd, const std::vector<std::string_view>& pieces) {
    char buf[65536];
    size_t at = 0;     // offset in the file
    size_t piece = 0;  // the piece being compared, and where in it
    size_t within = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            while (piece < pieces.size() && within == pieces[piece].size()) ++piece, within = 0;
            return piece == pieces.size();
        }
        size_t got = static_cast<size_t>(n);
        const char* p = buf;
        while (got > 0) {
            if (piece == pieces.size()) return false;  // the file is longer
            const size_t take = std::min(got, pieces[piece].size() - within);
            if (memcmp(p, pieces[piece].data() + within, take) != 0) return false;
            p += take;
            got -= take;
            within += take;
            if (within == pieces[piece].size()) ++piece, within = 0;
        }
        at += static_cast<size_t>(n);
    }
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
