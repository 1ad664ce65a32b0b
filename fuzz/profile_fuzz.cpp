// Fuzzes the profile (INI) reader and writer on arbitrary files, in memory:
// the parser, the profile reads and the write's edit over the same bytes.
//
// Invariants:
//  - an unedited file is written back byte for byte;
//  - the string read never writes past nSize units, always terminates,
//    returns the length it wrote, and gives the value of the first matching
//    key of the first matching section (quotes stripped), else the default;
//    the lists of sections and keys end in two terminators within nSize;
//  - a key written into one of the file's sections adds one line and leaves
//    every other line's bytes as they were; it is read back from the bytes,
//    the keys already there keep their values; replacing a key's value
//    changes that key's line only; deleting the added key gives back the
//    original bytes (with a line end after a last line that had none).
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <memory>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/posix/ini_parse.h"

using namespace vtlfuzz;
using namespace vtl::platform::posix;

namespace {

const WCHAR kDefault[] = {'<', 'd', 'e', 'f', '>', 0};
const WCHAR kFuzzKey[] = {'V', 't', 'l', 'F', 'u', 'z', 'z', 'K', 'e', 'y', 0};
const WCHAR kFuzzValue[] = {'f', 'u', 'z', 'z', ' ', 'v', 'a', 'l', 'u', 'e', 0};

vtl::util::WString Unquoted(const vtl::util::WString& v) {
    if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
    return v;
}

// Names that a caller could pass and find again: no NUL, trimmed already.
bool Usable(const vtl::util::WString& name) {
    return !name.empty() && name.find(u'\0') == vtl::util::WString::npos && IniTrim(name) == name;
}

// Reads one value with an exact buffer of size units and checks the contract.
// Names with a NUL in them make a list ambiguous; its shape is checked only
// when there are none.
bool g_namesHaveNul = false;

vtl::util::WString Read(const IniFile& file, const WCHAR* section, const WCHAR* key, DWORD size) {
    // A fresh buffer of exactly size units, so that AddressSanitizer sees a
    // write past it; filled with 0xCCCC by memset (a loop of checked stores
    // would cost more than the read).
    std::unique_ptr<WCHAR[]> buf(new WCHAR[size]);
    memset(buf.get(), 0xCC, size * sizeof(WCHAR));
    DWORD n = IniGetString(&file, section, key, kDefault, buf.get(), size);
    FUZZ_CHECK(n < size, "IniGetString returned %u for %u units", n, size);
    FUZZ_CHECK(buf[n] == 0, "IniGetString left no terminator at %u", n);
    if (section == nullptr || key == nullptr) {
        // A list: names, each terminated, and one more terminator; a list
        // that is cut returns size - 2 and ends in two terminators there.
        // A section without keys gives the default instead.
        const bool isDefault = section != nullptr && vtl::util::WString(buf.get(), n) ==
                                                         vtl::util::WString(kDefault).substr(0, size - 1);
        if (size >= 2 && !g_namesHaveNul && !isDefault) {
            FUZZ_CHECK(n <= size - 2, "list of %u units in %u", n, size);
            FUZZ_CHECK(n == 0 || buf[n - 1] == 0 || (n == size - 2 && buf[n + 1] == 0),
                       "list of %u units in %u not ended by two terminators", n, size);
        }
    }
    return vtl::util::WString(buf.get(), n);
}

vtl::util::WString Expected(const IniFile& parsed, const vtl::util::WString& section, const vtl::util::WString& key) {
    if (const IniSection* s = FindIniSection(parsed, section))
        if (const IniKey* k = FindIniKey(*s, key))
            if (k->hasValue) return Unquoted(k->value);
    return vtl::util::WString(kDefault);
}

// The line end that an edit adds, in the file's encoding.
std::string LineEnd(const IniFile& f) {
    const std::string eol = f.crlf ? "\r\n" : "\n";
    if (f.encoding != IniEncoding::Utf16Le) return eol;
    std::string wide;
    for (char c : eol) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// A buffer that just holds the text and its terminator: the exact fit.
DWORD Room(const vtl::util::WString& text) { return static_cast<DWORD>(text.size() + 1); }

bool SameLine(const IniLine& a, const IniLine& b) { return a.raw == b.raw && a.eol == b.eol; }

// after is before with one line added at some index; the line before it may
// have got the line end that it lacked. Returns the index of the added line.
size_t OneLineAdded(const IniFile& before, const IniFile& after) {
    FUZZ_CHECK(after.bom == before.bom && after.tail == before.tail, "a write changed the BOM or the tail");
    FUZZ_CHECK(after.lines.size() == before.lines.size() + 1, "a write of a new key made %zu lines of %zu",
               after.lines.size(), before.lines.size());
    size_t p = 0;
    while (p < before.lines.size() && SameLine(before.lines[p], after.lines[p])) ++p;
    if (p < before.lines.size() && before.lines[p].eol.empty() && p + 1 == before.lines.size() &&
        before.lines[p].raw == after.lines[p].raw)
        ++p;  // the last line, which got a line end
    for (size_t i = p; i < before.lines.size(); ++i)
        FUZZ_CHECK(SameLine(before.lines[i], after.lines[i + 1]), "a write changed line %zu", i);
    return p;
}

// after is before with line `changed` replaced.
void OneLineChanged(const IniFile& before, const IniFile& after, size_t changed) {
    FUZZ_CHECK(after.bom == before.bom && after.tail == before.tail, "a write changed the BOM or the tail");
    FUZZ_CHECK(after.lines.size() == before.lines.size(), "replacing a value made %zu lines of %zu",
               after.lines.size(), before.lines.size());
    for (size_t i = 0; i < before.lines.size(); ++i)
        if (i != changed) FUZZ_CHECK(SameLine(before.lines[i], after.lines[i]), "replacing a value changed line %zu", i);
    FUZZ_CHECK(after.lines[changed].eol == before.lines[changed].eol, "replacing a value changed its line end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    FuzzedDataProvider fdp(data, size);
    const DWORD smallSize = fdp.ConsumeIntegralInRange<DWORD>(1, 40);
    const std::string bytes(reinterpret_cast<const char*>(data), size);  // the whole input is the file

    const IniFile parsed = ParseIniText(bytes);
    FUZZ_CHECK(EncodeIniFile(parsed) == bytes, "an unedited file is not written back as it was");

    g_namesHaveNul = false;
    for (const IniSection& s : parsed.sections) {
        g_namesHaveNul |= s.name.find(u'\0') != vtl::util::WString::npos;
        for (const IniKey& k : s.keys) g_namesHaveNul |= k.name.find(u'\0') != vtl::util::WString::npos;
    }

    // Lists, whole and cut.
    Read(parsed, nullptr, nullptr, 4096);
    Read(parsed, nullptr, nullptr, smallSize);

    // The first few sections and keys, whole and cut.
    size_t checked = 0;
    for (const IniSection& s : parsed.sections) {
        if (checked >= 6) break;
        if (!Usable(s.name)) continue;
        Read(parsed, s.name.c_str(), nullptr, smallSize);
        for (const IniKey& k : s.keys) {
            if (checked++ >= 6) break;
            if (!Usable(k.name)) continue;
            const vtl::util::WString want = Expected(parsed, s.name, k.name);
            const vtl::util::WString got = Read(parsed, s.name.c_str(), k.name.c_str(), Room(want));
            FUZZ_CHECK(got == want, "value of a key differs from the parse");
            const vtl::util::WString cut = Read(parsed, s.name.c_str(), k.name.c_str(), smallSize);
            FUZZ_CHECK(cut == want.substr(0, smallSize - 1), "cut value is not the value's start");
        }
    }

    // A write into the first usable section, a value replaced, the write removed.
    for (const IniSection& s : parsed.sections) {
        if (!Usable(s.name) || s.name.find_first_of(u"[]\r\n") != vtl::util::WString::npos) continue;
        if (FindIniSection(parsed, s.name) != &s) continue;  // the first of that name only
        if (FindIniKey(s, kFuzzKey) != nullptr) break;
        IniFile written = parsed;
        bool changed = false;
        const DWORD r = IniWriteString(&written, s.name.c_str(), kFuzzKey, kFuzzValue, &changed);
        FUZZ_CHECK(r == ERROR_SUCCESS && changed, "writing a new key failed (%u)", r);
        const size_t added = OneLineAdded(parsed, written);
        const IniFile reread = ParseIniText(EncodeIniFile(written));
        FUZZ_CHECK(Read(reread, s.name.c_str(), kFuzzKey, Room(kFuzzValue)) == vtl::util::WString(kFuzzValue),
                   "a written key does not read back");
        size_t n = 0;
        for (const IniKey& k : s.keys) {
            if (n++ >= 6) break;
            if (!Usable(k.name)) continue;
            const vtl::util::WString want = Expected(parsed, s.name, k.name);
            FUZZ_CHECK(Read(reread, s.name.c_str(), k.name.c_str(), Room(want)) == want,
                       "a write changed another key's value");
        }
        for (const IniKey& k : s.keys) {
            if (!Usable(k.name) || !k.hasValue || FindIniKey(s, k.name) != &k) continue;
            IniFile replaced = parsed;
            FUZZ_CHECK(IniWriteString(&replaced, s.name.c_str(), k.name.c_str(), kFuzzValue, &changed) == ERROR_SUCCESS,
                       "replacing a value failed");
            if (changed) OneLineChanged(parsed, replaced, k.line);
            // The old value may have held the only bytes that were not UTF-8:
            // then the other lines keep their bytes but read as UTF-8.
            const IniFile reparsed = ParseIniText(EncodeIniFile(replaced));
            if (reparsed.encoding == parsed.encoding)
                FUZZ_CHECK(Read(reparsed, s.name.c_str(), k.name.c_str(), Room(kFuzzValue)) == vtl::util::WString(kFuzzValue),
                           "a replaced value does not read back");
            break;
        }
        IniFile removed = std::move(reread);
        FUZZ_CHECK(IniWriteString(&removed, s.name.c_str(), kFuzzKey, nullptr, &changed) == ERROR_SUCCESS && changed,
                   "deleting a key failed");
        // The original bytes, with a line end after a last line that had none
        // when the key went after it.
        std::string expected = bytes;
        if (added == parsed.lines.size() && !parsed.lines.empty() && parsed.lines.back().eol.empty())
            expected.insert(expected.size() - parsed.tail.size(), LineEnd(parsed));
        const std::string result = EncodeIniFile(removed);
        FUZZ_CHECK(result == expected, "deleting the written key did not give back the original bytes");
        FUZZ_CHECK(Read(removed, s.name.c_str(), kFuzzKey, Room(kDefault)) == vtl::util::WString(kDefault),
                   "a deleted key still reads");
        break;
    }
    return 0;
}
