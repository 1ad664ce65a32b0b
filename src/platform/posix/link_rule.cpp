/*
 * Classifies a path's last component by ownership: a link passes if the effective user owns it,
 * and only otherwise is its folder's owner looked up and compared.
 */
#include "platform/posix/link_rule.h"

#include <errno.h>
#include <unistd.h>

namespace vtl {
namespace platform {
namespace posix {

LinkCheck CheckFinalLink(const std::string& path, struct stat* linkInfo, int* err) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return LinkCheck::kNoLink;
        if (err) *err = errno;
        return LinkCheck::kError;
    }
    if (!S_ISLNK(st.st_mode)) return LinkCheck::kNoLink;
    if (linkInfo) *linkInfo = st;
    if (st.st_uid == geteuid()) return LinkCheck::kTrustedLink;
    std::string::size_type slash = path.find_last_of('/');
    // "link" gives ".", "/link" gives "/" and "/a/link" gives "/a".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat dirInfo;
    // Unlike lstat, stat follows a folder that is itself a link, so the real folder's owner
    // counts.
    if (stat(dir.c_str(), &dirInfo) != 0) {
        if (err) *err = errno;
        return LinkCheck::kError;
    }
    return dirInfo.st_uid == st.st_uid ? LinkCheck::kTrustedLink : LinkCheck::kForeignLink;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
