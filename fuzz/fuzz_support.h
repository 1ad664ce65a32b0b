// Small helpers shared by the fuzz targets.
#ifndef VTL_FUZZ_FUZZ_SUPPORT_H
#define VTL_FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/win32.h"
#include "util/utf.h"

namespace vtlfuzz {

using vtl::util::WString;

// A broken invariant: print it and abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                      \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                          \
            fprintf(stderr, "\n");                                                 \
            abort();                                                               \
        }                                                                          \
    } while (0)

// Bytes to UTF-16 units, one unit per byte so that the fuzzer's ASCII
// mutations and dictionaries work; the bytes 0xF8 to 0xFF stand for units
// outside ASCII (Latin-1, CJK, lone surrogates, the last units of the plane).
inline WCHAR ByteToUnit(uint8_t b) {
    static const WCHAR kHigh[8] = {0x00E9, 0x00FF, 0x4E2D, 0xD800, 0xDC00, 0xFEFF, 0xFFFE, 0xFFFF};
    return b >= 0xF8 ? kHigh[b - 0xF8] : static_cast<WCHAR>(b);
}

inline WString BytesToUnits(const uint8_t* data, size_t size) {
    WString s;
    s.reserve(size);
    for (size_t i = 0; i < size; ++i) s.push_back(ByteToUnit(data[i]));
    return s;
}

// Up to the first zero unit, as ASCII; units outside ASCII become '~'
// (neither a digit, a sign nor white space).
inline std::string Narrow(const WCHAR* s) {
    std::string out;
    for (; *s != 0; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '~');
    return out;
}

inline std::string Printable(const WCHAR* s, size_t max = 200) {
    std::string out;
    for (size_t i = 0; s[i] != 0 && i < max; ++i) {
        if (s[i] >= 0x20 && s[i] < 0x7F) out.push_back(static_cast<char>(s[i]));
        else {
            char buf[12];
            snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(s[i]));
            out += buf;
        }
    }
    return out;
}

// A private folder for the process's files, removed at exit.
const std::string& ScratchDir();

// Replaces path's contents through a fresh file and a rename, so that every
// write gives the file a new identity (inode) for caches that watch it.
bool ReplaceFile(const std::string& path, const void* data, size_t size);

// A native path as the module sees it (Z:\...).
WString WinPath(const std::string& nativePath);

}  // namespace vtlfuzz

#endif  // VTL_FUZZ_FUZZ_SUPPORT_H
