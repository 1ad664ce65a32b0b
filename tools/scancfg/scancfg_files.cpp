/*
 * Reads a whole file or standard input under a size limit, turns its bytes into UTF-8 text, and
 * writes text to a path through a temporary file and a rename. ReadInputFile hands over raw bytes;
 * DecodeText finds their encoding, checks them and has TextPosition say where a bad one stands.
 * WriteFileAtomically replaces an existing file only after the caller's isOurs has accepted its
 * content. These three report failure as a sentence in *error, and WhyWin32 or WhyErrno supplies
 * its ending from the system's code. No state is kept between calls.
 */
#include "scancfg_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <fcntl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "scancfg_fields.h"
#include "util/handle.h"
#include "util/utf.h"

namespace scancfg {

namespace {

const char kStdin[] = "standard input";

std::string Named(const std::string& path) { return path == "-" ? std::string(kStdin) : QuotePath(path); }

#ifdef _WIN32
std::wstring Wide(const std::string& s) {
    const vtl::util::WString w = vtl::util::Utf8ToUtf16(s);
    return std::wstring(w.begin(), w.end());
}

// Gives the tail of a sentence such as "cannot read X: it does not exist", hence the lower case
// and the missing full stop; WriteFileAtomically appends more words after it. A code without its
// own text keeps its number in the message.
std::string WhyWin32(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return "it does not exist";
        case ERROR_PATH_NOT_FOUND: return "its folder does not exist";
        case ERROR_ACCESS_DENIED: return "this account may not open it (access denied, or it is a folder)";
        // ReadInputFile shares the file for reading only, so a program that has it open for
        // writing leads here.
        case ERROR_SHARING_VIOLATION: return "another program holds it open; close that program and run again";
        case ERROR_DISK_FULL: return "the disk is full; free some space on it";
        case ERROR_WRITE_PROTECT: return "the disk is write-protected";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "the process ran out of memory";
        case ERROR_TOO_MANY_OPEN_FILES: return "the process may open no more files";
        case ERROR_INVALID_NAME: return "its name is not a valid file name";
        case ERROR_FILENAME_EXCED_RANGE: return "its path is too long";
        default: return "the system refused it (Win32 code " + std::to_string(code) + ")";
    }
}
#else
std::string WhyErrno(int e) {
    switch (e) {
        case ENOENT: return "it does not exist (or its folder does not)";
        case EACCES:
        case EPERM: return "this account may not open it (access denied by its mode or its folder's)";
        case EISDIR: return "it is a folder";
        case ENOTDIR: return "a part of its path is not a folder";
        case EMFILE:
        case ENFILE: return "the process may open no more files (ulimit -n); raise the limit";
        case ENOMEM: return "the process ran out of memory";
        case ENOSPC:
        case EDQUOT: return "the disk (or this account's quota) is full; free some space";
        case EROFS: return "the file system is read-only";
        case EFBIG: return "it would pass the file size limit of this process (ulimit -f)";
        case ENAMETOOLONG: return "its path is too long";
        case EIO: return "an input/output error of the disk";
        default: return std::strerror(e);
    }
}
#endif

}  // namespace

// Only kOk means that bytes holds the whole input. After a read error or an input over the limit
// it keeps the part read so far, which must not be used as a file's content.
ReadResult ReadInputFile(const std::string& path, size_t maxBytes, std::string* bytes, std::string* error) {
    bytes->clear();
    std::vector<char> buf(64 * 1024);
    const std::string name = Named(path);
    auto tooLarge = [&]() {
        *error = name + " has more than " + std::to_string(maxBytes) + " bytes, so it is no export (an export has a few kilobytes)";
        return ReadResult::kBad;
    };
#ifdef _WIN32
    // The dash takes the process's own input handle. GetStdHandle can answer null when the process
    // has no standard input, while CreateFileW answers INVALID_HANDLE_VALUE on failure, so both
    // values are tested below.
    HANDLE h = path == "-" ? GetStdHandle(STD_INPUT_HANDLE)
                           : CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        *error = "cannot read " + name + ": " + WhyWin32(GetLastError());
        return ReadResult::kUnreadable;
    }
    // Standard input stays open: it is not ours.
    const vtl::util::FileHandle opened(path != "-" ? h : INVALID_HANDLE_VALUE);
    ReadResult result = ReadResult::kOk;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) break;  // the end of a pipe
            *error = "cannot read " + name + ": " + WhyWin32(code);
            result = ReadResult::kUnreadable;
            break;
        }
        if (got == 0) break;
        bytes->append(buf.data(), got);
        // Tested after the append, so bytes can pass maxBytes by at most one buffer of 64 KiB
        // before the loop stops. A file of exactly maxBytes is accepted.
        if (bytes->size() > maxBytes) {
            result = tooLarge();
            break;
        }
    }
    return result;
#else
    // Descriptor 0 is standard input. It skips the checks on links, file type and size below, so a
    // pipe is accepted there and the limit is kept by the read loop alone.
    int fd = 0;
    if (path != "-") {
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link, which
        // leads to the owner check. O_NONBLOCK keeps the open from waiting for a writer when the
        // path is a named pipe; fstat then turns the pipe down.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP) {
            // A link is followed only when this account or root made it: another
            // account's link would choose what is imported.
            struct stat link;
            if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != geteuid() && link.st_uid != 0) {
                *error = "cannot read " + name + ": it is a symbolic link of another account (uid " +
                         std::to_string(link.st_uid) + "); give the path of the file itself";
                return ReadResult::kUnreadable;
            }
            // The second open leaves out O_NOFOLLOW and so follows the link. When lstat failed, or
            // ELOOP had another cause, this open supplies the errno for the message.
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) {
            *error = "cannot read " + name + ": " + WhyErrno(errno);
            return ReadResult::kUnreadable;
        }
        struct stat st;
        // fstat looks at the file already open, so the answer holds for the very file that is
        // read, even if the path has since been given to another.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            *error = "cannot read " + name + ": it is not a regular file (a folder, a pipe or a device)";
            return ReadResult::kUnreadable;
        }
        // Turns a large file away before any of it is read. The loop below counts again, because a
        // file can grow after fstat.
        if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
            close(fd);
            return tooLarge();
        }
        // A regular file reads at once; back to blocking reads for its data.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    ReadResult result = ReadResult::kOk;
    for (;;) {
        const ssize_t got = read(fd, buf.data(), buf.size());
        // A signal that arrives before any data is no error: the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = "cannot read " + name + ": " + WhyErrno(errno);
            result = ReadResult::kUnreadable;
            break;
        }
        if (got == 0) break;
        bytes->append(buf.data(), static_cast<size_t>(got));
        if (bytes->size() > maxBytes) {
            result = tooLarge();
            break;
        }
    }
    if (path != "-") close(fd);
    return result;
#endif
}

std::string TextPosition(const std::string& text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // a character's first byte
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool DecodeText(const std::string& bytes, std::string* text, std::string* error) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The size test comes first so that an empty or one-byte file is never indexed past its end. A
    // file that holds just the two-byte mark passes and gives empty text.
    const bool le = bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE;
    const bool be = bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF;
    if (le || be) {
        if (bytes.size() % 2 != 0) {
            *error = std::string("the file is UTF-16") + (le ? "LE" : "BE") + " but has an odd number of bytes (cut short?)";
            return false;
        }
        // Units are put together from bytes by hand, so the result doesn't depend on the byte
        // order of the machine. The bytes 41 00 in LE and 00 41 in BE both give 0x41. The loop
        // starts at 2 to leave out the mark.
        vtl::util::WString w;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            w.push_back(static_cast<WCHAR>(le ? at(i) | (at(i + 1) << 8) : (at(i) << 8) | at(i + 1)));
        // A lone surrogate has no UTF-8 form: name where it is.
        for (size_t i = 0; i < w.size(); ++i) {
            const unsigned u = w[i];
            const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
            // A high surrogate directly followed by a low one is a pair, as D83D DE00; the extra
            // step passes over its low half, which would otherwise be reported as lone.
            if (high && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            if (high || low) {
                // Everything before i has passed the check, so it converts cleanly, and the length
                // of its UTF-8 form is the offset TextPosition needs.
                const std::string before = vtl::util::Utf16ToUtf8(w.substr(0, i));
                *error = "the UTF-16 text has a lone surrogate at " + TextPosition(before, before.size());
                return false;
            }
        }
        *text = vtl::util::Utf16ToUtf8(w);
        return true;
    }
    size_t start = 0;
    if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) start = 3;
    *text = bytes.substr(start);
    // Latin text in UTF-16LE starts with a letter and a zero byte, as 7B 00 for a brace. A zero
    // byte is valid UTF-8, so this test must come before the general one to give the more useful
    // message.
    if (text->size() >= 2 && (*text)[0] != 0 && (*text)[1] == 0) {
        *error = "the file looks like UTF-16 without a byte-order mark; save it as UTF-8, or as UTF-16 with its mark";
        return false;
    }
    size_t bad = 0;
    if (!IsUtf8(*text, &bad)) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>((*text)[bad]));
        *error = "the file is not UTF-8 at " + TextPosition(*text, bad) + " (byte " + byte +
                 "); save it as UTF-8, or as UTF-16 with its byte-order mark";
        return false;
    }
    return true;
}

// The order is fixed: check the old file, write the new one under another name, flush it, close
// it, rename it. Until the rename succeeds, path is untouched, which is why the late errors can
// say "it is as it was".
bool WriteFileAtomically(const std::string& path, const std::string& text, bool (*isOurs)(const std::string& bytes),
                         std::string* error) {
    const std::string name = QuotePath(path);
    const size_t cut = path.find_last_of(
#ifdef _WIN32
        "\\/"
#else
        "/"
#endif
    );
    // No separator gives ".", "/a" gives "/", and "x/a" gives "x". On Windows "C:\a" gives "C:",
    // and the separator is put back when tempPath is built.
    const std::string folder = cut == std::string::npos ? "." : cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
    const std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
    if (base.empty() || base == "." || base == "..") {
        *error = "cannot write " + name + ": it names a folder; give a file name";
        return false;
    }
    const std::string refused = "; it was left as it is (give another file name, or remove it first)";
    // For backup.json and process 1234 this is .backup.json.scancfg-1234.tmp. It must lie in the
    // target's folder, since a rename replaces a file in one step only within one file system.
    const std::string temp = "." + base + ".scancfg-" + std::to_string(
#ifdef _WIN32
        GetCurrentProcessId()
#else
        getpid()
#endif
    ) + ".tmp";
#ifdef _WIN32
    const std::wstring target = Wide(path);
    const std::wstring tempPath = Wide(cut == std::string::npos ? temp : folder + "\\" + temp);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
            *error = "cannot write " + name + ": it is a folder or a link" + refused;
            return false;
        }
        std::string old, why;
        if (ReadInputFile(path, kMaxImportBytes, &old, &why) != ReadResult::kOk || !isOurs(old)) {
            *error = "cannot write " + name + ": it exists and is not an export of scancfg" + refused;
            return false;
        }
    }
    // CREATE_NEW fails when the name exists, so a file already there is never overwritten. Share
    // mode 0 keeps other programs out while it is written, and it also means that the rename needs
    // the handle closed.
    vtl::util::FileHandle file(
        CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        *error = "cannot write " + name + " (through a new file in its folder): " + WhyWin32(GetLastError());
        return false;
    }
    DWORD written = 0;
    const bool ok = WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(file.Get());
    // Saved at once, because closing the handle below can change the thread's last error.
    const DWORD writeError = ok ? 0 : GetLastError();
    file.Reset();  // closed before the rename
    if (!ok || !MoveFileExW(tempPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ok ? GetLastError() : writeError;
        DeleteFileW(tempPath.c_str());
        *error = "cannot write " + name + ": " + WhyWin32(code) + "; it is as it was";
        return false;
    }
    return true;
#else
    // The open folder anchors the later steps: stat, create, rename and unlink all go through dir,
    // so they stay in the same folder even if its path is renamed in between.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = "cannot write " + name + ": its folder " + QuotePath(folder) + " can't be opened: " + WhyErrno(errno);
        return false;
    }
    mode_t mode = 0644;
    bool replacing = false;
    struct stat st;
    if (fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        std::string why;
        if (!S_ISREG(st.st_mode)) {
            *error = "cannot write " + name + ": it is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file") + refused;
        } else if (st.st_uid != geteuid()) {
            *error = "cannot write " + name + ": it belongs to another account (uid " + std::to_string(st.st_uid) + ")" + refused;
        } else {
            std::string old;
            const int fd = openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            bool ours = false;
            if (fd >= 0) {
                // One byte more than the limit tells a full file from one too large: at 1048577
                // bytes the buffer is full, the next read asks for 0 bytes and ends the loop, and
                // the size test refuses the file.
                std::vector<char> buf(kMaxImportBytes + 1);
                ssize_t got = 0, n;
                while ((n = read(fd, buf.data() + got, buf.size() - static_cast<size_t>(got))) > 0) got += n;
                close(fd);
                ours = n == 0 && static_cast<size_t>(got) <= kMaxImportBytes && isOurs(std::string(buf.data(), static_cast<size_t>(got)));
            }
            if (!ours) *error = "cannot write " + name + ": it exists and is not an export of scancfg" + refused;
        }
        // The branches above signal a refusal through *error alone, so the caller must pass it in
        // empty.
        if (!error->empty()) {
            close(dir);
            return false;
        }
        mode = st.st_mode & 07777;
        replacing = true;
    }
    // A name that exists (another run's, or planted) is skipped, never removed.
    std::string tempName;
    int fd = -1;
    // Tries the plain name, then the endings .1 to .99. An error other than EEXIST would come back
    // for each name, so it ends the loop at once with errno kept for the message.
    for (int n = 0; n < 100 && fd < 0; ++n) {
        tempName = temp + (n == 0 ? std::string() : "." + std::to_string(n));
        fd = openat(dir, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = "cannot write " + name + " (through a new file in its folder): " + WhyErrno(errno);
        close(dir);
        return false;
    }
    if (replacing) fchmod(fd, mode);  // the old file's mode, not cut by the umask
    size_t done = 0;
    int e = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as EIO; otherwise the loop could run forever.
        if (n <= 0) {
            e = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on the disk before the rename; else a power cut could leave the new name on
    // an incomplete file. Only the first error is kept in e, also when close fails afterwards.
    if (e == 0 && fsync(fd) != 0) e = errno;
    if (close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && renameat(dir, tempName.c_str(), dir, base.c_str()) != 0) e = errno;
    if (e != 0) {
        unlinkat(dir, tempName.c_str(), 0);
        close(dir);
        *error = "cannot write " + name + ": " + WhyErrno(e) + "; it is as it was";
        return false;
    }
    // Writes the folder's entry itself to the disk, so that the rename also outlasts a power cut.
    fsync(dir);
    close(dir);
    return true;
#endif
}

}  // namespace scancfg
