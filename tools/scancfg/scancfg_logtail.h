// The lines that the module added to its log file while this program waited,
// across a rotation: the module renames a file past its size limit to the
// backup name and starts a new file, so the file at the log's path after a
// change may not be the file measured before it.
#ifndef VTL_TOOLS_SCANCFG_LOGTAIL_H
#define VTL_TOOLS_SCANCFG_LOGTAIL_H

#include <string>
#include <vector>

namespace scancfg {

// Which file a path names, its size and when it last changed: device, inode
// and status change time on Linux; volume serial number, file index and last
// write time on Windows. Only a regular file that the platform's CreateFileW
// opens counts (on Linux: no other account's link, nothing that blocks);
// anything else at the path is no file. The number survives a rename; a deleted file's
// number may be given to the next new file, so a file that must be another
// is told by its size and time too.
struct FileIdentity {
    bool exists = false;
    unsigned long long volume = 0;
    unsigned long long index = 0;
    unsigned long long size = 0;
    unsigned long long changed = 0;  // in the platform's units
    bool SameFile(const FileIdentity& o) const {
        return exists && o.exists && volume == o.volume && index == o.index;
    }
};
FileIdentity IdentityOf(const std::string& nativePath);

// The log file and its backup (native paths) as they stood before.
struct LogMark {
    std::string path;
    std::string backup;
    FileIdentity log;
    FileIdentity backupFile;
};
LogMark MarkLog(const std::string& path, const std::string& backup);

// The most read from each file: a log that grew by more than this during one
// change is not the module's doing alone, and is not read further.
constexpr unsigned long long kMaxTailBytes = 1ull << 20;

struct LogTail {
    std::vector<std::string> lines;  // without their line ends
    bool found = false;              // a log file was there to read
    bool rotated = false;            // the lines begin in the backup
    bool lost = false;               // rotated more than once: the lines of the first file are gone
    bool cut = false;                // a file held more new bytes than kMaxTailBytes: the rest was not read
    bool refused = false;            // the log's or backup's path names what may not be read (not a
                                     // regular file, another account's link): it was not read
};

// The lines written since the mark: the rest of the marked file and the
// whole new one when the file was rotated, else what the file gained. The
// backup counts as the marked file when it is that file; as a file written
// since the mark when it changed in another way (more than one rotation). A
// log file replaced without a rotation is read whole when it is another
// file or shorter than the mark (a new file that reuses the old one's
// number and is not shorter is taken as the same file). Each file is opened
// once, and what was opened is both measured and read.
LogTail ReadLogSince(const LogMark& mark);

}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_LOGTAIL_H
