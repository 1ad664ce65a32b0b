// A value set in a parsed document: the bytes it leaves, and that the tree the
// document holds afterwards is the tree those bytes read as. A value of one
// line set to data of one line is replaced where it stands; every other set
// reads the whole draft back. Both must leave the same bytes.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <string>
#include <vector>

#include "platform/posix/reg_edit.h"
#include "platform/posix/reg_text.h"

using namespace vtl::platform::posix;

namespace {

std::vector<BYTE> Dword(DWORD v) {
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

std::vector<BYTE> Sz(const std::string& ascii) {
    std::vector<BYTE> out;
    for (char c : ascii) out.insert(out.end(), {static_cast<BYTE>(c), 0});
    out.insert(out.end(), {0, 0});
    return out;
}

const char kHead[] = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\T]\n";

TEST(RegDocSetValue, LeavesTheBytesOfTheEditAndATreeThatReadsAsThem) {
    const std::vector<BYTE> long_(30, 0xAB);  // wraps over two lines
    const struct {
        const char* what;
        std::string before;
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
        std::string after;
    } cases[] = {
        {"a dword in place, other spellings kept", std::string(kHead) + "\"a\"=dword:1\n  \"B\" = \"x\"\n", u"b", REG_SZ,
         Sz("y"), std::string(kHead) + "\"a\"=dword:1\n\"B\"=\"y\"\n"},
        {"a text becomes a dword", std::string(kHead) + "\"A\"=\"x\"\n\"C\"=dword:2\n", u"A", REG_DWORD, Dword(7),
         std::string(kHead) + "\"A\"=dword:00000007\n\"C\"=dword:2\n"},
        {"the last line without a line end gets one",
         std::string(kHead) + "\"A\"=dword:00000001", u"A", REG_DWORD, Dword(2),
         std::string(kHead) + "\"A\"=dword:00000002\n"},
        {"CR LF lines", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\n\"A\"=dword:1\r\n",
         u"A", REG_DWORD, Dword(3),
         "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\n\"A\"=dword:00000003\r\n"},
        {"a value assigned twice: its last line",
         std::string(kHead) + "\"A\"=dword:1\n\"A\"=dword:2\n", u"A", REG_DWORD, Dword(9),
         std::string(kHead) + "\"A\"=dword:1\n\"A\"=dword:00000009\n"},
        {"one line becomes two", std::string(kHead) + "\"A\"=dword:1\n\"C\"=dword:2\n", u"A", REG_BINARY, long_,
         std::string(kHead) +
             "\"A\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\n"
             "  ab,ab,ab,ab,ab,ab\n\"C\"=dword:2\n"},
        {"two lines become one", std::string(kHead) + "\"A\"=hex:01,\\\n  02\n\"C\"=dword:2\n", u"A", REG_DWORD,
         Dword(1), std::string(kHead) + "\"A\"=dword:00000001\n\"C\"=dword:2\n"},
        {"a new value", std::string(kHead) + "\"A\"=dword:1\n", u"N", REG_DWORD, Dword(1),
         std::string(kHead) + "\"A\"=dword:1\n\"N\"=dword:00000001\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegDocument doc;
        RegDamage damage;
        ASSERT_TRUE(ParseRegDocument(c.before, &doc, &damage)) << damage.line << ": " << damage.what;
        ASSERT_EQ(ERROR_SUCCESS, RegDocSetValue(&doc, {u"HKEY_LOCAL_MACHINE", u"Software", u"T"}, c.name, c.type,
                                                c.data));
        const std::string bytes = RegDocumentBytes(doc);
        EXPECT_EQ(c.after, bytes);
        RegDocument reread;
        ASSERT_TRUE(ParseRegDocument(bytes, &reread, &damage)) << damage.line << ": " << damage.what;
        EXPECT_TRUE(SameRegTree(reread.tree, doc.tree)) << FormatRegText(doc.tree) << "\nreads as\n"
                                                        << FormatRegText(reread.tree);
        // The document's line records are those of its bytes: a second edit
        // lands on the right line.
        ASSERT_EQ(ERROR_SUCCESS, RegDocSetValue(&doc, {u"HKEY_LOCAL_MACHINE", u"Software", u"T"}, c.name, REG_DWORD,
                                                Dword(0x55)));
        ASSERT_TRUE(ParseRegDocument(RegDocumentBytes(doc), &reread, &damage)) << damage.line << ": " << damage.what;
        EXPECT_TRUE(SameRegTree(reread.tree, doc.tree)) << FormatRegText(reread.tree);
        EXPECT_EQ(RegDocumentBytes(reread), RegDocumentBytes(doc));
    }
}

// Many sets of one value keep the document's text from growing without end,
// and leave the bytes of the last one.
TEST(RegDocSetValue, RepeatedSetsInPlaceKeepTheTextBounded) {
    RegDocument doc;
    RegDamage damage;
    ASSERT_TRUE(ParseRegDocument(std::string(kHead) + "\"A\"=dword:1\n", &doc, &damage));
    for (DWORD n = 0; n < 20000; ++n)
        ASSERT_EQ(ERROR_SUCCESS, RegDocSetValue(&doc, {u"HKEY_LOCAL_MACHINE", u"Software", u"T"}, u"A",
                                                REG_SZ, Sz(std::to_string(n))));
    EXPECT_EQ(std::string(kHead) + "\"A\"=\"19999\"\n", RegDocumentBytes(doc));
    EXPECT_LT(doc.text.size(), size_t{200000});
}

std::string Joined(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// The pieces a write hands over are the document's bytes, before and after
// edits that leave lines of the text apart, in each encoding and with each
// line end; a UTF-16 document, or one that would take too many pieces, has
// none (its bytes are made whole instead).
TEST(RegDocumentPieces, GiveTheDocumentsBytes) {
    const std::string body = "[HKEY_LOCAL_MACHINE\\Software\\T]\r\n\"A\"=dword:1\r\n\"B\"=\"x\"\n\"C\"=dword:00000003";
    const struct {
        const char* what;
        std::string bytes;
        bool pieces;
    } docs[] = {
        {"UTF-8", "Windows Registry Editor Version 5.00\n\n" + body, true},
        {"UTF-8 with a BOM, CR LF", "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n" + body + "\r\n", true},
        {"UTF-16LE", std::string("\xFF\xFEW\0\n\0", 6), false},
    };
    for (const auto& d : docs) {
        SCOPED_TRACE(d.what);
        RegDocument doc;
        RegDamage damage;
        if (d.pieces) {
            ASSERT_TRUE(ParseRegDocument(d.bytes, &doc, &damage)) << damage.line << ": " << damage.what;
        } else {
            NewRegDocument(&doc);
            doc.encoding = RegEncoding::kUtf16Le;
        }
        std::vector<std::string_view> pieces;
        ASSERT_EQ(d.pieces, RegDocumentPieces(doc, 100, &pieces));
        if (!d.pieces) {
            EXPECT_TRUE(pieces.empty());
            continue;
        }
        EXPECT_EQ(d.bytes, Joined(pieces));
        EXPECT_LE(pieces.size(), size_t{2});  // the text as read, after the BOM
        const std::vector<vtl::platform::WString> key = {u"HKEY_LOCAL_MACHINE", u"Software", u"T"};
        ASSERT_EQ(ERROR_SUCCESS, RegDocSetValue(&doc, key, u"A", REG_DWORD, Dword(2)));       // in place
        ASSERT_EQ(ERROR_SUCCESS, RegDocSetValue(&doc, key, u"C", REG_BINARY, Sz("long enough to wrap: 26 b")));
        ASSERT_EQ(ERROR_SUCCESS, RegDocCreateKey(&doc, {u"HKEY_LOCAL_MACHINE", u"Software", u"U"}));  // appended
        ASSERT_TRUE(RegDocumentPieces(doc, 100, &pieces));
        EXPECT_EQ(RegDocumentBytes(doc), Joined(pieces));
        EXPECT_FALSE(RegDocumentPieces(doc, 3, &pieces));
        EXPECT_TRUE(pieces.empty());
    }
}

}  // namespace
#endif  // !_WIN32
