// The registry as a tree of keys and values: names compared without case,
// and the lines of a .reg document that each key and value came from.
//
// Nothing here recurses per key level: comparing and freeing a tree take the
// same stack at any depth.
#ifndef VTL_PLATFORM_POSIX_REG_NODE_H
#define VTL_PLATFORM_POSIX_REG_NODE_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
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

struct RegNode {
    RegNode() = default;
    ~RegNode();  // frees the keys below without recursing, and allocates nothing
    RegNode(const RegNode&) = delete;
    RegNode& operator=(const RegNode&) = delete;
    RegNode(RegNode&&) = default;  // moves the maps' nodes, views and all
    RegNode& operator=(RegNode&&) = default;

    std::u16string name;  // as first written
    // Both maps are keyed by a view of the child's or the value's own name, so
    // a name is stored once; nodes never move, which keeps the views good.
    // Neither map may be copied.
    std::map<std::u16string_view, std::unique_ptr<RegNode>, RegNameLess> subkeys;
    std::map<std::u16string_view, RegValue, RegNameLess> values;
    // In a document: the lines of the "[...]" headers that name this key
    // since it was last deleted, in file order.
    RegLineList<size_t> sections;

    RegNode* FindChild(std::u16string_view name) const;
    // The child of that name, made when missing; *created tells which.
    RegNode* Child(std::u16string_view name, bool* created = nullptr);
    const RegValue* FindValue(std::u16string_view name) const;
    RegValue& SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    // The value of that name, made (with no data) when missing; the name is
    // taken as its spelling then.
    RegValue& Value(std::u16string name);
    bool DeleteValue(std::u16string_view name);
    bool DeleteChild(std::u16string_view name);

private:
    RegNode* m_nextDoomed = nullptr;  // while the destructor frees the keys below
};

// The whole store: the top-level keys are the hives by their full names
// ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
// "HKEY_USERS", "HKEY_CURRENT_CONFIG").
struct RegTree {
    RegNode root;
};

// Appends the names of "A\B\C" to names, as views of path; empty names
// (leading, doubled or trailing "\") are dropped.
void SplitRegPath(std::u16string_view path, std::vector<std::u16string_view>* names);

// The canonical hive name for a name used in a .reg section ("HKEY_LOCAL_MACHINE"
// or "HKLM", any case); empty when it names no hive.
std::u16string CanonicalHiveName(const std::u16string& name);

// The canonical name of the hive that a name (or its short form, any case)
// names, or null.
const char16_t* RegHiveName(std::u16string_view name);

// The key at path (hive first), or null.
RegNode* FindRegNode(RegTree& tree, const std::vector<std::u16string>& path);
const RegNode* FindRegNode(const RegTree& tree, const std::vector<std::u16string>& path);

// Whether two trees hold the same keys and values, with the same spellings
// (hives without keys or values count as absent).
bool SameRegTree(const RegTree& a, const RegTree& b);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_NODE_H
