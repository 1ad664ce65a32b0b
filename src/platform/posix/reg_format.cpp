// Formatting .reg text: a document's bytes, a value's lines (escaping), and
// the canonical text of a tree.
#include "platform/posix/reg_text_internal.h"

#include <stdio.h>

#include <algorithm>
#include <string_view>

#include "platform/posix/posix_internal.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {

using namespace reg_text;

namespace {

std::string Bom(RegEncoding enc) {
    switch (enc) {
        case RegEncoding::kUtf8Bom: return "\xEF\xBB\xBF";
        case RegEncoding::kUtf16Le: return std::string("\xFF\xFE", 2);
        default: return std::string();
    }
}

// Appends a line's bytes in the file's encoding.
void AppendLineBytes(RegEncoding enc, std::string_view text, RegLineEnd end, std::string* out) {
    // The last line of a file may have no line end; an empty string then adds nothing in either
    // encoding.
    const char* eol = end == kCrLf ? "\r\n" : end == kLf ? "\n" : "";
    if (enc != RegEncoding::kUtf16Le) {
        *out += text;
        *out += eol;
        return;
    }
    // Each unit goes out low byte first, so 0x0416 becomes 16 04.
    for (char16_t c : ToUtf16(text)) {
        *out += static_cast<char>(c & 0xFF);
        *out += static_cast<char>(c >> 8);
    }
    // Line ends are ASCII, so a zero high byte after each character makes them UTF-16.
    for (const char* p = eol; *p; ++p) {
        *out += *p;
        *out += '\0';
    }
}

}  // namespace

std::string RegDocumentBytes(const RegDocument& doc) {
    std::string out = Bom(doc.encoding);
    size_t n = out.size();
    // Two more bytes per line leave room for the longest line end, "\r\n".
    for (const RegLine& l : doc.lines) n += l.size + 2;
    out.reserve(doc.encoding == RegEncoding::kUtf16Le ? 2 * n : n);
    for (size_t i = 0; i < doc.lines.size(); ++i) AppendLineBytes(doc.encoding, doc.Line(i), doc.lines[i].end, &out);
    return out;
}

// Gives the bytes of RegDocumentBytes as views, without copying the text. The views point into
// doc.text or at literals, so they hold only while the document is unchanged. On false, for UTF-16
// or too many pieces, the list is left empty.
bool RegDocumentPieces(const RegDocument& doc, size_t maxPieces, std::vector<std::string_view>* pieces) {
    pieces->clear();
    if (doc.encoding == RegEncoding::kUtf16Le) return false;
    const std::string_view text(doc.text);
    if (doc.encoding == RegEncoding::kUtf8Bom) pieces->push_back("\xEF\xBB\xBF");
    size_t runStart = 0, runEnd = 0;  // text[runStart, runEnd) is still to be added
    auto flush = [&] {
        if (runEnd > runStart) pieces->push_back(text.substr(runStart, runEnd - runStart));
        runStart = runEnd = 0;
    };
    for (const RegLine& l : doc.lines) {
        const std::string_view eol = l.end == kCrLf ? "\r\n" : l.end == kLf ? "\n" : "";
        const size_t end = size_t{l.offset} + l.size;
        // With no line end the comparison is of empty strings and holds, adding nothing to the
        // run. A line must lie within the text, since compare throws when its start is past the
        // end.
        const bool endInText = text.compare(end, eol.size(), eol) == 0 && end + eol.size() <= text.size();
        // A line starting where the run stops extends it: "a\r\n" at 0 makes the run [0, 3), and a
        // next line at offset 3 joins it. Another offset starts a new run.
        if (runEnd != l.offset || runEnd == runStart) {
            flush();
            runStart = runEnd = l.offset;
        }
        runEnd = end;
        if (endInText) {
            runEnd += eol.size();
        } else if (!eol.empty()) {
            // The line's own text has to go out before its line end, which comes from a literal
            // here.
            flush();
            pieces->push_back(eol);
        }
        if (pieces->size() > maxPieces) {
            pieces->clear();
            return false;
        }
    }
    flush();
    // The last flush may have added one piece more than the loop counted.
    if (pieces->size() > maxPieces) {
        pieces->clear();
        return false;
    }
    return true;
}

namespace {

// Escapes byte by byte after the conversion: bytes of a multi-byte UTF-8 character are never a
// backslash or quote. C:\a becomes C:\\a.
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
        // This also refuses a zero before the last unit, so 41 00 00 00 is the text "A", while 41
        // 00 00 00 00 00 is left to the hex form.
        if (c < 0x20 || c == 0x7F) return false;
        *text += c;
    }
    // DecodeUtf16 moves i on itself, by one or two units.
    for (size_t i = 0; i < text->size();) {
        bool bad;
        DecodeUtf16(text->data(), text->size(), &i, &bad);
        if (bad) return false;
    }
    return true;
}


}  // namespace

// The unnamed value is a bare @; a value really named @ is written "@" in quotes, so the two stay
// apart.
std::string RegValueNameText(std::u16string_view name) { return name.empty() ? "@" : '"' + EscapeQuoted(name) + '"'; }

// The lines carry no line ends, and there is at least one. Data that fits neither the quoted nor
// the dword form falls through to hex, which keeps type and bytes exactly.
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
        // Bytes 78 56 34 12 give dword:12345678. The cast keeps a top byte of 0x80 or more from
        // shifting into the sign bit of an int.
        DWORD d = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
        snprintf(buf, sizeof buf, "dword:%08x", d);
        lines.push_back(cur + buf);
        return lines;
    }
    if (type == REG_BINARY) {
        cur += "hex:";
    } else {
        // The type is in hex too: REG_EXPAND_SZ is hex(2). A REG_DWORD that isn't four bytes long
        // comes here as hex(4).
        snprintf(buf, sizeof buf, "hex(%x):", type);
        cur += buf;
    }
    for (size_t i = 0; i < data.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", data[i]);
        cur += buf;
        // Commas and breaks come only between bytes: 24 bytes stay on one line, the 25th starts a
        // second, and empty data leaves nothing after the colon.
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
        // Moved out before the pop, as the path is still needed below while pushes may reallocate
        // the list.
        Item item = std::move(pending.back());
        pending.pop_back();
        const RegNode& key = *item.key;
        // A hive without values gets no section, but an empty subkey does, or it would be lost
        // from the text.
        if (item.key != &hive || !key.values.empty()) {
            *out += "\n[" + item.path + "]\n";
            std::vector<BYTE> scratch;
            for (const RegValue* v : SortedByName(key.values))
                for (const auto& l : RegValueLines(v->name, v->Type(), RegValueData(tree, *v, &scratch))) *out += l + "\n";
        }
        const auto children = SortedByName(key.subkeys);
        // Pushed in reverse, so that the first name is popped next and its whole subtree is
        // written before its sibling.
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
