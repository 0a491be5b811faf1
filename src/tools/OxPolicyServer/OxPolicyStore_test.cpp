/*
 * Exercises the store against real database files in a test directory. The path cases call the
 * static NormalisePath directly, while the others open a store, write through the public calls and
 * read the result back. Where durability matters, the first store is closed in an inner scope and
 * a second one opens the same file. Error codes are compared along with the data, so a write that
 * fails but leaves rows behind would show.
 */
#include "tools/OxPolicyServer/OxPolicyStore.h"

#include <gtest/gtest.h>

#include "platform/comm/OxCommException.h"
#include "tools/OxPolicyServer/OxPolicyTestDir.h"

namespace {

TEST(OxPolicyStore, PathNormalisation) {
  struct Case {
    const char* in;
    bool ok;
    const char* normal;
  };
  const Case cases[] = {
      {"/A/B/", true, "/A/B"}, {"/A/B", true, "/A/B"}, {"/A///", true, "/A"}, {"/", true, ""},
      {"", false, ""},         {"A/B", false, ""},     {"/A//B", false, ""}, {"/A\nB", false, ""},
  };
  // The contents of normal are compared only for accepted paths, since a refusal leaves it
  // unwritten.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string normal;
    EXPECT_EQ(OxPolicyStore::NormalisePath(c.in, normal), c.ok);
    if (c.ok) {
      EXPECT_EQ(normal, c.normal);
    }
  }
}

class StoreTest : public ::testing::Test {
 protected:
  // Must stay above file_: members are initialised in declaration order, and file_ is built from
  // dir_.
  OxPolicyTestDir dir_;
  std::string file_ = dir_.File("store.db");
};

TEST_F(StoreTest, TreeOperations) {
  OxPolicyStore store(file_);
  EXPECT_TRUE(store.IsEmpty());
  // "/A0" is exactly the exclusive upper bound of the range below "/A", so an off-by-one there
  // would show in the checks below.
  ASSERT_EQ(store.Set({{"/A/B/C", "1"}, {"/A/B/D/", "2"}, {"/A/E", "3"}, {"/A0", "sibling"}}, true), 0u);
  std::string v;
  EXPECT_EQ(store.Get("/A/B/C/", v), 0u);
  EXPECT_EQ(v, "1");
  // "/A/B" has descendants but no row of its own.
  EXPECT_EQ(store.Get("/A/B", v), OxCommCode::kNotFound);

  std::vector<std::string> names;
  ASSERT_EQ(store.Children("/A/", names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "E"}));
  ASSERT_EQ(store.Children("/", names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A0"}));

  std::map<std::string, std::string> tree;
  ASSERT_EQ(store.Tree("/A/B/", tree), 0u);
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"C", "1"}, {"D", "2"}}));

  ASSERT_EQ(store.DeleteTree("/A/B"), 0u);
  ASSERT_EQ(store.Tree("/A", tree), 0u);
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"E", "3"}}));
  EXPECT_EQ(store.Get("/A0", v), 0u);  // a name that merely starts alike stays
  EXPECT_EQ(store.DeleteTree("/nothing/here"), 0u);
}

// Sibling names that sort between a child and its own descendants ("b-x" lies between
// "b" and "b/c") must not make the child appear twice.
TEST_F(StoreTest, ChildrenAreListedOnceEach) {
  // In byte order "-" and "." come before "/", so the keys sort as b, b-x, b.y/z, b/c, b/d/e. The
  // three keys of "b" are not adjacent, yet five keys must give three names.
  OxPolicyStore store(file_);
  ASSERT_EQ(store.Set({{"/J/b", "1"}, {"/J/b-x", "2"}, {"/J/b/c", "3"}, {"/J/b.y/z", "4"}, {"/J/b/d/e", "5"}},
                      true),
            0u);
  std::vector<std::string> names;
  ASSERT_EQ(store.Children("/J", names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "b-x", "b.y"}));
}

TEST_F(StoreTest, FailingWritesChangeNothing) {
  OxPolicyStore store(file_);
  // The bad path comes second, so the later lookup of "/X" shows that the valid first entry was
  // not written either.
  EXPECT_EQ(store.Set({{"/X", "1"}, {"bad", "2"}}, true), OxCommCode::kBadArgument);
  EXPECT_EQ(store.Set({{"/X", "1"}, {"/Y", "2"}}, false), OxCommCode::kNotFound);
  std::string v;
  EXPECT_EQ(store.Get("/X", v), OxCommCode::kNotFound);
  ASSERT_EQ(store.Set({{"/X", "1"}}, true), 0u);
  EXPECT_EQ(store.Set({{"/X", "2"}}, false), 0u);  // replacing an existing value
  EXPECT_EQ(store.Get("/X", v), 0u);
  EXPECT_EQ(v, "2");
}

TEST_F(StoreTest, SqlInPathsAndValuesIsData) {
  const std::string hostile = "/a'); DROP TABLE config; --";
  {
    OxPolicyStore store(file_);
    ASSERT_EQ(store.Set({{hostile, "x' OR '1'='1"}}, true), 0u);
    // Holds neither "/" nor a backslash, so it passes the name check of AddDomain and reaches the
    // SQL as a bound value.
    ASSERT_EQ(store.AddDomain("D'; DELETE FROM domains; --"), 0u);
  }
  // Opening again would recreate a dropped config table, but empty, so reading the value back is
  // what proves the row survived.
  OxPolicyStore store(file_);
  std::string v;
  EXPECT_EQ(store.Get(hostile, v), 0u);
  EXPECT_EQ(v, "x' OR '1'='1");
  std::vector<std::string> domains;
  ASSERT_EQ(store.Domains(domains), 0u);
  EXPECT_EQ(domains, (std::vector<std::string>{"D'; DELETE FROM domains; --"}));
}

TEST_F(StoreTest, ValuesSurviveReopeningAndListenersSeeCommittedChanges) {
  // Declared outside the inner scope because the listener captures it by reference and the list is
  // checked after the store is gone.
  std::vector<std::string> seen;
  {
    OxPolicyStore store(file_);
    store.AddChangeListener([&](const std::vector<std::string>& changed) {
      seen.insert(seen.end(), changed.begin(), changed.end());
    });
    ASSERT_EQ(store.Set({{"/K/", "v"}}, true), 0u);
    ASSERT_EQ(store.Set({{"/L", "w"}}, true), 0u);
    ASSERT_EQ(store.DeleteTree("/L"), 0u);
    EXPECT_EQ(store.Set({{"bad", "v"}}, true), OxCommCode::kBadArgument);
    ASSERT_EQ(store.SetRole("Admin", 1), 0u);
  }
  // "/K/" is reported in normalised form, and "/L" appears once for the write and once for the
  // delete. The refused Set and the role change add nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"/K", "/L", "/L"}));
  OxPolicyStore store(file_);
  std::string v;
  EXPECT_EQ(store.Get("/K", v), 0u);
  EXPECT_EQ(v, "v");
  int32_t role = 0;
  EXPECT_EQ(store.GetRole("admin", role), 0u);  // user names ignore ASCII case
  EXPECT_EQ(role, 1);
  // role still holds 1 here, so the next check proves that GetRole resets it for an unknown user.
  EXPECT_EQ(store.GetRole("nobody", role), 0u);
  EXPECT_EQ(role, 0);
}

TEST_F(StoreTest, UnopenableDatabaseThrows) {
  // SQLite creates a missing file but not missing directories.
  EXPECT_THROW(OxPolicyStore(dir_.File("missing/dir/x.db")), OxException);
}

}  // namespace
