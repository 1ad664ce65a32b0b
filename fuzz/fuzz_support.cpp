/*
 * Gives fuzz targets a per-process scratch folder, file replacement by rename, and native paths
 * rewritten in drive-letter form.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <unistd.h>

namespace vtlfuzz {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

struct Scratch {
    Scratch() {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtl-fuzz-XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path = templ;
    }
    // FTW_DEPTH visits a folder's entries before the folder, which remove() needs empty; FTW_PHYS
    // keeps the walk from following symbolic links.
    ~Scratch() { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
    std::string path;
};

}  // namespace

// The first call creates the folder; it goes at normal exit, but abort() skips the destructor and
// leaves it behind.
const std::string& ScratchDir() {
    static Scratch s;
    return s.path;
}

// On false, path keeps its old contents, though the ".new" file may remain.
bool ReplaceFile(const std::string& path, const void* data, size_t size) {
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return rename(tmp.c_str(), path.c_str()) == 0;
}

WString WinPath(const std::string& nativePath) {
    WString out = {'Z', ':'};
    // Going through unsigned char prevents sign extension: byte 0xC3 becomes 0x00C3, not 0xFFC3.
    for (char c : nativePath) out.push_back(c == '/' ? WCHAR('\\') : static_cast<WCHAR>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace vtlfuzz
