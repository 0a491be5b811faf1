/*
 * Checks the test helpers against the real file system, reading results back through file modes
 * and existence checks.
 */
#include "platform/testing/OxTestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

TEST(OxTempDir, AFreshDirectoryRemovedWithItsContents) {
  std::string path;
  {
    // The same prefix twice must still give two directories, told apart by the random suffix.
    OxTempDir a("oxfiles"), b("oxfiles");
    path = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("oxfiles-", 0), 0u);
    std::filesystem::create_directory(a.File("sub"));
    std::ofstream(a.File("sub/x")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OxFileMode, TheBitsOfAFileAndNoneForAMissingOne) {
  OxTempDir dir("oxfiles");
  std::ofstream(dir.File("f")) << "x";
  // Set explicitly, so the expected mode does not depend on the umask.
  std::filesystem::permissions(dir.File("f"), std::filesystem::perms(0640), std::filesystem::perm_options::replace);
  EXPECT_EQ(OxFileMode(dir.File("f")), 0640);
  EXPECT_EQ(OxFileMode(dir.File("missing")), -1);
}

TEST(OxUmaskScope, AppliesAndRestoresTheMask) {
  OxTempDir dir("oxfiles");
  {
    // A new file asks for 0666, and the mask takes bits away: 0666 without 0077 leaves 0600.
    OxUmaskScope scope(0077);
    std::ofstream(dir.File("private")) << "x";
  }
  {
    OxUmaskScope scope(0);
    std::ofstream(dir.File("open")) << "x";
    {
      OxUmaskScope inner(0077);
    }
    std::ofstream(dir.File("open-again")) << "x";  // the outer mask is back
  }
  EXPECT_EQ(OxFileMode(dir.File("private")), 0600);
  EXPECT_EQ(OxFileMode(dir.File("open")), 0666);
  EXPECT_EQ(OxFileMode(dir.File("open-again")), 0666);
}

TEST(OxFifo, AReaderLetsABlockedWriterOpen) {
  OxTempDir dir("oxfiles");
  const std::string fifo = dir.File("pipe");
  ASSERT_TRUE(OxMakeFifo(fifo));
  EXPECT_EQ(OxFileMode(fifo), 0600);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_FALSE(OxMakeFifo(fifo));  // already there
  // On its own thread, because opening a FIFO for writing blocks while nobody reads.
  std::thread writer([&] { std::ofstream(fifo) << "x"; });  // blocks in its open until a reader comes
  {
    OxFifoReader reader(fifo);
    EXPECT_TRUE(reader.IsOpen());
    // Joined while the reader is still open; a write to a FIFO with no reader raises SIGPIPE.
    writer.join();
  }
  // The open has no O_CREAT, so a missing path fails.
  EXPECT_FALSE(OxFifoReader(dir.File("missing")).IsOpen());
}

}  // namespace
