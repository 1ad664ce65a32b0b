// The registry tree and its .reg text form: parsing and formatting.
#include "platform/posix/reg_tree.h"

#include <algorithm>
#include <stdio.h>

#include "platform/posix/posix_internal.h"

namespace vtl {
namespace platform {
namespace posix {

std::u16string FoldRegName(const std::u16string& name) {
    std::u16string out(name);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        else if (c < 0xE0) continue;
        else if (c <= 0xFE && c != 0xF7) c = static_cast<char16_t>(c - 32);
        else if (c == 0xFF) c = 0x178;
        else if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) c = static_cast<char16_t>(c - 32);
        else if (c >= 0x430 && c <= 0x44F) c = static_cast<char16_t>(c - 32);
        else if (c >= 0x450 && c <= 0x45F) c = static_cast<char16_t>(c - 80);
    }
    return out;
}

RegKey* RegKey::FindChild(const std::u16string& n) const {
    auto it = subkeys.find(FoldRegName(n));
    return it == subkeys.end() ? nullptr : it->second.get();
}

RegKey* RegKey::Child(const std::u16string& n, bool* created) {
    std::u16string folded = FoldRegName(n);
    auto it = subkeys.find(folded);
    if (created) *created = it == subkeys.end();
    if (it != subkeys.end()) return it->second.get();
    std::unique_ptr<RegKey> k(new RegKey);
    k->name = n;
    RegKey* raw = k.get();
    subkeys.emplace(std::move(folded), std::move(k));
    return raw;
}

const RegValue* RegKey::FindValue(const std::u16string& n) const {
    auto it = values.find(FoldRegName(n));
    return it == values.end() ? nullptr : &it->second;
}

void RegKey::SetValue(const std::u16string& n, DWORD type, std::vector<BYTE> data) {
    RegValue& v = values[FoldRegName(n)];
    if (v.name.empty()) v.name = n;  // the first spelling stays
    v.type = type;
    v.data = std::move(data);
}

bool RegKey::DeleteValue(const std::u16string& n) { return values.erase(FoldRegName(n)) > 0; }

bool RegKey::DeleteChild(const std::u16string& n) { return subkeys.erase(FoldRegName(n)) > 0; }

std::vector<std::u16string> SplitRegPath(const std::u16string& path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::u16string CanonicalHiveName(const std::u16string& name) {
    std::u16string f = FoldRegName(name);
    if (f == u"HKEY_LOCAL_MACHINE" || f == u"HKLM") return u"HKEY_LOCAL_MACHINE";
    if (f == u"HKEY_CURRENT_USER" || f == u"HKCU") return u"HKEY_CURRENT_USER";
    if (f == u"HKEY_CLASSES_ROOT" || f == u"HKCR") return u"HKEY_CLASSES_ROOT";
    return std::u16string();
}

namespace {

// The text as UTF-8: a UTF-16LE text (with its BOM) is converted, a UTF-8 BOM
// is dropped.
std::string DecodeRegBytes(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string w;
        w.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            w += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Utf16ToUtf8(w.data(), w.size());
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
    return bytes;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string TrimLeft(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    return s.substr(i);
}

std::string TrimRight(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1])) --n;
    return s.substr(0, n);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at s[*pos] == '"', with the escapes \\ and \";
// any other backslash is kept as written. Leaves *pos after the closing quote.
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out) {
    out->clear();
    size_t i = *pos + 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            *out += s[i + 1];
            i += 2;
            continue;
        }
        *out += c;
        ++i;
    }
    return false;
}

// Reads up to 8 hex digits as a 32-bit number; the whole text must be used.
bool ReadHex32(const std::string& s, DWORD* out) {
    std::string t = TrimRight(TrimLeft(s));
    if (t.empty() || t.size() > 8) return false;
    DWORD v = 0;
    for (char c : t) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<DWORD>(d);
    }
    *out = v;
    return true;
}

// "01,02,ff" (blanks allowed, a trailing comma tolerated) to bytes.
bool ReadHexList(const std::string& s, std::vector<BYTE>* out) {
    out->clear();
    size_t i = 0;
    while (i <= s.size()) {
        size_t end = s.find(',', i);
        if (end == std::string::npos) end = s.size();
        std::string tok = TrimRight(TrimLeft(s.substr(i, end - i)));
        if (tok.empty()) {
            // Only a trailing empty item (or an empty list) is allowed.
            if (end != s.size()) return false;
        } else {
            if (tok.size() > 2) return false;
            int v = 0;
            for (char c : tok) {
                int d = HexDigit(c);
                if (d < 0) return false;
                v = v * 16 + d;
            }
            out->push_back(static_cast<BYTE>(v));
        }
        i = end + 1;
    }
    return true;
}

std::vector<BYTE> StringBytes(const std::string& utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    std::vector<BYTE> data;
    data.reserve(w.size() * 2 + 2);
    for (char16_t c : w) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

struct ParsedValue {
    std::u16string name;
    bool remove = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// One value line (with its continuation lines already joined for hex data).
bool ParseValueLine(const std::string& line, ParsedValue* v) {
    size_t pos = 0;
    if (line[0] == '@') {
        v->name.clear();
        pos = 1;
    } else {
        std::string name;
        if (!ReadQuoted(line, &pos, &name)) return false;
        v->name = Utf8ToUtf16(name);
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    std::string rest = line.substr(pos);
    if (rest.empty()) return false;
    if (rest[0] == '"') {
        size_t p = 0;
        std::string text;
        if (!ReadQuoted(rest, &p, &text)) return false;
        v->type = REG_SZ;
        v->data = StringBytes(text);
        return true;
    }
    if (TrimRight(rest) == "-") {
        v->remove = true;
        return true;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        DWORD d;
        if (!ReadHex32(rest.substr(6), &d)) return false;
        v->type = REG_DWORD;
        v->data = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
                   static_cast<BYTE>(d >> 24)};
        return true;
    }
    if (rest.compare(0, 4, "hex:") == 0) {
        v->type = REG_BINARY;
        return ReadHexList(rest.substr(4), &v->data);
    }
    if (rest.compare(0, 4, "hex(") == 0) {
        size_t close = rest.find("):", 4);
        if (close == std::string::npos) return false;
        DWORD type;
        if (!ReadHex32(rest.substr(4, close - 4), &type)) return false;
        v->type = type;
        return ReadHexList(rest.substr(close + 2), &v->data);
    }
    return false;
}

// Is this (left-trimmed) value line one whose data is hex, so that a trailing
// backslash continues it on the next line?
bool IsHexValueLine(const std::string& line) {
    size_t pos = 0;
    if (line[0] == '@') {
        pos = 1;
    } else {
        std::string name;
        if (!ReadQuoted(line, &pos, &name)) return false;
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    return line.compare(pos, 3, "hex") == 0;
}

}  // namespace

size_t ApplyRegText(const std::string& bytes, RegTree* tree) {
    std::string text = DecodeRegBytes(bytes);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    size_t applied = 0;
    RegKey* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = TrimLeft(lines[i]);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            current = nullptr;
            size_t close = line.rfind(']');
            if (close == std::string::npos || close < 1) continue;
            std::string inner = line.substr(1, close - 1);
            bool remove = !inner.empty() && inner[0] == '-';
            if (remove) inner.erase(0, 1);
            std::vector<std::u16string> parts = SplitRegPath(Utf8ToUtf16(inner));
            if (parts.empty()) continue;
            std::u16string hive = CanonicalHiveName(parts[0]);
            if (hive.empty()) continue;
            parts[0] = hive;
            if (remove) {
                if (parts.size() < 2) continue;  // a hive itself is never removed
                RegKey* k = &tree->root;
                for (size_t p = 0; k && p + 1 < parts.size(); ++p) k = k->FindChild(parts[p]);
                if (k) k->DeleteChild(parts.back());
                ++applied;
                continue;
            }
            RegKey* k = &tree->root;
            for (const auto& p : parts) k = k->Child(p);
            current = k;
            ++applied;
            continue;
        }
        if (line[0] != '"' && line[0] != '@') continue;
        if (IsHexValueLine(line)) {
            // Join the continuation lines of a long hex list.
            line = TrimRight(line);
            while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
                line.pop_back();
                line += TrimRight(TrimLeft(lines[++i]));
            }
        }
        ParsedValue v;
        if (!current || !ParseValueLine(line, &v)) continue;
        if (v.remove) current->DeleteValue(v.name);
        else current->SetValue(v.name, v.type, std::move(v.data));
        ++applied;
    }
    return applied;
}

std::unique_ptr<RegTree> ParseRegText(const std::string& bytes) {
    std::unique_ptr<RegTree> tree(new RegTree);
    ApplyRegText(bytes, tree.get());
    return tree;
}

namespace {

std::string EscapeQuoted(const std::u16string& s) {
    std::string u = Utf16ToUtf8(s.data(), s.size());
    std::string out;
    out.reserve(u.size() + 2);
    for (char c : u) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// A REG_SZ value that "..." can carry unchanged: exactly one terminator at the
// end, no control characters, no unpaired surrogates.
bool AsQuotedText(const RegValue& v, std::u16string* text) {
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    size_t n = v.data.size() / 2;
    text->clear();
    for (size_t i = 0; i < n; ++i) {
        char16_t c = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        if (i == n - 1) return c == 0;
        if (c < 0x20 || c == 0x7F) return false;
        *text += c;
    }
    for (size_t i = 0; i < text->size(); ++i) {
        char16_t c = (*text)[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text->size() || (*text)[i + 1] < 0xDC00 || (*text)[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void FormatValue(const RegValue& v, std::string* out) {
    if (v.name.empty()) *out += '@';
    else *out += '"' + EscapeQuoted(v.name) + '"';
    *out += '=';
    std::u16string text;
    char buf[32];
    if (AsQuotedText(v, &text)) {
        *out += '"' + EscapeQuoted(text) + "\"\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<DWORD>(v.data[3]) << 24);
        snprintf(buf, sizeof buf, "dword:%08x\n", d);
        *out += buf;
        return;
    }
    if (v.type == REG_BINARY) {
        *out += "hex:";
    } else {
        snprintf(buf, sizeof buf, "hex(%x):", v.type);
        *out += buf;
    }
    for (size_t i = 0; i < v.data.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", v.data[i]);
        *out += buf;
        if (i + 1 < v.data.size()) {
            *out += ',';
            if ((i + 1) % 24 == 0) *out += "\\\n  ";
        }
    }
    *out += '\n';
}

template <class Map>
std::vector<typename Map::const_iterator> SortedByKey(const Map& m) {
    std::vector<typename Map::const_iterator> items;
    items.reserve(m.size());
    for (auto it = m.begin(); it != m.end(); ++it) items.push_back(it);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
    return items;
}

void FormatKey(const RegKey& key, const std::string& path, bool isHive, std::string* out) {
    if (!isHive || !key.values.empty()) {
        *out += "\n[" + path + "]\n";
        for (const auto& it : SortedByKey(key.values)) FormatValue(it->second, out);
    }
    for (const auto& it : SortedByKey(key.subkeys)) {
        const RegKey& child = *it->second;
        FormatKey(child, path + "\\" + Utf16ToUtf8(child.name.data(), child.name.size()), false, out);
    }
}

}  // namespace

std::string FormatRegText(const RegTree& tree) {
    std::string out = "Windows Registry Editor Version 5.00\n";
    for (const auto& it : SortedByKey(tree.root.subkeys)) {
        const RegKey& hive = *it->second;
        FormatKey(hive, Utf16ToUtf8(hive.name.data(), hive.name.size()), true, &out);
    }
    return out;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
