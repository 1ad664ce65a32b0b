// Profile (INI) text: decoding, parsing and line edits.
#include "platform/posix/ini_parse.h"

#include "platform/posix/posix_internal.h"
#include "platform/posix/reg_tree.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

bool IsIniSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x1A; }

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        uint32_t c = b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

void Reparse(IniFile* f) {
    f->sections.clear();
    IniSection* cur = nullptr;
    for (size_t i = 0; i < f->lines.size(); ++i) {
        std::u16string line = f->lines[i];
        size_t nul = line.find(u'\0');
        if (nul != std::u16string::npos) line.resize(nul);
        line = IniTrim(line);
        if (line.empty()) continue;
        if (line[0] == u'[') {
            size_t close = line.rfind(u']');
            if (close != std::u16string::npos && close > 0) {
                IniSection s;
                s.name = line.substr(1, close - 1);
                s.headerLine = s.lastLine = i;
                f->sections.push_back(std::move(s));
                cur = &f->sections.back();
                continue;
            }
        }
        if (!cur) continue;  // before the first section
        cur->lastLine = i;
        if (line[0] == u';') continue;
        IniKey k;
        k.line = i;
        size_t eq = line.find(u'=');
        if (eq == std::u16string::npos) {
            k.name = line;
        } else {
            k.name = IniTrim(line.substr(0, eq));
            k.hasValue = true;
            k.value = IniTrim(line.substr(eq + 1));
        }
        cur->keys.push_back(std::move(k));
    }
}

}  // namespace

std::u16string IniTrim(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsIniSpace(s[b])) ++b;
    while (e > b && IsIniSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool IniNameEquals(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && FoldRegName(a) == FoldRegName(b);
}

std::u16string DecodeIniBytes(const std::string& bytes, IniEncoding* encoding) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        *encoding = IniEncoding::Utf16Le;
        std::u16string w;
        w.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            w += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return w;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        *encoding = IniEncoding::Utf8Bom;
        return Utf8ToUtf16(bytes.substr(3));
    }
    if (ValidUtf8(bytes)) {
        *encoding = IniEncoding::Utf8;
        return Utf8ToUtf16(bytes);
    }
    *encoding = IniEncoding::Latin1;
    std::u16string w;
    w.reserve(bytes.size());
    for (char c : bytes) w += static_cast<char16_t>(static_cast<unsigned char>(c));
    return w;
}

IniFile ParseIniText(const std::string& bytes) {
    IniFile f;
    std::u16string text = DecodeIniBytes(bytes, &f.encoding);
    size_t firstNl = text.find(u'\n');
    f.crlf = firstNl == std::u16string::npos || (firstNl > 0 && text[firstNl - 1] == u'\r');
    f.finalNewline = text.empty() || text.back() == u'\n';
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        f.lines.push_back(std::move(line));
        start = end + 1;
    }
    Reparse(&f);
    return f;
}

std::string EncodeIniFile(const IniFile& file) {
    std::u16string text;
    const char16_t* eol = file.crlf ? u"\r\n" : u"\n";
    for (size_t i = 0; i < file.lines.size(); ++i) {
        text += file.lines[i];
        if (i + 1 < file.lines.size() || file.finalNewline) text += eol;
    }
    IniEncoding enc = file.encoding;
    if (enc == IniEncoding::Latin1) {
        for (char16_t c : text)
            if (c > 0xFF) {
                enc = IniEncoding::Utf8Bom;
                break;
            }
    }
    std::string out;
    switch (enc) {
        case IniEncoding::Utf16Le:
            out = "\xFF\xFE";
            for (char16_t c : text) {
                out += static_cast<char>(c & 0xFF);
                out += static_cast<char>(c >> 8);
            }
            break;
        case IniEncoding::Latin1:
            for (char16_t c : text) out += static_cast<char>(c);
            break;
        case IniEncoding::Utf8Bom:
            out = "\xEF\xBB\xBF" + Utf16ToUtf8(text.data(), text.size());
            break;
        case IniEncoding::Utf8:
            out = Utf16ToUtf8(text.data(), text.size());
            break;
    }
    return out;
}

const IniSection* FindIniSection(const IniFile& file, const std::u16string& name) {
    for (const auto& s : file.sections)
        if (IniNameEquals(s.name, name)) return &s;
    return nullptr;
}

const IniKey* FindIniKey(const IniSection& section, const std::u16string& name) {
    for (const auto& k : section.keys)
        if (IniNameEquals(k.name, name)) return &k;
    return nullptr;
}

bool IniSetKey(IniFile* f, const std::u16string& section, const std::u16string& key, const std::u16string& value) {
    std::u16string sec = IniTrim(section), name = IniTrim(key);
    const IniSection* s = FindIniSection(*f, sec);
    if (!s) {
        if (!f->lines.empty() && !IniTrim(f->lines.back()).empty()) f->lines.push_back(u"");
        f->lines.push_back(u"[" + sec + u"]");
        f->lines.push_back(name + u"=" + value);
        f->finalNewline = true;
        Reparse(f);
        return true;
    }
    if (const IniKey* k = FindIniKey(*s, name)) {
        if (k->hasValue && k->value == value) return false;
        f->lines[k->line] = k->name + u"=" + value;
    } else {
        f->lines.insert(f->lines.begin() + static_cast<std::ptrdiff_t>(s->lastLine + 1), name + u"=" + value);
        if (s->lastLine + 1 == f->lines.size() - 1) f->finalNewline = true;
    }
    Reparse(f);
    return true;
}

bool IniDeleteKey(IniFile* f, const std::u16string& section, const std::u16string& key) {
    const IniSection* s = FindIniSection(*f, IniTrim(section));
    if (!s) return false;
    const IniKey* k = FindIniKey(*s, IniTrim(key));
    if (!k) return false;
    f->lines.erase(f->lines.begin() + static_cast<std::ptrdiff_t>(k->line));
    Reparse(f);
    return true;
}

bool IniDeleteSection(IniFile* f, const std::u16string& section) {
    bool changed = false;
    for (;;) {
        const IniSection* s = FindIniSection(*f, section);
        if (!s) return changed;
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
        changed = true;
    }
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
