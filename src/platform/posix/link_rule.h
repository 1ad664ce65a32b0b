// Which symbolic links the Linux layer follows.
//
// The layer applies the kernel's protected-links rule everywhere, not only in
// sticky world-writable folders: a link at the end of a path is followed only
// when it belongs to the caller (the effective user) or to the owner of the
// folder that holds it. A link that another account planted in a folder it
// does not own is refused, so that no write, attribute change, move or delete
// of ours lands on a file that account chose. Windows has no such links: there
// the question does not arise.
#ifndef VTL_PLATFORM_POSIX_LINK_RULE_H
#define VTL_PLATFORM_POSIX_LINK_RULE_H

#include <sys/stat.h>

#include <string>

namespace vtl {
namespace platform {
namespace posix {

enum class LinkCheck {
    kNoLink,       // path does not end in a symbolic link (or does not exist)
    kTrustedLink,  // a link the rule allows to follow
    kForeignLink,  // a link of another account: refuse
    kError,        // the link or its folder could not be examined (*err set)
};

// Examines the last component of path with lstat. *linkInfo (when given)
// receives the lstat result on kTrustedLink and kForeignLink; *err (when
// given) the errno on kError. May throw std::bad_alloc (the folder name).
LinkCheck CheckFinalLink(const std::string& path, struct stat* linkInfo = nullptr, int* err = nullptr);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_LINK_RULE_H
