// Fuzzes the profile (INI) file reader on arbitrary files: the pure parser and
// the file functions over the same bytes.
//
// Invariants:
//  - the parsed text written back and parsed again gives the same lines (up
//    to the line ends), sections, keys and values: a rewrite loses nothing;
//  - GetPrivateProfileStringW never writes past nSize units, always
//    terminates, returns the length it wrote, and gives the value of the first
//    matching key of the first matching section (quotes stripped), else the
//    default; the lists of sections and keys end in two terminators within
//    nSize;
//  - a key written into one of the file's sections is read back, the keys
//    already there keep their values, and a deleted key reads as the default.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "platform/posix/ini_parse.h"

using namespace vtlfuzz;
using namespace vtl::platform::posix;

namespace {

const WCHAR kDefault[] = {'<', 'd', 'e', 'f', '>', 0};
const WCHAR kFuzzKey[] = {'V', 't', 'l', 'F', 'u', 'z', 'z', 'K', 'e', 'y', 0};
const WCHAR kFuzzValue[] = {'f', 'u', 'z', 'z', ' ', 'v', 'a', 'l', 'u', 'e', 0};

std::u16string Unquoted(const std::u16string& v) {
    if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
    return v;
}

// Names that a caller could pass and find again: no NUL, trimmed already.
bool Usable(const std::u16string& name) {
    return !name.empty() && name.find(u'\0') == std::u16string::npos && IniTrim(name) == name;
}

// The lines without their trailing CRs, and without empty lines at the end.
std::vector<wstr> Content(const IniFile& f) {
    std::vector<wstr> out;
    for (const auto& l : f.lines) {
        wstr x(l.begin(), l.end());
        while (!x.empty() && x.back() == '\r') x.pop_back();
        out.push_back(x);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

void SameParse(const IniFile& a, const IniFile& b) {
    // A rewrite writes one kind of line end: a CR left at a line's end (mixed
    // line ends) or an empty last line may go, which changes no name or value.
    const std::vector<wstr> x = Content(a), y = Content(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        FUZZ_CHECK(x[i] == y[i], "line %zu differs after a rewrite: \"%s\" became \"%s\"", i,
                   Printable(x[i].c_str()).c_str(), Printable(y[i].c_str()).c_str());
    FUZZ_CHECK(x.size() == y.size(), "%zu lines became %zu after a rewrite", x.size(), y.size());
    FUZZ_CHECK(a.sections.size() == b.sections.size(), "sections differ after a rewrite");
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const IniSection& x = a.sections[i];
        const IniSection& y = b.sections[i];
        FUZZ_CHECK(x.name == y.name && x.keys.size() == y.keys.size(), "section %zu differs after a rewrite", i);
        for (size_t k = 0; k < x.keys.size(); ++k)
            FUZZ_CHECK(x.keys[k].name == y.keys[k].name && x.keys[k].value == y.keys[k].value &&
                           x.keys[k].hasValue == y.keys[k].hasValue,
                       "key %zu of section %zu differs after a rewrite", k, i);
    }
}

// Reads one value with an exact buffer of size units and checks the contract.
// Names with a NUL in them make a list ambiguous; its shape is checked only
// when there are none.
bool g_namesHaveNul = false;

std::u16string Read(const wstr& file, const WCHAR* section, const WCHAR* key, DWORD size) {
    std::unique_ptr<WCHAR[]> buf(new WCHAR[size]);
    for (DWORD i = 0; i < size; ++i) buf[i] = 0xCCCC;
    DWORD n = GetPrivateProfileStringW(section, key, kDefault, buf.get(), size, file.c_str());
    FUZZ_CHECK(n < size, "GetPrivateProfileStringW returned %u for %u units", n, size);
    FUZZ_CHECK(buf[n] == 0, "GetPrivateProfileStringW left no terminator at %u", n);
    if (section == nullptr || key == nullptr) {
        // A list: names, each terminated, and one more terminator; a list
        // that is cut returns size - 2 and ends in two terminators there.
        // A section without keys gives the default instead.
        const bool isDefault = section != nullptr && std::u16string(buf.get(), n) ==
                                                         std::u16string(kDefault).substr(0, size - 1);
        if (size >= 2 && !g_namesHaveNul && !isDefault) {
            FUZZ_CHECK(n <= size - 2, "list of %u units in %u", n, size);
            FUZZ_CHECK(n == 0 || buf[n - 1] == 0 || (n == size - 2 && buf[n + 1] == 0),
                       "list of %u units in %u not ended by two terminators", n, size);
        }
    }
    return std::u16string(buf.get(), n);
}

std::u16string Expected(const IniFile& parsed, const std::u16string& section, const std::u16string& key) {
    if (const IniSection* s = FindIniSection(parsed, section))
        if (const IniKey* k = FindIniKey(*s, key))
            if (k->hasValue) return Unquoted(k->value);
    return std::u16string(kDefault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    FuzzedDataProvider fdp(data, size);
    const DWORD smallSize = fdp.ConsumeIntegralInRange<DWORD>(1, 40);
    std::string bytes(reinterpret_cast<const char*>(data), size);  // the whole input is the file

    const IniFile parsed = ParseIniText(bytes);
    const IniFile again = ParseIniText(EncodeIniFile(parsed));
    SameParse(parsed, again);

    static const std::string path = ScratchDir() + "/fuzz.ini";
    static const wstr file = WinPath(path);
    FUZZ_CHECK(ReplaceFile(path, bytes.data(), bytes.size()), "cannot write %s", path.c_str());

    g_namesHaveNul = false;
    for (const IniSection& s : parsed.sections) {
        g_namesHaveNul |= s.name.find(u'\0') != std::u16string::npos;
        for (const IniKey& k : s.keys) g_namesHaveNul |= k.name.find(u'\0') != std::u16string::npos;
    }

    // Lists, whole and cut.
    Read(file, nullptr, nullptr, 4096);
    Read(file, nullptr, nullptr, smallSize);

    // The first few sections and keys, whole and cut.
    size_t checked = 0;
    for (const IniSection& s : parsed.sections) {
        if (checked >= 6) break;
        if (!Usable(s.name)) continue;
        Read(file, s.name.c_str(), nullptr, smallSize);
        for (const IniKey& k : s.keys) {
            if (checked++ >= 6) break;
            if (!Usable(k.name)) continue;
            const std::u16string want = Expected(parsed, s.name, k.name);
            const std::u16string got = Read(file, s.name.c_str(), k.name.c_str(), 4096);
            FUZZ_CHECK(got == want.substr(0, 4095), "value of a key differs from the parse");
            const std::u16string cut = Read(file, s.name.c_str(), k.name.c_str(), smallSize);
            FUZZ_CHECK(cut == want.substr(0, smallSize - 1), "cut value is not the value's start");
        }
    }

    // A write into the first usable section, then its removal.
    for (const IniSection& s : parsed.sections) {
        if (!Usable(s.name) || s.name.find_first_of(u"[]\r\n") != std::u16string::npos) continue;
        if (FindIniSection(parsed, s.name) != &s) continue;  // the first of that name only
        FUZZ_CHECK(WritePrivateProfileStringW(s.name.c_str(), kFuzzKey, kFuzzValue, file.c_str()),
                   "WritePrivateProfileStringW failed");
        FUZZ_CHECK(Read(file, s.name.c_str(), kFuzzKey, 4096) == std::u16string(kFuzzValue),
                   "a written key does not read back");
        size_t n = 0;
        for (const IniKey& k : s.keys) {
            if (n++ >= 6) break;
            if (!Usable(k.name) || IniNameEquals(k.name, kFuzzKey)) continue;
            FUZZ_CHECK(Read(file, s.name.c_str(), k.name.c_str(), 4096) == Expected(parsed, s.name, k.name).substr(0, 4095),
                       "a write changed another key's value");
        }
        FUZZ_CHECK(WritePrivateProfileStringW(s.name.c_str(), kFuzzKey, nullptr, file.c_str()),
                   "deleting a key failed");
        FUZZ_CHECK(Read(file, s.name.c_str(), kFuzzKey, 4096) == std::u16string(kDefault),
                   "a deleted key still reads");
        break;
    }
    return 0;
}
