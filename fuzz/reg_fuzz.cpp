// Fuzzes the .reg reader and writer on arbitrary bytes, in memory: the
// document parser and its edits, and the registry functions over an
// in-memory registry with the same bytes (no file per input).
//
// Invariants:
//  - a text that parses keeps its bytes (the document's bytes are the input);
//  - a text that parses has no key deeper than kMaxRegKeyDepth levels below
//    its root key, and its last line, when it has no line end, holds no
//    value (the header, blank, a comment or a key);
//  - a text that does not parse names a line within the text, and the
//    registry functions refuse it (ERROR_REGISTRY_CORRUPT): a write leaves
//    the bytes as they were;
//  - RegOpenKeyExW finds every key of the tree, by its name in another case
//    too; RegQueryValueExW gives each value's type and bytes, reports the size
//    and ERROR_MORE_DATA into a short buffer without writing past it;
//  - an edit through the registry functions (a value set, made or deleted, a
//    key made, deleted or emptied) leaves bytes that read as the original
//    tree with that edit made by hand, in the same encoding, and every line
//    that it does not touch is still there, in order.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "fuzz_support.h"
#include "platform/posix/reg_store.h"
#include "platform/posix/reg_text.h"
#include "platform/registry_file.h"

using namespace vtlfuzz;
using namespace vtl::platform::posix;

namespace {

vtl::util::WString Swapped(const vtl::util::WString& s) {
    vtl::util::WString out = s;
    for (auto& c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return out;
}

struct Budget {
    int keys = 24;
    int values = 48;
};

void CheckValues(HKEY key, const RegTree& tree, const RegNode& k, DWORD shortSize, Budget* budget) {
    std::vector<BYTE> scratch;
    for (const RegValue* entry : k.values) {
        if (budget->values-- <= 0) return;
        const RegValue& v = *entry;
        const RegData data = RegValueData(tree, v, &scratch);
        const vtl::util::WString name(v.name);
        if (name.find(u'\0') != vtl::util::WString::npos) continue;
        DWORD type = 0xCCCC, size = 0;
        LONG r = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
        FUZZ_CHECK(r == ERROR_SUCCESS, "size query of a value failed: %ld", static_cast<long>(r));
        FUZZ_CHECK(type == v.Type() && size == data.size(), "value type %u size %u, parsed %u / %zu", type, size,
                   v.Type(), data.size());
        std::unique_ptr<BYTE[]> buf(new BYTE[size + 1]);
        DWORD got = size + 1;
        r = RegQueryValueExW(key, Swapped(name).c_str(), nullptr, nullptr, buf.get(), &got);
        FUZZ_CHECK(r == ERROR_SUCCESS && got == size && (size == 0 || memcmp(buf.get(), data.data(), size) == 0),
                   "value bytes differ from the parse (r=%ld)", static_cast<long>(r));
        if (size > 0) {
            DWORD cut = shortSize % size;
            std::unique_ptr<BYTE[]> small(new BYTE[cut ? cut : 1]);
            DWORD n = cut;
            r = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, small.get(), &n);
            FUZZ_CHECK(r == ERROR_MORE_DATA && n == size, "short read gave %ld with size %u of %u",
                       static_cast<long>(r), n, size);
        }
    }
}

void CheckKeys(HKEY parent, const RegTree& tree, const RegNode& k, DWORD shortSize, Budget* budget, int depth) {
    if (depth > 6) return;
    for (const RegNode* entry : k.subkeys) {
        if (budget->keys-- <= 0) return;
        const RegNode& child = *entry;
        const vtl::util::WString name(child.name);
        if (name.find(u'\0') != vtl::util::WString::npos || name.find(u'\\') != vtl::util::WString::npos) continue;
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(parent, Swapped(name).c_str(), 0, KEY_READ, &h);
        FUZZ_CHECK(r == ERROR_SUCCESS && h != nullptr, "a parsed key does not open: %ld", static_cast<long>(r));
        CheckValues(h, tree, child, shortSize, budget);
        CheckKeys(h, tree, child, shortSize, budget, depth + 1);
        RegCloseKey(h);
    }
}

// Some key of HKEY_LOCAL_MACHINE (its path, the hive first) and, when it has
// one, some value of it.
struct Target {
    std::vector<vtl::util::WString> path{u"HKEY_LOCAL_MACHINE"};
    RegNode* key = nullptr;
    const RegValue* value = nullptr;
};

Target Pick(RegTree& tree, uint32_t choice) {
    Target t;
    RegNode* k = tree.root.FindChild(u"HKEY_LOCAL_MACHINE");
    if (!k) return t;
    while (!k->subkeys.empty() && choice % 3 != 0) {
        choice /= 3;
        auto it = k->subkeys.begin();
        std::advance(it, choice % k->subkeys.size());
        choice /= 7;
        k = *it;
        t.path.emplace_back(k->name);
    }
    t.key = k;
    if (!k->values.empty()) {
        auto it = k->values.begin();
        std::advance(it, choice % k->values.size());
        t.value = *it;
    }
    return t;
}

// The lines of every section of a key and the keys below it, each up to the
// next key line.
void MarkSections(const RegDocument& doc, const RegNode& key, std::vector<bool>* touched) {
    for (size_t h : key.sections) {
        (*touched)[h] = true;
        for (size_t i = h + 1; i < doc.lines.size(); ++i) {
            size_t b = doc.Line(i).find_first_not_of(" \t\r\f\v");
            if (b != std::string::npos && doc.Line(i)[b] == '[') break;
            (*touched)[i] = true;
        }
    }
    for (const RegNode* c : key.subkeys) MarkSections(doc, *c, touched);
}

// Every line of before that is not touched is in after, in order, with its
// line end; blank lines may go when blanks may (a deletion merges the blanks
// around it), and the last line may have gained its line end.
void CheckKept(const RegDocument& before, const std::vector<bool>& touched, bool blanksMayGo,
               const RegDocument& after) {
    size_t j = 0;
    for (size_t i = 0; i < before.lines.size(); ++i) {
        if (touched[i]) continue;
        if (blanksMayGo && before.Line(i).find_first_not_of(" \t\r\f\v") == std::string::npos) continue;
        const bool last = i + 1 == before.lines.size();
        const std::string_view t = before.Line(i);
        auto same = [&](size_t k) {
            if (after.Line(k) == t && after.lines[k].end == before.lines[i].end) return true;
            if (!last || before.lines[i].end != kNoLineEnd) return false;
            // Given its line end, a last line that ends in CR has it in its CR LF.
            return after.Line(k) == t || (!t.empty() && t.back() == '\r' && after.lines[k].end == kCrLf &&
                                          after.Line(k) == t.substr(0, t.size() - 1));
        };
        while (j < after.lines.size() && !same(j)) ++j;
        FUZZ_CHECK(j < after.lines.size(), "line %zu that the edit does not touch is gone", i + 1);
        ++j;
    }
}

void MarkSpans(const RegValue& v, std::vector<bool>* touched) {
    for (const RegSpan& s : v.spans)
        for (size_t i = s.first; i < s.first + s.count; ++i) (*touched)[i] = true;
}

// One edit through the registry functions, on the in-memory registry that
// holds the document's bytes; the tree of the original parse, edited here by
// hand, is what the new bytes must read as.
void FuzzEdit(RegDocument doc, const std::string& image, uint8_t op, uint32_t choice) {
    Target t = Pick(doc.tree, choice);
    std::vector<bool> touched(doc.lines.size(), false);
    bool blanksMayGo = false;
    const std::vector<BYTE> data = {static_cast<BYTE>(choice), static_cast<BYTE>(op), 0, 0};
    const vtl::util::WString newName = u"Fz" + vtl::util::WString(1, static_cast<char16_t>(u'a' + op % 26));
    vtl::util::WString sub;
    for (size_t i = 1; i < t.path.size(); ++i) sub += (i > 1 ? u"\\" : u"") + t.path[i];
    HKEY h = HKEY_LOCAL_MACHINE;
    if (!sub.empty()) {
        LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_ALL_ACCESS, &h);
        FUZZ_CHECK(r == ERROR_SUCCESS, "a parsed key does not open: %ld", static_cast<long>(r));
    }
    struct Close {
        HKEY h;
        ~Close() { RegCloseKey(h); }  // a hive's handle closes as a no-op
    } close{h};
    RegNode* key = t.key ? t.key : doc.tree.root.Child(doc.tree, u"HKEY_LOCAL_MACHINE");
    LONG r;
    switch (op % 6) {
        case 0: {  // a value set again (or a new one)
            const vtl::util::WString name = t.value ? vtl::util::WString(t.value->name) : newName;
            if (t.value) {
                const RegSpan& s = t.value->spans.back();
                for (size_t i = s.first; i < s.first + s.count; ++i) touched[i] = true;
            }
            r = RegSetValueExW(h, name.c_str(), 0, REG_BINARY, data.data(), 4);
            key->SetValue(doc.tree, name, REG_BINARY, data);
            break;
        }
        case 1:  // a new value
            r = RegSetValueExW(h, newName.c_str(), 0, REG_DWORD, data.data(), 4);
            key->SetValue(doc.tree, newName, REG_DWORD, data);
            break;
        case 2: {  // a new key
            HKEY made = nullptr;
            r = RegCreateKeyExW(h, newName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr);
            if (t.path.size() > kMaxRegKeyDepth) {  // it would be too deep
                FUZZ_CHECK(r == ERROR_INVALID_PARAMETER && image == RegDocumentBytes(doc),
                           "a key below the deepest level was made: %ld", static_cast<long>(r));
                return;
            }
            if (r == ERROR_SUCCESS) RegCloseKey(made);
            key->Child(doc.tree, newName);
            break;
        }
        case 3: {  // a value deleted
            if (!t.value) return;
            const vtl::util::WString name(t.value->name);
            MarkSpans(*t.value, &touched);
            r = RegDeleteValueW(h, name.c_str());
            key->DeleteValue(name);
            break;
        }
        case 4: {  // a key deleted
            if (sub.empty()) return;
            MarkSections(doc, *key, &touched);
            blanksMayGo = true;
            r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, sub.c_str());
            RegNode* parent = &doc.tree.root;
            for (size_t i = 0; i + 1 < t.path.size(); ++i) parent = parent->FindChild(t.path[i]);
            parent->DeleteChild(t.path.back());
            break;
        }
        default:  // a key emptied
            for (const RegValue* v : key->values) MarkSpans(*v, &touched);
            for (const RegNode* c : key->subkeys) MarkSections(doc, *c, &touched);
            blanksMayGo = true;
            r = RegDeleteTreeW(h, nullptr);
            key->Clear();
            break;
    }
    // Names that come from the text fit the text; new names are plain.
    FUZZ_CHECK(r == ERROR_SUCCESS, "edit %u failed: %ld", op % 6, static_cast<long>(r));
    RegDocument reread;
    RegDamage damage;
    FUZZ_CHECK(ParseRegDocument(image, &reread, &damage), "an edit left text that does not parse: line %zu: %s",
               damage.line, damage.what.c_str());
    FUZZ_CHECK(reread.encoding == doc.encoding, "an edit changed the encoding");
    FUZZ_CHECK(SameRegTree(reread.tree, doc.tree), "edit %u: the bytes read as another tree than the edit gives",
               op % 6);
    CheckKept(doc, touched, blanksMayGo, reread);
}

}  // namespace

// Inputs up to 16 KiB: room for a key past the deepest level (513 levels of
// "\\k" take 1 KiB) and for a file cut inside a long last value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    FuzzedDataProvider fdp(data, size);
    const DWORD shortSize = fdp.ConsumeIntegral<DWORD>();
    const uint8_t op = fdp.ConsumeIntegral<uint8_t>();
    const uint32_t choice = fdp.ConsumeIntegral<uint32_t>();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    RegDocument doc;
    RegDamage damage;
    const bool parsed = ParseRegDocument(bytes, &doc, &damage);

    // The same bytes as the registry, read and written through the registry
    // functions; dropped at the end, so that every input starts afresh.
    std::string image = bytes;
    SetRegistryImage(&image);
    struct Drop {
        ~Drop() { SetRegistryImage(nullptr); }
    } drop;
    if (!parsed) {
        // A line is at least one byte, or one unit of two: the damage lies within the text.
        FUZZ_CHECK(damage.line >= 1 && damage.line <= size + 1 && !damage.what.empty(), "damage at line %zu: %s",
                   damage.line, damage.what.c_str());
        const vtl::platform::RegistryFileReport report = vtl::platform::CheckRegistryFile();
        FUZZ_CHECK(report.state == vtl::platform::RegistryFileState::kDamaged && report.line == damage.line,
                   "the registry does not report the damage");
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &h);
        FUZZ_CHECK(r == ERROR_REGISTRY_CORRUPT && h == nullptr, "open on a damaged registry gave %ld",
                   static_cast<long>(r));
        DWORD v = shortSize;
        r = RegSetValueExW(HKEY_LOCAL_MACHINE, u"Fz", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        FUZZ_CHECK(r == ERROR_REGISTRY_CORRUPT, "a write to a damaged registry gave %ld", static_cast<long>(r));
        FUZZ_CHECK(image == bytes, "a damaged registry was written");
        return 0;
    }

    FUZZ_CHECK(RegDocumentBytes(doc) == bytes, "the document's bytes are not the text's");
    if (doc.lines.back().end == kNoLineEnd && doc.lines.size() > 1) {  // (the header alone is whole)
        const std::string_view last = doc.Line(doc.lines.size() - 1);
        const size_t b = last.find_first_not_of(" \t\r\f\v");
        if (b != std::string::npos && last[b] != ';' && last[b] != '[') {
            // A value's last line without its line end is read only when it ends
            // as a whole value does: a closing quote, a deletion, the eight digits
            // of a dword or the two of a last hex byte (no comma, no backslash).
            const size_t e = last.find_last_not_of(" \t\r\f\v");
            size_t s = e + 1;
            while (s > b && std::isxdigit(static_cast<unsigned char>(last[s - 1]))) --s;
            const size_t digits = e + 1 - s;
            size_t q = s;
            while (q > b && (last[q - 1] == ' ' || last[q - 1] == '\t')) --q;
            const char sep = q > b ? last[q - 1] : '\0';  // '\0': the digits open the line
            const bool whole = last[e] == '"' || last[e] == '-' ||
                               (digits == 2 && (sep == ',' || sep == ':' || sep == '\0')) ||
                               (digits == 8 && sep == ':');
            FUZZ_CHECK(whole, "a last line without a line end that holds a value was taken as whole: %.*s",
                       static_cast<int>(last.size() > 80 ? 80 : last.size()), last.data());
        }
    }
    {
        std::vector<std::pair<const RegNode*, size_t>> pending;
        for (const auto& hive : doc.tree.root.subkeys) pending.emplace_back(hive, 0);
        while (!pending.empty()) {
            const auto item = pending.back();
            pending.pop_back();
            FUZZ_CHECK(item.second <= kMaxRegKeyDepth, "a key %zu levels deep was read", item.second);
            for (const auto& child : item.first->subkeys) pending.emplace_back(child, item.second + 1);
        }
    }

    Budget budget;
    for (const auto& hive : doc.tree.root.subkeys) {
        if (hive->name != u"HKEY_LOCAL_MACHINE") continue;
        CheckValues(HKEY_LOCAL_MACHINE, doc.tree, *hive, shortSize, &budget);
        CheckKeys(HKEY_LOCAL_MACHINE, doc.tree, *hive, shortSize, &budget, 0);
    }
    FuzzEdit(std::move(doc), image, op, choice);
    return 0;
}
