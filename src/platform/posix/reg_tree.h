// The registry as a tree of keys and values, and its .reg text form.
//
// Pure data and text handling: no files, no locks. The parser takes arbitrary
// bytes (UTF-8 with or without BOM, or UTF-16LE with BOM as regedit exports)
// and skips whatever it can't read, so it is safe to feed it anything.
#ifndef VTL_PLATFORM_POSIX_REG_TREE_H
#define VTL_PLATFORM_POSIX_REG_TREE_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// Upper-cases a registry name so that names compare without case (ASCII,
// Latin-1 and the basic Cyrillic and Greek letters).
std::u16string FoldRegName(const std::u16string& name);

struct RegValue {
    std::u16string name;  // as first written; empty is the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct RegKey {
    std::u16string name;  // as first written
    // Both maps are keyed by the folded name.
    std::unordered_map<std::u16string, std::unique_ptr<RegKey>> subkeys;
    std::unordered_map<std::u16string, RegValue> values;

    RegKey* FindChild(const std::u16string& name) const;
    // The child of that name, made when missing; *created tells which.
    RegKey* Child(const std::u16string& name, bool* created = nullptr);
    const RegValue* FindValue(const std::u16string& name) const;
    void SetValue(const std::u16string& name, DWORD type, std::vector<BYTE> data);
    bool DeleteValue(const std::u16string& name);
    bool DeleteChild(const std::u16string& name);
};

// The whole store: the top-level keys are the hives by their full names
// ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT").
struct RegTree {
    RegKey root;
};

// Splits "A\B\C" into its names; empty names (doubled or trailing "\") are dropped.
std::vector<std::u16string> SplitRegPath(const std::u16string& path);

// The canonical hive name for a name used in a .reg section ("HKEY_LOCAL_MACHINE"
// or "HKLM", any case); empty when it names no hive.
std::u16string CanonicalHiveName(const std::u16string& name);

// Applies the sections and values of a .reg text to tree: creates keys, sets
// values, and honours the deletions "[-KEY]" and "name"=-. Lines it can't read
// are skipped. Returns the number of lines applied.
size_t ApplyRegText(const std::string& bytes, RegTree* tree);

// A fresh tree from a .reg text.
std::unique_ptr<RegTree> ParseRegText(const std::string& bytes);

// The tree as UTF-8 .reg text, keys and values in name order.
std::string FormatRegText(const RegTree& tree);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_TREE_H
