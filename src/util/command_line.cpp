/*
 * Builds the quoted form in one pass, holding back each run of backslashes until what follows it
 * is known.
 */
#include "util/command_line.h"

namespace vtl {
namespace util {

std::wstring QuoteCommandLineArg(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // One backslash before a quote becomes three: two for itself, one escaping the quote.
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

}  // namespace util
}  // namespace vtl
