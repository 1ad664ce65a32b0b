// Replacing a data file of the layer (the registry file, a profile file) whole
// and atomically, on a machine shared with other accounts.
//
// A write goes to the file that the path names: through a symbolic link only
// when the link rule allows it (walk.h), and then to the link's target,
// in the target's folder, so that the link stays a link. The new file keeps
// the old one's owner, group and mode. A read-only file (no owner write bit,
// the read-only attribute of the layer's file functions) is never replaced,
// not even by its owner or root, as Windows refuses to replace a read-only
// file.
#ifndef VTL_PLATFORM_POSIX_REPLACE_FILE_H
#define VTL_PLATFORM_POSIX_REPLACE_FILE_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/walk.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The file that a write of path replaces, found by a walk (walk.h) that
// follows links by the rule at every step: path itself when it is no link,
// else the final target of its links, in the target's folder. The target
// need not exist. ERROR_ACCESS_DENIED for a link that the rule refuses (on
// the way, too) or a loop of links; the walk's errno as a Win32 error
// otherwise. Never throws.
LONG ResolveWriteTarget(const std::string& path, Walked* target);

// The name beside a file's name that ends in suffix: the name itself and
// suffix, or, where that would not fit NAME_MAX (with suffixRoom bytes of
// suffix at most), the name shortened and a hash of it in place of the rest.
// May throw std::bad_alloc.
std::string SiblingName(const std::string& name, const std::string& suffix, size_t suffixRoom);
// The same for a path: its folder part is kept.
std::string SiblingPath(const std::string& target, const std::string& suffix, size_t suffixRoom);

// Looks at target's name in its folder again (the file may have been
// replaced since the walk): *now holds the same folder and name and what is
// there now (nothing, or what a link there is: the link itself). 0 or the
// errno. Never throws.
int Reexamine(const Walked& target, Walked* now);

// Replaces target (what ResolveWriteTarget found; its name is looked at again
// in its folder) by bytes: a temporary file "<name>.tmp.<pid>.<n>" beside it
// (a name that exists is skipped), written whole, fsync'ed and renamed over
// it through the folder's descriptor, then the folder fsync'ed, so that the
// file is always the old or the new one. Call it under the file's write lock
// (write_lock.h): then the temporary files that writers which no longer run
// left behind are removed, unless the folder is as this process's last write
// there left it (no name made or removed since), and at a write that finds a
// temporary name taken.
//
// ERROR_FILE_TOO_LARGE when bytes are more than maxBytes (nothing is
// written); ERROR_ACCESS_DENIED for a read-only file, a file that is not a
// regular file (a link put there since the walk included), a hard-linked file
// in a folder that others may write in, or a file of another account whose
// owner the caller can't keep; the errno's error of a failed write (a full
// disk, the file size limit: nothing is left behind and the file stays as it
// was); ERROR_NOT_ENOUGH_MEMORY when the names can't be had. With keptFd, the
// new file stays open (read and write) in *keptFd. Never throws.
LONG ReplaceFileAtomically(const Walked& target, const std::string& bytes, size_t maxBytes, int* keptFd = nullptr);

// The same with the bytes given as pieces, written one after the other (a
// file's unchanged runs where they already are in memory, without a copy).
LONG ReplaceFileAtomically(const Walked& target, const std::vector<std::string_view>& pieces, size_t maxBytes,
                           int* keptFd = nullptr);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REPLACE_FILE_H
