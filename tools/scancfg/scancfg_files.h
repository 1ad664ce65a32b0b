// The files scancfg reads and writes besides the registry: an import file
// (as administrators save them, in UTF-8 or UTF-16) and an export written
// with --output, which replaces only an earlier export and never leaves a
// half-written file.
#ifndef VTL_TOOLS_SCANCFG_FILES_H
#define VTL_TOOLS_SCANCFG_FILES_H

#include <string>

namespace scancfg {

// The most an import file may hold; an export has a few kilobytes.
constexpr size_t kMaxImportBytes = 1 << 20;

enum class ReadResult {
    kOk,
    kUnreadable,  // the file could not be read: *error says why (exit 1)
    kBad,         // the file is no import: too large (exit 2)
};

// Reads the file at path ("-": standard input) whole, at most maxBytes.
// A symbolic link is followed only when it is this account's or root's.
ReadResult ReadInputFile(const std::string& path, size_t maxBytes, std::string* bytes, std::string* error);

// The file's bytes as UTF-8 text: a UTF-8 byte-order mark dropped, UTF-16LE
// or UTF-16BE with their marks converted. False with *error (line and column
// where it can tell) for text that is none of them.
bool DecodeText(const std::string& bytes, std::string* text, std::string* error);

// "line 3, column 7" of a byte offset (0-based) in UTF-8 text, the column in characters.
std::string TextPosition(const std::string& text, size_t offset);

// Writes text to path through a new file in the same folder, then renamed
// over path, so that path holds the old text or the new, never a part. An
// existing path is replaced only when it is a regular file of this account
// that holds an export (isOurs says so), and keeps its mode; a link, a
// folder or any other file is left alone. False with *error (what must change).
bool WriteFileAtomically(const std::string& path, const std::string& text, bool (*isOurs)(const std::string& bytes),
                         std::string* error);

}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_FILES_H
