/*
 * Pins down the string behaviour that is easy to break: code-unit lengths, replacement of invalid
 * input, full case mappings, trimming, substitution, formatting and escaping. Non-ASCII narrow
 * text is written as UTF-8 byte escapes, so the expected bytes do not depend on how the compiler
 * reads the source.
 */
#include "platform/foundation/OxString.h"

#include <gtest/gtest.h>

namespace {

TEST(OxStringTest, Utf8RoundTripIncludingOutsideBmp) {
  const std::string text = "J\xC3\xB6rg \xF0\x9F\x98\x80 \xC5\x81ukasz";  // Jörg 😀 Łukasz
  std::u16string wide = OxIString::UTF8ToWide(text);
  // The emoji takes two UTF-16 code units: lengths count code units.
  EXPECT_EQ(wide.size(), 4u + 1 + 2 + 1 + 6);
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x200, to 0xDC00.
  EXPECT_EQ(wide[5], 0xD83D);
  EXPECT_EQ(wide[6], 0xDE00);
  EXPECT_EQ(OxIString::WideToUTF8(wide), text);
  EXPECT_EQ(OxWString(wide).GetLength(), wide.size());
}

TEST(OxStringTest, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  // The first literal is split after \xFF because a hex escape would otherwise take the b as
  // another digit.
  const Case cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},          // invalid byte
      {"\xC3", u"\uFFFD"},                 // truncated sequence
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(OxIString::UTF8ToWide(c.utf8), c.wide) << c.utf8;
  // A lone surrogate converts to U+FFFD rather than failing.
  EXPECT_EQ(OxIString::WideToUTF8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(OxIString::WideToUTF8(u"x" + std::u16string(1, char16_t(0xDC00))), "x\xEF\xBF\xBD");
}

TEST(OxStringTest, CaseMappingOfNonAsciiNames) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"J\xC3\xB6rg", "j\xC3\xB6rg", "J\xC3\x96RG"},
      {"\xC3\x96Z\xC3\x9CRK", "\xC3\xB6z\xC3\xBCrk", "\xC3\x96Z\xC3\x9CRK"},
      {"\xC5\x81ukasz", "\xC5\x82ukasz", "\xC5\x81UKASZ"},
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},  // full mapping changes the length
      {"DOMAIN\\User", "domain\\user", "DOMAIN\\USER"},
  };
  for (const Case& c : cases) {
    OxWString w = makeWideString(c.in);
    // ToLower and ToUpper change the string in place, so each check maps a fresh copy of w.
    EXPECT_EQ(makeString(OxWString(w).ToLower()), c.lower) << c.in;
    EXPECT_EQ(makeString(OxWString(w).ToUpper()), c.upper) << c.in;
    EXPECT_EQ(OxString(c.in).ToLower(), c.lower);
  }
}

TEST(OxStringTest, CaseInsensitiveCompare) {
  EXPECT_EQ(makeWideString("\xC3\x96Z\xC3\x9CRK").ICompare(makeWideString("\xC3\xB6z\xC3\xBCrk")), 0);
  EXPECT_EQ(OxWString(u"Alice").ICompare(u"ALICE"), 0);
  // Compared without folding, 'a' (0x61) would sort after 'B' (0x42).
  EXPECT_LT(OxWString(u"alice").ICompare(u"BOB"), 0);
  EXPECT_GT(OxString("b").ICompare("A"), 0);
}

TEST(OxStringTest, TrimsAndSubstitute) {
  EXPECT_EQ(OxWString(u" \t user \r\n").Trim(), u"user");
  EXPECT_EQ(OxWString(u"  x ").TrimLeft(), u"x ");
  EXPECT_EQ(OxWString(u"   ").Trim(), u"");
  EXPECT_EQ(OxString("\t a b \n").Trim(), "a b");
  // A trailing byte of a UTF-8 sequence (0xA0 in "à") is not white space.
  EXPECT_EQ(OxString(" \xC3\xA0 ").Trim(), "\xC3\xA0");
  OxWString w(u"a.b.c");
  EXPECT_EQ(w.Substitute(u".", u"::"), 2u);
  EXPECT_EQ(w, u"a::b::c");
  OxString s("aaa");
  EXPECT_EQ(s.Substitute("a", "aa"), 3u);  // replacement is not rescanned
  EXPECT_EQ(s, "aaaaaa");
  EXPECT_EQ(s.Substitute("", "x"), 0u);
}

TEST(OxStringTest, FmtAndEscape) {
  EXPECT_EQ(OxString::Fmt("%s=%d", "port", 15001), "port=15001");
  // Long enough to show that the result is sized from the text, not from a small fixed buffer.
  std::string big(5000, 'x');
  EXPECT_EQ(OxString::Fmt("%s", big.c_str()).size(), 5000u);
  // All five escaped characters appear, and the & that starts each entity must not be escaped a
  // second time.
  EXPECT_EQ(OxString("<a href=\"x\">&'").Escape(), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

}  // namespace
