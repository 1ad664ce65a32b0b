// The .reg text: decoding, strict parsing, the file's bytes and the canonical form.
#include "platform/posix/reg_text.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "platform/posix/posix_internal.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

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
bool CheckLineText(std::string_view text, size_t line, RegDamage* damage) {
    for (size_t i = 0; i < text.size();) {
        // Eight bytes at a time while they are ASCII without NUL.
        while (i + 8 <= text.size()) {
            uint64_t w;
            memcpy(&w, text.data() + i, 8);
            const uint64_t highOrZero = (w | ((w & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full)) & 0x8080808080808080ull;
            if (highOrZero != 0x8080808080808080ull || (w & 0x8080808080808080ull)) break;
            i += 8;
        }
        if (i >= text.size()) break;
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
vtl::platform::WString ToUtf16(std::string_view utf8) {
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) return vtl::platform::Utf8ToUtf16(std::string(utf8));
    return vtl::platform::WString(utf8.begin(), utf8.end());
}

// The same into *out, whose buffer is used again.
void ToUtf16(std::string_view utf8, vtl::platform::WString* out) {
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            *out = vtl::platform::Utf8ToUtf16(std::string(utf8));
            return;
        }
    out->assign(utf8.begin(), utf8.end());
}

// Splits the bytes into lines and decodes each; fills encoding, eol, text and
// lines (of kind kBlankLine until parsed). A UTF-8 file's bytes become the
// text as they are; a UTF-16 file's lines are converted into it. A CR is part
// of the line end only before an LF.
bool DecodeLines(std::string&& bytes, RegDocument* doc, RegDamage* damage) {
    doc->text.clear();
    doc->lines.clear();
    if (bytes.size() >= UINT32_MAX)
        return Damaged(damage, 1, "the text has " + std::to_string(bytes.size()) + " bytes, too many to read");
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

    auto addLine = [doc, damage](size_t offset, size_t size, RegLineEnd end) {
        if (size > kMaxRegLineText)
            return Damaged(damage, doc->lines.size() + 1, "the line has " + std::to_string(size) + " bytes, too many to read");
        doc->lines.emplace_back(static_cast<uint32_t>(offset), static_cast<uint32_t>(size), end, kBlankLine);
        return true;
    };
    if (doc->encoding == RegEncoding::kUtf16Le) {
        const size_t end = start + (bytes.size() - start) / 2 * 2;
        size_t lineStart = start;
        vtl::platform::WString units;
        auto finish = [&](size_t lineEnd, bool lf) {
            RegLineEnd end = kNoLineEnd;
            if (lf) {
                end = kLf;
                if (!units.empty() && units.back() == u'\r') {
                    units.pop_back();
                    end = kCrLf;
                }
            }
            const size_t line = doc->lines.size() + 1;
            for (size_t i = 0; i < units.size();) {
                const size_t at = i;
                if (units[i] == 0) return Damaged(damage, line, "a NUL character at column " + std::to_string(at + 1));
                bool bad;
                DecodeUtf16(units.data(), units.size(), &i, &bad);
                if (bad)
                    return Damaged(damage, line, "an unpaired UTF-16 surrogate at column " + std::to_string(at + 1));
            }
            const size_t offset = doc->text.size();
            doc->text += vtl::platform::Utf16ToUtf8(units.data(), units.size());
            if (!addLine(offset, doc->text.size() - offset, end)) return false;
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
            return Damaged(damage, doc->lines.size() + 1, "the file is cut short: it ends in half a UTF-16 character");
        if (lineStart < end && !finish(end, false)) return false;
        if (doc->text.size() >= UINT32_MAX)
            return Damaged(damage, 1, "the text has " + std::to_string(bytes.size()) + " bytes, too many to read");
    } else {
        doc->lines.reserve(static_cast<size_t>(std::count(bytes.begin() + start, bytes.end(), '\n')) + 1);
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
            if (!addLine(lineStart, textEnd - lineStart, end)) return false;
            if (!CheckLineText(std::string_view(bytes).substr(lineStart, textEnd - lineStart), doc->lines.size(),
                               damage))
                return false;
            lineStart = lineEnd;
        }
        doc->text = std::move(bytes);
    }
    // New lines end as the header line does; after a header without one, as
    // regedit writes the encoding.
    doc->eol = doc->lines[0].end != kNoLineEnd ? doc->lines[0].end
               : doc->encoding == RegEncoding::kUtf16Le ? kCrLf
                                                        : kLf;
    return true;
}

// Appends a line's bytes in the file's encoding.
void AppendLineBytes(RegEncoding enc, std::string_view text, RegLineEnd end, std::string* out) {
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
        // The run up to the next quote or backslash goes as it is.
        size_t stop = i;
        while (stop < s.size() && s[stop] != '"' && s[stop] != '\\') ++stop;
        if (stop == s.size()) return false;
        out->append(s.data() + i, stop - i);
        i = stop;
        if (s[i] == '"') {
            *pos = i + 1;
            return true;
        }
        if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            *out += s[i + 1];
            i += 2;
            continue;
        }
        *out += '\\';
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
void StringBytes(const std::string& utf8, std::vector<BYTE>* out) {
    std::vector<BYTE>& data = *out;
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        data.assign(utf8.size() * 2 + 2, 0);
        for (size_t i = 0; i < utf8.size(); ++i) data[2 * i] = static_cast<BYTE>(utf8[i]);
        return;
    }
    const vtl::platform::WString w = vtl::platform::Utf8ToUtf16(utf8);
    data.clear();
    data.reserve(w.size() * 2 + 2);
    for (char16_t c : w) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
}

// The lines that the parser reads: their text and their records, whose kind
// it sets (unless it reads them again for a value's data: records null).
struct Lines {
    std::string_view text;
    std::vector<RegLine>* records;
    const std::vector<RegLine>* read = records;

    size_t size() const { return read->size(); }
    bool empty() const { return read->empty(); }
    std::string_view operator[](size_t i) const { return text.substr((*read)[i].offset, (*read)[i].size); }
    void SetKind(size_t i, RegLineKind kind) const {
        if (records) (*records)[i].kind = kind;
    }
};

struct ParsedValue {
    vtl::platform::WString name;
    bool remove = false;
    DWORD type = REG_NONE;
    bool wantData = true;  // false: the data is checked, not kept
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
    // Whether Value needs the data (else it is only checked).
    virtual bool WantsData() const { return true; }
};

// The hex list of a value, from its first line's text after "hex:" or
// "hex(N):" and the continuation lines; *next is the line after it.
bool ReadHexValue(const Lines& text, size_t first, std::string_view list, size_t* next, std::vector<BYTE>* out, std::string* scratch, RegDamage* damage) {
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
        text.SetKind(line, kContinuationLine);
        cur = TrimRight(TrimLeft(text[line]));
    }
    *next = line + 1;
    auto lineAt = [&](size_t offset) {
        size_t l = starts[0].second;
        for (const auto& s : starts)
            if (s.first <= offset) l = s.second;
        return l + 1;
    };
    if (out) {
        out->clear();
        out->reserve(joined.size() / 3 + 1);
    }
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
            if (out) out->push_back(static_cast<BYTE>(v));
        }
        i = end + 1;
    }
    return true;
}

// One value starting at text[i] (left-trimmed in line); *next is the line
// after it. scratch is a buffer that the caller keeps from value to value.
bool ReadValue(const Lines& text, size_t i, std::string_view line, size_t* next, ParsedValue* v, std::string* scratch, RegDamage* damage) {
    const size_t no = i + 1;
    size_t pos = 0;
    if (line[0] == '@') {
        v->name.clear();
        pos = 1;
    } else {
        if (!ReadQuoted(line, &pos, scratch))
            return Damaged(damage, no, "the value name is not closed with a quote (is the line cut short?)");
        ToUtf16(*scratch, &v->name);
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
        if (v->wantData) StringBytes(*scratch, &v->data);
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
        const BYTE bytes[4] = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
                               static_cast<BYTE>(d >> 24)};
        if (v->wantData) v->data.assign(bytes, bytes + 4);
        return true;
    }
    if (rest.compare(0, 4, "hex:") == 0) {
        v->type = REG_BINARY;
        return ReadHexValue(text, i, rest.substr(4), next, v->wantData ? &v->data : nullptr, scratch, damage);
    }
    if (rest.compare(0, 4, "hex(") == 0) {
        size_t close = rest.find("):", 4);
        DWORD type;
        if (close == std::string::npos || !ReadHex32(rest.substr(4, close - 4), &type))
            return Damaged(damage, no, Quoted(TrimRight(rest)) + ": hex(N): takes a type of 1 to 8 hexadecimal digits");
        v->type = type;
        return ReadHexValue(text, i, rest.substr(close + 2), next, v->wantData ? &v->data : nullptr, scratch, damage);
    }
    return Damaged(damage, no,
                   Quoted(TrimRight(rest)) + " is no value: write \"text\", dword:, hex:, hex(N): or - after \"=\"");
}

// Reads the lines of a .reg text: every line must be the header (the first),
// blank, a comment, a key or a value of a key.
bool ParseLines(const Lines& text, Sink* sink, RegDamage* damage) {
    for (RegLine& l : *text.records) l.kind = kBlankLine;
    if (text.empty()) return Damaged(damage, 1, "the file is empty");
    const std::string_view header = TrimRight(text[0]);
    if (header != kHeader5 && header != kHeader4)
        return Damaged(damage, 1,
                       std::string("the first line is ") + Quoted(header) + ", not the header \"" + kHeader5 + "\"");
    text.SetKind(0, kHeaderLine);
    bool inKey = false;
    std::vector<std::u16string_view> names;
    std::string scratch;
    ParsedValue v;        // kept from value to value, with its buffers
    v.wantData = sink->WantsData();
    vtl::platform::WString path;  // of a key line, kept likewise
    for (size_t i = 1; i < text.size();) {
        const size_t no = i + 1;
        const std::string_view line = TrimLeft(text[i]);
        if (line.empty()) {
            ++i;
            continue;
        }
        if (line[0] == ';') {
            text.SetKind(i++, kCommentLine);
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.rfind(']');
            if (close == std::string::npos)
                return Damaged(damage, no, "the key name is not closed with \"]\" (is the line cut short?)");
            if (!IsBlankText(line.substr(close + 1)))
                return Damaged(damage, no, Quoted(TrimRight(line.substr(close + 1))) + " after the key's \"]\"");
            std::string_view inner = line.substr(1, close - 1);
            const bool remove = !inner.empty() && inner[0] == '-';
            if (remove) inner.remove_prefix(1);
            // The names between the backslashes, as views of path.
            ToUtf16(inner, &path);
            names.clear();
            SplitRegPath(path, &names);
            if (names.empty()) return Damaged(damage, no, "no key name between \"[\" and \"]\"");
            const char16_t* hive = RegHiveName(names[0]);
            if (!hive)
                return Damaged(damage, no,
                               Quoted(vtl::platform::Utf16ToUtf8(names[0].data(), names[0].size())) +
                                   " is not a root key (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, "
                                   "HKEY_USERS, HKEY_CURRENT_CONFIG)");
            names.erase(names.begin());
            if (names.size() > kMaxRegKeyDepth)
                return Damaged(damage, no,
                               "the key is " + std::to_string(names.size()) + " levels deep; a key may be at most " +
                                   std::to_string(kMaxRegKeyDepth) + " levels below its root key");
            if (remove) {
                if (names.empty()) return Damaged(damage, no, "a root key can't be deleted");
                text.SetKind(i, kKeyDeleteLine);
                sink->DeleteKey(hive, names);
                inKey = false;
            } else {
                text.SetKind(i, kKeyLine);
                sink->Key(i, hive, names);
                inKey = true;
            }
            ++i;
            continue;
        }
        if (line[0] == '"' || line[0] == '@') {
            if (!inKey) return Damaged(damage, no, "a value that belongs to no key (no \"[...]\" line before it)");
            text.SetKind(i, kValueLine);
            v.remove = false;  // the rest ReadValue sets
            v.type = REG_NONE;
            size_t next = i + 1;
            if (!ReadValue(text, i, line, &next, &v, &scratch, damage)) return false;
            sink->Value(RegSpan{static_cast<uint32_t>(i), static_cast<uint32_t>(next - i)}, std::move(v));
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
    // The keys along the path, from the hive down. The keys of the last
    // header's path are kept with their names as written there: a file names
    // key after key of the same parents, which are then not looked up again.
    void Key(size_t line, const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        if (m_hive != hive) {
            m_hive = hive;
            m_nodes.assign(1, m_tree->root.Child(*m_tree, hive));
            m_names.clear();
        }
        size_t same = 0;
        while (same < names.size() && same < m_names.size() && names[same] == m_names[same]) ++same;
        m_nodes.resize(same + 1);
        if (m_names.size() < names.size()) m_names.resize(names.size());
        for (size_t i = same; i < names.size(); ++i) {
            m_nodes.push_back(m_nodes.back()->Child(*m_tree, names[i]));
            m_names[i].assign(names[i].data(), names[i].size());
        }
        m_names.resize(names.size());  // (keeps the strings' buffers of the levels still in use)
        RegNode* k = m_nodes.back();
        k->sections.push_back(*m_tree->arena, static_cast<uint32_t>(line));
        m_current = k;
    }
    void DeleteKey(const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        m_hive = nullptr;  // the kept keys may be gone
        RegNode* k = m_tree->root.FindChild(hive);
        for (size_t i = 0; k && i + 1 < names.size(); ++i) k = k->FindChild(names[i]);
        if (k) k->DeleteChild(names.back());
        m_current = nullptr;
    }
    // A value keeps its lines, not its data (RegValueData reads them again).
    void Value(RegSpan span, ParsedValue&& v) override {
        if (v.remove) {
            m_current->DeleteValue(v.name);
            return;
        }
        RegValue& value = m_current->Value(*m_tree, v.name);
        value.SetDataInText(v.type);
        value.spans.push_back(*m_tree->arena, span);
    }
    bool WantsData() const override { return false; }

private:
    RegTree* m_tree;
    RegNode* m_current = nullptr;
    const char16_t* m_hive = nullptr;  // of the kept path; null: none kept
    std::vector<RegNode*> m_nodes;     // the hive, then a key per name
    std::vector<vtl::platform::WString> m_names;
};

// Keeps what an imported text does, in order.
class ImportSink : public Sink {
public:
    explicit ImportSink(std::vector<RegImportOp>* ops) : m_ops(ops) {}
    void Key(size_t, const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        Add(RegImportOp::kKey).path = Path(hive, names);
    }
    void DeleteKey(const char16_t* hive, const std::vector<std::u16string_view>& names) override {
        Add(RegImportOp::kDeleteKey).path = Path(hive, names);
    }
    void Value(RegSpan, ParsedValue&& v) override {
        RegImportOp& op = Add(RegImportOp::kValue);
        op.name = std::move(v.name);
        op.remove = v.remove;
        op.type = v.type;
        op.data = std::move(v.data);
    }

private:
    RegImportOp& Add(RegImportOp::Kind kind) {
        m_ops->emplace_back();
        m_ops->back().kind = kind;
        return m_ops->back();
    }
    static std::vector<vtl::platform::WString> Path(const char16_t* hive, const std::vector<std::u16string_view>& names) {
        std::vector<vtl::platform::WString> path{hive};
        for (const auto& n : names) path.emplace_back(n);
        return path;
    }
    std::vector<RegImportOp>* m_ops;
};

// Whether the last line of a hex list is whole by its own syntax: bytes of
// two digits each, the last one followed by no comma (nor a backslash, which
// would continue the list).
bool WholeHexLine(std::string_view list) {
    list = TrimRight(TrimLeft(list));
    if (list.empty()) return false;
    for (size_t i = 0;;) {
        const size_t comma = list.find(',', i);
        const std::string_view byte =
            TrimRight(TrimLeft(list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i)));
        if (byte.size() != 2 || HexDigit(byte[0]) < 0 || HexDigit(byte[1]) < 0) return false;
        if (comma == std::string_view::npos) return true;
        i = comma + 1;
    }
}

// Whether a value line that parsed is whole by its own syntax: a closed text,
// a dword: of eight digits, a deletion, or a hex list whose line is whole.
// line is left-trimmed.
bool WholeValueLine(std::string_view line) {
    size_t pos = 1;  // after "@"
    std::string name;
    if (line[0] == '"') {
        pos = 0;
        if (!ReadQuoted(line, &pos, &name)) return false;
    }
    pos = line.find('=', pos);
    if (pos == std::string_view::npos) return false;
    const std::string_view rest = TrimRight(TrimLeft(line.substr(pos + 1)));
    if (rest.empty()) return false;
    if (rest[0] == '"' || rest == "-") return true;  // the parser found the text closed
    if (rest.compare(0, 6, "dword:") == 0) return TrimLeft(rest.substr(6)).size() == 8;
    if (rest.compare(0, 4, "hex:") == 0) return WholeHexLine(rest.substr(4));
    const size_t close = rest.find("):");
    return rest.compare(0, 4, "hex(") == 0 && close != std::string_view::npos && WholeHexLine(rest.substr(close + 2));
}

// A last line without a line end that holds a value (its first line or a
// later line of a hex list) may be the file cut short inside the value's
// data: it is read only when it is whole by its own syntax, else the file is
// damaged. A last key line, comment or blank line without one is whole.
bool CheckLastLine(std::string_view text, const std::vector<RegLine>& lines, RegDamage* damage) {
    if (lines.empty() || lines.back().end != kNoLineEnd) return true;
    const RegLine& last = lines.back();
    const std::string_view line = TrimLeft(text.substr(last.offset, last.size));
    if (last.kind == kValueLine && WholeValueLine(line)) return true;
    if (last.kind == kContinuationLine && WholeHexLine(line)) return true;
    if (last.kind != kValueLine && last.kind != kContinuationLine) return true;
    return Damaged(damage, lines.size(),
                   "the file is cut short: its last line holds a value and has no line end, and the value's data "
                   "is not whole there (a dword: of eight digits, a closed text, hex bytes of two digits each)");
}

}  // namespace

bool ParseRegLines(const std::string& text, std::vector<RegLine>* lines, RegTree* tree, RegDamage* damage) {
    *tree = RegTree();
    tree->source = RegSource{&text, lines};
    TreeSink sink(tree);
    return ParseLines(Lines{text, lines}, &sink, damage);
}

bool ParseRegImport(const std::string& bytes, std::vector<RegImportOp>* ops, RegDamage* damage) {
    RegDocument import;
    if (!DecodeLines(std::string(bytes), &import, damage)) return false;
    ImportSink sink(ops);
    return ParseLines(Lines{import.text, &import.lines}, &sink, damage) &&
           CheckLastLine(import.text, import.lines, damage);
}

bool IsBlankRegText(std::string_view s) { return IsBlankText(s); }

void RegKeyLinePath(std::string_view line, std::vector<vtl::platform::WString>* path) {
    path->clear();
    line = TrimLeft(line);
    const size_t close = line.rfind(']');
    if (line.empty() || line[0] != '[' || close == std::string_view::npos) return;
    std::string_view inner = line.substr(1, close - 1);
    if (!inner.empty() && inner[0] == '-') inner.remove_prefix(1);
    const vtl::platform::WString text = ToUtf16(inner);
    std::vector<std::u16string_view> names;
    SplitRegPath(text, &names);
    if (names.empty()) return;
    const char16_t* hive = RegHiveName(names[0]);
    if (!hive) return;
    path->emplace_back(hive);
    for (size_t i = 1; i < names.size(); ++i) path->emplace_back(names[i]);
}

void NewRegDocument(RegDocument* doc) {
    doc->encoding = RegEncoding::kUtf8;
    doc->eol = kLf;
    doc->text = kHeader5;
    doc->lines.assign(1, RegLine(0, static_cast<uint32_t>(doc->text.size()), kLf, kHeaderLine));
    doc->tree = RegTree();
    doc->Bind();
}

bool ParseRegDocument(std::string&& bytes, RegDocument* doc, RegDamage* damage) {
    doc->Bind();
    if (!DecodeLines(std::move(bytes), doc, damage)) return false;
    return ParseRegLines(doc->text, &doc->lines, &doc->tree, damage) && CheckLastLine(doc->text, doc->lines, damage);
}

bool ParseRegDocument(const std::string& bytes, RegDocument* doc, RegDamage* damage) {
    return ParseRegDocument(std::string(bytes), doc, damage);
}

RegData RegValueData(const RegTree& tree, const RegValue& value, std::vector<BYTE>* scratch) {
    if (!value.DataInText()) return value.StoredData();
    // The value's lines parsed when the tree was read: they parse again.
    const RegSpan span = value.spans.back();
    Lines text{*tree.source.text, nullptr, tree.source.lines};
    ParsedValue v;
    std::string buffer;
    RegDamage damage;
    size_t next = span.first + 1;
    if (!ReadValue(text, span.first, TrimLeft(text[span.first]), &next, &v, &buffer, &damage)) {
        scratch->clear();
        return RegData();
    }
    *scratch = std::move(v.data);
    return RegData(scratch->data(), scratch->size());
}

namespace {

bool SameValues(const RegTree& ta, const RegNode& a, const RegTree& tb, const RegNode& b) {
    if (a.values.size() != b.values.size()) return false;
    std::vector<BYTE> da, db;
    for (const RegValue* v : a.values) {
        const RegValue* o = b.values.Find(v->name);
        if (!o || o->name != v->name || o->Type() != v->Type()) return false;
        if (RegValueData(ta, *v, &da) != RegValueData(tb, *o, &db)) return false;
    }
    return true;
}

// Compares two keys and everything below them, pair by pair from a list.
bool SameKey(const RegTree& ta, const RegNode& a, const RegTree& tb, const RegNode& b) {
    std::vector<std::pair<const RegNode*, const RegNode*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const RegNode& x = *pending.back().first;
        const RegNode& y = *pending.back().second;
        pending.pop_back();
        if (x.name != y.name || x.subkeys.size() != y.subkeys.size() || !SameValues(ta, x, tb, y)) return false;
        for (const RegNode* c : x.subkeys) {
            const RegNode* o = y.subkeys.Find(c->name);
            if (!o) return false;
            pending.emplace_back(c, o);
        }
    }
    return true;
}

bool IsEmptyKey(const RegNode& k) { return k.values.empty() && k.subkeys.empty(); }

}  // namespace

bool SameRegValues(const RegTree& ta, const RegNode& a, const RegTree& tb, const RegNode& b) {
    return SameValues(ta, a, tb, b);
}

bool SameRegTree(const RegTree& a, const RegTree& b) {
    // Hives compare by content: an empty hive is as good as none.
    for (const RegNode* hive : a.root.subkeys) {
        const RegNode* o = b.root.subkeys.Find(hive->name);
        const bool emptyA = IsEmptyKey(*hive);
        if (!o) {
            if (!emptyA) return false;
        } else if (!(emptyA && IsEmptyKey(*o)) && !SameKey(a, *hive, b, *o)) {
            return false;
        }
    }
    for (const RegNode* hive : b.root.subkeys)
        if (!a.root.subkeys.Find(hive->name) && !IsEmptyKey(*hive)) return false;
    return true;
}

std::string RegDocumentBytes(const RegDocument& doc) {
    std::string out = Bom(doc.encoding);
    size_t n = out.size();
    for (const RegLine& l : doc.lines) n += l.size + 2;
    out.reserve(doc.encoding == RegEncoding::kUtf16Le ? 2 * n : n);
    for (size_t i = 0; i < doc.lines.size(); ++i) AppendLineBytes(doc.encoding, doc.Line(i), doc.lines[i].end, &out);
    return out;
}

namespace {

std::string EscapeQuoted(std::u16string_view s) {
    std::string u = vtl::platform::Utf16ToUtf8(s.data(), s.size());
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
bool AsQuotedText(DWORD type, RegData data, vtl::platform::WString* text) {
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


}  // namespace

std::string RegValueNameText(std::u16string_view name) { return name.empty() ? "@" : '"' + EscapeQuoted(name) + '"'; }

std::vector<std::string> RegValueLines(std::u16string_view name, DWORD type, RegData data) {
    std::vector<std::string> lines;
    std::string cur = RegValueNameText(name) + "=";
    vtl::platform::WString text;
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

namespace {

// The items of a key in the order of their names.
template <class T>
std::vector<const T*> SortedByName(const RegItems<T>& items) {
    std::vector<const T*> out(items.begin(), items.end());
    std::sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->name < b->name; });
    return out;
}

// A key and the keys below it, depth first in name order, from a list.
void FormatKey(const RegTree& tree, const RegNode& hive, std::string* out) {
    struct Item {
        const RegNode* key;
        std::string path;
    };
    std::vector<Item> pending;
    pending.push_back(Item{&hive, vtl::platform::Utf16ToUtf8(hive.name.data(), hive.name.size())});
    while (!pending.empty()) {
        Item item = std::move(pending.back());
        pending.pop_back();
        const RegNode& key = *item.key;
        if (item.key != &hive || !key.values.empty()) {
            *out += "\n[" + item.path + "]\n";
            std::vector<BYTE> scratch;
            for (const RegValue* v : SortedByName(key.values))
                for (const auto& l : RegValueLines(v->name, v->Type(), RegValueData(tree, *v, &scratch))) *out += l + "\n";
        }
        const auto children = SortedByName(key.subkeys);
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            const RegNode& child = **it;
            pending.push_back(Item{&child, item.path + "\\" + vtl::platform::Utf16ToUtf8(child.name.data(), child.name.size())});
        }
    }
}

}  // namespace

std::string FormatRegText(const RegTree& tree) {
    std::string out = std::string(kHeader5) + "\n";
    for (const RegNode* hive : SortedByName(tree.root.subkeys)) FormatKey(tree, *hive, &out);
    return out;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
