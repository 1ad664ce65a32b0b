// The registry file behind the posix registry functions: where it is, the
// parsed file kept while it is unchanged, and every write under its lock.
//
// The file is the user's data. Only a regular file of at most
// kMaxRegistryFileBytes is read (opened without blocking); one that does not
// parse completely is refused, never rewritten: every call that needs it fails
// (ERROR_REGISTRY_CORRUPT) until the file is repaired, and CheckRegistryFile
// tells the line and what is wrong there. A write changes only the lines of
// what it changes (reg_edit.h), so everything else in the file stays byte for
// byte.
//
// Reading keeps the parsed file in memory and parses it again only when the
// file changed (device, inode, size, modification and change times). The cache
// holds the parsed file open, so its inode number can't be reused by a later
// file and a replaced file is always seen as changed. While the file is
// unchanged a call costs one stat of its name, and a value's data kept in the
// text (hex lists) is decoded once.
//
// Every write takes the file's write lock ("<file>.lock", write_lock.h: made
// 0600, never through a link, a wait of at most 5 s, then
// ERROR_LOCK_VIOLATION), re-reads the current file, applies the change and
// replaces the file atomically (replace_file.h: temporary file in the same
// folder, fsync, rename; owner, group and mode kept; a read-only file
// refused), so that two processes never lose a write and a killed writer
// leaves the old or the new file. A registry file that is a link of the
// caller's is written through to its target, which keeps the link; a link of
// another account is neither read nor written (ERROR_ACCESS_DENIED).
#include "platform/posix/reg_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/posix/file_read.h"
#include "platform/posix/no_throw.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/walk.h"
#include "platform/posix/reg_edit.h"
#include "platform/posix/replace_file.h"
#include "platform/posix/write_lock.h"
#include "platform/registry_file.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

struct Store {
    std::mutex mu;
    // What the last look at the file found: valid when it still holds for
    // (path, id); the parsed document when the file was read, else the reason
    // it is refused.
    bool valid = false;
    std::string path;
    bool hasId = false;
    FileId id;
    UniqueFd fd;  // open on the parsed file
    bool settled = false;  // the parse may be trusted while id holds (SettledClock)
    // This process wrote the document as it is, and the change is not
    // settled: the file is kept while it still holds the document's bytes.
    bool wrote = false;
    bool fromImage = false;
    unsigned long imageGeneration = 0;
    RegistryFileState state = RegistryFileState::kNoVariable;
    LONG status = ERROR_SUCCESS;  // what a call that needs the file answers
    size_t damageLine = 0;
    std::string problem;
    RegDocument doc;
    // The data of values of doc whose data is in the text, decoded at their
    // first query; emptied whenever doc is replaced or changed.
    std::unordered_map<const RegValue*, std::vector<BYTE>> decoded;
};

// Destroyed when the module is unloaded or the process exits, so that a host
// that loads and unloads the module does not leak the parsed registry.
Store& TheStore() {
    static Store s;
    return s;
}

// The in-memory registry of SetRegistryImage (guarded by the store's mutex).
std::string* g_image = nullptr;
unsigned long g_imageGeneration = 0;

void Invalidate(Store& s) {
    s.fd.Reset();
    s.valid = false;
    s.settled = false;
    s.wrote = false;
    s.hasId = false;
    s.fromImage = false;
    s.damageLine = 0;
    s.problem.clear();
    s.decoded.clear();
    s.doc = RegDocument();  // no tree, no lines: what a refused file reads as
}

// The most pieces a write hands to ReplaceFileAtomically (RegDocumentPieces).
constexpr size_t kMaxWritePieces = 4096;

// The document's bytes as pieces: runs of its text as read and what edits
// added, or, when they are too scattered or the file is UTF-16, one piece
// of *joined, which then holds all of it.
std::vector<std::string_view> DocumentPieces(const RegDocument& doc, std::string* joined) {
    std::vector<std::string_view> pieces;
    if (!RegDocumentPieces(doc, kMaxWritePieces, &pieces)) {
        *joined = RegDocumentBytes(doc);
        pieces.assign(1, *joined);
    }
    return pieces;
}

void Refuse(Store& s, RegistryFileState state, LONG status, std::string problem) {
    s.state = state;
    s.status = status;
    s.problem = std::move(problem);
}

// Parses bytes as the registry (mutex held, s invalidated).
void Parse(Store& s, std::string&& bytes) {
    RegDamage damage;
    if (ParseRegDocument(std::move(bytes), &s.doc, &damage)) {
        s.state = RegistryFileState::kOk;
        s.status = ERROR_SUCCESS;
        return;
    }
    s.doc = RegDocument();  // nothing of a damaged file is read
    s.damageLine = damage.line;
    Refuse(s, RegistryFileState::kDamaged, ERROR_REGISTRY_CORRUPT, damage.what);
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

std::string TooLargeProblem(unsigned long long size) {
    return "it has " + std::to_string(size) + " bytes; a registry file may have at most " +
           std::to_string(kMaxRegistryFileBytes) + " (16 MiB)";
}

// Makes s the current state of the registry file at path (mutex held) and
// returns what a call that needs the file answers. With at, the file is what
// at holds (a write target looked at again under its lock), not a new walk
// of path.
LONG Load(Store& s, const std::string& path, const Walked* at = nullptr) {
    if (g_image != nullptr) {
        if (s.valid && s.fromImage && s.imageGeneration == g_imageGeneration) return s.status;
        Invalidate(s);
        Parse(s, std::string(*g_image));
        s.fromImage = true;
        s.imageGeneration = g_imageGeneration;
        s.valid = true;
        return s.status;
    }
    if (path.empty()) {
        if (s.valid && !s.fromImage && s.state == RegistryFileState::kNoVariable) return s.status;
        Invalidate(s);
        Refuse(s, RegistryFileState::kNoVariable, ERROR_SUCCESS, "VTL_REGISTRY_FILE is not set");
        s.path.clear();
        s.valid = true;
        return s.status;
    }
    // A file read before and unchanged since: one stat of the name shows
    // that it still leads to the very file held open (device and inode; the
    // open descriptor keeps the inode number from being reused) with the
    // size, mtime and ctime it was read with. Any write, and a touch that
    // puts the mtime back, moves the ctime. Whichever way the name leads
    // there now, it is the file already read; anything else is walked below.
    // A parse of a file changed within the clock's tick it was read in is
    // not trusted: a second change of the same size in that tick can leave
    // all of these as they were (SettledClock, file_read.h).
    // The file this process wrote is kept, unsettled, while it holds the
    // document's bytes (read back and compared, not parsed).
    const SettledClock clock;
    auto unchanged = [&](const struct stat& st, bool mayTrust) {
        if (!(IdOf(st) == s.id)) return false;
        if (s.settled) return true;
        if (!s.wrote) return false;
        std::string joined;
        if (!FileHolds(s.fd.Get(), DocumentPieces(s.doc, &joined))) {
            s.wrote = false;  // changed since: read it again, without a second comparison
            return false;
        }
        if (mayTrust && clock.Settled(st)) {
            s.settled = true;
            s.wrote = false;
        }
        return true;
    };
    if (at == nullptr && s.valid && !s.fromImage && s.hasId && s.fd.Valid() && s.path == path) {
        struct stat now;
        if (stat(path.c_str(), &now) == 0 && unchanged(now, true)) return s.status;
    }
    // The path is walked by descriptors (walk.h): a link is followed only
    // where a write would go through it, at every step of the path.
    Walked own;
    const Walked* found = at;
    int err = 0;
    if (found == nullptr) {
        err = FindPath(path.c_str(), &own);
        found = &own;
    }
    if (err == ELOOP || err == ENOMEM) {
        Invalidate(s);
        s.path = path;
        Refuse(s, RegistryFileState::kUnreadable, err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED,
               err == ENOMEM ? "not enough memory to read it"
                             : "it is a symbolic link that another account owns (or a loop of links), which is not "
                               "followed");
        s.valid = false;  // looked at again at every call
        return s.status;
    }
    if (err != 0 || !found->Exists()) {
        const bool missing = err == 0 || err == ENOENT || err == ENOTDIR;
        if (s.valid && !s.fromImage && s.path == path && !s.hasId && missing &&
            s.state == RegistryFileState::kMissing)
            return s.status;
        Invalidate(s);
        s.path = path;
        if (missing) {
            Refuse(s, RegistryFileState::kMissing, ERROR_SUCCESS, "no such file");
            NewRegDocument(&s.doc);  // what the first write starts from
        } else Refuse(s, RegistryFileState::kUnreadable, static_cast<LONG>(ErrnoToWin32(err)), strerror(err));
        s.valid = true;
        return s.status;
    }
    const struct stat& st = found->info;
    if (S_ISLNK(st.st_mode)) {
        // A link put at the name since the walk that found the file (Load
        // under the write lock looks at the name again): not followed.
        Invalidate(s);
        s.path = path;
        Refuse(s, RegistryFileState::kUnreadable, ERROR_ACCESS_DENIED,
               "it is a symbolic link that another account owns (or a loop of links), which is not followed");
        s.valid = false;
        return s.status;
    }
    // With at, the status was taken before the clock was read.
    if (s.valid && !s.fromImage && s.path == path && s.hasId &&
        (s.fd.Valid() ? unchanged(st, at == nullptr) : IdOf(st) == s.id))
        return s.status;
    Invalidate(s);
    s.path = path;
    s.hasId = true;
    s.id = IdOf(st);
    if (!S_ISREG(st.st_mode)) {
        Refuse(s, RegistryFileState::kNotRegular, ERROR_REGISTRY_IO_FAILED,
               std::string("it is ") + KindOf(st.st_mode) + ", not a regular file");
        s.valid = true;
        return s.status;
    }
    std::string bytes;
    err = 0;
    struct stat fst;
    int fd = -1;
    // Room for the lines of a few edits, which are appended to the text.
    constexpr size_t kEditRoom = 64 * 1024;
    switch (ReadWalkedFile(*found, kMaxRegistryFileBytes, &bytes, &err, &fst, &fd, kEditRoom)) {
        case FileReadStatus::kOk:
            s.fd.Reset(fd);
            s.id = IdOf(fst);
            // With at, the status was taken before the clock was read.
            s.settled = at == nullptr && clock.Settled(fst);
            Parse(s, std::move(bytes));
            break;
        case FileReadStatus::kMissing:  // removed since the stat: look again next time
            Refuse(s, RegistryFileState::kMissing, ERROR_SUCCESS, "no such file");
            NewRegDocument(&s.doc);
            return s.status;
        case FileReadStatus::kNotRegular:
            Refuse(s, RegistryFileState::kNotRegular, ERROR_REGISTRY_IO_FAILED, "it is not a regular file");
            break;
        case FileReadStatus::kTooLarge:
            Refuse(s, RegistryFileState::kTooLarge, ERROR_REGISTRY_IO_FAILED,
                   TooLargeProblem(static_cast<unsigned long long>(st.st_size)));
            break;
        case FileReadStatus::kNoMemory:  // not kept: the next call tries again
            Refuse(s, RegistryFileState::kUnreadable, ERROR_NOT_ENOUGH_MEMORY, "not enough memory to read it");
            return s.status;
        case FileReadStatus::kFailed:
            Refuse(s, RegistryFileState::kUnreadable,
                   err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED, strerror(err));
            break;
    }
    s.valid = true;
    return s.status;
}

// The document's bytes in one string, from its pieces where it has them.
std::string JoinedBytes(const RegDocument& doc) {
    std::string bytes;
    const std::vector<std::string_view> pieces = DocumentPieces(doc, &bytes);
    if (!bytes.empty()) return bytes;
    size_t n = 0;
    for (const std::string_view& p : pieces) n += p.size();
    std::string out;
    out.reserve(n);
    for (const std::string_view& p : pieces) out += p;
    return out;
}

// Replaces the registry file (path, whose write target is target) by the
// document (ReplaceFileAtomically). A document whose text would pass the
// cap that reading holds to is not written (ERROR_FILE_TOO_LARGE): the file
// could not be read back. On success s holds the new file as its cache.
LONG WriteAtomically(Store& s, const std::string& path, const Walked& target) {
    int kept = -1;
    // The lines the document holds as they were read go from its text as
    // they are; a copy of the whole file only when they are too scattered.
    std::string bytes;
    LONG r = ReplaceFileAtomically(target, DocumentPieces(s.doc, &bytes), kMaxRegistryFileBytes, &kept);
    if (r != ERROR_SUCCESS) return r;
    UniqueFd fd(kept);
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        Invalidate(s);
        return ERROR_SUCCESS;
    }
    s.fd = std::move(fd);
    s.path = path;
    s.hasId = true;
    s.id = IdOf(st);
    s.settled = false;  // changed just now, within the current tick
    s.wrote = true;
    s.state = RegistryFileState::kOk;
    s.status = ERROR_SUCCESS;
    s.valid = true;
    return ERROR_SUCCESS;
}

// Runs change on the current document under the file's write lock and
// writes the file when it reports a change. A refused file is neither locked
// nor written. change returns a Win32 error; a document that a failed change
// may have touched is read again at the next call.
LONG Mutate(Store& s, const std::function<LONG(RegDocument&, bool*)>& change) {
    auto run = [&](const std::function<LONG()>& write) -> LONG {
        bool changed = false;
        LONG r;
        s.decoded.clear();  // change may set values in place
        try {
            r = change(s.doc, &changed);
            if (r == ERROR_SUCCESS && changed) r = write();
        } catch (...) {
            Invalidate(s);
            throw;
        }
        if (r != ERROR_SUCCESS) Invalidate(s);
        return r;
    };
    if (g_image != nullptr) {
        if (LONG st = Load(s, std::string())) return st;
        return run([&] {
            *g_image = JoinedBytes(s.doc);
            s.imageGeneration = ++g_imageGeneration;
            return static_cast<LONG>(ERROR_SUCCESS);
        });
    }
    const std::string path = RegistryFilePath();
    if (path.empty()) return ERROR_ACCESS_DENIED;
    if (LONG st = Load(s, path)) return st;  // refused: no lock file is made for it
    // A link is written through to its target, under the target's lock.
    Walked target;
    if (LONG r = ResolveWriteTarget(path, &target)) return r;
    WriteLock lock;
    if (LONG r = lock.Acquire(target)) return r;
    // Another process may have changed it meanwhile: read again what is at
    // the target's name now, the very file that the write replaces.
    Walked now;
    if (const int err = Reexamine(target, &now)) return static_cast<LONG>(ErrnoToWin32(err));
    if (LONG st = Load(s, path, &now)) return st;
    return run([&] { return WriteAtomically(s, path, target); });
}

}  // namespace

std::mutex& RegistryMutex() { return TheStore().mu; }

RegData RegistryValueData(const RegValue& value) {
    if (!value.DataInText()) return value.StoredData();
    Store& s = TheStore();
    auto it = s.decoded.find(&value);
    if (it == s.decoded.end()) {
        std::vector<BYTE> bytes;
        RegValueData(s.doc.tree, value, &bytes);
        it = s.decoded.emplace(&value, std::move(bytes)).first;
    }
    return RegData(it->second.data(), it->second.size());
}

LONG LoadRegistry(const RegDocument** doc) {
    Store& s = TheStore();
    const LONG r = Load(s, RegistryFilePath());
    *doc = &s.doc;
    return r;
}

LONG ChangeRegistry(const std::function<LONG(RegDocument&, bool*)>& change) { return Mutate(TheStore(), change); }

std::string RegistryFilePath() {
    const char* v = getenv("VTL_REGISTRY_FILE");
    return v && *v ? std::string(v) : std::string();
}

LONG ImportRegText(const std::string& bytes) {
    return NoThrowStatus([&] {
        Store& s = TheStore();
        std::lock_guard<std::mutex> lock(s.mu);
        return Mutate(s, [&](RegDocument& doc, bool* changed) {
            RegDamage damage;
            *changed = true;
            return RegDocImport(&doc, bytes, &damage);
        });
    });
}

void SetRegistryImage(std::string* image) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    g_image = image;
    ++g_imageGeneration;
    Invalidate(s);
}

}  // namespace posix

RegistryFileReport CheckRegistryFile() {
    using namespace posix;
    RegistryFileReport report;
    bool image = true;  // until known: name no file
    try {
        Store& s = TheStore();
        std::lock_guard<std::mutex> lock(s.mu);
        image = g_image != nullptr;
        const std::string path = image ? std::string() : RegistryFilePath();
        Load(s, path);
        report.state = s.state;
        report.path = path;
        report.line = s.damageLine;
        report.problem = s.problem;
    } catch (...) {
        report = RegistryFileReport();
        report.state = RegistryFileState::kUnreadable;
        // Each part as far as memory allows: the name of the file first, so
        // that the report says which file could not be read.
        try {
            if (!image) report.path = RegistryFilePath();
        } catch (...) {
        }
        try {
            report.problem = "not enough memory to read it";
        } catch (...) {
        }
    }
    return report;
}

}  // namespace platform
}  // namespace vtl

