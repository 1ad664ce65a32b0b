// Profile (INI) files as text: decoding, the sections and keys of a file by
// Windows' rules, and the line edits that writing a key makes. Pure functions
// over bytes and strings; safe on arbitrary input.
#ifndef VTL_PLATFORM_POSIX_INI_PARSE_H
#define VTL_PLATFORM_POSIX_INI_PARSE_H

#include <string>
#include <vector>

namespace vtl {
namespace platform {
namespace posix {

enum class IniEncoding { Utf8, Utf8Bom, Utf16Le, Latin1 };

struct IniKey {
    std::u16string name;   // trimmed
    bool hasValue = false;  // the line has a "="
    std::u16string value;  // trimmed, quotes kept
    size_t line = 0;
};

struct IniSection {
    std::u16string name;  // between the brackets, as written
    size_t headerLine = 0;
    size_t lastLine = 0;  // the last non-blank line of the section (or its header)
    std::vector<IniKey> keys;
};

struct IniFile {
    IniEncoding encoding = IniEncoding::Utf8;
    bool crlf = true;          // lines end in CR LF
    bool finalNewline = true;  // the last line ends with a line end
    std::vector<std::u16string> lines;  // without their line ends
    std::vector<IniSection> sections;
};

// Bytes to text: UTF-16LE with its BOM, UTF-8 with or without BOM, and
// anything that isn't valid UTF-8 as Latin-1 (each byte one character).
std::u16string DecodeIniBytes(const std::string& bytes, IniEncoding* encoding);

// The sections and keys of a file. Lines are trimmed of white space; ";" lines
// are comments; "[name]" starts a section (up to the last "]"); other lines are
// keys, "name=value" or a bare name; lines before the first section are ignored.
IniFile ParseIniText(const std::string& bytes);

// Text back to bytes in the file's own encoding (Latin-1 text with characters
// beyond U+00FF becomes UTF-8 with a BOM, so that nothing is lost).
std::string EncodeIniFile(const IniFile& file);

// Case-insensitive comparison of section and key names.
bool IniNameEquals(const std::u16string& a, const std::u16string& b);

// Trims the white space Windows trims (blanks, tabs, line ends, ^Z).
std::u16string IniTrim(const std::u16string& s);

// The first section of that name (compared without case), or null.
const IniSection* FindIniSection(const IniFile& file, const std::u16string& name);
// Its first key of that name, or null.
const IniKey* FindIniKey(const IniSection& section, const std::u16string& name);

// Line edits; each returns whether the file changed. The file's sections are
// parsed again afterwards.
bool IniSetKey(IniFile* file, const std::u16string& section, const std::u16string& key,
               const std::u16string& value);
bool IniDeleteKey(IniFile* file, const std::u16string& section, const std::u16string& key);
bool IniDeleteSection(IniFile* file, const std::u16string& section);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_INI_PARSE_H
