// Profile (INI) text: decoding, parsing, line edits and the profile reads.
#include "platform/posix/ini_parse.h"

#include "platform/posix/posix_internal.h"
#include "platform/posix/reg_node.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

bool IsIniSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x1A; }

// Bytes per code unit of the stored text.
size_t UnitSize(IniEncoding e) { return e == IniEncoding::Utf16Le ? 2 : 1; }

// The code unit at index i of stored text.
char16_t UnitAt(const std::string& raw, size_t i, IniEncoding e) {
    if (e != IniEncoding::Utf16Le) return static_cast<unsigned char>(raw[i]);
    return static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                 (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
}

vtl::platform::WString DecodeRaw(const std::string& raw, IniEncoding e) {
    vtl::platform::WString w;
    switch (e) {
        case IniEncoding::Utf8:
        case IniEncoding::Utf8Bom:
            return vtl::platform::Utf8ToUtf16(raw);
        case IniEncoding::Latin1: {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(raw.data());
            w.assign(b, b + raw.size());
            return w;
        }
        case IniEncoding::Utf16Le:
            w.reserve(raw.size() / 2);
            for (size_t i = 0; i < raw.size() / 2; ++i) w += UnitAt(raw, i, e);
            return w;
    }
    return w;
}

// Text in the file's encoding; false when it can't be stored there.
bool EncodeText(const vtl::platform::WString& text, IniEncoding e, std::string* out) {
    out->clear();
    switch (e) {
        case IniEncoding::Utf8:
        case IniEncoding::Utf8Bom:
            *out = vtl::platform::Utf16ToUtf8(text.data(), text.size());
            return true;
        case IniEncoding::Latin1:
            for (char16_t c : text) {
                if (c > 0xFF) return false;
                *out += static_cast<char>(c);
            }
            return true;
        case IniEncoding::Utf16Le:
            for (char16_t c : text) {
                *out += static_cast<char>(c & 0xFF);
                *out += static_cast<char>(c >> 8);
            }
            return true;
    }
    return false;
}

std::string EolBytes(const IniFile& f) {
    std::string eol;
    EncodeText(f.crlf ? u"\r\n" : u"\n", f.encoding, &eol);
    return eol;
}

// A line that an edit adds, or false when its text can't be stored.
bool MakeLine(const IniFile& f, const vtl::platform::WString& text, IniLine* line) {
    if (!EncodeText(text, f.encoding, &line->raw)) return false;
    line->text = text;
    line->eol = EolBytes(f);
    return true;
}

// The text between b and e less the white space at both ends.
void TrimRange(const vtl::platform::WString& s, size_t* b, size_t* e) {
    while (*b < *e && IsIniSpace(s[*b])) ++*b;
    while (*e > *b && IsIniSpace(s[*e - 1])) --*e;
}

void Reparse(IniFile* f) {
    f->sections.clear();
    IniSection* cur = nullptr;
    for (size_t i = 0; i < f->lines.size(); ++i) {
        // A line ends at its first NUL; white space around it doesn't count.
        const vtl::platform::WString& line = f->lines[i].text;
        size_t b = 0, e = line.find(u'\0');
        if (e == vtl::platform::WString::npos) e = line.size();
        TrimRange(line, &b, &e);
        if (b == e) continue;
        if (line[b] == u'[') {
            size_t close = e - 1;
            while (close > b && line[close] != u']') --close;
            if (close > b) {
                IniSection s;
                s.name = line.substr(b + 1, close - b - 1);
                s.headerLine = s.lastLine = i;
                f->sections.push_back(std::move(s));
                cur = &f->sections.back();
                continue;
            }
        }
        if (!cur) continue;  // before the first section
        cur->lastLine = i;
        if (line[b] == u';') continue;
        IniKey k;
        k.line = i;
        size_t eq = b;
        while (eq < e && line[eq] != u'=') ++eq;
        if (eq == e) {
            k.name = line.substr(b, e - b);
        } else {
            size_t nb = b, ne = eq, vb = eq + 1, ve = e;
            TrimRange(line, &nb, &ne);
            TrimRange(line, &vb, &ve);
            k.name = line.substr(nb, ne - nb);
            k.hasValue = true;
            k.value = line.substr(vb, ve - vb);
        }
        cur->keys.push_back(std::move(k));
    }
}

// The stored bytes of a key line up to the end of the key's name: up to the
// first "=" (or the line's end, or a NUL), less the white space before it.
// Stored text decodes ASCII as itself, so the units can be looked at directly.
std::string KeyNamePrefix(const IniLine& line, IniEncoding e) {
    const size_t units = line.raw.size() / UnitSize(e);
    size_t end = 0;
    while (end < units && UnitAt(line.raw, end, e) != u'=' && UnitAt(line.raw, end, e) != 0) ++end;
    while (end > 0 && IsIniSpace(UnitAt(line.raw, end - 1, e))) --end;
    return line.raw.substr(0, end * UnitSize(e));
}

// Copies at most size - 1 units and terminates; returns the length copied.
DWORD CopyTruncated(LPWSTR out, DWORD size, const WCHAR* text, size_t len) {
    size_t n = len < size - 1 ? len : size - 1;
    for (size_t i = 0; i < n; ++i) out[i] = text[i];
    out[n] = 0;
    return static_cast<DWORD>(n);
}

DWORD CopyTruncated(LPWSTR out, DWORD size, const vtl::platform::WString& text) {
    return CopyTruncated(out, size, text.data(), text.size());
}

// A value in matching single or double quotes loses them.
vtl::platform::WString Unquote(const vtl::platform::WString& v) {
    if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
    return v;
}

// Writes names as a list: each one terminated, the list ended by a second
// terminator. A list that doesn't fit has its last name cut and returns
// size - 2.
DWORD CopyList(LPWSTR out, DWORD size, const std::vector<vtl::platform::WString>& names) {
    if (size == 1) {
        out[0] = 0;
        return 0;
    }
    size_t pos = 0;
    size_t room = size - 1;  // units left, keeping one for the list's end
    for (const auto& name : names) {
        if (name.size() + 1 >= room) {
            // Doesn't fit with the list's end: cut it and end the list.
            size_t n = room - 1;
            for (size_t i = 0; i < n; ++i) out[pos + i] = name[i];
            out[pos + n] = 0;
            out[pos + n + 1] = 0;
            return size - 2;
        }
        for (size_t i = 0; i < name.size(); ++i) out[pos + i] = name[i];
        out[pos + name.size()] = 0;
        pos += name.size() + 1;
        room -= name.size() + 1;
    }
    out[pos] = 0;
    if (pos == 0 && size >= 2) out[1] = 0;
    return static_cast<DWORD>(pos);
}

}  // namespace

vtl::platform::WString IniTrim(const vtl::platform::WString& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsIniSpace(s[b])) ++b;
    while (e > b && IsIniSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool IniNameEquals(const vtl::platform::WString& a, const vtl::platform::WString& b) {
    return a.size() == b.size() && (a == b || FoldRegName(a) == FoldRegName(b));
}

IniFile ParseIniText(const std::string& bytes) {
    IniFile f;
    size_t start = 0;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        f.encoding = IniEncoding::Utf16Le;
        start = 2;
    } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        f.encoding = IniEncoding::Utf8Bom;
        start = 3;
    } else if (IsValidUtf8(bytes.data(), bytes.size())) {
        f.encoding = IniEncoding::Utf8;
    } else {
        f.encoding = IniEncoding::Latin1;
    }
    f.bom = bytes.substr(0, start);
    const size_t unit = UnitSize(f.encoding);
    size_t end = bytes.size();
    if ((end - start) % unit != 0) {
        f.tail = bytes.substr(end - 1);
        --end;
    }
    const std::string body = bytes.substr(start, end - start);
    const size_t units = body.size() / unit;

    // Lines end at LF; a CR before it belongs to the line end. New lines get
    // the line end of the first line (CR LF when there is none).
    bool sawLf = false;
    size_t lineStart = 0;
    for (size_t i = 0; i <= units; ++i) {
        const bool atEnd = i == units;
        if (!atEnd && UnitAt(body, i, f.encoding) != u'\n') continue;
        if (atEnd && lineStart == units) break;  // nothing after the last line end
        size_t contentEnd = i;
        if (!atEnd && contentEnd > lineStart && UnitAt(body, contentEnd - 1, f.encoding) == u'\r') --contentEnd;
        if (!atEnd && !sawLf) {
            f.crlf = contentEnd < i;
            sawLf = true;
        }
        f.lines.emplace_back();
        IniLine& line = f.lines.back();
        line.raw.assign(body, lineStart * unit, (contentEnd - lineStart) * unit);
        line.eol.assign(body, contentEnd * unit, ((atEnd ? i : i + 1) - contentEnd) * unit);
        line.text = DecodeRaw(line.raw, f.encoding);
        lineStart = i + 1;
    }
    Reparse(&f);
    return f;
}

std::string EncodeIniFile(const IniFile& file) {
    size_t size = file.bom.size() + file.tail.size();
    for (const IniLine& l : file.lines) size += l.raw.size() + l.eol.size();
    std::string out;
    out.reserve(size);
    out += file.bom;
    for (const IniLine& l : file.lines) {
        out += l.raw;
        out += l.eol;
    }
    out += file.tail;
    return out;
}

const IniSection* FindIniSection(const IniFile& file, const vtl::platform::WString& name) {
    for (const auto& s : file.sections)
        if (IniNameEquals(s.name, name)) return &s;
    return nullptr;
}

const IniKey* FindIniKey(const IniSection& section, const vtl::platform::WString& name) {
    for (const auto& k : section.keys)
        if (IniNameEquals(k.name, name)) return &k;
    return nullptr;
}

IniEdit IniSetKey(IniFile* f, const vtl::platform::WString& section, const vtl::platform::WString& key, const vtl::platform::WString& value) {
    const vtl::platform::WString sec = IniTrim(section), name = IniTrim(key);
    const IniSection* s = FindIniSection(*f, sec);
    if (!s) {
        std::vector<IniLine> added(2);
        if (!MakeLine(*f, u"[" + sec + u"]", &added[0]) || !MakeLine(*f, name + u"=" + value, &added[1]))
            return IniEdit::kNotEncodable;
        if (!f->lines.empty()) {
            if (f->lines.back().eol.empty()) f->lines.back().eol = EolBytes(*f);
            if (!IniTrim(f->lines.back().text).empty()) {
                IniLine blank;
                MakeLine(*f, u"", &blank);
                added.insert(added.begin(), std::move(blank));
            }
        }
        for (IniLine& l : added) f->lines.push_back(std::move(l));
        Reparse(f);
        return IniEdit::kChanged;
    }
    if (const IniKey* k = FindIniKey(*s, name)) {
        if (k->hasValue && k->value == value) return IniEdit::kUnchanged;
        IniLine& line = f->lines[k->line];
        std::string tail;
        if (!EncodeText(u"=" + value, f->encoding, &tail)) return IniEdit::kNotEncodable;
        line.raw = KeyNamePrefix(line, f->encoding) + tail;
        line.text = DecodeRaw(line.raw, f->encoding);
    } else {
        IniLine added;
        if (!MakeLine(*f, name + u"=" + value, &added)) return IniEdit::kNotEncodable;
        IniLine& after = f->lines[s->lastLine];
        if (after.eol.empty()) after.eol = EolBytes(*f);
        f->lines.insert(f->lines.begin() + static_cast<std::ptrdiff_t>(s->lastLine + 1), std::move(added));
    }
    Reparse(f);
    return IniEdit::kChanged;
}

IniEdit IniDeleteKey(IniFile* f, const vtl::platform::WString& section, const vtl::platform::WString& key) {
    const IniSection* s = FindIniSection(*f, IniTrim(section));
    if (!s) return IniEdit::kUnchanged;
    const IniKey* k = FindIniKey(*s, IniTrim(key));
    if (!k) return IniEdit::kUnchanged;
    f->lines.erase(f->lines.begin() + static_cast<std::ptrdiff_t>(k->line));
    Reparse(f);
    return IniEdit::kChanged;
}

IniEdit IniDeleteSection(IniFile* f, const vtl::platform::WString& section) {
    IniEdit result = IniEdit::kUnchanged;
    for (;;) {
        const IniSection* s = FindIniSection(*f, section);
        if (!s) return result;
        // The section runs from its header to the line before the next header.
        size_t end = f->lines.size();
        for (const auto& other : f->sections)
            if (other.headerLine > s->headerLine) {
                end = other.headerLine;
                break;
            }
        f->lines.erase(f->lines.begin() + static_cast<std::ptrdiff_t>(s->headerLine),
                       f->lines.begin() + static_cast<std::ptrdiff_t>(end));
        Reparse(f);
        result = IniEdit::kChanged;
    }
}

DWORD IniCopyDefault(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                     DWORD nSize) {
    if (!lpReturnedString || nSize == 0) return 0;
    if (!lpAppName) {  // an empty list of sections
        lpReturnedString[0] = 0;
        if (nSize >= 2) lpReturnedString[1] = 0;
        return 0;
    }
    size_t len = Utf16Length(lpDefault);
    // A key's default loses its trailing blanks (its first character stays);
    // the default of a key list is taken as it is.
    if (lpKeyName)
        while (len > 1 && lpDefault[len - 1] == u' ') --len;
    return CopyTruncated(lpReturnedString, nSize, lpDefault ? lpDefault : u"", len);
}

DWORD IniGetString(const IniFile* file, LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                   LPWSTR lpReturnedString, DWORD nSize) {
    if (!lpReturnedString || nSize == 0) return 0;
    if (!lpAppName) {
        // Every section name.
        std::vector<vtl::platform::WString> names;
        if (file)
            for (const auto& s : file->sections)
                if (!s.name.empty()) names.push_back(s.name);
        return CopyList(lpReturnedString, nSize, names);
    }
    if (!lpKeyName) {
        // Every key name of the section that has a value; the default when none.
        std::vector<vtl::platform::WString> names;
        if (file)
            if (const IniSection* s = FindIniSection(*file, lpAppName))
                for (const auto& k : s->keys)
                    if (k.hasValue) names.push_back(k.name);
        if (names.empty()) return IniCopyDefault(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize);
        return CopyList(lpReturnedString, nSize, names);
    }
    if (file)
        if (const IniSection* s = FindIniSection(*file, IniTrim(lpAppName)))
            if (const IniKey* k = FindIniKey(*s, IniTrim(lpKeyName)))
                if (k->hasValue) return CopyTruncated(lpReturnedString, nSize, Unquote(k->value));
    return IniCopyDefault(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize);
}

UINT IniGetInt(const IniFile* file, LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault) {
    WCHAR buf[30];
    if (IniGetString(file, lpAppName, lpKeyName, u"", buf, 30) == 0) return static_cast<UINT>(nDefault);
    // Leading blanks, an optional sign, then "0x" hexadecimal, "0o" octal, "0b"
    // binary or decimal digits up to the first other character.
    const WCHAR* p = buf;
    while (*p && *p <= u' ') ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    unsigned base = 10;
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) base = 16;
    else if (p[0] == u'0' && (p[1] == u'o' || p[1] == u'O')) base = 8;
    else if (p[0] == u'0' && (p[1] == u'b' || p[1] == u'B')) base = 2;
    if (base != 10) p += 2;
    uint32_t value = 0;
    for (;; ++p) {
        unsigned d;
        if (*p >= u'0' && *p <= u'9') d = *p - u'0';
        else if (*p >= u'a' && *p <= u'z') d = *p - u'a' + 10;
        else if (*p >= u'A' && *p <= u'Z') d = *p - u'A' + 10;
        else break;
        if (d >= base) break;
        value = value * base + d;
    }
    return negative ? 0u - value : value;
}

DWORD IniWriteString(IniFile* file, LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, bool* changed) {
    *changed = false;
    if (!lpAppName) return ERROR_INVALID_PARAMETER;
    IniEdit edit;
    if (!lpKeyName) edit = IniDeleteSection(file, lpAppName);
    else if (!lpString) edit = IniDeleteKey(file, lpAppName, lpKeyName);
    else edit = IniSetKey(file, lpAppName, lpKeyName, lpString);
    if (edit == IniEdit::kNotEncodable) return ERROR_NO_UNICODE_TRANSLATION;
    *changed = edit == IniEdit::kChanged;
    return ERROR_SUCCESS;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
