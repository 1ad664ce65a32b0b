// One argument of a Windows command line, quoted so that CommandLineToArgvW
// (and the C runtime's argv) read it back unchanged.
#ifndef VTL_UTIL_COMMAND_LINE_H
#define VTL_UTIL_COMMAND_LINE_H

#include <string>

namespace vtl {
namespace util {

// The argument itself when it holds no blank, tab or quote and is not empty;
// otherwise in quotes, each quote escaped and the backslashes before a quote
// or before the closing quote doubled (elsewhere backslashes are literal).
std::wstring QuoteCommandLineArg(const std::wstring& arg);

}  // namespace util
}  // namespace vtl

#endif  // VTL_UTIL_COMMAND_LINE_H
