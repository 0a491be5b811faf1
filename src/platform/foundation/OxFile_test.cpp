/*
 * Checks atomic writes, line reading and path splitting, with real files where the disk matters.
 * The fixture gives each test a temporary folder, and the file tests write their input with
 * WriteFileAtomically before reading it back through ReadFile or an opened OxFile.
 */
#include "platform/foundation/OxFile.h"
#include "platform/testing/OxTestFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

class OxFileTest : public ::testing::Test {
 protected:
  // Must stay above dir_: members are initialised in the order of declaration, and dir_ is built
  // from temp_.
  OxTempDir temp_{"oxfile_test"};
  std::string dir_ = temp_.Path();
};

TEST_F(OxFileTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  OxPath target = OxPath(dir_) / "map.bak";
  ASSERT_TRUE(OxFileSystem::WriteFileAtomically(target, "old"));
  ASSERT_TRUE(OxFileSystem::WriteFileAtomically(target, "new contents"));
  std::string data;
  ASSERT_TRUE(OxFileSystem::ReadFile(target, data));
  EXPECT_EQ(data, "new contents");
  EXPECT_FALSE(OxFileSystem::Exists(target.ToString() + ".tmp"));
}

TEST_F(OxFileTest, FailedAtomicWriteKeepsThePreviousFile) {
  OxPath target = OxPath(dir_) / "map.bak";
  ASSERT_TRUE(OxFileSystem::WriteFileAtomically(target, "previous"));
  // The temporary file cannot be created in a missing folder.
  EXPECT_FALSE(OxFileSystem::WriteFileAtomically(target, "lost", OxPath(dir_) / "missing/x.tmp"));
  std::string data;
  ASSERT_TRUE(OxFileSystem::ReadFile(target, data));
  EXPECT_EQ(data, "previous");
}

TEST_F(OxFileTest, ReadLineCutsLongLinesAndStripsLineEnds) {
  OxPath p = OxPath(dir_) / "lines.txt";
  // The second line has ten characters against the limit of 5 used below, and the last has no line
  // end.
  ASSERT_TRUE(OxFileSystem::WriteFileAtomically(p, "abc\r\n" + std::string(10, 'x') + "\nlast"));
  OxFile f;
  ASSERT_TRUE(f.Open(p, "rb"));
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(f.ReadLine(line, 5, &truncated));
  EXPECT_EQ(line, "abc");
  EXPECT_FALSE(truncated);
  ASSERT_TRUE(f.ReadLine(line, 5, &truncated));
  EXPECT_EQ(line, "xxxxx");
  EXPECT_TRUE(truncated);
  // The five characters cut from the long line are gone: this call returns the next line, not the
  // rest of the x's.
  ASSERT_TRUE(f.ReadLine(line, 5, &truncated));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(f.ReadLine(line));
}

TEST_F(OxFileTest, PathPartsAndRemove) {
  OxPath p("/a/b/c.txt");
  EXPECT_EQ(p.GetFileName(), "c.txt");
  EXPECT_EQ(p.GetDirectory(), "/a/b");
  EXPECT_EQ(OxPath("c.txt").GetDirectory(), ".");
  EXPECT_TRUE(OxFileSystem::RemoveIfExists(OxPath(dir_) / "never-there"));
}

}  // namespace
