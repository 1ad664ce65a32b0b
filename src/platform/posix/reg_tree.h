// The registry as a tree of keys and values, and the .reg file that holds it.
//
// Pure data and text handling: no files, no locks. A .reg file is kept as its
// lines, byte for byte, beside the tree that they describe. A text that does
// not parse completely is refused with its line and what is wrong there, and
// an edit changes only the lines of the keys and values that it touches, so
// that comments, spacing, line wrapping, order, encoding and line ends of
// everything else stay as they were.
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
// has no line end (the file may be cut inside the value's data). Nothing here
// recurses per key level: parsing, comparing, formatting and freeing a tree
// take the same stack at any depth.
#ifndef VTL_PLATFORM_POSIX_REG_TREE_H
#define VTL_PLATFORM_POSIX_REG_TREE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The deepest key: 512 levels below its root key, as on Windows.
constexpr size_t kMaxRegKeyDepth = 512;

// Upper-cases a registry name so that names compare without case (ASCII,
// Latin-1 and the basic Cyrillic and Greek letters).
std::u16string FoldRegName(const std::u16string& name);

// Lines [first, first + count) of a document.
struct RegSpan {
    size_t first = 0;
    size_t count = 0;
};

// A list that keeps its first item inline: most keys and values are named on
// one line only, and parsing a file makes one of these for each.
template <class T>
class RegLineList {
public:
    class const_iterator {
    public:
        const_iterator(const RegLineList* list, size_t i) : m_list(list), m_i(i) {}
        const T& operator*() const { return (*m_list)[m_i]; }
        const_iterator& operator++() {
            ++m_i;
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return m_i != o.m_i; }

    private:
        const RegLineList* m_list;
        size_t m_i;
    };

    void push_back(const T& item) {
        if (m_size++ == 0) m_first = item;
        else m_more.push_back(item);
    }
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    const T& operator[](size_t i) const { return i == 0 ? m_first : m_more[i - 1]; }
    const T& back() const { return (*this)[m_size - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }

private:
    size_t m_size = 0;
    T m_first{};
    std::vector<T> m_more;
};

struct RegValue {
    std::u16string name;  // as first written; empty is the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    // In a document: every line span that assigned this value since it was
    // last deleted, in file order (the last one holds its data).
    RegLineList<RegSpan> spans;
};

// Orders names so that names equal without regard to case are equal (by
// length, then by folded characters); a name is looked up as it stands (a
// view will do), without making a folded copy.
struct RegNameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const;
};

struct RegKey {
    RegKey() = default;
    ~RegKey();  // frees the keys below without recursing, and allocates nothing
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&&) = default;  // moves the maps' nodes, views and all
    RegKey& operator=(RegKey&&) = default;

    std::u16string name;  // as first written
    // Both maps are keyed by a view of the child's or the value's own name, so
    // a name is stored once; nodes never move, which keeps the views good.
    // Neither map may be copied.
    std::map<std::u16string_view, std::unique_ptr<RegKey>, RegNameLess> subkeys;
    std::map<std::u16string_view, RegValue, RegNameLess> values;
    // In a document: the lines of the "[...]" headers that name this key
    // since it was last deleted, in file order.
    RegLineList<size_t> sections;

    RegKey* FindChild(std::u16string_view name) const;
    // The child of that name, made when missing; *created tells which.
    RegKey* Child(std::u16string_view name, bool* created = nullptr);
    const RegValue* FindValue(std::u16string_view name) const;
    RegValue& SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    // The value of that name, made (with no data) when missing; the name is
    // taken as its spelling then.
    RegValue& Value(std::u16string name);
    bool DeleteValue(std::u16string_view name);
    bool DeleteChild(std::u16string_view name);

private:
    RegKey* m_nextDoomed = nullptr;  // while the destructor frees the keys below
};

// The whole store: the top-level keys are the hives by their full names
// ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
// "HKEY_USERS", "HKEY_CURRENT_CONFIG").
struct RegTree {
    RegKey root;
};

// Appends the names of "A\B\C" to names, as views of path; empty names
// (leading, doubled or trailing "\") are dropped.
void SplitRegPath(std::u16string_view path, std::vector<std::u16string_view>* names);

// The canonical hive name for a name used in a .reg section ("HKEY_LOCAL_MACHINE"
// or "HKLM", any case); empty when it names no hive.
std::u16string CanonicalHiveName(const std::u16string& name);

// The key at path (hive first), or null.
const RegKey* FindRegKey(const RegTree& tree, const std::vector<std::u16string>& path);

// Whether two trees hold the same keys and values, with the same spellings
// (hives without keys or values count as absent).
bool SameRegTree(const RegTree& a, const RegTree& b);

// The tree as .reg text in a canonical form: UTF-8, LF, keys and values in
// name order. For comparisons and tests; files are never regenerated from it.
std::string FormatRegText(const RegTree& tree);

// Where a text is damaged: its 1-based line and what is wrong there.
struct RegDamage {
    size_t line = 0;
    std::string what;
};

enum class RegEncoding { kUtf8, kUtf8Bom, kUtf16Le };

// How a line ends.
enum RegLineEnd : uint8_t { kNoLineEnd, kLf, kCrLf };

// A .reg file as its lines and the tree that they describe. The text of a
// line and its line end give back its bytes exactly (text is checked to be
// well-formed, so its UTF-16 form is the file's own).
struct RegDocument {
    RegEncoding encoding = RegEncoding::kUtf8;
    RegLineEnd eol = kLf;             // the line end that new lines get
    std::vector<std::string> text;   // each line as UTF-8, without its line end
    std::vector<uint8_t> ends;       // each line's RegLineEnd
    std::vector<uint8_t> kinds;      // what each line is (see reg_tree.cpp)
    RegTree tree;
};

// The document of a file that does not exist yet: the header line alone, UTF-8, LF.
void NewRegDocument(RegDocument* doc);

// Parses a whole file. False when any of it does not parse: *damage tells
// where, and *doc is unspecified.
bool ParseRegDocument(const std::string& bytes, RegDocument* doc, RegDamage* damage);

// The file's bytes: the BOM of its encoding, then every line.
std::string RegDocumentBytes(const RegDocument& doc);

// Edits. A path names a key from its hive down (canonical hive name first);
// a hive always exists. Each edit changes only the lines of what it touches:
// a changed value's lines are replaced, a new value goes at the end of its
// key's last section (or a new section at the end of the file), a deleted
// value's or key's lines are removed. Results: ERROR_SUCCESS;
// ERROR_FILE_NOT_FOUND when the key (or, for a deletion, the value) is
// missing; ERROR_INVALID_PARAMETER when the file can't hold the name (a line
// end in it, an unpaired surrogate). After a failure the document is as it was.
LONG RegDocSetValue(RegDocument* doc, const std::vector<std::u16string>& path, const std::u16string& name, DWORD type,
                    const std::vector<BYTE>& data);
LONG RegDocCreateKey(RegDocument* doc, const std::vector<std::u16string>& path);
LONG RegDocDeleteValue(RegDocument* doc, const std::vector<std::u16string>& path, const std::u16string& name);
// The key and everything below it; never a hive.
LONG RegDocDeleteKey(RegDocument* doc, const std::vector<std::u16string>& path);
// The key's values and subkeys; the key stays.
LONG RegDocClearKey(RegDocument* doc, const std::vector<std::u16string>& path);

// Merges a .reg text into the document as regedit imports it: keys created,
// values set, "[-KEY]" and "name"=- deleted, one edit after the other. A text
// that does not parse completely is refused whole (ERROR_REGISTRY_CORRUPT,
// 1015, with *damage); a failed edit leaves the document partly merged.
LONG RegDocImport(RegDocument* doc, const std::string& bytes, RegDamage* damage);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_TREE_H
