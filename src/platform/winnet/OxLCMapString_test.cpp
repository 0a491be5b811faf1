// LCMapStringW: the mappings user-name normalisation asks for, sizes and bad flags.
#include <gtest/gtest.h>

#include "platform/winnet/OxWinApi.h"

namespace oxwin {
namespace {

// Turns a failure into text such as "error 1004", so that good and bad calls can share one table.
std::string Map(DWORD flags, const char* utf8) {
  OxWString in = OxWString::FromUtf8(utf8);
  char16_t out[1024];
  int n = LCMapStringW(LOCALE_INVARIANT, flags, in.c_str(), -1, out, 1024);
  if (n == 0) return "error " + std::to_string(GetLastError());
  EXPECT_EQ(out[n - 1], 0) << "the terminator is counted";
  // With -1 as source length n includes the terminator, which is left off here.
  return OxWString(out, n - 1).ToUtf8();
}

TEST(LCMapString, MappingsOfUserNames) {
  const DWORD kFold = LCMAP_LOWERCASE | LCMAP_KATAKANA | LCMAP_HALFWIDTH;  // 0x600100
  // Pins the numeric value: 0x100 + 0x200000 + 0x400000.
  ASSERT_EQ(kFold, 0x600100u);
  struct Case {
    DWORD flags;
    const char* in;
    const char* out;
  } cases[] = {
      {NORM_IGNORENONSPACE, "Jörg Müller-Łukasz Ñandú", "Jorg Muller-Łukasz Nandu"},  // Ł has no combining mark
      {NORM_IGNORENONSPACE, "e\u0301a", "ea"},
      {kFold, "ＪＳＭＩＴＨ", "jsmith"},
      {kFold, "ÖZTÜRK", "öztürk"},
      {kFold, "ひらがな", "ﾋﾗｶﾞﾅ"},
      {kFold, "カタカナ", "ｶﾀｶﾅ"},
      {LCMAP_UPPERCASE, "straße", "STRAßE"},  // simple mapping keeps the length
      {LCMAP_HIRAGANA, "カナ", "かな"},
      {LCMAP_FULLWIDTH, "ab1", "ａｂ１"},
      {NORM_IGNORESYMBOLS, "j.smith!", "jsmith"},
      {NORM_IGNORENONSPACE | LCMAP_LOWERCASE, "", ""},
      {LCMAP_LOWERCASE | LCMAP_UPPERCASE, "x", "error 1004"},
      {LCMAP_HALFWIDTH | LCMAP_FULLWIDTH, "x", "error 1004"},
      {0, "x", "error 1004"},
      {0x40000000, "x", "error 1004"},
  };
  // The input and flags are printed because the loop alone would not show which row failed.
  for (const Case& c : cases) EXPECT_EQ(Map(c.flags, c.in), c.out) << c.in << " flags " << c.flags;
}

TEST(LCMapString, SizesAndBuffers) {
  const char16_t* text = u"ガ";  // half width takes two characters
  // Two half-width characters, the base and its voicing mark, plus the terminator. The next call
  // passes a length of 1 and so counts no terminator.
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_HALFWIDTH, text, -1, nullptr, 0), 3);
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_HALFWIDTH, text, 1, nullptr, 0), 2);
  char16_t small[2];
  // Three units are needed and two are offered, so the call fails and does not truncate.
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_HALFWIDTH, text, -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A source length of 0 is an error in this function, whereas OxMapString accepts an empty
  // string.
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, text, 0, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  OxWString out;
  ASSERT_TRUE(OxMapString(NORM_IGNORENONSPACE, u"Åsa", out));
  EXPECT_EQ(out.ToUtf8(), "Asa");
  // Flags of 0 ask for no mapping and are refused, not treated as a plain copy.
  EXPECT_FALSE(OxMapString(0, u"x", out));
}

}  // namespace
}  // namespace oxwin
