// Strict parsing of .reg text: lines into a tree (or the items of an
// import), each damaged line refused with what is wrong there.
#include "platform/posix/reg_text_internal.h"

#include <string_view>

#include "platform/posix/posix_internal.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {

using namespace reg_text;

namespace {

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

bool ParseRegValueLine(std::string_view line, vtl::platform::WString* name, DWORD* type, std::vector<BYTE>* data) {
    const std::vector<RegLine> one(1, RegLine(0, static_cast<uint32_t>(line.size()), kLf, kBlankLine));
    const std::string_view trimmed = TrimLeft(line);
    if (line.size() > kMaxRegLineText || trimmed.empty() || (trimmed[0] != '"' && trimmed[0] != '@')) return false;
    ParsedValue v;
    std::string scratch;
    RegDamage ignored;
    size_t next = 1;
    if (!ReadValue(Lines{line, nullptr, &one}, 0, trimmed, &next, &v, &scratch, &ignored) || next != 1 || v.remove)
        return false;
    *name = std::move(v.name);
    *type = v.type;
    *data = std::move(v.data);
    return true;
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

}  // namespace posix
}  // namespace platform
}  // namespace vtl
