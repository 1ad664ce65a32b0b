// Decoding a .reg file: bytes into lines, by encoding (BOM), line ends, and
// the checks of each line's text.
#include "platform/posix/reg_text_internal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "platform/posix/file_read.h"
#include "platform/posix/posix_internal.h"
#include "platform/utf.h"

namespace vtl {
namespace platform {
namespace posix {
namespace reg_text {

namespace {

// Checks one line's text: no NUL, well-formed UTF-8.
bool CheckLineText(std::string_view text, size_t line, RegDamage* damage) {
    for (size_t i = 0; i < text.size();) {
        // Eight bytes at a time while they are ASCII without NUL.
        while (i + 8 <= text.size()) {
            uint64_t w;
            memcpy(&w, text.data() + i, 8);
            // Tests eight bytes at once. Adding 0x7F to a byte's low seven bits sets its high bit
            // unless they are zero, and can't carry into the next byte: 0x41 gives 0xC0, 0x00
            // gives 0x7F. A byte of 0x80 or more passes this through w itself, so the condition
            // below tests w's high bits separately.
            const uint64_t highOrZero = (w | ((w & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full)) & 0x8080808080808080ull;
            if (highOrZero != 0x8080808080808080ull || (w & 0x8080808080808080ull)) break;
            i += 8;
        }
        if (i >= text.size()) break;
        // The subtraction is unsigned: NUL wraps to a huge number and 0x80 gives 0x7F, so both
        // fail the test, while 0x01 to 0x7F pass.
        if (static_cast<unsigned char>(text[i]) - 1u < 0x7Fu) {  // ASCII but NUL: the common case
            ++i;
            continue;
        }
        if (text[i] == 0) return Damaged(damage, line, "a NUL character at column " + std::to_string(i + 1));
        // DecodeUtf8 moves i on, so the start of the character is kept for the message. Columns
        // here count bytes from 1.
        const size_t at = i;
        bool bad;
        DecodeUtf8(text.data(), text.size(), &i, &bad);
        if (bad) {
            char buf[64];
            snprintf(buf, sizeof buf, "not valid UTF-8 (byte 0x%02x at column %zu)",
                     static_cast<unsigned char>(text[at]), at + 1);
            return Damaged(damage, line, buf);
        }
    }
    return true;
}

}  // namespace

// Fills doc->text and one record per line, which refers to the text by offset and size. The line
// kinds are still to be set by the parser. After a false return doc may hold records without their
// text, so it must not be used.
bool DecodeLines(std::string&& bytes, RegDocument* doc, RegDamage* damage) {
    doc->text.clear();
    doc->lines.clear();
    // Offsets and sizes are kept in 32 bits.
    if (bytes.size() >= UINT32_MAX)
        return Damaged(damage, 1, "the text has " + std::to_string(bytes.size()) + " bytes, too many to read");
    size_t start = 0;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        doc->encoding = RegEncoding::kUtf16Le;
        start = 2;
    } else if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        return Damaged(damage, 1, "UTF-16 big-endian text; a registry file is UTF-8 or UTF-16LE");
    } else if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        doc->encoding = RegEncoding::kUtf8Bom;
        start = 3;
    } else {
        doc->encoding = RegEncoding::kUtf8;
    }
    // A file of nothing but a byte order mark counts as empty too. Past this check a successful
    // read has at least one line, which the use of lines[0] at the end relies on.
    if (start == bytes.size())
        return Damaged(damage, 1, std::string("the file is empty; a registry file begins with the line \"") + kHeader5 + "\"");

    auto addLine = [doc, damage](size_t offset, size_t size, RegLineEnd end) {
        if (size > kMaxRegLineText)
            return Damaged(damage, doc->lines.size() + 1, "the line has " + std::to_string(size) + " bytes, too many to read");
        doc->lines.emplace_back(static_cast<uint32_t>(offset), static_cast<uint32_t>(size), end, kBlankLine);
        return true;
    };
    if (doc->encoding == RegEncoding::kUtf16Le) {
        // Rounds down to whole UTF-16 units: with 7 bytes after the mark, end is 2 + 6 = 8, and
        // the odd byte is reported after the loop, once the lines before it have been checked.
        const size_t end = start + (bytes.size() - start) / 2 * 2;
        size_t lineStart = start;
        vtl::platform::WString units;
        // Ends the line gathered in units: checks it, appends it to the text as UTF-8 and records
        // it. lineEnd is the byte offset where the next line starts.
        auto finish = [&](size_t lineEnd, bool lf) {
            RegLineEnd end = kNoLineEnd;
            if (lf) {
                end = kLf;
                // A CR belongs to the line end only right before the LF; elsewhere it stays in the
                // line's text.
                if (!units.empty() && units.back() == u'\r') {
                    units.pop_back();
                    end = kCrLf;
                }
            }
            const size_t line = doc->lines.size() + 1;
            for (size_t i = 0; i < units.size();) {
                const size_t at = i;
                if (units[i] == 0) return Damaged(damage, line, "a NUL character at column " + std::to_string(at + 1));
                bool bad;
                DecodeUtf16(units.data(), units.size(), &i, &bad);
                if (bad)
                    return Damaged(damage, line, "an unpaired UTF-16 surrogate at column " + std::to_string(at + 1));
            }
            // Unlike the UTF-8 branch, whose text keeps the mark and line ends between the lines,
            // this text holds the lines' contents alone.
            const size_t offset = doc->text.size();
            doc->text += vtl::platform::Utf16ToUtf8(units.data(), units.size());
            if (!addLine(offset, doc->text.size() - offset, end)) return false;
            units.clear();
            lineStart = lineEnd;
            return true;
        };
        for (size_t i = start; i < end; i += 2) {
            char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
            if (c == u'\n') {
                if (!finish(i + 2, true)) return false;
            } else {
                units += c;
            }
        }
        if (end < bytes.size())
            return Damaged(damage, doc->lines.size() + 1, "the file is cut short: it ends in half a UTF-16 character");
        // A last line without a line end is still a line, but a final LF starts no further empty
        // one.
        if (lineStart < end && !finish(end, false)) return false;
        // The check of the input's size doesn't cover this: a character such as U+20AC grows from
        // two bytes to three in UTF-8.
        if (doc->text.size() >= UINT32_MAX)
            return Damaged(damage, 1, "the text has " + std::to_string(bytes.size()) + " bytes, too many to read");
    } else {
        // One record per LF and one for an unended last line, so the array never moves while it is
        // filled and the advice below stays on the memory in use.
        doc->lines.reserve(static_cast<size_t>(std::count(bytes.begin() + start, bytes.end(), '\n')) + 1);
        AdviseHugePages(doc->lines.data(), doc->lines.capacity() * sizeof(RegLine));
        size_t lineStart = start;
        while (lineStart < bytes.size()) {
            size_t nl = bytes.find('\n', lineStart);
            size_t lineEnd = nl == std::string::npos ? bytes.size() : nl + 1;
            size_t textEnd = nl == std::string::npos ? bytes.size() : nl;
            RegLineEnd end = nl == std::string::npos ? kNoLineEnd : kLf;
            // The first test keeps the index inside the line: in a file that starts with LF,
            // textEnd is 0. For "ab" CR LF at offset 0, textEnd goes from 3 to 2 and the next line
            // starts at 4.
            if (end == kLf && textEnd > lineStart && bytes[textEnd - 1] == '\r') {
                --textEnd;
                end = kCrLf;
            }
            if (!addLine(lineStart, textEnd - lineStart, end)) return false;
            // Comes after addLine, so that lines.size() is already this line's number.
            if (!CheckLineText(std::string_view(bytes).substr(lineStart, textEnd - lineStart), doc->lines.size(),
                               damage))
                return false;
            lineStart = lineEnd;
        }
        // Moved only now, since the loop reads bytes. The offsets were counted from the start of
        // bytes, mark included, so they hold for the text as well.
        doc->text = std::move(bytes);
    }
    // New lines end as the header line does; after a header without one, as
    // regedit writes the encoding.
    doc->eol = doc->lines[0].end != kNoLineEnd ? doc->lines[0].end
               : doc->encoding == RegEncoding::kUtf16Le ? kCrLf
                                                        : kLf;
    return true;
}

}  // namespace reg_text

}  // namespace posix
}  // namespace platform
}  // namespace vtl
