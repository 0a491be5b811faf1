/*
 * Checks the path and user-name parsers against tables of inputs and expected parts. Each failure
 * message carries the input text, because all rows share the same assertions.
 */
#include "platform/net/OxUser.h"

#include <gtest/gtest.h>

namespace {

TEST(OxDirectoryPathTest, SplitsPathsAndGivesTheLastName) {
  // The rows cover the prefix in another case, a prefix with nothing after it, doubled and
  // trailing slashes, and text without a prefix. With one component, first and last name are the
  // same.
  struct Case {
    const char16_t* path;
    bool prefix;
    const char16_t* first;
    const char16_t* last;
    size_t count;
  } cases[] = {
      {u"WinNT://CORP/jdoe", true, u"CORP", u"jdoe", 2},
      {u"winnt://corp", true, u"corp", u"corp", 1},
      {u"WinNT://", true, u"", u"", 0},
      {u"WinNT://CORP//jdoe/", true, u"CORP", u"jdoe", 2},
      {u"CORP/jdoe", false, u"CORP", u"jdoe", 2},
      {u"", false, u"", u"", 0},
      {u"WinNT://CORP/Jörg", true, u"CORP", u"Jörg", 2},
  };
  for (const Case& c : cases) {
    OxDirectoryPath p{OxWString(c.path)};
    std::string label = makeString(c.path);
    EXPECT_EQ(p.HasPrefix(), c.prefix) << label;
    EXPECT_EQ(p.GetFirstName(), OxWString(c.first)) << label;
    EXPECT_EQ(p.GetLastName(), OxWString(c.last)) << label;
    EXPECT_EQ(p.GetComponents().size(), c.count) << label;
  }
  // Printing normalises: the prefix gets its standard case and the doubled slash disappears.
  EXPECT_EQ(OxDirectoryPath(OxWString(u"winnt://CORP//jdoe")).ToString(), OxWString(u"WinNT://CORP/jdoe"));
}

TEST(OxUserTest, SplitsEveryNameForm) {
  // An empty domain, as in "\jdoe", drops the backslash from the down-level name, while an empty
  // user, as in "CORP\", keeps it.
  struct Case {
    const char16_t* name;
    const char16_t* user;
    const char16_t* domain;
    const char16_t* downLevel;
  } cases[] = {
      {u"CORP\\jdoe", u"jdoe", u"CORP", u"CORP\\jdoe"},
      {u"jdoe@corp.example", u"jdoe", u"corp.example", u"corp.example\\jdoe"},
      {u"WinNT://CORP/jdoe", u"jdoe", u"CORP", u"CORP\\jdoe"},
      {u"jdoe", u"jdoe", u"", u"jdoe"},
      {u"  CORP\\Łukasz ", u"Łukasz", u"CORP", u"CORP\\Łukasz"},
      {u"\\jdoe", u"jdoe", u"", u"jdoe"},
      {u"CORP\\", u"", u"CORP", u"CORP\\"},
      {u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    OxUser u{OxWString(c.name)};
    std::string label = makeString(c.name);
    EXPECT_EQ(u.getUsername(), OxWString(c.user)) << label;
    EXPECT_EQ(u.getDomain(), OxWString(c.domain)) << label;
    EXPECT_EQ(u.getDownLevelName(), OxWString(c.downLevel)) << label;
  }
}

}  // namespace
