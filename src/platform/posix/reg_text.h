// The .reg text of the registry: decoding a file into lines, parsing the lines
// into a tree, the file's bytes from its lines, and the canonical text of a tree.
//
// Pure data and text handling: no files, no locks. A .reg file is kept as its
// lines, byte for byte, beside the tree that they describe; a text that does
// not parse completely is refused with its line and what is wrong there.
//
// The file: "Windows Registry Editor Version 5.00" (or "REGEDIT4") on its first
// line; then blank lines, comments (";"), keys ("[HKEY_LOCAL_MACHINE\A\B]",
// "[-...]" deletes one) and values ("name"= or @= followed by "text", -,
// dword:, hex: or hex(N):, hex lists continued over lines ending in "\"). It
// is UTF-8 (with or without a BOM) or UTF-16LE with its BOM, as regedit
// exports; lines end in LF or CR LF. Invalid UTF-8, an unpaired UTF-16
// surrogate and a NUL character anywhere are damage: such a file can't be
// read without changing it. So are a key more than kMaxRegKeyDepth levels
// below its root key (Windows' limit) and a last line that holds a value but
// has no line end, unless the value is whole there by its own syntax (else
// the file may be cut inside the value's data). Parsing and
// formatting take the same stack at any depth.
#ifndef VTL_PLATFORM_POSIX_REG_TEXT_H
#define VTL_PLATFORM_POSIX_REG_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/reg_node.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// Where a text is damaged: its 1-based line and what is wrong there.
struct RegDamage {
    size_t line = 0;
    std::string what;
};

enum class RegEncoding { kUtf8, kUtf8Bom, kUtf16Le };

// How a line ends.
enum RegLineEnd : uint8_t { kNoLineEnd, kLf, kCrLf };

// What a line of a document is.
enum RegLineKind : uint8_t {
    kHeaderLine,        // the first line
    kBlankLine,
    kCommentLine,       // ";..."
    kKeyLine,           // "[...]"
    kKeyDeleteLine,     // "[-...]"
    kValueLine,         // "name"=... or @=...
    kContinuationLine,  // a later line of a hex list
};

// One line of a document: its text is text[offset, offset + size) of the
// document's text (UTF-8, without the line end). Eight bytes: a file has
// fewer than 2^24 bytes, so a line's text (UTF-8 of a UTF-16 line at most
// 1.5 times its bytes) has fewer than 2^26.
struct RegLine {
    RegLine() : size(0), end(kLf), kind(kBlankLine) {}
    RegLine(uint32_t offset_, uint32_t size_, RegLineEnd end_, RegLineKind kind_)
        : offset(offset_), size(size_), end(end_), kind(kind_) {}
    uint32_t offset = 0;
    uint32_t size : 26;
    RegLineEnd end : 2;
    RegLineKind kind : 3;
};
static_assert(sizeof(RegLine) == 8, "a line record is two words");

// The longest line text a RegLine holds.
constexpr size_t kMaxRegLineText = (size_t{1} << 26) - 1;

// A .reg file as its lines and the tree that they describe. The text of a
// line and its line end give back its bytes exactly (text is checked to be
// well-formed, so its UTF-16 form is the file's own). Edits append the text
// of new lines to text; lines that an edit removed leave theirs unused. The
// tree's values read their data from text and lines (its source), which a
// document keeps pointing at its own when it is moved.
struct RegDocument {
    RegDocument() { Bind(); }
    RegDocument(RegDocument&& o) noexcept
        : encoding(o.encoding), eol(o.eol), text(std::move(o.text)), lines(std::move(o.lines)), tree(std::move(o.tree)) {
        Bind();
    }
    RegDocument& operator=(RegDocument&& o) noexcept {
        encoding = o.encoding;
        eol = o.eol;
        text = std::move(o.text);
        lines = std::move(o.lines);
        tree = std::move(o.tree);
        Bind();
        return *this;
    }

    RegEncoding encoding = RegEncoding::kUtf8;
    RegLineEnd eol = kLf;  // the line end that new lines get
    std::string text;      // the lines' text, one after the other
    std::vector<RegLine> lines;
    RegTree tree;

    std::string_view Line(size_t i) const { return std::string_view(text).substr(lines[i].offset, lines[i].size); }
    // The tree's source becomes this document's text and lines.
    void Bind() { tree.source = RegSource{&text, &lines}; }
};

// A value's data: its stored bytes, or (when its data is in the text) read
// from its last span's lines of the tree's source into *scratch.
RegData RegValueData(const RegTree& tree, const RegValue& value, std::vector<BYTE>* scratch);

// Whether two trees hold the same keys and values, with the same spellings
// (hives without keys or values count as absent).
bool SameRegTree(const RegTree& a, const RegTree& b);

// Whether two keys hold the same values (spelling, type and data), each key
// of its tree.
bool SameRegValues(const RegTree& ta, const RegNode& a, const RegTree& tb, const RegNode& b);

// The document of a file that does not exist yet: the header line alone, UTF-8, LF.
void NewRegDocument(RegDocument* doc);

// Parses a whole file. False when any of it does not parse: *damage tells
// where, and *doc is unspecified. The rvalue form keeps the bytes of a UTF-8
// file as the document's text instead of copying them.
bool ParseRegDocument(const std::string& bytes, RegDocument* doc, RegDamage* damage);
bool ParseRegDocument(std::string&& bytes, RegDocument* doc, RegDamage* damage);

// The file's bytes: the BOM of its encoding, then every line.
std::string RegDocumentBytes(const RegDocument& doc);

// The same bytes as pieces, in order, of the document's text (runs of lines
// that it holds with their line ends) and of constant BOM and line-end text:
// the bytes to write without making a copy of the file. False, with
// *pieces empty, for a UTF-16 document, or when it would take more than
// maxPieces pieces (a text made anew after many edits): RegDocumentBytes then.
bool RegDocumentPieces(const RegDocument& doc, size_t maxPieces, std::vector<std::string_view>* pieces);

// The tree as .reg text in a canonical form: UTF-8, LF, keys and values in
// name order. For comparisons and tests; files are never regenerated from it.
std::string FormatRegText(const RegTree& tree);

// --- for the edits (reg_edit.cpp) ------------------------------------------

// Parses lines of text as a document's lines (the first one the header):
// sets each line's kind and builds *tree (made empty first), with the lines
// of every key and value. False with *damage when a line does not parse;
// with last, a last line without a line end that holds a value is damage too.
// The tree's source becomes text and lines.
bool ParseRegLines(const std::string& text, std::vector<RegLine>* lines, RegTree* tree, RegDamage* damage);

// Reads one line by itself as a whole value line (no hex list continued
// past it, no deletion): its name, type and data. False when it is not one.
bool ParseRegValueLine(std::string_view line, vtl::platform::WString* name, DWORD* type, std::vector<BYTE>* data);

// The path that a parsed key line ("[...]" or "[-...]") names, hive first
// (by its canonical name).
void RegKeyLinePath(std::string_view line, std::vector<vtl::platform::WString>* path);

// What an imported text does, item by item.
struct RegImportOp {
    enum Kind { kKey, kDeleteKey, kValue } kind;
    std::vector<vtl::platform::WString> path;  // of a key, hive first
    vtl::platform::WString name;               // of a value
    bool remove = false;               // "name"=-
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Decodes and parses a whole .reg text into what it does, in order.
bool ParseRegImport(const std::string& bytes, std::vector<RegImportOp>* ops, RegDamage* damage);

// Whether a line holds nothing but blanks.
bool IsBlankRegText(std::string_view s);

// A value's name as a .reg line writes it: @ or "name" (escaped).
std::string RegValueNameText(std::u16string_view name);

// The lines of one value as regedit writes them: hex lists wrapped after 24
// bytes, continued on lines indented by two blanks.
std::vector<std::string> RegValueLines(std::u16string_view name, DWORD type, RegData data);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_TEXT_H
