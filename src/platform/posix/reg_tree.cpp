// The registry tree and its .reg file: strict parsing, in-place edits and the
// canonical text form.
#include "platform/posix/reg_tree.h"

#include <stdio.h>

#include <algorithm>
#include <string_view>

#include "platform/posix/posix_internal.h"
#include "platform/registry_file.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

// A name's character as the registry compares it: upper case for ASCII,
// Latin-1 and the basic Cyrillic and Greek letters.
char16_t FoldChar(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c < 0xE0) return c;
    if (c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    return c;
}

// Orders names by length, then by their folded characters: folding keeps the
// length, so names equal without case are equal here, and most names of a
// key differ in length, which is the cheap test.
int CompareFolded(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x == y) continue;
        x = FoldChar(x);
        y = FoldChar(y);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

bool RegNameLess::operator()(std::u16string_view a, std::u16string_view b) const { return CompareFolded(a, b) < 0; }

std::u16string FoldRegName(const std::u16string& name) {
    std::u16string out(name);
    for (char16_t& c : out) c = FoldChar(c);
    return out;
}

RegKey::~RegKey() {
    // The keys below are taken out of their maps onto a list that runs
    // through the keys themselves and freed one after the other, so that a
    // deep tree needs neither a deep stack nor memory of its own.
    RegKey* doomed = nullptr;
    auto detach = [&doomed](RegKey& k) {
        while (!k.subkeys.empty()) {
            auto node = k.subkeys.extract(k.subkeys.begin());
            RegKey* child = node.mapped().release();
            child->m_nextDoomed = doomed;
            doomed = child;
        }  // the node goes; its key viewed the child's name, which lives on
    };
    detach(*this);
    while (doomed) {
        RegKey* k = doomed;
        doomed = k->m_nextDoomed;
        detach(*k);
        delete k;  // has no keys below any more
    }
}

RegKey* RegKey::FindChild(std::u16string_view n) const {
    auto it = subkeys.find(n);
    return it == subkeys.end() ? nullptr : it->second.get();
}

RegKey* RegKey::Child(std::u16string_view n, bool* created) {
    auto it = subkeys.find(n);
    if (created) *created = it == subkeys.end();
    if (it != subkeys.end()) return it->second.get();
    std::unique_ptr<RegKey> k(new RegKey);
    k->name.assign(n.data(), n.size());
    RegKey* raw = k.get();
    subkeys.emplace(std::u16string_view(k->name), std::move(k));
    return raw;
}

const RegValue* RegKey::FindValue(std::u16string_view n) const {
    auto it = values.find(n);
    return it == values.end() ? nullptr : &it->second;
}

RegValue& RegKey::Value(std::u16string name) {
    auto it = values.find(name);
    if (it != values.end()) return it->second;  // the first spelling stays
    // The node is made apart, with its name in place, and then keyed by a
    // view of that name.
    decltype(values) maker;
    RegValue v;
    v.name = std::move(name);
    auto node = maker.extract(maker.emplace(std::u16string_view(), std::move(v)).first);
    node.key() = node.mapped().name;
    return values.insert(std::move(node)).position->second;
}

RegValue& RegKey::SetValue(std::u16string_view n, DWORD type, std::vector<BYTE> data) {
    auto it = values.find(n);
    RegValue& v = it != values.end() ? it->second : Value(std::u16string(n));
    v.type = type;
    v.data = std::move(data);
    return v;
}

bool RegKey::DeleteValue(std::u16string_view n) {
    auto it = values.find(n);
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

bool RegKey::DeleteChild(std::u16string_view n) {
    auto it = subkeys.find(n);
    if (it == subkeys.end()) return false;
    subkeys.erase(it);
    return true;
}

void SplitRegPath(std::u16string_view path, std::vector<std::u16string_view>* names) {
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) names->push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

namespace {

// The canonical name of the hive that a name (or its short form) names, or null.
const char16_t* HiveNameOf(std::u16string_view name) {
    static const struct {
        const char16_t* full;
        const char16_t* shortName;
    } hives[] = {{u"HKEY_LOCAL_MACHINE", u"HKLM"},
                 {u"HKEY_CURRENT_USER", u"HKCU"},
                 {u"HKEY_CLASSES_ROOT", u"HKCR"},
                 {u"HKEY_USERS", u"HKU"},
                 {u"HKEY_CURRENT_CONFIG", u"HKCC"}};
    for (const auto& h : hives)
        if (CompareFolded(name, h.full) == 0 || CompareFolded(name, h.shortName) == 0) return h.full;
    return nullptr;
}

}  // namespace

std::u16string CanonicalHiveName(const std::u16string& name) {
    const char16_t* hive = HiveNameOf(name);
    return hive ? std::u16string(hive) : std::u16string();
}

namespace {

RegKey* FindMutableKey(RegTree& tree, const std::vector<std::u16string>& path) {
    RegKey* k = &tree.root;
    for (size_t i = 0; k && i < path.size(); ++i) k = k->FindChild(path[i]);
    return k;
}

bool SameValues(const RegKey& a, const RegKey& b) {
    if (a.values.size() != b.values.size()) return false;
    for (const auto& it : a.values) {
        auto o = b.values.find(it.first);
        if (o == b.values.end() || o->second.name != it.second.name || o->second.type != it.second.type ||
            o->second.data != it.second.data)
            return false;
    }
    return true;
}

// Compares two keys and everything below them, pair by pair from a list.
bool SameKey(const RegKey& a, const RegKey& b) {
    std::vector<std::pair<const RegKey*, const RegKey*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const RegKey& x = *pending.back().first;
        const RegKey& y = *pending.back().second;
        pending.pop_back();
        if (x.name != y.name || x.subkeys.size() != y.subkeys.size() || !SameValues(x, y)) return false;
        for (const auto& it : x.subkeys) {
            auto o = y.subkeys.find(it.first);
            if (o == y.subkeys.end()) return false;
            pending.emplace_back(it.second.get(), o->second.get());
        }
    }
    return true;
}

bool IsEmptyKey(const RegKey& k) { return k.values.empty() && k.subkeys.empty(); }

}  // namespace

const RegKey* FindRegKey(const RegTree& tree, const std::vector<std::u16string>& path) {
    return FindMutableKey(const_cast<RegTree&>(tree), path);
}

bool SameRegTree(const RegTree& a, const RegTree& b) {
    // Hives compare by content: an empty hive is as good as none.
    for (const auto& it : a.root.subkeys) {
        auto o = b.root.subkeys.find(it.first);
        const bool emptyA = IsEmptyKey(*it.second);
        if (o == b.root.subkeys.end()) {
            if (!emptyA) return false;
        } else if (!(emptyA && IsEmptyKey(*o->second)) && !SameKey(*it.second, *o->second)) {
            return false;
        }
    }
    for (const auto& it : b.root.subkeys)
        if (a.root.subkeys.find(it.first) == a.root.subkeys.end() && !IsEmptyKey(*it.second)) return false;
    return true;
}

namespace {

// What a line of a document is.
enum LineKind : uint8_t {
    kHeaderLine,        // the first line
    kBlankLine,
    kCommentLine,       // ";..."
    kKeyLine,           // "[...]"
    kKeyDeleteLine,     // "[-...]"
    kValueLine,         // "name"=... or @=...
    kContinuationLine,  // a later line of a hex list
};

const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHeader4[] = "REGEDIT4";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view TrimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1])) --n;
    return s.substr(0, n);
}

bool IsBlankText(std::string_view s) {
    for (char c : s)
        if (!IsBlank(c)) return false;
    return true;
}

// A piece of a line for a message: at most 40 bytes (cut at a character), in quotes.
std::string Quoted(std::string_view s) {
    size_t n = s.size();
    bool cut = false;
    if (n > 40) {
        n = 40;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        cut = true;
    }
    // Control characters are escaped, so that a message never drives the
    // terminal: C0, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F),
    // which a terminal reads as CSI and the like.
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const unsigned char next = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            c = next;  // a C1 control: its code point, as one escape
            ++i;
        } else if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out + (cut ? "...\"" : "\"");
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Damaged(RegDamage* damage, size_t line, std::string what) {
    damage->line = line;
    damage->what = std::move(what);
    return false;
}

// Checks one line's text: no NUL, well-formed UTF-8.
bool CheckLineText(const std::string& text, size_t line, RegDamage* damage) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) - 1u < 0x7Fu) {  // ASCII but NUL: the common case
            ++i;
            continue;
        }
        if (text[i] == 0) return Damaged(damage, line, "a NUL character at column " + std::to_string(i + 1));
        const size_t at = i;
        bool bad;
        DecodeUtf8(text.data(), text.size(), &i, &bad);
        if (bad) {
            char buf[64];
            snprintf(buf, sizeof buf, "not valid UTF-8 (byte 0x%02x at column %zu)",
                     static_cast<unsigned char>(text[at]), at + 1);
            return Damaged(damage, line, buf);
        }
    }
    return true;
}

std::string Bom(RegEncoding enc) {
    switch (enc) {
        case RegEncoding::kUtf8Bom: return "\xEF\xBB\xBF";
        case RegEncoding::kUtf16Le: return std::string("\xFF\xFE", 2);
        default: return std::string();
    }
}

// Well-formed UTF-8 as UTF-16; ASCII, the common case, without a decoder.
std::u16string ToUtf16(std::string_view utf8) {
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) return Utf8ToUtf16(std::string(utf8));
    return std::u16string(utf8.begin(), utf8.end());
}

// Splits the bytes into lines and decodes each; fills encoding, eol, text and
// ends. A CR is part of the line end only before an LF.
bool DecodeLines(const std::string& bytes, RegDocument* doc, RegDamage* damage) {
    doc->text.clear();
    doc->ends.clear();
    size_t start = 0;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        doc->encoding = RegEncoding::kUtf16Le;
        start = 2;
    } else if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        return Damaged(damage, 1, "UTF-16 big-endian text; a registry file is UTF-8 or UTF-16LE");
    } else if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        doc->encoding = RegEncoding::kUtf8Bom;
        start = 3;
    } else {
        doc->encoding = RegEncoding::kUtf8;
    }
    if (start == bytes.size())
        return Damaged(damage, 1, std::string("the file is empty; a registry file begins with the line \"") + kHeader5 + "\"");

    if (doc->encoding == RegEncoding::kUtf16Le) {
        const size_t end = start + (bytes.size() - start) / 2 * 2;
        size_t lineStart = start;
        std::u16string units;
        auto finish = [&](size_t lineEnd, bool lf) {
            RegLineEnd end = kNoLineEnd;
            if (lf) {
                end = kLf;
                if (!units.empty() && units.back() == u'\r') {
                    units.pop_back();
                    end = kCrLf;
                }
            }
            doc->ends.push_back(end);
            const size_t line = doc->ends.size();
            for (size_t i = 0; i < units.size();) {
                const size_t at = i;
                if (units[i] == 0) return Damaged(damage, line, "a NUL character at column " + std::to_string(at + 1));
                bool bad;
                DecodeUtf16(units.data(), units.size(), &i, &bad);
                if (bad)
                    return Damaged(damage, line, "an unpaired UTF-16 surrogate at column " + std::to_string(at + 1));
            }
            doc->text.push_back(Utf16ToUtf8(units.data(), units.size()));
            units.clear();
            lineStart = lineEnd;
            return true;
        };
        for (size_t i = start; i < end; i += 2) {
            char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
            if (c == u'\n') {
                if (!finish(i + 2, true)) return false;
            } else {
                units += c;
            }
        }
        if (end < bytes.size())
            return Damaged(damage, doc->ends.size() + 1, "the file is cut short: it ends in half a UTF-16 character");
        if (lineStart < end && !finish(end, false)) return false;
    } else {
        size_t lineStart = start;
        while (lineStart < bytes.size()) {
            size_t nl = bytes.find('\n', lineStart);
            size_t lineEnd = nl == std::string::npos ? bytes.size() : nl + 1;
            size_t textEnd = nl == std::string::npos ? bytes.size() : nl;
            RegLineEnd end = nl == std::string::npos ? kNoLineEnd : kLf;
            if (end == kLf && textEnd > lineStart && bytes[textEnd - 1] == '\r') {
                --textEnd;
                end = kCrLf;
            }
            doc->ends.push_back(end);
            doc->text.emplace_back(bytes, lineStart, textEnd - lineStart);
            if (!CheckLineText(doc->text.back(), doc->ends.size(), damage)) return false;
            lineStart = lineEnd;
        }
    }
    // New lines end as the header line does; after a header without one, as
    // regedit writes the encoding.
    doc->eol = doc->ends[0] != kNoLineEnd ? static_cast<RegLineEnd>(doc->ends[0])
               : doc->encoding == RegEncoding::kUtf16Le ? kCrLf
                                                        : kLf;
    return true;
}

// Appends a line's bytes in the file's encoding.
void AppendLineBytes(RegEncoding enc, const std::string& text, uint8_t end, std::string* out) {
    const char* eol = end == kCrLf ? "\r\n" : end == kLf ? "\n" : "";
    if (enc != RegEncoding::kUtf16Le) {
        *out += text;
        *out += eol;
        return;
    }
    for (char16_t c : ToUtf16(text)) {
        *out += static_cast<char>(c & 0xFF);
        *out += static_cast<char>(c >> 8);
    }
    for (const char* p = eol; *p; ++p) {
        *out += *p;
        *out += '\0';
    }
}

// Reads a quoted text starting at s[*pos] == '"', with the escapes \\ and \";
// any other backslash is kept as written. Leaves *pos after the closing quote.
bool ReadQuoted(std::string_view s, size_t* pos, std::string* out) {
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

// Up to 8 hex digits as a 32-bit number; the whole text (blanks around it aside).
bool ReadHex32(std::string_view s, DWORD* out) {
    std::string_view t = TrimRight(TrimLeft(s));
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

// A text as REG_SZ data: its UTF-16LE units and a terminator.
std::vector<BYTE> StringBytes(const std::string& utf8) {
    std::vector<BYTE> data;
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        data.assign(utf8.size() * 2 + 2, 0);
        for (size_t i = 0; i < utf8.size(); ++i) data[2 * i] = static_cast<BYTE>(utf8[i]);
        return data;
    }
    const std::u16string w = Utf8ToUtf16(utf8);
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

// What the parser reads, one item after the other.
class Sink {
public:
    virtual ~Sink() = default;
    // A key's path: the hive's canonical name, then the names below it.
    virtual void Key(size_t line, const char16_t* hive, const std::vector<std::u16string_view>& names) = 0;
    virtual void DeleteKey(const char16_t* hive, const std::vector<std::u16string_view>& names) = 0;
    virtual void Value(RegSpan span, ParsedValue&& value) = 0;
};

// The hex list of a value, from its first line's text after "hex:" or
// "hex(N):" and the continuation lines; *next is the line after it.
bool ReadHexValue(const std::vector<std::string>& text, size_t first, std::string_view list, std::vector<uint8_t>* kinds,
                  size_t* next, std::vector<BYTE>* out, std::string* scratch, RegDamage* damage) {
    // The list joined over its lines, and where each line's part begins.
    std::string& joined = *scratch;
    joined.clear();
    std::vector<std::pair<size_t, size_t>> starts;  // (offset in joined, line index)
    std::string_view cur = TrimRight(list);
    size_t line = first;
    for (;;) {
        starts.emplace_back(joined.size(), line);
        if (cur.empty() || cur.back() != '\\') {
            joined += cur;
            break;
        }
        cur.remove_suffix(1);
        joined += cur;
        if (line + 1 >= text.size())
            return Damaged(damage, line + 1, "the file is cut short: the hex list continues past its end");
        ++line;
        (*kinds)[line] = kContinuationLine;
        cur = TrimRight(TrimLeft(text[line]));
    }
    *next = line + 1;
    auto lineAt = [&](size_t offset) {
        size_t l = starts[0].second;
        for (const auto& s : starts)
            if (s.first <= offset) l = s.second;
        return l + 1;
    };
    out->clear();
    out->reserve(joined.size() / 3 + 1);
    size_t i = 0;
    while (i <= joined.size()) {
        size_t end = joined.find(',', i);
        if (end == std::string::npos) end = joined.size();
        std::string_view tok = TrimRight(TrimLeft(std::string_view(joined).substr(i, end - i)));
        if (tok.empty()) {
            // Only a trailing empty item (or an empty list) is allowed.
            if (end != joined.size()) return Damaged(damage, lineAt(i), "an empty item in a hex list");
        } else {
            int v = tok.size() <= 2 ? 0 : -1;
            for (char c : tok) {
                int d = HexDigit(c);
                if (d < 0 || v < 0) {
                    v = -1;
                    break;
                }
                v = v * 16 + d;
            }
            if (v < 0) return Damaged(damage, lineAt(i), Quoted(tok) + " in a hex list is not a hexadecimal byte");
            out->push_back(static_cast<BYTE>(v));
        }
        i = end + 1;
    }
    return true;
}

// One value starting at text[i] (left-trimmed in line); *next is the line
// after it. scratch is a buffer that the caller keeps from value to value.
bool ReadValue(const std::vector<std::string>& text, size_t i, std::string_view line, std::vector<uint8_t>* kinds,
               size_t* next, ParsedValue* v, std::string* scratch, RegDamage* damage) {
    const size_t no = i + 1;
    size_t pos = 0;
    if (line[0] == '@') {
        v->name.clear();
        pos = 1;
    } else {
        if (!ReadQuoted(line, &pos, scratch))
            return Damaged(damage, no, "the value name is not closed with a quote (is the line cut short?)");
        v->name = ToUtf16(*scratch);
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') return Damaged(damage, no, "no \"=\" after the value name");
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const std::string_view rest = line.substr(pos);
    *next = i + 1;
    if (rest.empty()) return Damaged(damage, no, "no data after \"=\"");
    if (rest[0] == '"') {
        size_t p = 0;
        if (!ReadQuoted(rest, &p, scratch))
            return Damaged(damage, no, "the text is not closed with a quote (is the line cut short?)");
        if (!IsBlankText(rest.substr(p)))
            return Damaged(damage, no, Quoted(TrimRight(rest.substr(p))) + " after the closing quote");
        v->type = REG_SZ;
        v->data = StringBytes(*scratch);
        return true;
    }
    if (TrimRight(rest) == "-") {
        v->remove = true;
        return true;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        DWORD d;
        if (!ReadHex32(rest.substr(6), &d))
            return Damaged(damage, no, Quoted(TrimRight(rest)) + ": dword: takes 1 to 8 hexadecimal digits");
        v->type = REG_DWORD;
        v->data = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
                   static_cast<BYTE>(d >> 24)};
        return true;
    }
    if (rest.compare(0, 4, "hex:") == 0) {
        v->type = REG_BINARY;
        return ReadHexValue(text, i, rest.substr(4), kinds, next, &v->data, scratch, damage);
    }
    if (rest.compare(0, 4, "hex(") == 0) {
        size_t close = rest.find("):", 4);
        DWORD type;
        if (close == std::string::npos || !ReadHex32(rest.substr(4, close - 4), &type))
            return Damaged(damage, no, Quoted(TrimRight(rest)) + ": hex(N): takes a type of 1 to 8 hexadecimal digits");
        v->type = type;
        return ReadHexValue(text, i, rest.substr(close + 2), kinds, next, &v->data, scratch, damage);
    }
    return Damaged(damage, no,
                   Quoted(TrimRight(rest)) + " is no value: write \"text\", dword:, hex:, hex(N): or - after \"=\"");
}

// Reads the lines of a .reg text: every line must be the header (the first),
// blank, a comment, a key or a value of a key.
bool ParseLines(const std::vector<std::string>& text, std::vector<uint8_t>* kinds, Sink* sink, RegDamage* damage) {
    kinds->assign(text.size(), kBlankLine);
    if (text.empty()) return Damaged(damage, 1, "the file is empty");
    const std::string_view header = TrimRight(text[0]);
    if (header != kHeader5 && header != kHeader4)
        return Damaged(damage, 1,
                       std::string("the first line is ") + Quoted(header) + ", not the header \"" + kHeader5 + "\"");
    (*kinds)[0] = kHeaderLine;
    bool inKey = false;
    std::vector<std::u16string_view> names;
    std::string scratch;
    for (size_t i = 1; i < text.size();) {
        const size_t no = i + 1;
        const std::string_view line = TrimLeft(text[i]);
        if (line.empty()) {
            ++i;
            continue;
        }
        if (line[0] == ';') {
            (*kinds)[i++] = kCommentLine;
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.rfind(']');
            if (close == std::string::npos)
                return Damaged(damage, no, "the key name is not closed with \"]\" (is the line cut short?)");
            if (!IsBlankText(line.substr(close + 1)))
                return Damaged(damage, no, Quoted(TrimRight(line.substr(close + 1))) + " after the key's \"]\"");
            std::string inner(line.substr(1, close - 1));
            const bool remove = !inner.empty() && inner[0] == '-';
            if (remove) inner.erase(0, 1);
            // The names between the backslashes, as views of path.
            const std::u16string path = ToUtf16(inner);
            names.clear();
            SplitRegPath(path, &names);
            if (names.empty()) return Damaged(damage, no, "no key name between \"[\" and \"]\"");
            const char16_t* hive = HiveNameOf(names[0]);
            if (!hive)
                return Damaged(damage, no,
                               Quoted(Utf16ToUtf8(names[0].data(), names[0].size())) +
                                   " is not a root key (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, "
                                   "HKEY_USERS, HKEY_CURRENT_CONFIG)");
            names.erase(names.begin());
            if (names.size() > kMaxRegKeyDepth)
                return Damaged(damage, no,
                               "the key is " + std::to_string(names.size()) + " levels deep; a key may be at most " +
                                   std::to_string(kMaxRegKeyDepth) + " levels below its root key");
            if (remove) {
                if (names.empty()) return Damaged(damage, no, "a root key can't be deleted");
                (*kinds)[i] = kKeyDeleteLine;
                sink->DeleteKey(hive, names);
                inKey = false;
            } else {
                (*kinds)[i] = kKeyLine;
                sink->Key(i, hive, names);
                inKey = true;
            }
            ++i;
            continue;
        }
        if (line[0] == '"' || line[0] == '@') {
            if (!inKey) return Damaged(damage, no, "a value that belongs to no key (no \"[...]\" line before it)");
            (*kinds)[i] = kValueLine;
            ParsedValue v;
            size_t next = i + 1;
            if (!ReadValue(text, i, line, kinds, &next, &v, &scratch, damage)) return false;
            sink->Value(RegSpan{i, next - i}, std::move(v));
            i = next;
            continue;
        }
        return Damaged(damage, no, Quoted(TrimRight(line)) + " is not a key, a value or a comment");
    }
    return true;
}

// Builds the tree of a document, with the lines of every key and value.
class TreeSink : public Sink {
public:
    explicit TreeSink(RegTree* tree) : m_tree(tree) {}
    void Key(size_t line, const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        RegKey* k = m_tree->root.Child(hive);
        for (const auto& n : names) k = k->Child(n);
        k->sections.push_back(line);
        m_current = k;
    }
    void DeleteKey(const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        RegKey* k = m_tree->root.FindChild(hive);
        for (size_t i = 0; k && i + 1 < names.size(); ++i) k = k->FindChild(names[i]);
        if (k) k->DeleteChild(names.back());
        m_current = nullptr;
    }
    void Value(RegSpan span, ParsedValue&& v) override {
        if (v.remove) {
            m_current->DeleteValue(v.name);
            return;
        }
        RegValue& value = m_current->Value(std::move(v.name));
        value.type = v.type;
        value.data = std::move(v.data);
        value.spans.push_back(span);
    }

private:
    RegTree* m_tree;
    RegKey* m_current = nullptr;
};

// Keeps what an imported text does, in order.
class ImportSink : public Sink {
public:
    struct Op {
        enum Kind { kKey, kDeleteKey, kValue } kind;
        std::vector<std::u16string> path;
        ParsedValue value;
    };
    void Key(size_t, const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        ops.push_back(Op{Op::kKey, Path(hive, names), {}});
    }
    void DeleteKey(const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        ops.push_back(Op{Op::kDeleteKey, Path(hive, names), {}});
    }
    static std::vector<std::u16string> Path(const char16_t* hive, const std::vector<std::u16string_view>& names) {
        std::vector<std::u16string> path{hive};
        for (const auto& n : names) path.emplace_back(n);
        return path;
    }
    void Value(RegSpan, ParsedValue&& v) override { ops.push_back(Op{Op::kValue, {}, std::move(v)}); }
    std::vector<Op> ops;
};

// Parses the document's text lines again: its tree and line kinds.
bool Reparse(RegDocument* doc, RegDamage* damage) {
    doc->tree.root.subkeys.clear();
    doc->tree.root.values.clear();
    TreeSink sink(&doc->tree);
    return ParseLines(doc->text, &doc->kinds, &sink, damage);
}

}  // namespace

void NewRegDocument(RegDocument* doc) {
    doc->encoding = RegEncoding::kUtf8;
    doc->eol = kLf;
    doc->text.assign(1, kHeader5);
    doc->ends.assign(1, kLf);
    doc->kinds.assign(1, kHeaderLine);
    doc->tree.root.subkeys.clear();
    doc->tree.root.values.clear();
}

namespace {

// A last line without a line end that holds a value (its first line or a
// later line of a hex list): the text may be cut inside the value's data, so
// the file is damaged. A last key line, comment or blank line without one is
// whole.
bool CheckLastLine(const RegDocument& doc, RegDamage* damage) {
    if (doc.ends.empty() || doc.ends.back() != kNoLineEnd) return true;
    const uint8_t kind = doc.kinds.back();
    if (kind != kValueLine && kind != kContinuationLine) return true;
    return Damaged(damage, doc.text.size(),
                   "the file is cut short: its last line holds a value and has no line end, so the value's data may "
                   "be cut");
}

}  // namespace

bool ParseRegDocument(const std::string& bytes, RegDocument* doc, RegDamage* damage) {
    if (!DecodeLines(bytes, doc, damage)) return false;
    return Reparse(doc, damage) && CheckLastLine(*doc, damage);
}

std::string RegDocumentBytes(const RegDocument& doc) {
    std::string out = Bom(doc.encoding);
    size_t n = out.size();
    for (const auto& t : doc.text) n += t.size() + 2;
    out.reserve(doc.encoding == RegEncoding::kUtf16Le ? 2 * n : n);
    for (size_t i = 0; i < doc.text.size(); ++i) AppendLineBytes(doc.encoding, doc.text[i], doc.ends[i], &out);
    return out;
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
bool AsQuotedText(DWORD type, const std::vector<BYTE>& data, std::u16string* text) {
    if (type != REG_SZ || data.size() < 2 || data.size() % 2 != 0) return false;
    size_t n = data.size() / 2;
    text->clear();
    for (size_t i = 0; i < n; ++i) {
        char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (i == n - 1) {
            if (c != 0) return false;
            break;
        }
        if (c < 0x20 || c == 0x7F) return false;
        *text += c;
    }
    for (size_t i = 0; i < text->size();) {
        bool bad;
        DecodeUtf16(text->data(), text->size(), &i, &bad);
        if (bad) return false;
    }
    return true;
}

std::string ValueNameText(const std::u16string& name) { return name.empty() ? "@" : '"' + EscapeQuoted(name) + '"'; }

// The lines of one value as regedit writes them: hex lists wrapped after 24
// bytes, continued on lines indented by two blanks.
std::vector<std::string> ValueLines(const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
    std::vector<std::string> lines;
    std::string cur = ValueNameText(name) + "=";
    std::u16string text;
    char buf[32];
    if (AsQuotedText(type, data, &text)) {
        lines.push_back(cur + '"' + EscapeQuoted(text) + '"');
        return lines;
    }
    if (type == REG_DWORD && data.size() == 4) {
        DWORD d = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
        snprintf(buf, sizeof buf, "dword:%08x", d);
        lines.push_back(cur + buf);
        return lines;
    }
    if (type == REG_BINARY) {
        cur += "hex:";
    } else {
        snprintf(buf, sizeof buf, "hex(%x):", type);
        cur += buf;
    }
    for (size_t i = 0; i < data.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", data[i]);
        cur += buf;
        if (i + 1 < data.size()) {
            cur += ',';
            if ((i + 1) % 24 == 0) {
                lines.push_back(cur + "\\");
                cur = "  ";
            }
        }
    }
    lines.push_back(cur);
    return lines;
}

template <class Map>
std::vector<typename Map::const_iterator> SortedByKey(const Map& m) {
    std::vector<typename Map::const_iterator> items;
    items.reserve(m.size());
    for (auto it = m.begin(); it != m.end(); ++it) items.push_back(it);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
    return items;
}

// A key and the keys below it, depth first in name order, from a list.
void FormatKey(const RegKey& hive, std::string* out) {
    struct Item {
        const RegKey* key;
        std::string path;
    };
    std::vector<Item> pending;
    pending.push_back(Item{&hive, Utf16ToUtf8(hive.name.data(), hive.name.size())});
    while (!pending.empty()) {
        Item item = std::move(pending.back());
        pending.pop_back();
        const RegKey& key = *item.key;
        if (item.key != &hive || !key.values.empty()) {
            *out += "\n[" + item.path + "]\n";
            for (const auto& it : SortedByKey(key.values))
                for (const auto& l : ValueLines(it->second.name, it->second.type, it->second.data)) *out += l + "\n";
        }
        const auto children = SortedByKey(key.subkeys);
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            const RegKey& child = *(*it)->second;
            pending.push_back(Item{&child, item.path + "\\" + Utf16ToUtf8(child.name.data(), child.name.size())});
        }
    }
}

}  // namespace

std::string FormatRegText(const RegTree& tree) {
    std::string out = std::string(kHeader5) + "\n";
    for (const auto& it : SortedByKey(tree.root.subkeys)) FormatKey(*it->second, &out);
    return out;
}

// --- edits ------------------------------------------------------------------

namespace {

// The document's lines while an edit changes them in place, with what it
// changed, so that a failed edit can be undone without a copy of the file.
// ok is false once a new line would not read back as one line with its own
// text (a name with a line end in it).
class Work {
public:
    explicit Work(RegDocument* doc) : text(doc->text), ends(doc->ends) {}

    void Insert(size_t at, const std::vector<std::string>& texts, uint8_t end) {
        text.insert(text.begin() + at, texts.begin(), texts.end());
        ends.insert(ends.begin() + at, texts.size(), end);
        m_steps.push_back(Step{Step::kInserted, at, texts.size(), {}, {}});
    }
    void Remove(size_t first, size_t count) {
        Step step{Step::kRemoved, first, count, {}, {}};
        step.texts.assign(std::make_move_iterator(text.begin() + first),
                          std::make_move_iterator(text.begin() + first + count));
        step.ends.assign(ends.begin() + first, ends.begin() + first + count);
        text.erase(text.begin() + first, text.begin() + first + count);
        ends.erase(ends.begin() + first, ends.begin() + first + count);
        m_steps.push_back(std::move(step));
    }
    void Modify(size_t i, std::string newText, uint8_t newEnd) {
        m_steps.push_back(Step{Step::kModified, i, 1, {std::move(text[i])}, {ends[i]}});
        text[i] = std::move(newText);
        ends[i] = newEnd;
    }
    // Puts every line back as it was.
    void Undo() {
        for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) {
            switch (it->kind) {
                case Step::kInserted:
                    text.erase(text.begin() + it->at, text.begin() + it->at + it->count);
                    ends.erase(ends.begin() + it->at, ends.begin() + it->at + it->count);
                    break;
                case Step::kRemoved:
                    text.insert(text.begin() + it->at, std::make_move_iterator(it->texts.begin()),
                                std::make_move_iterator(it->texts.end()));
                    ends.insert(ends.begin() + it->at, it->ends.begin(), it->ends.end());
                    break;
                case Step::kModified:
                    text[it->at] = std::move(it->texts[0]);
                    ends[it->at] = it->ends[0];
                    break;
            }
        }
        m_steps.clear();
    }

    std::vector<std::string>& text;
    std::vector<uint8_t>& ends;
    bool ok = true;

private:
    struct Step {
        enum Kind { kInserted, kRemoved, kModified } kind;
        size_t at, count;
        std::vector<std::string> texts;
        std::vector<uint8_t> ends;
    };
    std::vector<Step> m_steps;
};

void InsertLines(const RegDocument& doc, Work* w, size_t at, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (t.find('\n') != std::string::npos || (!t.empty() && t.back() == '\r')) w->ok = false;
    if (at == w->text.size() && at > 0 && w->ends[at - 1] == kNoLineEnd) {
        // The last line gets its line end; a CR it ends in becomes part of it.
        std::string last = w->text[at - 1];
        uint8_t end = doc.eol;
        if (!last.empty() && last.back() == '\r' && doc.eol == kLf) {
            last.pop_back();
            end = kCrLf;
        }
        w->Modify(at - 1, std::move(last), end);
    }
    w->Insert(at, texts, doc.eol);
}

void RemoveLines(Work* w, size_t first, size_t count) { w->Remove(first, count); }

// Replaces a span by new lines; a span that ended the file without a line end
// is replaced by lines that end it the same way.
void ReplaceLines(const RegDocument& doc, Work* w, RegSpan span, const std::vector<std::string>& texts) {
    const bool lastWithoutEol = span.first + span.count == w->text.size() && w->ends.back() == kNoLineEnd;
    RemoveLines(w, span.first, span.count);
    InsertLines(doc, w, span.first, texts);
    if (lastWithoutEol) w->Modify(w->text.size() - 1, w->text.back(), kNoLineEnd);
}

// New lines at the end of the file, after a blank line.
void AppendLines(const RegDocument& doc, Work* w, std::vector<std::string> texts) {
    if (!w->text.empty() && !IsBlankText(w->text.back())) texts.insert(texts.begin(), "");
    InsertLines(doc, w, w->text.size(), texts);
}

// The last line of a key's section that belongs to it: its last value line,
// or its header; blank lines and comments before the next key go with that key.
size_t SectionEnd(const RegDocument& doc, size_t header) {
    size_t end = header + 1;
    while (end < doc.kinds.size() && doc.kinds[end] != kKeyLine && doc.kinds[end] != kKeyDeleteLine) ++end;
    size_t last = end - 1;
    while (last > header && (doc.kinds[last] == kBlankLine || doc.kinds[last] == kCommentLine)) --last;
    return last;
}

// The path as a section header names it, with the spelling of the keys that exist.
std::string HeaderPath(const RegTree& tree, const std::vector<std::u16string>& path) {
    std::string out;
    const RegKey* k = &tree.root;
    for (size_t i = 0; i < path.size(); ++i) {
        const RegKey* child = k ? k->FindChild(path[i]) : nullptr;
        const std::u16string& name = child ? child->name : path[i];
        if (i) out += '\\';
        out += Utf16ToUtf8(name.data(), name.size());
        k = child;
    }
    return out;
}

std::string Header(const RegTree& tree, const std::vector<std::u16string>& path, bool remove = false) {
    return std::string(remove ? "[-" : "[") + HeaderPath(tree, path) + "]";
}

// Runs an edit: the in-place lines first, then the lines appended at the end;
// the first whose text reads back as the tree after the edit is kept.
template <class InPlace, class Apply>
LONG RunEdit(RegDocument* doc, InPlace inPlace, const std::vector<std::string>& fallback, Apply apply) {
    Work w(doc);
    inPlace(&w);
    apply(doc->tree);  // the tree that the edited text must read as
    auto readsBack = [&](const Work& work) {
        if (!work.ok) return false;
        RegTree parsed;
        std::vector<uint8_t> kinds;
        TreeSink sink(&parsed);
        RegDamage ignored;
        if (!ParseLines(doc->text, &kinds, &sink, &ignored) || !SameRegTree(parsed, doc->tree)) return false;
        doc->tree = std::move(parsed);
        doc->kinds = std::move(kinds);
        return true;
    };
    if (readsBack(w)) return ERROR_SUCCESS;
    w.Undo();
    Work appended(doc);
    AppendLines(*doc, &appended, fallback);
    if (readsBack(appended)) return ERROR_SUCCESS;
    appended.Undo();
    RegDamage ignored;
    Reparse(doc, &ignored);  // the tree of the unchanged lines
    return ERROR_INVALID_PARAMETER;
}

struct Range {
    size_t first, last;  // inclusive
    bool section;        // a whole section: blank lines around it are merged
};

// The sections of a key and of every key below it.
void CollectSections(const RegDocument& doc, const RegKey& key, std::vector<Range>* out) {
    std::vector<const RegKey*> pending{&key};
    while (!pending.empty()) {
        const RegKey& k = *pending.back();
        pending.pop_back();
        for (size_t h : k.sections) out->push_back(Range{h, SectionEnd(doc, h), true});
        for (const auto& it : k.subkeys) pending.push_back(it.second.get());
    }
}

// Removes the ranges (disjoint); returns the lowest first line, or npos.
size_t RemoveRanges(Work* w, std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first > b.first; });
    size_t lowest = std::string::npos;
    for (const Range& r : ranges) {
        RemoveLines(w, r.first, r.last - r.first + 1);
        // A section between two blank lines leaves one of them.
        if (r.section && r.first < w->text.size() && r.first > 0 && IsBlankText(w->text[r.first]) &&
            IsBlankText(w->text[r.first - 1]))
            RemoveLines(w, r.first, 1);
        lowest = r.first;
    }
    return lowest;
}

// After lines were removed: when the key at path (not a hive) no longer reads
// from the lines, a header for it goes where the removed lines began.
void KeepKey(const RegDocument& doc, Work* w, const std::vector<std::u16string>& path, size_t at) {
    if (path.size() < 2 || at == std::string::npos) return;
    RegTree probe;
    std::vector<uint8_t> kinds;
    TreeSink sink(&probe);
    RegDamage ignored;
    if (!ParseLines(w->text, &kinds, &sink, &ignored) || FindRegKey(probe, path)) return;
    at = std::min(at, w->text.size());
    std::vector<std::string> lines = {Header(doc.tree, path)};
    if (at < w->text.size() && !IsBlankText(w->text[at])) lines.push_back("");
    InsertLines(doc, w, at, lines);
}

// A path begins with a hive by its canonical name and goes no deeper than
// the file may.
bool ValidPath(const std::vector<std::u16string>& path) {
    return !path.empty() && path.size() <= kMaxRegKeyDepth + 1 && CanonicalHiveName(path[0]) == path[0];
}

}  // namespace

LONG RegDocSetValue(RegDocument* doc, const std::vector<std::u16string>& path, const std::u16string& name, DWORD type,
                    const std::vector<BYTE>& data) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    const RegKey* key = FindRegKey(doc->tree, path);
    if (!key && path.size() > 1) return ERROR_FILE_NOT_FOUND;
    const RegValue* old = key ? key->FindValue(name) : nullptr;
    const std::vector<std::string> lines = ValueLines(old ? old->name : name, type, data);
    std::vector<std::string> section = lines;
    section.insert(section.begin(), Header(doc->tree, path));
    return RunEdit(
        doc,
        [&](Work* w) {
            if (old) ReplaceLines(*doc, w, old->spans.back(), lines);
            else if (key && !key->sections.empty()) InsertLines(*doc, w, SectionEnd(*doc, key->sections.back()) + 1, lines);
            else AppendLines(*doc, w, section);
        },
        section,
        [&](RegTree& tree) {
            RegKey* k = &tree.root;
            for (const auto& p : path) k = k->Child(p);
            k->SetValue(name, type, data);
        });
}

LONG RegDocCreateKey(RegDocument* doc, const std::vector<std::u16string>& path) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    if (path.size() == 1 || FindRegKey(doc->tree, path)) return ERROR_SUCCESS;
    const std::vector<std::string> section = {Header(doc->tree, path)};
    return RunEdit(
        doc, [&](Work* w) { AppendLines(*doc, w, section); }, section,
        [&](RegTree& tree) {
            RegKey* k = &tree.root;
            for (const auto& p : path) k = k->Child(p);
        });
}

LONG RegDocDeleteValue(RegDocument* doc, const std::vector<std::u16string>& path, const std::u16string& name) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    const RegKey* key = FindRegKey(doc->tree, path);
    const RegValue* old = key ? key->FindValue(name) : nullptr;
    if (!old) return ERROR_FILE_NOT_FOUND;
    const std::vector<std::string> fallback = {Header(doc->tree, path), ValueNameText(old->name) + "=-"};
    return RunEdit(
        doc,
        [&](Work* w) {
            std::vector<Range> ranges;
            for (const RegSpan& s : old->spans) ranges.push_back(Range{s.first, s.first + s.count - 1, false});
            RemoveRanges(w, ranges);
        },
        fallback, [&](RegTree& tree) { FindMutableKey(tree, path)->DeleteValue(name); });
}

LONG RegDocDeleteKey(RegDocument* doc, const std::vector<std::u16string>& path) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    if (path.size() < 2) return ERROR_INVALID_PARAMETER;
    const RegKey* key = FindRegKey(doc->tree, path);
    if (!key) return ERROR_FILE_NOT_FOUND;
    const std::vector<std::string> fallback = {Header(doc->tree, path, true)};
    const std::vector<std::u16string> parent(path.begin(), path.end() - 1);
    return RunEdit(
        doc,
        [&](Work* w) {
            std::vector<Range> ranges;
            CollectSections(*doc, *key, &ranges);
            KeepKey(*doc, w, parent, RemoveRanges(w, ranges));
        },
        fallback, [&](RegTree& tree) { FindMutableKey(tree, parent)->DeleteChild(path.back()); });
}

LONG RegDocClearKey(RegDocument* doc, const std::vector<std::u16string>& path) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    const RegKey* key = FindRegKey(doc->tree, path);
    if (!key) return path.size() == 1 ? static_cast<LONG>(ERROR_SUCCESS) : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (key->values.empty() && key->subkeys.empty()) return ERROR_SUCCESS;
    std::vector<std::string> fallback;
    for (const auto& it : key->subkeys) {
        std::vector<std::u16string> child = path;
        child.push_back(it.second->name);
        fallback.push_back(Header(doc->tree, child, true));
    }
    fallback.push_back(Header(doc->tree, path));
    for (const auto& it : key->values) fallback.push_back(ValueNameText(it.second.name) + "=-");
    return RunEdit(
        doc,
        [&](Work* w) {
            std::vector<Range> ranges;
            for (const auto& it : key->values)
                for (const RegSpan& s : it.second.spans) ranges.push_back(Range{s.first, s.first + s.count - 1, false});
            for (const auto& it : key->subkeys) CollectSections(*doc, *it.second, &ranges);
            KeepKey(*doc, w, path, RemoveRanges(w, ranges));
        },
        fallback,
        [&](RegTree& tree) {
            RegKey* k = FindMutableKey(tree, path);
            k->values.clear();
            k->subkeys.clear();
        });
}

LONG RegDocImport(RegDocument* doc, const std::string& bytes, RegDamage* damage) {
    RegDocument import;
    if (!DecodeLines(bytes, &import, damage)) return ERROR_REGISTRY_CORRUPT;
    ImportSink sink;
    if (!ParseLines(import.text, &import.kinds, &sink, damage) || !CheckLastLine(import, damage))
        return ERROR_REGISTRY_CORRUPT;
    std::vector<std::u16string> current;
    for (const auto& op : sink.ops) {
        LONG r = ERROR_SUCCESS;
        switch (op.kind) {
            case ImportSink::Op::kKey:
                current = op.path;
                r = RegDocCreateKey(doc, current);
                break;
            case ImportSink::Op::kDeleteKey:
                if (FindRegKey(doc->tree, op.path)) r = RegDocDeleteKey(doc, op.path);
                break;
            case ImportSink::Op::kValue:
                if (!op.value.remove) {
                    r = RegDocSetValue(doc, current, op.value.name, op.value.type, op.value.data);
                } else {
                    const RegKey* k = FindRegKey(doc->tree, current);
                    if (k && k->FindValue(op.value.name)) r = RegDocDeleteValue(doc, current, op.value.name);
                }
                break;
        }
        if (r != ERROR_SUCCESS) return r;
    }
    return ERROR_SUCCESS;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
