/* An LD_PRELOAD shim for the race harness: it counts the calls of the
 * file-system functions that take a name (the steps of a path walk and what
 * acts on the last step) and, right after the Nth one returns, exchanges two
 * names once, as another account would between two steps. A run without a
 * swap tells the harness how many such calls one run makes; a run per N then
 * puts the swap behind every single call in turn.
 *
 * Environment:
 *   VTL_SWAP_ROOT   only calls on names under this folder, relative names and
 *                   names relative to a descriptor count
 *   VTL_SWAP_AT     the call after which to swap (0 or unset: never)
 *   VTL_SWAP_A, VTL_SWAP_B   the two names exchanged (renameat2 RENAME_EXCHANGE)
 *   VTL_SWAP_REPORT a file that gets "CALLS SWAPPED\n" at exit
 *   VTL_SWAP_TRACE  set: each counted call on standard error ("swap-shim: N name path")
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static atomic_long g_calls;
static atomic_int g_swapped;
static long g_swapAt;
static const char* g_root;
static size_t g_rootLen;
static const char* g_a;
static const char* g_b;
static const char* g_report;
static int g_trace;
static __thread int t_inside;

__attribute__((constructor)) static void ShimInit(void) {
    const char* at = getenv("VTL_SWAP_AT");
    g_swapAt = at != NULL ? atol(at) : 0;
    g_root = getenv("VTL_SWAP_ROOT");
    g_rootLen = g_root != NULL ? strlen(g_root) : 0;
    g_a = getenv("VTL_SWAP_A");
    g_b = getenv("VTL_SWAP_B");
    g_report = getenv("VTL_SWAP_REPORT");
    g_trace = getenv("VTL_SWAP_TRACE") != NULL;
}

/* Written with raw system calls: nothing here may count itself. */
static void WriteReport(void) {
    if (g_report == NULL) return;
    char text[64];
    int n = snprintf(text, sizeof text, "%ld %d\n", atomic_load(&g_calls), atomic_load(&g_swapped));
    long fd = syscall(SYS_openat, AT_FDCWD, g_report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (n > 0) (void)!syscall(SYS_write, fd, text, (size_t)n);
    syscall(SYS_close, fd);
}

__attribute__((destructor)) static void ShimFini(void) { WriteReport(); }

static int Counts(int dirfd, const char* path) {
    if (t_inside || path == NULL) return 0;
    if (dirfd != AT_FDCWD && path[0] != '/') return 1;
    if (path[0] != '/') return 1;
    return g_rootLen > 0 && strncmp(path, g_root, g_rootLen) == 0;
}

/* Called after each call that counts: the swap behind the chosen one. */
static void AfterCallOf(const char* fn, int dirfd, const char* path) {
    if (!Counts(dirfd, path)) return;
    long n = atomic_fetch_add(&g_calls, 1) + 1;
    if (g_trace) {
        char line[4200];
        int len = snprintf(line, sizeof line, "swap-shim: %ld %s %d %s%s\n", n, fn, dirfd, path,
                           n == g_swapAt ? " (swap after it)" : "");
        if (len > 0) (void)!syscall(SYS_write, 2, line, (size_t)(len < (int)sizeof line ? len : (int)sizeof line - 1));
    }
    if (n != g_swapAt || g_a == NULL || g_b == NULL) return;
    if (syscall(SYS_renameat2, AT_FDCWD, g_a, AT_FDCWD, g_b, 2 /* RENAME_EXCHANGE */) == 0) {
        atomic_store(&g_swapped, 1);
        WriteReport();
    }
}

/* The next definition of the function (the C library's), typed as the
 * wrapper is declared. */
#define AfterCall(dirfd, path) AfterCallOf(__func__, dirfd, path)

#define REAL(name)                                                \
    static __typeof__(name)* real_##name;                         \
    if (real_##name == NULL) {                                    \
        t_inside++;                                               \
        *(void**)&real_##name = dlsym(RTLD_NEXT, #name);          \
        t_inside--;                                               \
    }

#define MODE_ARG(flags)                                                   \
    mode_t mode = 0;                                                      \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                              \
        va_list ap;                                                       \
        va_start(ap, flags);                                              \
        mode = (mode_t)va_arg(ap, int);                                   \
        va_end(ap);                                                       \
    }

#define WRAP_OPEN(name)                                                   \
    int name(const char* path, int flags, ...) {                          \
        MODE_ARG(flags)                                                   \
        REAL(name)                        \
        int r = real_##name(path, flags, mode);                           \
        AfterCall(AT_FDCWD, path);                                        \
        return r;                                                         \
    }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                                 \
    int name(int dirfd, const char* path, int flags, ...) {               \
        MODE_ARG(flags)                                                   \
        REAL(name)                   \
        int r = real_##name(dirfd, path, flags, mode);                    \
        AfterCall(dirfd, path);                                           \
        return r;                                                         \
    }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

int __open_2(const char* path, int flags) {
    REAL(__open_2)
    int r = real___open_2(path, flags);
    AfterCall(AT_FDCWD, path);
    return r;
}
int __openat_2(int dirfd, const char* path, int flags) {
    REAL(__openat_2)
    int r = real___openat_2(dirfd, path, flags);
    AfterCall(dirfd, path);
    return r;
}

FILE* fopen(const char* path, const char* how) {
    REAL(fopen)
    FILE* r = real_fopen(path, how);
    AfterCall(AT_FDCWD, path);
    return r;
}
FILE* fopen64(const char* path, const char* how) {
    REAL(fopen64)
    FILE* r = real_fopen64(path, how);
    AfterCall(AT_FDCWD, path);
    return r;
}

/* One name: stat, lstat, readlink, unlink, rmdir, mkdir, chmod, ... */
#define WRAP_PATH(ret, name, params, args)   \
    ret name params {                        \
        REAL(name)            \
        ret r = real_##name args;            \
        AfterCall(AT_FDCWD, path);           \
        return r;                            \
    }
/* A name relative to a descriptor. */
#define WRAP_AT(ret, name, params, args)     \
    ret name params {                        \
        REAL(name)            \
        ret r = real_##name args;            \
        AfterCall(dirfd, path);              \
        return r;                            \
    }
/* Two names: the call counts once. */
#define WRAP_TWO(ret, name, params, args)    \
    ret name params {                        \
        REAL(name)            \
        ret r = real_##name args;            \
        if (Counts(AT_FDCWD, path)) AfterCall(AT_FDCWD, path); \
        else AfterCall(AT_FDCWD, path2);     \
        return r;                            \
    }
#define WRAP_TWO_AT(ret, name, params, args) \
    ret name params {                        \
        REAL(name)            \
        ret r = real_##name args;            \
        if (Counts(dirfd, path)) AfterCall(dirfd, path); \
        else AfterCall(dirfd2, path2);       \
        return r;                            \
    }

int __open_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
WRAP_PATH(int, stat, (const char* path, struct stat* st), (path, st))
WRAP_PATH(int, lstat, (const char* path, struct stat* st), (path, st))
WRAP_PATH(int, stat64, (const char* path, struct stat64* st), (path, st))
WRAP_PATH(int, lstat64, (const char* path, struct stat64* st), (path, st))
WRAP_AT(int, fstatat, (int dirfd, const char* path, struct stat* st, int flags), (dirfd, path, st, flags))
WRAP_AT(int, fstatat64, (int dirfd, const char* path, struct stat64* st, int flags), (dirfd, path, st, flags))
WRAP_AT(int, statx, (int dirfd, const char* path, int flags, unsigned mask, struct statx* st),
        (dirfd, path, flags, mask, st))
WRAP_PATH(int, access, (const char* path, int how), (path, how))
WRAP_AT(int, faccessat, (int dirfd, const char* path, int how, int flags), (dirfd, path, how, flags))
WRAP_PATH(ssize_t, readlink, (const char* path, char* buf, size_t size), (path, buf, size))
WRAP_AT(ssize_t, readlinkat, (int dirfd, const char* path, char* buf, size_t size), (dirfd, path, buf, size))
WRAP_PATH(char*, realpath, (const char* path, char* resolved), (path, resolved))
WRAP_PATH(int, unlink, (const char* path), (path))
WRAP_AT(int, unlinkat, (int dirfd, const char* path, int flags), (dirfd, path, flags))
WRAP_PATH(int, rmdir, (const char* path), (path))
WRAP_PATH(int, mkdir, (const char* path, mode_t mode), (path, mode))
WRAP_AT(int, mkdirat, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode))
WRAP_PATH(int, chmod, (const char* path, mode_t mode), (path, mode))
WRAP_AT(int, fchmodat, (int dirfd, const char* path, mode_t mode, int flags), (dirfd, path, mode, flags))
WRAP_PATH(int, chown, (const char* path, uid_t u, gid_t g), (path, u, g))
WRAP_PATH(int, lchown, (const char* path, uid_t u, gid_t g), (path, u, g))
WRAP_AT(int, fchownat, (int dirfd, const char* path, uid_t u, gid_t g, int flags), (dirfd, path, u, g, flags))
WRAP_PATH(int, truncate, (const char* path, off_t len), (path, len))
WRAP_AT(int, utimensat, (int dirfd, const char* path, const struct timespec t[2], int flags), (dirfd, path, t, flags))
WRAP_PATH(DIR*, opendir, (const char* path), (path))
WRAP_TWO(int, rename, (const char* path, const char* path2), (path, path2))
WRAP_TWO(int, link, (const char* path, const char* path2), (path, path2))
WRAP_TWO(int, symlink, (const char* path, const char* path2), (path, path2))
WRAP_TWO_AT(int, renameat, (int dirfd, const char* path, int dirfd2, const char* path2), (dirfd, path, dirfd2, path2))
WRAP_TWO_AT(int, renameat2, (int dirfd, const char* path, int dirfd2, const char* path2, unsigned flags),
            (dirfd, path, dirfd2, path2, flags))
WRAP_TWO_AT(int, linkat, (int dirfd, const char* path, int dirfd2, const char* path2, int flags),
            (dirfd, path, dirfd2, path2, flags))
int symlinkat(const char* target, int dirfd, const char* path) {
    REAL(symlinkat)
    int r = real_symlinkat(target, dirfd, path);
    AfterCall(dirfd, path);
    return r;
}
