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
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "platform/fnv1a.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/unique_fd.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

// The room that ".tmp.<pid>.<n>" takes at most: two 32-bit numbers.
constexpr size_t kTempSuffixRoom = 5 + 10 + 1 + 10;

// The read-only attribute, as the layer's file functions read it.
bool IsReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

uint64_t Fnv1a(const std::string& s) { return Fnv1a64Bytes(s.data(), s.size()); }

bool AllDigits(const char* s, size_t n) {
    if (n == 0 || n > 10) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Removes the temporary files "<prefix>.tmp.<pid>.<n>" in the folder dirFd
// that are the caller's regular files and whose writer no longer runs. Called
// under the file's write lock, so no writer that follows the lock is still
// writing one. What is removed is a name only (unlinkat never follows a link,
// and no file's bytes change).
void RemoveLeftovers(int dirFd, const std::string& prefix) {
    const std::string lead = prefix + ".tmp.";  // before the folder is open: this may throw
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* d = fdopendir(listFd);
    if (!d) {
        close(listFd);
        return;
    }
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
        const UniqueFd leftover(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!leftover.Valid() || fstat(leftover.Get(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        unlinkat(dirFd, name, 0);
    }
    closedir(d);
}

// The folders this process wrote a file in (by device, inode and the hash of
// the file's name), each with its change time as the last write left it. A
// folder whose change time is still that has had no name made or removed
// since, so no writer can have left a file there: it needs no listing. (A
// folder removed and another made with its inode number has another change
// time.)
typedef std::tuple<dev_t, ino_t, uint64_t> FolderKey;
struct WrittenFolders {
    std::mutex mu;
    std::map<FolderKey, int64_t> ctimeNs;  // -1: being written
};
WrittenFolders& TheWrittenFolders() {
    static WrittenFolders w;
    return w;
}
int64_t CtimeNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Whether the folder dirFd is to be listed for the leftovers of prefix
// (unless this process's last write there left it as it is now), with its
// entry made for NoteWrittenFolder: the allocation is done before the write,
// so that nothing allocates once the file is replaced. May throw
// std::bad_alloc.
bool LeftoversUnchecked(int dirFd, const std::string& prefix, FolderKey* key) {
    struct stat st;
    if (fstat(dirFd, &st) != 0) return true;
    *key = FolderKey(st.st_dev, st.st_ino, Fnv1a(prefix));
    WrittenFolders& w = TheWrittenFolders();
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.ctimeNs.size() >= 64 && w.ctimeNs.find(*key) == w.ctimeNs.end())
        w.ctimeNs.clear();  // a bound: a forgotten folder is listed once more
    int64_t& seen = w.ctimeNs.emplace(*key, -1).first->second;
    const bool unchanged = seen == CtimeNs(st);
    seen = -1;
    return !unchanged;
}

// Notes the folder dirFd as this process's write left it. Allocates nothing.
void NoteWrittenFolder(int dirFd, const FolderKey& key) {
    struct stat st;
    if (fstat(dirFd, &st) != 0) return;
    WrittenFolders& w = TheWrittenFolders();
    std::lock_guard<std::mutex> lock(w.mu);
    auto it = w.ctimeNs.find(key);
    if (it != w.ctimeNs.end()) it->second = CtimeNs(st);
}

}  // namespace

LONG ResolveWriteTarget(const std::string& path, Walked* target) {
    const int err = WalkPath(path.c_str(), LastLink::kFollow, target);
    if (err == ELOOP) return ERROR_ACCESS_DENIED;
    if (err != 0) return static_cast<LONG>(ErrnoToWin32(err));
    if (target->name == ".") return ERROR_ACCESS_DENIED;  // a folder
    return ERROR_SUCCESS;
}

int Reexamine(const Walked& target, Walked* now) {
    try {
        now->name = target.name;
    } catch (...) {
        return ENOMEM;
    }
    now->folder.Reset(fcntl(target.folder.Get(), F_DUPFD_CLOEXEC, 0));
    if (!now->folder.Valid()) return errno;
    now->linkTrusted = false;
    now->object.Reset(openat(now->folder.Get(), now->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!now->object.Valid()) return errno == ENOENT ? 0 : errno;
    if (fstat(now->object.Get(), &now->info) != 0) return errno;
    return 0;
}

std::string SiblingName(const std::string& fileName, const std::string& suffix, size_t suffixRoom) {
    std::string name = fileName;
    if (name.size() + suffixRoom > NAME_MAX) {
        // Cut at a character, and let a hash of the whole name tell apart
        // the long names that begin alike.
        char hash[24];
        snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(name)));
        size_t keep = NAME_MAX - suffixRoom - strlen(hash);
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep) + hash;
    }
    return name + suffix;
}

std::string SiblingPath(const std::string& target, const std::string& suffix, size_t suffixRoom) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return SiblingName(target, suffix, suffixRoom);
    return target.substr(0, slash + 1) + SiblingName(target.substr(slash + 1), suffix, suffixRoom);
}

LONG ReplaceFileAtomically(const Walked& target, const std::string& bytes, size_t maxBytes, int* keptFd) {
    return ReplaceFileAtomically(target, std::vector<std::string_view>{std::string_view(bytes)}, maxBytes, keptFd);
}

LONG ReplaceFileAtomically(const Walked& target, const std::vector<std::string_view>& pieces, size_t maxBytes,
                           int* keptFd) {
    static std::atomic<unsigned> counter{0};
    // Past the cap the file could not be read again: it is not written.
    size_t total = 0;
    for (const std::string_view& p : pieces) {
        total += p.size();
        if (total > maxBytes) return ERROR_FILE_TOO_LARGE;
    }
    // The names first: they are what can fail to be allocated, and once the
    // temporary file exists nothing may throw.
    std::string prefix, tmp;
    try {
        prefix = SiblingName(target.name, std::string(), kTempSuffixRoom);
        tmp.reserve(prefix.size() + kTempSuffixRoom + 1);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (target.name == ".") return ERROR_ACCESS_DENIED;
    const int dirFd = target.folder.Get();
    // The file as it is now, under the lock (another writer may have replaced
    // it since the walk): examined on its own descriptor.
    Walked now;
    if (const int err = Reexamine(target, &now)) return static_cast<LONG>(ErrnoToWin32(err));
    const bool hasOld = now.Exists();
    const struct stat& old = now.info;
    if (hasOld) {
        if (!S_ISREG(old.st_mode) || IsReadOnlyMode(old.st_mode) || HardLinkRefused(dirFd, old))
            return ERROR_ACCESS_DENIED;
        // A file that the caller may not write is not replaced either, even
        // where the folder would let the rename through.
        if (faccessat(now.object.Get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
            // Kernels before 5.8 know no AT_EMPTY_PATH here: ask through /proc.
            char self[40];
            snprintf(self, sizeof self, "/proc/self/fd/%d", now.object.Get());
            if ((errno != EINVAL && errno != ENOSYS) || faccessat(AT_FDCWD, self, W_OK, AT_EACCESS) != 0)
                return ERROR_ACCESS_DENIED;
        }
    }
    // The folder is listed for leftovers unless this process's last write
    // there left it unchanged (WrittenFolders), and when a temporary name is
    // found taken.
    bool listed = false;
    FolderKey folderKey;
    try {
        if (LeftoversUnchecked(dirFd, prefix, &folderKey)) {
            RemoveLeftovers(dirFd, prefix);
            listed = true;
        }
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    UniqueFd file;
    for (int attempt = 0; attempt < 1000 && !file.Valid(); ++attempt) {
        if (attempt == 1 && !listed) {  // the first name was taken: a killed writer's, perhaps
            try {
                RemoveLeftovers(dirFd, prefix);
            } catch (const std::bad_alloc&) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            listed = true;
        }
        char suffix[kTempSuffixRoom + 1];
        snprintf(suffix, sizeof suffix, ".tmp.%u.%u", static_cast<unsigned>(getpid()), counter++);
        tmp.assign(prefix).append(suffix);
        // Made for the caller alone; the old file's owner and mode follow.
        file.Reset(openat(dirFd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          hasOld ? 0600 : 0644));
        if (!file.Valid() && errno != EEXIST) return static_cast<LONG>(ErrnoToWin32(errno));
    }
    if (!file.Valid()) return ERROR_ALREADY_EXISTS;
    const int fd = file.Get();
    auto fail = [&](LONG r) {
        file.Reset();
        unlinkat(dirFd, tmp.c_str(), 0);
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
    // The pieces in order, up to kBatch of them a call; a short write goes
    // on from the byte where it stopped.
    constexpr int kBatch = 64;
    size_t piece = 0, at = 0;  // the next byte to write: pieces[piece][at]
    int err = 0;
    for (;;) {
        struct iovec iov[kBatch];
        int n = 0;
        for (size_t i = piece; i < pieces.size() && n < kBatch; ++i) {
            const size_t skip = i == piece ? at : 0;
            if (pieces[i].size() == skip) continue;
            iov[n].iov_base = const_cast<char*>(pieces[i].data() + skip);
            iov[n].iov_len = pieces[i].size() - skip;
            ++n;
        }
        if (n == 0) break;
        const ssize_t w = writev(fd, iov, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        for (size_t left = static_cast<size_t>(w); left > 0;) {
            const size_t rest = pieces[piece].size() - at;
            if (left < rest) {
                at += left;
                break;
            }
            left -= rest;
            ++piece;
            at = 0;
        }
    }
    if (!err && fsync(fd) != 0) err = errno;
    WalkBeforeAct(target.name);
    if (!err && renameat(dirFd, tmp.c_str(), dirFd, target.name.c_str()) != 0) err = errno;
    if (err) return fail(static_cast<LONG>(ErrnoToWin32(err)));
    const UniqueFd folder(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) fsync(folder.Get());
    NoteWrittenFolder(dirFd, folderKey);
    if (keptFd != nullptr) *keptFd = file.Release();
    return ERROR_SUCCESS;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
