// Reading a whole file that the layer keeps its data in (the registry file, a
// profile file): only a regular file, opened without blocking, and never more
// than a cap, so that a FIFO, a device or a huge file can neither hang the
// caller nor grow its memory without bound.
#ifndef VTL_PLATFORM_POSIX_FILE_READ_H
#define VTL_PLATFORM_POSIX_FILE_READ_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/walk.h"

namespace vtl {
namespace platform {
namespace posix {

// The largest profile file that is read: 1 MiB. Windows 95 refused profile
// files over 64 KB, and the NT profile functions hand out at most 32,767
// characters for a section or a list of names; the installation and log
// settings files are a few hundred bytes.
constexpr size_t kMaxProfileFileBytes = size_t{1} << 20;

enum class FileReadStatus {
    kOk,
    kMissing,     // no such file (or a folder on the way is missing)
    kNotRegular,  // a folder, a FIFO, a socket or a device
    kTooLarge,    // more bytes than the cap
    kNoMemory,    // the bytes did not fit in memory
    kFailed,      // open or read failed; *error tells why
};

// Asks that the 2 MiB pages within [p, p + n) be huge pages (memory about to
// be filled whole: one fault for each instead of 512). Only advice.
void AdviseHugePages(void* p, size_t n);

// Reads the regular file at path whole into *bytes, at most maxBytes of it.
// *error is the errno of the failure (ENOENT for kMissing, EISDIR or ENODEV
// for kNotRegular, EFBIG for kTooLarge, ENOMEM for kNoMemory), 0 on success.
// With info, *info is the file's status (its fstat by the walk, on the very
// object that is read, taken before any byte is read); with keptFd, the descriptor stays open in *keptFd on success (the caller
// closes it). Never throws.
// The path is walked by descriptors (walk.h): a link that the rule refuses,
// at any step, is kFailed with ELOOP.
FileReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::string* bytes, int* error,
                               struct stat* info = nullptr, int* keptFd = nullptr);

// The same for what a walk found (walked.object: the file itself, never its
// name again; empty: kMissing). A file that is not regular is refused before
// it is opened (opening a device can act on it).
// With spare, *bytes has room for that many more bytes (a text that edits
// append to, without moving the whole file).
FileReadStatus ReadWalkedFile(const Walked& walked, size_t maxBytes, std::string* bytes, int* error,
                              struct stat* info = nullptr, int* keptFd = nullptr, size_t spare = 0);

// Whether the open file fd holds exactly the pieces one after the other
// (read from its start; any error or a size of its own is no). Never throws.
bool FileHolds(int fd, const std::vector<std::string_view>& pieces);

inline int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// What tells that a file is the one read before, unchanged: the same file
// (device, inode) with the size and times it was read with. Any write, and a
// touch that puts the mtime back, moves the ctime.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
};

inline FileId IdOf(const struct stat& st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = Nanoseconds(st.st_mtim);
    id.ctimeNs = Nanoseconds(st.st_ctim);
    return id;
}

// Whether a parse of a file may be kept and trusted while its FileId holds.
// The times of a change are stamped by the coarse clock, so a second change
// of the same size within the same tick can leave the times as they were: a
// file whose change time is not older than the clock's reading taken before
// its status was taken is read again at the next call, not kept.
//
//   const SettledClock clock;          // before the stat or the walk
//   ... read the file, its status st ...
//   if (clock.Settled(st)) keep the parse
class SettledClock {
public:
    SettledClock() : m_ok(clock_gettime(CLOCK_REALTIME_COARSE, &m_before) == 0) {}
    bool Settled(const struct stat& st) const { return m_ok && Nanoseconds(st.st_ctim) < Nanoseconds(m_before); }

private:
    struct timespec m_before = {};
    bool m_ok;
};

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_FILE_READ_H
