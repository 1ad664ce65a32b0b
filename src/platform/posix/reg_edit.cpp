// Edits of a .reg document that keep every other line as it was.
#include "platform/posix/reg_edit.h"

#include <stdint.h>

#include <algorithm>
#include <numeric>

#include "platform/registry_file.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

// Once most of the text belongs to no line (after many edits), the text
// is made anew from the lines.
void RepackText(RegDocument* doc) {
    size_t used = 0;
    for (const RegLine& l : doc->lines) used += l.size;
    if (doc->text.size() <= 2 * used + 65536) return;
    std::string text;
    text.reserve(used);
    for (RegLine& l : doc->lines) {
        const size_t offset = text.size();
        text.append(doc->text, l.offset, l.size);
        l.offset = static_cast<uint32_t>(offset);
    }
    doc->text = std::move(text);
}

// An edit in the making: a copy of the document's line records, which the
// edit changes. The text of new lines is appended to the document's text,
// where no line of the document refers to it yet. Keep puts the copy in the
// document's place; Drop (or a draft that is neither kept nor dropped)
// leaves the document's lines as they were and takes the appended text away.
// ok is false once a new line would not read back as one line with its own
// text (a name with a line end in it). Beside each line the draft keeps
// where it comes from: its number in the document, or kNewLine.
class Draft {
public:
    static constexpr uint32_t kNewLine = UINT32_MAX;

    explicit Draft(RegDocument* doc)
        : lines(doc->lines), origin(doc->lines.size()), m_doc(doc), m_textSize(doc->text.size()) {
        std::iota(origin.begin(), origin.end(), 0u);
    }
    ~Draft() { Drop(); }
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;

    std::string_view Line(size_t i) const { return std::string_view(m_doc->text).substr(lines[i].offset, lines[i].size); }

    void Insert(size_t at, const std::vector<std::string>& texts, RegLineEnd end) {
        std::vector<RegLine> added;
        for (const std::string& t : texts) {
            if (m_doc->text.size() + t.size() >= UINT32_MAX || t.size() > kMaxRegLineText) {
                ok = false;
                return;
            }
            added.emplace_back(static_cast<uint32_t>(m_doc->text.size()), static_cast<uint32_t>(t.size()), end,
                               kBlankLine);
            m_doc->text += t;
        }
        lines.insert(lines.begin() + at, added.begin(), added.end());
        origin.insert(origin.begin() + at, added.size(), kNewLine);
    }
    void Remove(size_t first, size_t count) {
        lines.erase(lines.begin() + first, lines.begin() + first + count);
        origin.erase(origin.begin() + first, origin.begin() + first + count);
    }

    // The document becomes the draft, with the tree that its lines read as.
    void Keep(RegTree&& tree) {
        m_doc->lines = std::move(lines);
        m_doc->tree = std::move(tree);
        m_doc->Bind();
        m_kept = true;
        Repack();
    }
    void Drop() {
        if (!m_kept) m_doc->text.resize(m_textSize);
        m_kept = true;
    }

    std::vector<RegLine> lines;
    std::vector<uint32_t> origin;  // of each line
    bool ok = true;

private:
    void Repack() { RepackText(m_doc); }

    RegDocument* m_doc;
    size_t m_textSize;
    bool m_kept = false;
};

void InsertLines(const RegDocument& doc, Draft* w, size_t at, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (t.find('\n') != std::string::npos || (!t.empty() && t.back() == '\r')) w->ok = false;
    if (at == w->lines.size() && at > 0 && w->lines[at - 1].end == kNoLineEnd) {
        // The last line gets its line end; a CR it ends in becomes part of it.
        RegLine& last = w->lines[at - 1];
        last.end = doc.eol;
        if (last.size > 0 && w->Line(at - 1).back() == '\r' && doc.eol == kLf) {
            --last.size;
            last.end = kCrLf;
        }
    }
    w->Insert(at, texts, doc.eol);
}

void RemoveLines(Draft* w, size_t first, size_t count) { w->Remove(first, count); }

// Replaces a span by new lines, each with the file's line end (also when the
// span ended the file without one).
void ReplaceLines(const RegDocument& doc, Draft* w, RegSpan span, const std::vector<std::string>& texts) {
    RemoveLines(w, span.first, span.count);
    InsertLines(doc, w, span.first, texts);
}

// New lines at the end of the file, after a blank line.
void AppendLines(const RegDocument& doc, Draft* w, std::vector<std::string> texts) {
    if (!w->lines.empty() && !IsBlankRegText(w->Line(w->lines.size() - 1))) texts.insert(texts.begin(), "");
    InsertLines(doc, w, w->lines.size(), texts);
}

// The last line of a key's section that belongs to it: its last value line,
// or its header; blank lines and comments before the next key go with that key.
size_t SectionEnd(const RegDocument& doc, size_t header) {
    size_t end = header + 1;
    while (end < doc.lines.size() && doc.lines[end].kind != kKeyLine && doc.lines[end].kind != kKeyDeleteLine) ++end;
    size_t last = end - 1;
    while (last > header && (doc.lines[last].kind == kBlankLine || doc.lines[last].kind == kCommentLine)) --last;
    return last;
}

// The path as a section header names it, with the spelling of the keys that exist.
std::string HeaderPath(const RegTree& tree, const std::vector<vtl::platform::WString>& path) {
    std::string out;
    const RegNode* k = &tree.root;
    for (size_t i = 0; i < path.size(); ++i) {
        const RegNode* child = k ? k->FindChild(path[i]) : nullptr;
        const std::u16string_view name = child ? child->name : std::u16string_view(path[i]);
        if (i) out += '\\';
        out += vtl::platform::Utf16ToUtf8(name.data(), name.size());
        k = child;
    }
    return out;
}

std::string Header(const RegTree& tree, const std::vector<vtl::platform::WString>& path, bool remove = false) {
    return std::string(remove ? "[-" : "[") + HeaderPath(tree, path) + "]";
}

bool IsKeyKind(RegLineKind kind) { return kind == kKeyLine || kind == kKeyDeleteLine; }

// Whether the lines that a draft keeps from the document read as the same
// items as before, once the draft's lines are parsed (their kinds set): each
// such line has the kind it had; a value's first line is under the same key
// line as before, and a later line of a hex list follows the line it
// followed. One pass over both documents' line records, no text.
bool KeptLinesReadAlike(const std::vector<RegLine>& before, const Draft& draft) {
    uint32_t keyBefore = Draft::kNewLine;  // the last key line of before up to the line compared
    uint32_t keyAfter = Draft::kNewLine;   // the same in the draft (its origin)
    size_t scanned = 0;                    // lines of before looked at
    for (size_t i = 0; i < draft.lines.size(); ++i) {
        const uint32_t o = draft.origin[i];
        const RegLineKind kind = draft.lines[i].kind;
        if (o == Draft::kNewLine) {
            // A new line continues only a new value.
            if (kind == kContinuationLine && (i == 0 || draft.origin[i - 1] != Draft::kNewLine)) return false;
        } else {
            for (; scanned < o; ++scanned)
                if (IsKeyKind(before[scanned].kind)) keyBefore = static_cast<uint32_t>(scanned);
            if (kind != before[o].kind) return false;
            if (kind == kValueLine && keyAfter != keyBefore) return false;
            if (kind == kContinuationLine && (i == 0 || draft.origin[i - 1] != o - 1)) return false;
        }
        if (IsKeyKind(kind)) keyAfter = o;
    }
    return true;
}

bool IsEmptyKey(const RegNode* k) { return !k || (k->values.empty() && k->subkeys.empty()); }

// The keys along path (hive first) in both trees: false unless each one is
// in both, with the same spelling; *a and *b are the last ones. A hive
// without keys or values is as good as none: a path of a hive alone that is
// empty or missing in both trees passes with null for both.
bool SamePath(const RegTree& ta, const RegTree& tb, const std::vector<vtl::platform::WString>& path,
              const RegNode** a, const RegNode** b) {
    *a = *b = nullptr;
    const RegNode* x = &ta.root;
    const RegNode* y = &tb.root;
    for (size_t i = 0; i < path.size(); ++i) {
        const RegNode* cx = x->FindChild(path[i]);
        const RegNode* cy = y->FindChild(path[i]);
        if (i == 0 && (!cx || !cy)) return path.size() == 1 && IsEmptyKey(cx) && IsEmptyKey(cy);
        if (!cx || !cy || cx->name != cy->name) return false;
        x = cx;
        y = cy;
    }
    *a = x;
    *b = y;
    return true;
}

// Runs an edit: the in-place lines first, then the lines appended at the end;
// the first draft whose lines read back as the tree after the edit is kept,
// with the tree it read as.
//
// Reading back costs one parse of the draft's lines (which also gives the
// new tree its line numbers) and no comparison of whole trees. A text reads
// as its items in order: key lines (a path), key deletions (a path) and
// values (name, type and data from their own lines, for the key of the last
// key line before them). KeptLinesReadAlike checks that the lines the edit
// keeps make the same items as before, for the same keys; so the items of
// the draft are the document's with the edit's own items taken out and put
// in. Those are the lines of the edited key K (path) and of the keys below
// it: its sections, its values' lines, new headers of K, of its parent
// (RegDocDeleteKey) or of K's subkeys and values of K. An item of a key
// changes nothing but that key, the keys below it and whether the keys above
// it exist and how they are spelled. So the draft's tree can differ from the
// document's (before the edit) only along the path and below K, and same
// checks just that: the keys along the path, then what the edit changes of
// K (its values, or that it is gone or empty).
template <class InPlace, class Apply, class Same>
LONG RunEdit(RegDocument* doc, InPlace inPlace, const std::vector<std::string>& fallback, Apply apply, Same same) {
    Draft w(doc);
    inPlace(&w);
    apply(doc->tree);  // the tree that the edited text must read as
    auto readsBack = [&](Draft& draft) {
        if (!draft.ok) return false;
        RegTree parsed;
        RegDamage ignored;
        if (!ParseRegLines(doc->text, &draft.lines, &parsed, &ignored) || !KeptLinesReadAlike(doc->lines, draft) ||
            !same(parsed, doc->tree))
            return false;
        draft.Keep(std::move(parsed));
        return true;
    };
    if (readsBack(w)) return ERROR_SUCCESS;
    w.Drop();
    Draft appended(doc);
    AppendLines(*doc, &appended, fallback);
    if (readsBack(appended)) return ERROR_SUCCESS;
    appended.Drop();
    RegDamage ignored;
    ParseRegLines(doc->text, &doc->lines, &doc->tree, &ignored);  // the tree of the unchanged lines
    return ERROR_INVALID_PARAMETER;
}

struct Range {
    size_t first, last;  // inclusive
    bool section;        // a whole section: blank lines around it are merged
};

// A value of one line set to data that one line holds: that line is
// replaced where it is, with the file's line end, as ReplaceLines does. No
// other line changes, and the new line is not a hex list continued past
// itself, so every other line reads as before, and the tree is the
// document's with that value's type and data set: only the new line is read
// back (it must give the value's name, type and data exactly). False, with
// nothing changed, when the edit is not of this kind or the line does not
// read back so; the draft's whole read-back decides then.
bool ReplaceValueLineInPlace(RegDocument* doc, const std::vector<vtl::platform::WString>& path, const RegValue& old,
                             const std::vector<std::string>& texts, DWORD type, const std::vector<BYTE>& data) {
    const RegSpan span = old.spans.empty() ? RegSpan{} : old.spans.back();
    if (span.count != 1 || texts.size() != 1) return false;
    const std::string& t = texts[0];
    if (t.find('\n') != std::string::npos || (!t.empty() && t.back() == '\r')) return false;
    if (doc->text.size() + t.size() >= UINT32_MAX || t.size() > kMaxRegLineText) return false;
    vtl::platform::WString name;
    DWORD readType = REG_NONE;
    std::vector<BYTE> readData;
    if (!ParseRegValueLine(t, &name, &readType, &readData) || old.name != name || readType != type ||
        readData != data)
        return false;
    const uint32_t offset = static_cast<uint32_t>(doc->text.size());
    doc->text += t;
    doc->lines[span.first] = RegLine(offset, static_cast<uint32_t>(t.size()), doc->eol, kValueLine);
    RegNode* k = &doc->tree.root;
    for (const auto& p : path) k = k->Child(doc->tree, p);
    k->SetValue(doc->tree, name, type, data);
    RepackText(doc);
    return true;
}

// The sections of a key and of every key below it.
void CollectSections(const RegDocument& doc, const RegNode& key, std::vector<Range>* out) {
    std::vector<const RegNode*> pending{&key};
    while (!pending.empty()) {
        const RegNode& k = *pending.back();
        pending.pop_back();
        for (size_t h : k.sections) out->push_back(Range{h, SectionEnd(doc, h), true});
        for (const RegNode* c : k.subkeys) pending.push_back(c);
    }
}

// Removes the ranges (disjoint); returns the lowest first line, or npos.
size_t RemoveRanges(Draft* w, std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first > b.first; });
    size_t lowest = std::string::npos;
    for (const Range& r : ranges) {
        RemoveLines(w, r.first, r.last - r.first + 1);
        // A section between two blank lines leaves one of them.
        if (r.section && r.first < w->lines.size() && r.first > 0 && IsBlankRegText(w->Line(r.first)) &&
            IsBlankRegText(w->Line(r.first - 1)))
            RemoveLines(w, r.first, 1);
        lowest = r.first;
    }
    return lowest;
}

// Whether the first path is the second or a key below it.
bool IsAtOrBelow(const std::vector<vtl::platform::WString>& path, const std::vector<vtl::platform::WString>& key) {
    if (path.size() < key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (!SameRegName(path[i], key[i])) return false;
    return true;
}

// Whether the key at path is in the tree that the draft's lines read as,
// from their key lines alone: a header of the key or of a key below it makes
// it, a deletion of it or of a key above it takes it away.
bool KeyReadsFrom(const Draft& w, const std::vector<vtl::platform::WString>& path) {
    bool exists = false;
    std::vector<vtl::platform::WString> named;
    for (size_t i = 0; i < w.lines.size(); ++i) {
        const RegLineKind kind = w.lines[i].kind;
        if (kind != kKeyLine && kind != kKeyDeleteLine) continue;
        RegKeyLinePath(w.Line(i), &named);
        if (kind == kKeyLine && IsAtOrBelow(named, path)) exists = true;
        else if (kind == kKeyDeleteLine && IsAtOrBelow(path, named)) exists = false;
    }
    return exists;
}

// After lines were removed: when the key at path (not a hive) no longer reads
// from the lines, a header for it goes where the removed lines began.
void KeepKey(const RegDocument& doc, Draft* w, const std::vector<vtl::platform::WString>& path, size_t at) {
    if (path.size() < 2 || at == std::string::npos || KeyReadsFrom(*w, path)) return;
    at = std::min(at, w->lines.size());
    std::vector<std::string> lines = {Header(doc.tree, path)};
    if (at < w->lines.size() && !IsBlankRegText(w->Line(at))) lines.push_back("");
    InsertLines(doc, w, at, lines);
}

// A path begins with a hive by its canonical name and goes no deeper than
// the file may.
bool ValidPath(const std::vector<vtl::platform::WString>& path) {
    return !path.empty() && path.size() <= kMaxRegKeyDepth + 1 && CanonicalHiveName(path[0]) == path[0];
}

}  // namespace

LONG RegDocSetValue(RegDocument* doc, const std::vector<vtl::platform::WString>& path, const vtl::platform::WString& name, DWORD type,
                    const std::vector<BYTE>& data) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    const RegNode* key = FindRegNode(doc->tree, path);
    if (!key && path.size() > 1) return ERROR_FILE_NOT_FOUND;
    const RegValue* old = key ? key->FindValue(name) : nullptr;
    const std::vector<std::string> lines =
        RegValueLines(old ? old->name : std::u16string_view(name), type, RegData(data.data(), data.size()));
    if (old && ReplaceValueLineInPlace(doc, path, *old, lines, type, data)) return ERROR_SUCCESS;
    std::vector<std::string> section = lines;
    section.insert(section.begin(), Header(doc->tree, path));
    return RunEdit(
        doc,
        [&](Draft* w) {
            if (old) ReplaceLines(*doc, w, old->spans.back(), lines);
            else if (key && !key->sections.empty()) InsertLines(*doc, w, SectionEnd(*doc, key->sections.back()) + 1, lines);
            else AppendLines(*doc, w, section);
        },
        section,
        [&](RegTree& tree) {
            RegNode* k = &tree.root;
            for (const auto& p : path) k = k->Child(tree, p);
            k->SetValue(tree, name, type, data);
        },
        [&](const RegTree& parsed, const RegTree& expected) {
            const RegNode *a, *b;
            return SamePath(parsed, expected, path, &a, &b) && (!a || SameRegValues(parsed, *a, expected, *b));
        });
}

LONG RegDocCreateKey(RegDocument* doc, const std::vector<vtl::platform::WString>& path) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    if (path.size() == 1 || FindRegNode(doc->tree, path)) return ERROR_SUCCESS;
    const std::vector<std::string> section = {Header(doc->tree, path)};
    return RunEdit(
        doc, [&](Draft* w) { AppendLines(*doc, w, section); }, section,
        [&](RegTree& tree) {
            RegNode* k = &tree.root;
            for (const auto& p : path) k = k->Child(tree, p);
        },
        [&](const RegTree& parsed, const RegTree& expected) {
            const RegNode *a, *b;
            return SamePath(parsed, expected, path, &a, &b);
        });
}

LONG RegDocDeleteValue(RegDocument* doc, const std::vector<vtl::platform::WString>& path, const vtl::platform::WString& name) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    const RegNode* key = FindRegNode(doc->tree, path);
    const RegValue* old = key ? key->FindValue(name) : nullptr;
    if (!old) return ERROR_FILE_NOT_FOUND;
    const std::vector<std::string> fallback = {Header(doc->tree, path), RegValueNameText(old->name) + "=-"};
    return RunEdit(
        doc,
        [&](Draft* w) {
            std::vector<Range> ranges;
            for (const RegSpan& s : old->spans) ranges.push_back(Range{s.first, s.first + s.count - 1, false});
            RemoveRanges(w, ranges);
        },
        fallback, [&](RegTree& tree) { FindRegNode(tree, path)->DeleteValue(name); },
        [&](const RegTree& parsed, const RegTree& expected) {
            const RegNode *a, *b;
            return SamePath(parsed, expected, path, &a, &b) && (!a || SameRegValues(parsed, *a, expected, *b));
        });
}

LONG RegDocDeleteKey(RegDocument* doc, const std::vector<vtl::platform::WString>& path) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    if (path.size() < 2) return ERROR_INVALID_PARAMETER;
    const RegNode* key = FindRegNode(doc->tree, path);
    if (!key) return ERROR_FILE_NOT_FOUND;
    const std::vector<std::string> fallback = {Header(doc->tree, path, true)};
    const std::vector<vtl::platform::WString> parent(path.begin(), path.end() - 1);
    return RunEdit(
        doc,
        [&](Draft* w) {
            std::vector<Range> ranges;
            CollectSections(*doc, *key, &ranges);
            KeepKey(*doc, w, parent, RemoveRanges(w, ranges));
        },
        fallback, [&](RegTree& tree) { FindRegNode(tree, parent)->DeleteChild(path.back()); },
        [&](const RegTree& parsed, const RegTree& expected) {
            const RegNode *a, *b;
            return SamePath(parsed, expected, parent, &a, &b) && (!a || !a->FindChild(path.back()));
        });
}

LONG RegDocClearKey(RegDocument* doc, const std::vector<vtl::platform::WString>& path) {
    if (!ValidPath(path)) return ERROR_INVALID_PARAMETER;
    const RegNode* key = FindRegNode(doc->tree, path);
    if (!key) return path.size() == 1 ? static_cast<LONG>(ERROR_SUCCESS) : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (key->values.empty() && key->subkeys.empty()) return ERROR_SUCCESS;
    std::vector<std::string> fallback;
    for (const RegNode* c : key->subkeys) {
        std::vector<vtl::platform::WString> child = path;
        child.emplace_back(c->name);
        fallback.push_back(Header(doc->tree, child, true));
    }
    fallback.push_back(Header(doc->tree, path));
    for (const RegValue* v : key->values) fallback.push_back(RegValueNameText(v->name) + "=-");
    return RunEdit(
        doc,
        [&](Draft* w) {
            std::vector<Range> ranges;
            for (const RegValue* v : key->values)
                for (const RegSpan& s : v->spans) ranges.push_back(Range{s.first, s.first + s.count - 1, false});
            for (const RegNode* c : key->subkeys) CollectSections(*doc, *c, &ranges);
            KeepKey(*doc, w, path, RemoveRanges(w, ranges));
        },
        fallback,
        [&](RegTree& tree) {
            RegNode* k = FindRegNode(tree, path);
            k->Clear();
        },
        [&](const RegTree& parsed, const RegTree& expected) {
            const RegNode *a, *b;
            return SamePath(parsed, expected, path, &a, &b) && IsEmptyKey(a);
        });
}

LONG RegDocImport(RegDocument* doc, const std::string& bytes, RegDamage* damage) {
    std::vector<RegImportOp> ops;
    if (!ParseRegImport(bytes, &ops, damage)) return ERROR_REGISTRY_CORRUPT;
    std::vector<vtl::platform::WString> current;
    for (const auto& op : ops) {
        LONG r = ERROR_SUCCESS;
        switch (op.kind) {
            case RegImportOp::kKey:
                current = op.path;
                r = RegDocCreateKey(doc, current);
                break;
            case RegImportOp::kDeleteKey:
                if (FindRegNode(doc->tree, op.path)) r = RegDocDeleteKey(doc, op.path);
                break;
            case RegImportOp::kValue:
                if (!op.remove) {
                    r = RegDocSetValue(doc, current, op.name, op.type, op.data);
                } else {
                    const RegNode* k = FindRegNode(doc->tree, current);
                    if (k && k->FindValue(op.name)) r = RegDocDeleteValue(doc, current, op.name);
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
