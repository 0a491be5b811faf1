/*
 * Tests how an OxNimUserMap is kept on disk: the byte format, the reload at Start, the background
 * save thread and the final save at Stop. Each fixture test gets a manual clock and its own
 * temporary directory, and maps made by MakeMap share one base name there, so a second map reads
 * what the first one saved. Damaged or hand-made files are built with Bytes, which writes entries
 * through the map's own WriteEntry. The save thread runs on real threads but waits on the manual
 * clock, so tests move time only through AdvanceWhenWaiting, after Start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "dev/NIM/common/OxNimIgnoreList.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxFile.h"
#include "platform/testing/OxTestFiles.h"

namespace {

using Type = OxNimAgentType;

constexpr int64_t kStartMillis = 1'700'000'000'000LL;
constexpr int32_t T = 1'700'000'000;
constexpr int64_t kRealTimeoutMillis = 10'000;  // a safety bound only; never reached when all is well

OxWString W(const char* utf8) { return OxWString::FromUtf8(utf8); }

// The count is passed apart from the entries so that a test can write a header that disagrees with
// the data behind it, such as 1000 before three entries. The flush must come before GetData,
// because the stream buffers what it writes.
std::string Bytes(const OxNimUserMap::Entries& entries, uint32_t count) {
  OxStringDevice device;
  OxBStream stream(device);
  stream.WriteUInt32(count);
  for (const auto& [address, entry] : entries) {
    stream.WriteUInt32(address);
    EXPECT_TRUE(OxNimUserMap::WriteEntry(stream, entry));
  }
  stream.Flush();
  return device.GetData();
}

std::string Bytes(const OxNimUserMap::Entries& entries) { return Bytes(entries, static_cast<uint32_t>(entries.size())); }

// Waits (yielding, bounded by real time) until `pred` holds.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealTimeoutMillis);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Moves the manual clock once the save thread is blocked in its timed wait, so the
// wait's end was computed before the move; then waits until the thread has woken,
// done whatever the move called for and begun its next wait, so that a look at the
// save count afterwards sees the result.
void AdvanceWhenWaiting(const OxNimUserMap& map, int64_t millis) {
  ASSERT_TRUE(Eventually([] { return OxClock::TimedWaiters() >= 1; }));
  // Read before the clock moves. Read afterwards, it could already include the wait the thread
  // began after waking, and the comparison below would then hold out for one wait too many.
  const uint64_t waits = map.GetSaveThreadWaits();
  OxClock::Advance(millis);
  ASSERT_TRUE(Eventually([&] { return map.GetSaveThreadWaits() > waits && OxClock::TimedWaiters() >= 1; }));
}

class PersistTest : public ::testing::Test {
 protected:
  OxManualClockScope clock_{kStartMillis};
  OxTempDir temp_{"oxusermap"};
  // Initialised from temp_, so it has to stay declared after it; members are built in declaration
  // order.
  std::filesystem::path dir_ = temp_.Path();

  std::string Base() const { return (dir_ / "NimDcAgent").string(); }
  std::string PersistFile() const { return Base() + ".bak"; }
  void WriteText(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(OxFileSystem::WriteFileAtomically((dir_ / name).string(), content));
  }
  std::string ReadPersistFile() const {
    std::string data;
    EXPECT_TRUE(OxFileSystem::ReadFile(PersistFile(), data));
    return data;
  }
  // Returns the map unstarted, so a test can still write the persist file or the ignore list
  // before Start reads them. The destructor of a started map saves too, so the file may change
  // when the pointer goes out of scope.
  std::unique_ptr<OxNimUserMap> MakeMap() const {
    auto map = std::make_unique<OxNimUserMap>(Base(), true);
    map->SetIgnoreListFileName((dir_ / "ignore.txt").string());
    return map;
  }
};

TEST_F(PersistTest, SaveWritesTheFormatBitForBitAndReloads) {
  auto map = MakeMap();
  map->Start();
  map->InsertEntry(0x0A010203, {W("corp\\anna"), Type::DC, T + 600, T - 5}, true);
  ASSERT_TRUE(map->SaveToPersistFile());
  // The length is given because the data holds zero bytes, which would end a plain C string at
  // once. It adds up to 38: count 4, address 4, user length 2, nine UTF-16 units 18, type 2,
  // timeout 4, timestamp 4. Some literals are split after \x00 because a following c or a would be
  // read as another hex digit.
  const std::string expected("\x00\x00\x00\x01"  // count
                             "\x0a\x01\x02\x03"  // address
                             "\x00\x09\x00" "c\x00o\x00r\x00p\x00\\\x00" "a\x00n\x00n\x00" "a"
                             "\x00\x03"  // type
                             "\x65\x53\xf3\x58"  // timeout T+600
                             "\x65\x53\xf0\xfb",  // timestamp T-5
                             4 + 4 + 2 + 18 + 2 + 4 + 4);
  EXPECT_EQ(ReadPersistFile(), expected);
  // A finished save leaves no temporary file behind.
  EXPECT_FALSE(OxFileSystem::Exists(map->GetTempFileName()));

  map->InsertEntry(0x0A010204, {W("corp\\bob"), Type::WKSPOLLING, 0, T}, true);
  map->Stop();  // final save
  auto reloaded = MakeMap();
  reloaded->Start();
  OxNimUserMap::Entries entries = reloaded->GetSnapshot();
  // Sorted by address so that the comparison does not depend on the order in which the snapshot
  // lists entries.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(entries, (OxNimUserMap::Entries{{0x0A010203, {W("corp\\anna"), Type::DC, T + 600, T - 5}},
                                            {0x0A010204, {W("corp\\bob"), Type::WKSPOLLING, 0, T}}}));
  EXPECT_TRUE(reloaded->CheckConsistency());
}

TEST_F(PersistTest, ReloadDropsExpiredAndIgnoredEntries) {
  // The first rule binds a user to one address, the second shuts out a range for all users. The
  // user is matched without its domain: "anna" also covers "corp\anna", but only at 10.0.0.1.
  WriteText("ignore.txt", "anna,10.0.0.1\n*,10.0.0.5-10.0.0.6\n");
  const OxNimUserMap::Entries saved = {
      {0x0A000001, {W("corp\\anna"), Type::DC, T + 100, T}},   // ignored user at that address
      {0x0A000002, {W("corp\\anna"), Type::DC, T + 100, T}},   // same user elsewhere: kept
      {0x0A000003, {W("corp\\old"), Type::DC, T - 1, T - 9}},   // expired while down
      {0x0A000004, {W("corp\\keep"), Type::DC, 0, T - 99999}}, // never expires
      {0x0A000006, {W("corp\\zed"), Type::DC, T + 100, T}},    // ignored address
      {0x0A000007, {W("anna"), Type::LOGON, T, T}},            // no domain; timeout now is valid
  };
  WriteText("NimDcAgent.bak", Bytes(saved));
  auto map = MakeMap();
  map->Start();
  OxNimUserEntry e;
  EXPECT_FALSE(map->GetEntry(e, 0x0A000001, Type::DC));
  EXPECT_TRUE(map->GetEntry(e, 0x0A000002, Type::DC));
  EXPECT_FALSE(map->GetEntry(e, 0x0A000003, Type::DC));
  EXPECT_TRUE(map->GetEntry(e, 0x0A000004, Type::DC));
  EXPECT_FALSE(map->GetEntry(e, 0x0A000006, Type::DC));
  EXPECT_TRUE(map->GetEntry(e, 0x0A000007, Type::LOGON));
  EXPECT_EQ(map->GetEntryCount(), 3u);
}

struct DamageCase {
  const char* name;
  std::string data;
  // What InsertUserData returns. False does not mean that nothing was loaded; the entries read
  // before the damage stay in the map and are counted in loaded.
  bool ok;
  size_t loaded;
};

TEST_F(PersistTest, UntrustedDataLoadsWhatPrecedesTheDamage) {
  const OxNimUserMap::Entries three = {{1, {W("a"), Type::DC, 0, T}},
                                       {2, {W("bb"), Type::DC, 0, T}},
                                       {3, {W("ccc"), Type::DC, 0, T}}};
  const std::string whole = Bytes(three);
  // Offset of the third entry: address 4, length 2, "ccc" 6 and the fixed tail of type, timeout
  // and timestamp 10. The whole is 64 bytes, so the entry starts at 42, and the cut at 42 + 4 + 2
  // + 3 falls in the middle of its user.
  const size_t lastEntry = whole.size() - (4 + 2 + 6 + 10);
  // One good entry, then address 2 with a user length of 65535 units and just two bytes behind it.
  // The reader has to fail on the missing data and keep the first entry.
  std::string hugeUser = Bytes({{1, {W("a"), Type::DC, 0, T}}}, 2) + std::string("\x00\x00\x00\x02\xff\xff", 6) + "xy";
  const DamageCase cases[] = {
      {"Intact", whole, true, 3},
      {"EmptyFile", "", false, 0},
      {"CutInsideCount", whole.substr(0, 3), false, 0},
      {"CutInsideThirdUser", whole.substr(0, lastEntry + 4 + 2 + 3), false, 2},
      {"CutInsideThirdTimestamp", whole.substr(0, whole.size() - 1), false, 2},
      {"CountLargerThanData", Bytes(three, 1000), false, 3},
      {"CountOfFourBillion", Bytes({}, 0xFFFFFFFF), false, 0},
      {"UserLengthBeyondTheEnd", hugeUser, false, 1},
      {"BytesAfterTheLastEntry", whole + "junk", false, 3},
      {"CountSmallerThanData", Bytes(three, 2), false, 2},
  };
  for (const DamageCase& c : cases) {
    // A new map for each case, since entries left from an earlier case would falsify the count.
    OxNimUserMap map("", false);
    map.Start();
    OxStringDevice device(c.data);
    OxBStream stream(device);
    EXPECT_EQ(map.InsertUserData(stream), c.ok) << c.name;
    EXPECT_EQ(map.GetEntryCount(), c.loaded) << c.name;
    EXPECT_TRUE(map.CheckConsistency()) << c.name;
  }
}

TEST_F(PersistTest, TruncatedPersistFileLoadsTheEntriesBeforeIt) {
  const OxNimUserMap::Entries two = {{1, {W("a"), Type::DC, 0, T}}, {2, {W("bb"), Type::DC, 0, T}}};
  const std::string whole = Bytes(two);
  // Three bytes less cuts into the four-byte timestamp of the second entry, so only the first one
  // is complete.
  WriteText("NimDcAgent.bak", whole.substr(0, whole.size() - 3));
  auto map = MakeMap();
  map->Start();
  EXPECT_EQ(map->GetEntryCount(), 1u);
}

TEST_F(PersistTest, EmptyMapDeletesTheFile) {
  WriteText("NimDcAgent.bak", Bytes({{1, {W("a"), Type::DC, T - 1, T - 2}}}));  // expired
  auto map = MakeMap();
  map->Start();
  EXPECT_EQ(map->GetEntryCount(), 0u);
  // Saving an empty map counts as success and removes the old file instead of writing a count of
  // zero. The final save in Stop must not bring the file back.
  EXPECT_TRUE(map->SaveToPersistFile());
  EXPECT_FALSE(OxFileSystem::Exists(PersistFile()));
  map->Stop();
  EXPECT_FALSE(OxFileSystem::Exists(PersistFile()));
  auto next = MakeMap();
  next->Start();
  EXPECT_EQ(next->GetEntryCount(), 0u);
}

TEST_F(PersistTest, EmptyMapRemovesTheFileDurably) {
  auto map = MakeMap();
  map->Start();
  map->InsertEntry(1, {W("a"), Type::DC, 0, T}, true);
  ASSERT_TRUE(map->SaveToPersistFile());
  ASSERT_TRUE(map->RemoveEntry(1, Type::DC, true));
  // Taken right before the save, so that directory syncs of the first save are not mistaken for
  // the one that follows the removal.
  const uint64_t syncs = OxFileSystem::GetDirectorySyncCount();
  EXPECT_TRUE(map->SaveToPersistFile());
  EXPECT_FALSE(OxFileSystem::Exists(PersistFile()));
  EXPECT_GT(OxFileSystem::GetDirectorySyncCount(), syncs) << "the removal reaches the disk";
}

TEST_F(PersistTest, PersistFileIsForTheOwnerOnly) {
  // Held in an optional so that it can end right after the save, before an assertion can leave the
  // test.
  std::optional<OxUmaskScope> noMask(std::in_place, 0);  // only the file's own bits decide
  auto map = MakeMap();
  map->Start();
  map->InsertEntry(1, {W("a"), Type::DC, 0, T}, true);
  // A temporary file left behind, readable by everyone, must not pass its bits on.
  {
    std::FILE* f = std::fopen(map->GetTempFileName().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::filesystem::permissions(map->GetTempFileName(), std::filesystem::perms(0666),
                                 std::filesystem::perm_options::replace);
    ASSERT_EQ(OxFileMode(map->GetTempFileName()), 0666);
  }
  const bool saved = map->SaveToPersistFile();
  noMask.reset();
  ASSERT_TRUE(saved);
  const int mode = OxFileMode(PersistFile());
  // Checked before masking, because a negative result such as -1 would otherwise turn into the
  // plausible mode 0777.
  ASSERT_GE(mode, 0);
  EXPECT_EQ(mode & 0777, 0600);
}

// A device that refuses one write and accepts every later one, as a half-full disk
// might.
class FailOnceDevice : public OxDevice {
 public:
  size_t Read(void*, size_t) override { return 0; }
  void Write(const void*, size_t n) override {
    // Only the first call throws, and refused bytes are not counted. Any attempt to go on writing
    // after the failure therefore shows up in written.
    if (writes_++ == 0) throw OxStreamException("disk full");
    written += n;
  }
  size_t written = 0;

 private:
  int writes_ = 0;
};

TEST_F(PersistTest, SaveStopsAtTheFirstEntryThatCannotBeWritten) {
  auto map = MakeMap();
  map->Start();
  // Enough entries that the stream hands its buffer to the device several times.
  for (uint32_t i = 0; i < 20'000; ++i) map->InsertEntry(i + 1, {W("corp\\someone"), Type::DC, 0, T}, true);
  // Each entry takes 40 bytes (4 + 2 + 24 + 10), so about 800,000 bytes pass through the stream.
  FailOnceDevice device;
  OxBStream stream(device);
  EXPECT_FALSE(map->WritePersistData(stream));
  // Had the save gone on, the later buffers would have been accepted and the output would have a
  // hole in it.
  EXPECT_EQ(device.written, 0u) << "nothing after the failed entry";
  // And a save that fails keeps the previous file.
  ASSERT_TRUE(map->SaveToPersistFile());
  const std::string before = ReadPersistFile();
  ASSERT_EQ(mkdir(map->GetTempFileName().c_str(), 0700), 0);
  map->InsertEntry(50'000, {W("x"), Type::DC, 0, T}, true);
  EXPECT_FALSE(map->SaveToPersistFile());
  EXPECT_EQ(ReadPersistFile(), before);
  // Clears the name again, so that the final save made when the map is destroyed can create its
  // temporary file.
  rmdir(map->GetTempFileName().c_str());
}

TEST_F(PersistTest, FailedSaveLeavesThePreviousFileIntact) {
  auto map = MakeMap();
  map->Start();
  map->InsertEntry(1, {W("first"), Type::DC, 0, T}, true);
  ASSERT_TRUE(map->SaveToPersistFile());
  const std::string before = ReadPersistFile();
  // The temporary file cannot be created: its name is taken by a directory.
  ASSERT_EQ(mkdir(map->GetTempFileName().c_str(), 0700), 0);
  // Makes the map differ from the saved file; without it an unwanted overwrite would leave the
  // same bytes and go unnoticed.
  map->InsertEntry(2, {W("second"), Type::DC, 0, T}, true);
  EXPECT_FALSE(map->SaveToPersistFile());
  EXPECT_EQ(ReadPersistFile(), before);
  rmdir(map->GetTempFileName().c_str());
  EXPECT_TRUE(map->SaveToPersistFile());
  EXPECT_NE(ReadPersistFile(), before);
}

TEST_F(PersistTest, SaveThreadSavesAfterSixtySecondsThenEveryTenMinutes) {
  auto map = MakeMap();
  map->Start();
  map->InsertEntry(1, {W("a"), Type::DC, 0, T}, true);
  // One second short of the first save. The helper returns only once the thread is waiting again,
  // so a count of zero means it chose not to save, not that it was slow.
  AdvanceWhenWaiting(*map, 59'000);
  EXPECT_EQ(map->GetSaveCount(), 0u);
  AdvanceWhenWaiting(*map, 1'000);
  ASSERT_TRUE(map->WaitForSaveCount(1, kRealTimeoutMillis));
  EXPECT_TRUE(OxFileSystem::Exists(PersistFile()));

  map->InsertEntry(2, {W("b"), Type::DC, 0, T}, true);
  // The ten minutes run from the first save: 599 seconds bring nothing, one more brings the second
  // save.
  AdvanceWhenWaiting(*map, 599'000);
  EXPECT_EQ(map->GetSaveCount(), 1u);
  AdvanceWhenWaiting(*map, 1'000);
  ASSERT_TRUE(map->WaitForSaveCount(2, kRealTimeoutMillis));
  EXPECT_EQ(ReadPersistFile().substr(0, 4), std::string("\x00\x00\x00\x02", 4));

  map->Stop();
  EXPECT_EQ(map->GetSaveCount(), 3u);  // the final save
}

TEST_F(PersistTest, StopWithinTheFirstMinuteStillSavesOnce) {
  auto map = MakeMap();
  map->Start();
  map->InsertEntry(1, {W("a"), Type::DC, 0, T}, true);
  AdvanceWhenWaiting(*map, 30'000);
  map->Stop();  // returns only after the save thread ended
  EXPECT_EQ(map->GetSaveCount(), 1u);
  EXPECT_EQ(ReadPersistFile().substr(0, 4), std::string("\x00\x00\x00\x01", 4));
  // The map is already stopped, so a second Stop must not save again.
  map->Stop();
  EXPECT_EQ(map->GetSaveCount(), 1u);
}

TEST_F(PersistTest, TheMapsIgnoreListIsTheProcessListWhileItRuns) {
  WriteText("ignore.txt", "anna\n");
  auto application = std::make_shared<const OxNimIgnoreList>("application.txt");
  // Stands for a list the process had installed before the map. Start puts the map's own list in
  // its place, and Stop has to put this one back.
  OxNimIgnoreList::SetItself(application);
  {
    auto map = MakeMap();
    map->Start();
    std::shared_ptr<const OxNimIgnoreList> current = OxNimIgnoreList::Itself();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current, map->GetIgnoreList());
    EXPECT_TRUE(current->IsIgnored(W("anna"), W("ws")));
    map->Stop();
    EXPECT_EQ(OxNimIgnoreList::Itself(), application);
    EXPECT_EQ(map->GetIgnoreList(), nullptr);
    EXPECT_TRUE(current->IsIgnored(W("anna"), W("ws")));  // a holder's copy stays valid
  }
  EXPECT_EQ(OxNimIgnoreList::Itself(), application);
  // Without this the list would stay installed for later tests in the same process, and
  // DestroyingAStartedMapStopsAndSaves expects none.
  OxNimIgnoreList::ReleaseItself(application.get());
}

TEST_F(PersistTest, DestroyingAStartedMapStopsAndSaves) {
  {
    auto map = MakeMap();
    map->Start();
    map->InsertEntry(7, {W("a"), Type::DC, 0, T}, true);
  }
  // No Stop was called, so the file can only come from the destructor.
  EXPECT_TRUE(OxFileSystem::Exists(PersistFile()));
  EXPECT_EQ(OxNimIgnoreList::Itself(), nullptr);
}

}  // namespace
