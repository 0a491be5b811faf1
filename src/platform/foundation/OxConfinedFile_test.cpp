/*
 * Checks OxConfinedFile against a real directory tree holding links, a pipe and a subdirectory,
 * with a second temporary directory as the place that must stay untouched. One test tries refused
 * paths in all three modes and then looks for files created by mistake; the other follows one file
 * through replace, append and read.
 */
#include "platform/foundation/OxConfinedFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/foundation/OxFile.h"
#include "platform/testing/OxTestFiles.h"

namespace {

class OxConfinedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (dir_ + "/out-dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/leaf").c_str(), (dir_ + "/out-leaf").c_str()), 0);
    // This link leads to a place inside the directory and is still refused: the rule concerns
    // links, not where they lead.
    ASSERT_EQ(::symlink("sub", (dir_ + "/in-dir").c_str()), 0);
    // An open that waited for the pipe's other end would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
    ASSERT_TRUE(OxFileSystem::WriteFileAtomically(outside_ + "/secret", "secret"));
  }
  // Declared before the path strings because members are initialised in declaration order and the
  // strings are taken from these objects.
  OxTempDir insideTemp_{"oxconfined"}, outsideTemp_{"oxconfined-out"};
  std::string dir_ = insideTemp_.Path(), outside_ = outsideTemp_.Path();
};

TEST_F(OxConfinedFileTest, RefusesEverythingButRegularFilesReachedWithoutLinks) {
  const char* refused[] = {"",          "/tmp/x",        "../x",     "sub/../x", "./x",  "out-dir/x",
                           "out-leaf",  "in-dir/x",      "pipe",     "sub",      "sub/", "missing-dir/x"};
  for (const char* path : refused) {
    for (auto mode : {OxConfinedFile::Mode::kRead, OxConfinedFile::Mode::kReplace, OxConfinedFile::Mode::kAppend}) {
      OxConfinedFile file;
      EXPECT_FALSE(file.Open(dir_, path, mode)) << path << " mode " << static_cast<int>(mode);
      EXPECT_FALSE(file.IsOpen());
    }
  }
  EXPECT_FALSE(OxFileSystem::Exists(outside_ + "/x"));
  // The link "out-leaf" points to this name, which does not exist, so a creating open that
  // followed the link would make the file appear here.
  EXPECT_FALSE(OxFileSystem::Exists(outside_ + "/leaf"));
  EXPECT_FALSE(OxFileSystem::Exists(dir_ + "/sub/x"));
  OxConfinedFile file;
  EXPECT_FALSE(file.Open(dir_ + "/missing", "x", OxConfinedFile::Mode::kReplace));
}

TEST_F(OxConfinedFileTest, ReplaceAppendAndReadWithOwnerOnlyCreation) {
  {
    OxConfinedFile file;
    // The doubled slash is accepted and names the same file as "sub/a.txt" below.
    ASSERT_TRUE(file.Open(dir_, "sub//a.txt", OxConfinedFile::Mode::kReplace));
    EXPECT_TRUE(file.Write("first long text"));
    EXPECT_TRUE(file.Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/sub/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  OxConfinedFile file;
  ASSERT_TRUE(file.Open(dir_, "sub/a.txt", OxConfinedFile::Mode::kReplace));
  // Shorter than the first text, so leftover bytes would show in the final comparison if replacing
  // did not empty the file.
  EXPECT_TRUE(file.Write("second"));
  // No Close comes before this: Open itself closes the file that is still open.
  ASSERT_TRUE(file.Open(dir_, "sub/a.txt", OxConfinedFile::Mode::kAppend));
  EXPECT_TRUE(file.Write("+more"));
  ASSERT_TRUE(file.Open(dir_, "sub/a.txt", OxConfinedFile::Mode::kRead));
  std::string text = "unchanged";
  // The file holds 6 + 5 = 11 bytes, over the limit of 5, and the string must keep its old value.
  EXPECT_FALSE(file.ReadAll(text, 5));
  EXPECT_EQ(text, "unchanged");
  ASSERT_TRUE(file.Open(dir_, "sub/a.txt", OxConfinedFile::Mode::kRead));
  EXPECT_TRUE(file.ReadAll(text, 100));
  EXPECT_EQ(text, "second+more");
  EXPECT_FALSE(file.Open(dir_, "sub/missing.txt", OxConfinedFile::Mode::kRead));
}

}  // namespace
