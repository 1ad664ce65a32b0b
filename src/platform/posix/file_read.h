// Reading a whole file that the layer keeps its data in (the registry file, a
// profile file): only a regular file, opened without blocking, and never more
// than a cap, so that a FIFO, a device or a huge file can neither hang the
// caller nor grow its memory without bound.
#ifndef VTL_PLATFORM_POSIX_FILE_READ_H
#define VTL_PLATFORM_POSIX_FILE_READ_H

#include <stddef.h>
#include <sys/stat.h>

#include <string>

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
FileReadStatus ReadWalkedFile(const Walked& walked, size_t maxBytes, std::string* bytes, int* error,
                              struct stat* info = nullptr, int* keptFd = nullptr);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_FILE_READ_H
