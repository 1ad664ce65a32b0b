// Bounded UTF-16 string helpers and the UTF-16 formatted print and scan that
// the module uses on both targets (the C library's wide functions do not fit
// where wchar_t is 32 bits).
#ifndef VTL_UTIL_WSTR_H
#define VTL_UTIL_WSTR_H

#include <stdarg.h>
#include <stddef.h>

#include "platform/utf.h"
#include "platform/win32.h"

namespace vtl {
namespace util {

// 0x8007007A: the Win32 error 122 (insufficient buffer) as an HRESULT; the
// result of a bounded helper that had to cut its text.
constexpr HRESULT kHrInsufficientBuffer = static_cast<HRESULT>(0x8007007AL);

// The length of a UTF-16 text, whole or at most max units: the platform's.
using platform::Utf16Length;
using platform::Utf16LengthBounded;
// The same units, terminator for terminator.
bool WEqual(const WCHAR* a, const WCHAR* b);
const WCHAR* WChr(const WCHAR* s, WCHAR c);   // first c, or null
const WCHAR* WRChr(const WCHAR* s, WCHAR c);  // last c, or null
WCHAR* WChr(WCHAR* s, WCHAR c);
WCHAR* WRChr(WCHAR* s, WCHAR c);

// Formats like the platform's wide printf, the same on both targets.
//   %d %i %u %x %X %o   integers; flags "-+ #0", width, precision, '*' for
//                       either; sizes h (16 bits), l and I32 (32 bits, as on
//                       Windows), ll and I64 (64 bits), I (pointer sized)
//   %s %ls %ws          a UTF-16 string (WCHAR*), units passed through as is
//   %S %hs              a narrow string (char*), bytes widened one to one
//   %c %lc %wc          a UTF-16 unit (passed as int)
//   %C %hc              a narrow char (passed as int)
//   %p                  a pointer, upper-case hex, all its digits
//   %%                  a percent sign
// A null string prints "(null)" (cut by a precision like any other string).
// Writes at most maxUnits units to dst; a terminator follows only when the
// output is shorter than maxUnits. Returns the length of the whole output in
// units (terminator excluded), so that a call with maxUnits 0 measures.
// Returns -1 for a malformed format (a '%' at the end, an unknown or
// unsupported conversion such as %f or %n, a width or precision above
// INT_MAX) and when the whole output would exceed INT_MAX units; the output
// up to the bad conversion is then written, terminated if it fits.
int VFormatW(WCHAR* dst, size_t maxUnits, const WCHAR* format, va_list args);
int FormatW(WCHAR* dst, size_t maxUnits, const WCHAR* format, ...);

// capacity counts UTF-16 units, terminator included. Results: S_OK,
// E_INVALIDARG, or kHrInsufficientBuffer when the text was cut (the
// destination then ends in a terminator at index capacity - 1).
//   - A null destination, a capacity of 0 or above 0x7FFFFFFF: E_INVALIDARG,
//     destination untouched.
//   - BoundedPrintf: a malformed format counts as cut; a null format leaves
//     an empty text and gives E_INVALIDARG.
//   - BoundedCopy: a null source copies as the empty text.
//   - BoundedCat: E_INVALIDARG, destination untouched, when there is no
//     terminator within the first capacity units.
HRESULT BoundedPrintf(WCHAR* dst, size_t capacity, const WCHAR* format, ...);
HRESULT BoundedVPrintf(WCHAR* dst, size_t capacity, const WCHAR* format, va_list args);
HRESULT BoundedCopy(WCHAR* dst, size_t capacity, const WCHAR* src);
HRESULT BoundedCat(WCHAR* dst, size_t capacity, const WCHAR* src);

// The readings of the scanf conversions %o, %x and %d from the start of text:
// leading white space skipped, an optional sign ('-' negates), digits up to
// the first other character (%x also takes an optional 0x/0X prefix after the
// sign). Return 1 and store the value when a number was read, else 0 and
// leave *value alone. Values wrap modulo 2^32.
int ScanOctal(const WCHAR* text, DWORD* value);
int ScanHex(const WCHAR* text, DWORD* value);
int ScanDecimal(const WCHAR* text, LONG* value);

}  // namespace util
}  // namespace vtl

#endif  // VTL_UTIL_WSTR_H
