/*
 * Runs the set against a real user map under a manual clock. Entries are inserted into or removed
 * from the map, and the set is checked straight afterwards, so the tests rely on the callback
 * having run before the map's call returns. The remaining tests cover the expiry rules and the
 * detaching on destruction.
 */
#include "lib/LumoService/OxTriggeredWkStaMap.h"

#include <gtest/gtest.h>

#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxInetAddress.h"

namespace {

constexpr uint32_t kAddress = 0x0A010203;  // 10.1.2.3
constexpr uint32_t kOther = 0x0A010204;

class TriggeredWkStaMapTest : public ::testing::Test {
 protected:
  // Milliseconds since 1970, that is second 1,700,000,000.
  OxManualClockScope clock_{1'700'000'000'000LL};
  OxNimUserMap map_{"", false};
  void SetUp() override { map_.Start(); }
};

TEST_F(TriggeredWkStaMapTest, AddedOrRefreshedEntryClearsOnlyThatAddress) {
  OxTriggeredWkStaMap triggered(&map_);
  const OxInetAddress address(kAddress);
  // These expiries lie far before the clock's time, but contains without a time does not look at
  // them.
  triggered.insert(address, 100);
  triggered.insert(OxInetAddress(kOther), 200);
  EXPECT_TRUE(triggered.contains(address));

  map_.InsertEntry(kOther, u"D\\other", OxNimAgentType::DC, 3600, true);
  EXPECT_TRUE(triggered.contains(address));

  map_.InsertEntry(kAddress, u"D\\user", OxNimAgentType::WKSPOLLING, 3600, true);
  EXPECT_FALSE(triggered.contains(address));

  // The next look-up may trigger again, and any later news clears it again.
  triggered.insert(address, 300);
  EXPECT_TRUE(triggered.contains(address));
  // Moves on 2,000 seconds, so that the same user and type arrive again as later news rather than
  // as a first entry.
  OxClock::Advance(2000 * 1000);
  map_.InsertEntry(kAddress, u"D\\user", OxNimAgentType::WKSPOLLING, 3600, true);
  EXPECT_FALSE(triggered.contains(address));
}

TEST_F(TriggeredWkStaMapTest, RemovalLeavesTheSetUnchanged) {
  // Inserted before the set exists, so the set hears only of the removal.
  map_.InsertEntry(kAddress, u"D\\user", OxNimAgentType::WKSPOLLING, 3600, true);
  OxTriggeredWkStaMap triggered(&map_);
  triggered.insert(OxInetAddress(kAddress), 100);
  // Must succeed, or the check below would pass without a removal having happened.
  ASSERT_TRUE(map_.RemoveEntry(kAddress, OxNimAgentType::WKSPOLLING, true));
  EXPECT_TRUE(triggered.contains(OxInetAddress(kAddress)));
}

TEST_F(TriggeredWkStaMapTest, SecondInsertKeepsTheFirstExpiry) {
  OxTriggeredWkStaMap triggered(&map_);
  triggered.insert(OxInetAddress(kAddress), 100);
  triggered.insert(OxInetAddress(kAddress), 900);
  EXPECT_EQ(triggered.GetExpiry(OxInetAddress(kAddress)), 100u);
  EXPECT_EQ(triggered.size(), 1u);
}

TEST_F(TriggeredWkStaMapTest, AnAddressPastItsExpiryIsNoLongerTriggered) {
  OxTriggeredWkStaMap triggered(&map_);
  const OxInetAddress address(kAddress);
  triggered.insert(address, 1000);
  EXPECT_TRUE(triggered.contains(address, 999));
  EXPECT_TRUE(triggered.contains(address, 1000));  // at the expiry it still counts
  EXPECT_FALSE(triggered.contains(address, 1001));
  EXPECT_EQ(triggered.size(), 0u);
  // 2000 can be stored only because the query at 1001 erased the address; insert would otherwise
  // have kept 1000.
  triggered.insert(address, 2000);  // a new trigger records its own expiry
  EXPECT_EQ(triggered.GetExpiry(address), 2000u);
}

TEST_F(TriggeredWkStaMapTest, DestructionDetachesFromTheMap) {
  {
    // The inner block ends the set's life while the map lives on.
    OxTriggeredWkStaMap triggered(&map_);
    triggered.insert(OxInetAddress(kAddress), 100);
  }
  // A listener left behind would be called on freed memory here (caught by ASan).
  map_.InsertEntry(kAddress, u"D\\user", OxNimAgentType::DC, 3600, true);
  SUCCEED();
}

}  // namespace
