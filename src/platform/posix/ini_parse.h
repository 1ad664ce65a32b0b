// Profile (INI) files in memory: the sections and keys of a file's bytes by
// Windows' rules, the line edits that writing a key makes, and the profile
// functions' reads and writes over a parsed file. Pure functions over bytes
// and strings; safe on arbitrary input.
//
// A parsed file keeps every line's bytes as they were read. An edit encodes
// only the lines it makes or replaces; writing the file back gives every
// other line byte for byte, whatever those bytes are (invalid UTF-8 too).
#ifndef VTL_PLATFORM_POSIX_INI_PARSE_H
#define VTL_PLATFORM_POSIX_INI_PARSE_H

#include <string>
#include <vector>

#include "platform/utf.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// UTF-16LE with its BOM, UTF-8 with its BOM, UTF-8 without one, and anything
// else as Latin-1 (each byte one character).
enum class IniEncoding { Utf8, Utf8Bom, Utf16Le, Latin1 };

struct IniLine {
    vtl::platform::WString text;  // decoded, without the line end
    std::string raw;      // the stored bytes of text
    std::string eol;      // the stored line end: CR LF, LF, or nothing on the last line
};

struct IniKey {
    vtl::platform::WString name;    // trimmed
    bool hasValue = false;  // the line has a "="
    vtl::platform::WString value;   // trimmed, quotes kept
    size_t line = 0;
};

struct IniSection {
    vtl::platform::WString name;  // between the brackets, as written
    size_t headerLine = 0;
    size_t lastLine = 0;  // the last non-blank line of the section (or its header)
    std::vector<IniKey> keys;
};

struct IniFile {
    IniEncoding encoding = IniEncoding::Utf8;
    std::string bom;   // the byte order mark, as stored
    std::string tail;  // an odd last byte of a UTF-16 file, kept at the end
    bool crlf = true;  // lines that an edit adds end in CR LF (else LF)
    std::vector<IniLine> lines;
    std::vector<IniSection> sections;
};

// The sections and keys of a file. Lines are trimmed of white space; ";" lines
// are comments; "[name]" starts a section (up to the last "]"); other lines are
// keys, "name=value" or a bare name; lines before the first section are ignored.
IniFile ParseIniText(const std::string& bytes);

// The file's bytes: the stored bytes of every line an edit left alone.
std::string EncodeIniFile(const IniFile& file);

// Case-insensitive comparison of section and key names.
bool IniNameEquals(const vtl::platform::WString& a, const vtl::platform::WString& b);

// Trims the white space Windows trims (blanks, tabs, line ends, ^Z).
vtl::platform::WString IniTrim(const vtl::platform::WString& s);

// The first section of that name (compared without case), or null.
const IniSection* FindIniSection(const IniFile& file, const vtl::platform::WString& name);
// Its first key of that name, or null.
const IniKey* FindIniKey(const IniSection& section, const vtl::platform::WString& name);

// Line edits. A replaced key line keeps its stored bytes up to the end of the
// key's name; added lines use the file's encoding and line end. The file's
// sections are parsed again afterwards. kNotEncodable: the text can't be
// stored in the file's encoding (a character beyond U+00FF in a Latin-1
// file); the file is left as it was.
enum class IniEdit { kUnchanged, kChanged, kNotEncodable };
IniEdit IniSetKey(IniFile* file, const vtl::platform::WString& section, const vtl::platform::WString& key,
                  const vtl::platform::WString& value);
IniEdit IniDeleteKey(IniFile* file, const vtl::platform::WString& section, const vtl::platform::WString& key);
IniEdit IniDeleteSection(IniFile* file, const vtl::platform::WString& section);

// GetPrivateProfileStringW and GetPrivateProfileIntW over a parsed file (null:
// the file is missing), with Windows' return values, truncation and lists.
// They don't touch the thread's last error.
DWORD IniGetString(const IniFile* file, LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                   LPWSTR lpReturnedString, DWORD nSize);
UINT IniGetInt(const IniFile* file, LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault);

// The edit of WritePrivateProfileStringW (null key: delete the section; null
// value: delete the key). Returns ERROR_SUCCESS, with *changed telling whether
// the bytes must be written, or the Win32 error of the write.
DWORD IniWriteString(IniFile* file, LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, bool* changed);

// What GetPrivateProfileStringW gives when no file can be had: the default
// (without its trailing blanks), or an empty list. Allocates nothing.
DWORD IniCopyDefault(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                     DWORD nSize);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_INI_PARSE_H
