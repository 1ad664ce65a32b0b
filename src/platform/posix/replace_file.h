// Replacing a data file of the layer (the registry file, a profile file) whole
// and atomically, on a machine shared with other accounts.
//
// A write goes to the file that the path names: through a symbolic link only
// when the link rule allows it (link_rule.h), and then to the link's target,
// in the target's folder, so that the link stays a link. The new file keeps
// the old one's owner, group and mode. A read-only file (no owner write bit,
// the read-only attribute of the layer's file functions) is never replaced,
// not even by its owner or root, as Windows refuses to replace a read-only
// file.
#ifndef VTL_PLATFORM_POSIX_REPLACE_FILE_H
#define VTL_PLATFORM_POSIX_REPLACE_FILE_H

#include <string>

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The file that a write of path replaces: path itself when it is no link;
// the final target of links that the rule allows (folder resolved with
// realpath); ERROR_ACCESS_DENIED for a link that another account planted (on
// the way, too), the error of lstat or realpath otherwise. The target need not
// exist. Never throws.
LONG ResolveWriteTarget(const std::string& path, std::string* target);

// A name beside target that ends in suffix: the file's own name and suffix,
// or, where that would not fit NAME_MAX (with suffixRoom bytes of suffix at
// most), the name shortened and a hash of it in place of the rest. May throw
// std::bad_alloc.
std::string SiblingPath(const std::string& target, const std::string& suffix, size_t suffixRoom);

// Replaces target (a path that ResolveWriteTarget gave; it is resolved again)
// by bytes: a temporary file "<name>.tmp.<pid>.<n>" beside it (a name that
// exists is skipped), written whole, fsync'ed and renamed over it, then the
// folder fsync'ed, so that the file is always the old or the new one. Call it
// under the file's write lock (write_lock.h): then the temporary files that
// writers which no longer run left behind are removed first.
//
// ERROR_ACCESS_DENIED for a read-only file, a file that is not a regular file,
// a file of another account whose owner the caller can't keep, or a link of
// another account; the errno's error of a failed write (a full disk, the file
// size limit: nothing is left behind and the file stays as it was);
// ERROR_NOT_ENOUGH_MEMORY when the names can't be had. With keptFd, the new
// file stays open (read and write) in *keptFd. Never throws.
LONG ReplaceFileAtomically(const std::string& target, const std::string& bytes, int* keptFd = nullptr);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REPLACE_FILE_H
