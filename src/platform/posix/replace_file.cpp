#include "platform/posix/replace_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/posix/link_rule.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/unique_fd.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

// The room that ".tmp.<pid>.<n>" takes at most: two 32-bit numbers.
constexpr size_t kTempSuffixRoom = 5 + 10 + 1 + 10;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The read-only attribute, as the layer's file functions read it.
bool IsReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

bool AllDigits(const char* s, size_t n) {
    if (n == 0 || n > 10) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Removes the temporary files "<prefix>.tmp.<pid>.<n>" in dir that are the
// caller's regular files and whose writer no longer runs. Called under the
// file's write lock, so no writer that follows the lock is still writing one.
void RemoveLeftovers(const std::string& dir, const std::string& prefix) {
    const std::string lead = prefix + ".tmp.";  // before the folder is open: this may throw
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const pid_t self = getpid();
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, lead.c_str(), lead.size()) != 0) continue;
        const char* pidText = name + lead.size();
        const char* dot = strchr(pidText, '.');
        if (!dot || !AllDigits(pidText, static_cast<size_t>(dot - pidText)) || !AllDigits(dot + 1, strlen(dot + 1)))
            continue;
        const unsigned long pid = strtoul(pidText, nullptr, 10);
        if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX) || static_cast<pid_t>(pid) == self) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still runs (or can't tell)
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        unlinkat(dirfd(d), name, 0);
    }
    closedir(d);
}

}  // namespace

LONG ResolveWriteTarget(const std::string& path, std::string* target) {
    try {
        std::string cur = path;
        for (int hop = 0;; ++hop) {
            int err = 0;
            switch (CheckFinalLink(cur, nullptr, &err)) {
                case LinkCheck::kNoLink:
                    break;
                case LinkCheck::kForeignLink:
                    return ERROR_ACCESS_DENIED;
                case LinkCheck::kError:
                    return static_cast<LONG>(ErrnoToWin32(err));
                case LinkCheck::kTrustedLink: {
                    if (hop == kMaxLinkHops) return ERROR_ACCESS_DENIED;  // a loop of links
                    char buf[PATH_MAX];
                    const ssize_t n = readlink(cur.c_str(), buf, sizeof buf);
                    if (n < 0) return static_cast<LONG>(ErrnoToWin32(errno));
                    if (static_cast<size_t>(n) >= sizeof buf) return ERROR_FILENAME_EXCED_RANGE;
                    std::string next(buf, static_cast<size_t>(n));
                    cur = next[0] == '/' ? next : FolderOf(cur) + "/" + next;
                    continue;
                }
            }
            if (hop == 0) {
                *target = path;
                return ERROR_SUCCESS;
            }
            break;
        }
        // The target of a link: its folder as realpath names it, so that
        // every name of the file meets at the same lock.
        char* folder = realpath(FolderOf(cur).c_str(), nullptr);
        if (!folder) return static_cast<LONG>(ErrnoToWin32(errno));
        std::string resolved(folder);
        free(folder);
        if (resolved != "/") resolved += '/';
        *target = resolved + NameOf(cur);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::string SiblingPath(const std::string& target, const std::string& suffix, size_t suffixRoom) {
    const std::string dir = FolderOf(target);
    std::string name = NameOf(target);
    if (name.size() + suffixRoom > NAME_MAX) {
        // Cut at a character, and let a hash of the whole name tell apart
        // the long names that begin alike.
        char hash[24];
        snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(name)));
        size_t keep = NAME_MAX - suffixRoom - strlen(hash);
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep) + hash;
    }
    const size_t slash = target.rfind('/');
    return (slash == std::string::npos ? std::string() : dir == "/" ? std::string("/") : dir + "/") + name + suffix;
}

LONG ReplaceFileAtomically(const std::string& path, const std::string& bytes, int* keptFd) {
    static std::atomic<unsigned> counter{0};
    // The names first: they are what can fail to be allocated, and once the
    // temporary file exists nothing may throw.
    std::string target, dir, prefix, tmp;
    if (LONG r = ResolveWriteTarget(path, &target)) return r;
    try {
        dir = FolderOf(target);
        prefix = SiblingPath(target, std::string(), kTempSuffixRoom);
        tmp.reserve(prefix.size() + kTempSuffixRoom + 1);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    struct stat old;
    const bool hasOld = lstat(target.c_str(), &old) == 0;
    if (!hasOld && errno != ENOENT) return static_cast<LONG>(ErrnoToWin32(errno));
    if (hasOld) {
        if (!S_ISREG(old.st_mode) || IsReadOnlyMode(old.st_mode)) return ERROR_ACCESS_DENIED;
        // A file that the caller may not write is not replaced either, even
        // where the folder would let the rename through.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return ERROR_ACCESS_DENIED;
    }
    try {
        RemoveLeftovers(dir, NameOf(prefix));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    UniqueFd file;
    for (int attempt = 0; attempt < 1000 && !file.Valid(); ++attempt) {
        char suffix[kTempSuffixRoom + 1];
        snprintf(suffix, sizeof suffix, ".tmp.%u.%u", static_cast<unsigned>(getpid()), counter++);
        tmp.assign(prefix).append(suffix);
        // Made for the caller alone; the old file's owner and mode follow.
        file.Reset(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, hasOld ? 0600 : 0644));
        if (!file.Valid() && errno != EEXIST) return static_cast<LONG>(ErrnoToWin32(errno));
    }
    if (!file.Valid()) return ERROR_ALREADY_EXISTS;
    const int fd = file.Get();
    auto fail = [&](LONG r) {
        file.Reset();
        unlink(tmp.c_str());
        return r;
    };
    if (hasOld) {
        struct stat mine;
        if (fstat(fd, &mine) != 0) return fail(static_cast<LONG>(ErrnoToWin32(errno)));
        mode_t mode = old.st_mode & 07777;
        const bool otherOwner = mine.st_uid != old.st_uid, otherGroup = mine.st_gid != old.st_gid;
        if (otherOwner || otherGroup) {
            if (fchown(fd, otherOwner ? old.st_uid : static_cast<uid_t>(-1),
                       otherGroup ? old.st_gid : static_cast<gid_t>(-1)) != 0) {
                // Never take another account's file over; a group that can't
                // be kept gets none of the old group's rights.
                if (otherOwner) return fail(ERROR_ACCESS_DENIED);
                mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
            }
        }
        if (fchmod(fd, mode) != 0) return fail(static_cast<LONG>(ErrnoToWin32(errno)));
    }
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && fsync(fd) != 0) err = errno;
    if (!err && rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) return fail(static_cast<LONG>(ErrnoToWin32(err)));
    const UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) fsync(folder.Get());
    if (keptFd != nullptr) *keptFd = file.Release();
    return ERROR_SUCCESS;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
