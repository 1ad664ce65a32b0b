// Fuzzes GetLogNumber on arbitrary texts of the log settings file. The text
// reaches it through the platform table's GetPrivateProfileStringW (section
// "DEBUG"); the product code and the data path lookups get their own stand-ins
// (no product, no registry key), so that only the number reading is at work.
// The expected value is worked out here from the rules: upper-cased, then the
// octal reading after a leading 0, the hexadecimal one after a leading 0X, the
// decimal one, the first that is not zero, else the default; each reading as
// the C library's strtoull reads it, modulo 2^32.
#include <errno.h>
#include <string.h>

#include "fuzz_support.h"
#include "log/log_internal.h"

using namespace vtlfuzz;
using vtl::platform::g_win32;

namespace {

WString g_text;

DWORD WINAPI FakeProfileString(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR out, DWORD size, LPCWSTR file) {
    if (out == nullptr || size == 0) return 0;
    const bool debug = app != nullptr && app[0] == 'D' && app[1] == 'E' && app[2] == 'B' && app[3] == 'U' &&
                       app[4] == 'G' && app[5] == 0;
    const WString& text = debug ? g_text : WString();
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return static_cast<DWORD>(n);
}

LONG WINAPI NoKey(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY result) {
    if (result) *result = nullptr;
    return ERROR_FILE_NOT_FOUND;
}

DWORD WINAPI FakeModule(HMODULE, LPWSTR out, DWORD size) {
    static const WCHAR kExe[] = {'Z', ':', '\\', 'f', 'u', 'z', 'z', '\\', 'h', 'o', 's', 't', '.', 'e', 'x', 'e', 0};
    DWORD n = sizeof(kExe) / sizeof(WCHAR) - 1;
    if (size <= n) return 0;
    memcpy(out, kExe, sizeof(kExe));
    return n;
}

// strtoull's reading of s in base; false when it finds no number or the
// digits could pass 64 bits (where the C library saturates).
bool Read(const std::string& s, int base, uint32_t* value, bool* unsure) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, base);
    if (errno == ERANGE) *unsure = true;
    if (end == s.c_str()) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 1024) return 0;
    static bool installed = [] {
        g_win32.GetPrivateProfileStringW = &FakeProfileString;
        g_win32.RegOpenKeyExW = &NoKey;
        g_win32.GetModuleFileNameW = &FakeModule;
        return true;
    }();
    (void)installed;
    DWORD def;
    memcpy(&def, data, 4);
    g_text = BytesToUnits(data + 4, size - 4);
    g_text = g_text.substr(0, g_text.find(WCHAR(0)));

    const DWORD got = vtl::log::GetLogNumber(WTXT("LEVEL"), def);

    // The text as read (at most 259 units), upper-cased, as ASCII.
    std::string t = Narrow(g_text.substr(0, 259).c_str());
    for (char& c : t)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    size_t run = 0, longest = 0;
    for (char c : t) {
        run = isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        longest = run > longest ? run : longest;
    }
    if (longest > 15) return 0;  // the C library saturates there, the scans wrap
    bool unsure = false;
    uint32_t want = 0, v = 0;
    if (t.empty()) {
        want = def;
    } else if (t[0] == '0' && Read(t.substr(1), 8, &v, &unsure) && v != 0) {
        want = v;
    } else if (t.compare(0, 2, "0X") == 0 && Read(t.substr(2), 16, &v, &unsure) && v != 0) {
        want = v;
    } else if (Read(t, 10, &v, &unsure) && v != 0) {
        want = v;
    } else {
        want = def;
    }
    if (unsure) return 0;
    FUZZ_CHECK(got == want, "GetLogNumber(\"%s\", 0x%08X) = 0x%08X, expected 0x%08X", Printable(g_text.c_str()).c_str(),
               def, got, want);
    return 0;
}
