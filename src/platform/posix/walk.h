// Reaching a file by descriptors: the one way the Linux layer finds what a
// path names.
//
// A path is walked once, name by name, each name opened from a descriptor of
// the folder before it with O_PATH|O_NOFOLLOW and examined on what was opened
// (fstat). A symbolic link met at any step is followed only when it passes the
// rule below, and its target is read from the very link that was checked
// (readlinkat on its O_PATH descriptor), never by its name again; at most
// kMaxLinkHops links are followed in one walk. The walk ends with a descriptor
// of the folder that holds the last name, and the last step acts through it
// (openat, mkdirat, unlinkat, renameat), so that a name swapped after a check
// changes nothing that was checked.
//
// The link rule is the kernel's protected-links rule applied in every folder,
// not only in sticky world-writable ones: a link is followed when it belongs
// to the caller (the effective user) or to the owner of the folder that holds
// it. Windows has no links that an ordinary account can plant.
//
// The hard-link rule is the kernel's protected-hardlinks rule applied always:
// a regular file with more than one link, in a folder that its group or others
// may write in, is treated as another account's (it may be a second name of a
// file that the planter could not otherwise reach), so it is not written,
// truncated, chmod'ed or used as a lock.
#ifndef VTL_PLATFORM_POSIX_WALK_H
#define VTL_PLATFORM_POSIX_WALK_H

#include <limits.h>
#include <sys/stat.h>

#include <string>

#include "platform/posix/unique_fd.h"

namespace vtl {
namespace platform {
namespace posix {

// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

// What a walk found.
struct Walked {
    UniqueFd folder;   // O_PATH descriptor of the folder that holds name
    std::string name;  // the last name in folder; "." when the path names a folder by "/", "." or ".."
    UniqueFd object;   // O_PATH|O_NOFOLLOW descriptor of what is at name; empty when nothing is
    struct stat info;  // fstat of object (when there is one)
    bool linkTrusted = false;  // object is a link that passes the rule (only when the last link is not followed)

    bool Exists() const { return object.Valid(); }
};

enum class LastLink {
    kFollow,  // a link at the end is followed (by the rule), as open() does
    kKeep,    // a link at the end is itself the object, as unlink() and rename() take it
};

// Walks path (absolute, or relative to the current folder). Returns 0, with
// *out filled, also when the last name does not exist (out->object empty); or
// the errno: ELOOP for a link that the rule refuses (at any step) or more than
// kMaxLinkHops links, ENOENT or ENOTDIR for a missing folder (or a non-folder)
// on the way, ENAMETOOLONG, EACCES, ENOMEM, ... An empty path is ENOENT.
// Never throws.
int WalkPath(const char* path, LastLink last, Walked* out);

// WalkPath(kFollow) for a caller that only looks at or reads what is there:
// where no link is on the way, one openat2() with RESOLVE_NO_SYMLINKS finds
// the object, and out->folder and out->name stay empty; otherwise (a link, a
// missing name, an error) the walk name by name.
int FindPath(const char* path, Walked* out);

// Whether a link (its lstat as info) in the folder folderFd passes the rule.
bool LinkPassesRule(int folderFd, const struct stat& info);

// Whether the regular file info, in the folder folderFd, falls under the
// hard-link rule (more than one link, in a folder that its group or others
// may write in). False for anything else.
bool HardLinkRefused(int folderFd, const struct stat& info);

// Opens the object that an O_PATH descriptor holds with flags (no O_CREAT),
// without looking its name up again (through /proc/self/fd); where /proc is
// missing, opens name in folderFd without following a link and checks that
// it is the same object (EAGAIN when it is not). -1 with errno on failure.
int ReopenObject(int pathFd, int folderFd, const std::string& name, const struct stat& info, int flags);

// open(2) by the rule: flags as open() takes them (O_CREAT, O_EXCL, O_TRUNC
// are not to be given: see create). Opens an existing file; with create, makes
// it when it is missing (*created set), following the caller's own dangling
// link to make its target as open(O_CREAT) does; with exclusive, only makes
// it (EEXIST for anything at the name, a link included). Every open adds
// O_NOFOLLOW, O_NOCTTY and O_CLOEXEC. Where no link is on the way, one
// openat2() with RESOLVE_NO_SYMLINKS does the walk in the kernel; a link on
// the way (ELOOP) is walked name by name. A made file is removed again by
// folder and name (*madeIn, *madeName) when the caller can't keep it.
// Where no link is on the way, nothing is allocated.
// Returns the descriptor, or -1 with errno (ELOOP for a refused link).
struct OpenRequest {
    int flags = 0;
    mode_t mode = 0;
    bool create = false;
    bool exclusive = false;
};
struct Opened {
    UniqueFd fd;
    bool created = false;
    UniqueFd madeIn;  // when created: the folder that holds it
    char madeName[NAME_MAX + 1];
};
int OpenByRule(const char* path, const OpenRequest& request, Opened* out);

// Whether path holds a name that a Windows path can't carry back (a "\"),
// or bytes that are not UTF-8: such a path can't be named through the
// layer without becoming another path.
bool PosixNameUnmappable(const std::string& path);

// For tests: called with each name right after the walk opened it and before
// the walk uses it (follows it, steps into it, hands it back), and with the
// last name once more just before a caller acts on it, so that a test can swap
// a name at any of those moments. Null: none (the default).
typedef void (*WalkStepHook)(const char* name, void* context);
void SetWalkStepHookForTesting(WalkStepHook hook, void* context);
// Called by the layer just before it acts on a walked name.
void WalkBeforeAct(const char* name);
inline void WalkBeforeAct(const std::string& name) { WalkBeforeAct(name.c_str()); }

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_WALK_H
