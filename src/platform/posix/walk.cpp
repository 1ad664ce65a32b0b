// The walk by descriptors (walk.h).
#include "platform/posix/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

std::atomic<WalkStepHook> g_hook{nullptr};
std::atomic<void*> g_hookContext{nullptr};

void Step(const char* name) {
    const WalkStepHook hook = g_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(name, g_hookContext.load(std::memory_order_acquire));
}

// Without openat2 (kernels before 5.6, or a filter that refuses it) every
// path is walked name by name.
std::atomic<bool> g_noOpenat2{false};

int OpenNoLinks(const char* path, int flags) {
    if (g_noOpenat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // EPERM: a seccomp filter that refuses the call; never the file's answer
        // to RESOLVE_NO_SYMLINKS without O_CREAT.
        if (errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return static_cast<int>(fd);
}

// The walk proper; may throw std::bad_alloc (the names).
int Walk(const char* path, LastLink last, Walked* out) {
    if (path == nullptr || path[0] == 0) return ENOENT;
    std::string rest = path;
    size_t pos = 0;
    UniqueFd cur(open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.Valid()) return errno;
    int hops = 0;
    for (;;) {
        while (pos < rest.size() && rest[pos] == '/') ++pos;
        size_t end = rest.find('/', pos);
        if (end == std::string::npos) end = rest.size();
        size_t after = end;
        while (after < rest.size() && rest[after] == '/') ++after;
        const bool isLast = after == rest.size();
        const bool mustBeFolder = isLast && after > end;  // "name/"
        const std::string name = rest.substr(pos, end - pos);
        pos = after;
        if (name.empty() || name == "." || name == "..") {
            // The path names a folder itself ("/", "dir/." or "dir/.."): the
            // object is that folder, which holds itself as ".".
            if (name == "..") {
                UniqueFd up(openat(cur.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!up.Valid()) return errno;
                cur = std::move(up);
            }
            if (!isLast) continue;
            UniqueFd self(openat(cur.Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!self.Valid() || fstat(self.Get(), &out->info) != 0) return errno;
            out->folder = std::move(cur);
            out->name = ".";
            out->object = std::move(self);
            out->linkTrusted = false;
            return 0;
        }
        if (!isLast) {
            // The common step: a real folder, opened as one, costs one call.
            UniqueFd dir(openat(cur.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
            if (dir.Valid()) {
                Step(name.c_str());
                cur = std::move(dir);
                continue;
            }
            if (errno != ENOTDIR) return errno;  // ENOTDIR: a link, or not a folder
        }
        UniqueFd fd(openat(cur.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == ENOENT && isLast) {
                out->folder = std::move(cur);
                out->name = name;
                out->object.Reset();
                out->linkTrusted = false;
                return 0;
            }
            return errno;
        }
        struct stat st;
        if (fstat(fd.Get(), &st) != 0) return errno;
        Step(name.c_str());
        if (S_ISLNK(st.st_mode)) {
            const bool trusted = LinkPassesRule(cur.Get(), st);
            if (isLast && !mustBeFolder && last == LastLink::kKeep) {
                out->folder = std::move(cur);
                out->name = name;
                out->object = std::move(fd);
                out->info = st;
                out->linkTrusted = trusted;
                return 0;
            }
            if (!trusted || ++hops > kMaxLinkHops) return ELOOP;
            // The target as the checked link holds it, not as its name
            // holds it now.
            char target[PATH_MAX];
            const ssize_t n = readlinkat(fd.Get(), "", target, sizeof target);
            if (n < 0) return errno;
            if (static_cast<size_t>(n) >= sizeof target) return ENAMETOOLONG;
            if (n == 0) return ENOENT;
            std::string next(target, static_cast<size_t>(n));
            if (mustBeFolder) next += '/';
            if (!isLast) next += '/' + rest.substr(pos);
            rest.swap(next);
            pos = 0;
            if (rest[0] == '/') {
                cur.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!cur.Valid()) return errno;
            }
            continue;
        }
        if (isLast) {
            if (mustBeFolder && !S_ISDIR(st.st_mode)) return ENOTDIR;
            out->folder = std::move(cur);
            out->name = name;
            out->object = std::move(fd);
            out->info = st;
            out->linkTrusted = false;
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        cur = std::move(fd);  // a folder after all (put there since the first open)
    }
}

}  // namespace

int WalkPath(const char* path, LastLink last, Walked* out) {
    try {
        return Walk(path, last, out);
    } catch (...) {  // std::bad_alloc, std::length_error: the names
        return ENOMEM;
    }
}

int FindPath(const char* path, Walked* out) {
    if (path != nullptr && path[0] != 0) {
        UniqueFd fd(OpenNoLinks(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // With O_PATH | O_NOFOLLOW a link at the end comes back as itself:
        // that one is for the walk to judge.
        if (fd.Valid() && fstat(fd.Get(), &out->info) == 0 && !S_ISLNK(out->info.st_mode)) {
            out->folder.Reset();
            out->name.clear();
            out->object = std::move(fd);
            out->linkTrusted = false;
            return 0;
        }
    }
    return WalkPath(path, LastLink::kFollow, out);
}

bool LinkPassesRule(int folderFd, const struct stat& info) {
    if (info.st_uid == geteuid()) return true;
    struct stat dir;
    return fstat(folderFd, &dir) == 0 && dir.st_uid == info.st_uid;
}

bool HardLinkRefused(int folderFd, const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_nlink <= 1) return false;
    struct stat dir;
    if (fstat(folderFd, &dir) != 0) return true;  // can't tell: refused
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int ReopenObject(int pathFd, int folderFd, const std::string& name, const struct stat& info, int flags) {
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd);
    // Not O_NOFOLLOW: the /proc entry is the kernel's own link to the object.
    const int fd = open(self, (flags & ~O_NOFOLLOW) | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT) return fd;
    UniqueFd byName(openat(folderFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!byName.Valid()) return -1;
    struct stat now;
    if (fstat(byName.Get(), &now) != 0) return -1;
    if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
        errno = EAGAIN;  // swapped since the walk
        return -1;
    }
    return byName.Release();
}

namespace {

// Makes the file at path where no link is on the way to its folder: the
// folder opened with openat2(RESOLVE_NO_SYMLINKS), the file made in it with
// O_EXCL (a link at the name is EEXIST). Needs no allocation: the folder
// part is copied on the stack. -1 with errno (ELOOP, ENOSYS: walk instead).
int CreateNoLinks(const char* path, int flags, mode_t mode, Opened* out) {
    const size_t n = strlen(path);
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const size_t nameLen = n - static_cast<size_t>(name - path);
    if (nameLen == 0 || nameLen > NAME_MAX || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        errno = ENOSYS;  // "dir/", "dir/.": left to the walk
        return -1;
    }
    char folder[PATH_MAX];
    const size_t folderLen = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (folderLen >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (folderLen == 0) {
        folder[0] = '.';
        folder[1] = 0;
    } else {
        memcpy(folder, path, folderLen);
        folder[folderLen] = 0;
    }
    UniqueFd dir(OpenNoLinks(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return -1;
    WalkBeforeAct(name);
    UniqueFd fd(openat(dir.Get(), name, flags | O_CREAT | O_EXCL, mode));
    if (!fd.Valid()) return -1;
    out->fd = std::move(fd);
    out->created = true;
    out->madeIn = std::move(dir);
    memcpy(out->madeName, name, nameLen + 1);
    return out->fd.Get();
}

}  // namespace

int OpenByRule(const char* path, const OpenRequest& request, Opened* out) {
    const int base = (request.flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    out->created = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // No link anywhere on the way: the kernel walks it in one call.
        bool walk = false;
        if (!request.exclusive) {
            UniqueFd fd(OpenNoLinks(path, base));
            if (fd.Valid()) {
                out->fd = std::move(fd);
                return out->fd.Get();
            }
            if (errno == ELOOP || errno == ENOSYS) walk = true;
            else if (errno != ENOENT || !request.create) return -1;
        }
        if (!walk) {
            if (CreateNoLinks(path, base, request.mode, out) >= 0) return out->fd.Get();
            if (errno == EEXIST && !request.exclusive) continue;  // made meanwhile, or a link there: open it
            if (errno != ELOOP && errno != ENOSYS) return -1;
        }
        Walked w;
        if (const int err = WalkPath(path, request.exclusive ? LastLink::kKeep : LastLink::kFollow, &w)) {
            errno = err;
            return -1;
        }
        if (w.Exists()) {
            if (request.exclusive) {
                errno = EEXIST;
                return -1;
            }
            WalkBeforeAct(w.name);
            UniqueFd fd(openat(w.folder.Get(), w.name.c_str(), base));
            if (!fd.Valid()) {
                if (errno == ELOOP || errno == ENOENT) continue;  // swapped since the walk: walk again
                return -1;
            }
            out->fd = std::move(fd);
            return out->fd.Get();
        }
        if (!request.create) {
            errno = ENOENT;
            return -1;
        }
        if (w.name.size() > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        WalkBeforeAct(w.name);
        UniqueFd fd(openat(w.folder.Get(), w.name.c_str(), base | O_CREAT | O_EXCL, request.mode));
        if (!fd.Valid()) {
            if (errno == EEXIST && !request.exclusive) continue;  // made meanwhile: open it
            return -1;
        }
        out->fd = std::move(fd);
        out->created = true;
        out->madeIn = std::move(w.folder);
        memcpy(out->madeName, w.name.c_str(), w.name.size() + 1);
        return out->fd.Get();
    }
    errno = EACCES;  // the name keeps changing under us
    return -1;
}

bool PosixNameUnmappable(const std::string& path) {
    return path.find('\\') != std::string::npos || !IsValidUtf8(path.data(), path.size());
}

void SetWalkStepHookForTesting(WalkStepHook hook, void* context) {
    g_hookContext.store(context, std::memory_order_release);
    g_hook.store(hook, std::memory_order_release);
}

void WalkBeforeAct(const char* name) { Step(name); }

}  // namespace posix
}  // namespace platform
}  // namespace vtl
