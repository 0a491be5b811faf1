/*
 * Tests the rules of OxNimUserMap in memory: which inserts are accepted, how entries expire, which
 * listener calls result, which entry answers a look-up, and what the trace, PrintSelf and the
 * binary form contain. Most tests share a fixture with a manual clock standing at T, a started map
 * without persistence and a listener that records calls in order. Rules with several boundaries
 * are tables of cases run through one parameterised body. Timeouts and timestamps are seconds
 * written relative to T, and the fixture checks the map's internal consistency after each of its
 * tests.
 */
#include "dev/NIM/common/OxNimUserMap.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxInetAddress.h"

namespace {

using Type = OxNimAgentType;

constexpr int64_t kStartMillis = 1'700'000'000'000LL;
constexpr int32_t T = 1'700'000'000;  // "now" of every test
constexpr uint32_t kIp = 0x0A010203;  // 10.1.2.3

OxWString W(const char* utf8) { return OxWString::FromUtf8(utf8); }

// One listener call in comparable form. For a removal the entry stays default-constructed, since
// RemoveRecord carries only address and type.
struct Call {
  bool add;
  uint32_t address;
  int32_t type;
  OxNimUserEntry entry;  // for AddRecord
  bool operator==(const Call&) const = default;
};

class RecordingListener : public OxNimUserMapCallback {
 public:
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type, int32_t timestamp,
                 int32_t timeout) override {
    // Type, timestamp and timeout are passed both inside the entry and as arguments of their own.
    // They are compared here so that the recorded call needs to keep only the entry.
    EXPECT_EQ(type, OxNimAgentTypeValue(entry.type));
    EXPECT_EQ(timestamp, entry.timestamp);
    EXPECT_EQ(timeout, entry.timeout);
    calls.push_back({true, address.GetIpAddress(), type, entry});
  }
  void RemoveRecord(const OxInetAddress& address, int32_t type) override {
    calls.push_back({false, address.GetIpAddress(), type, {}});
  }
  std::vector<Call> calls;
};

class UserMapTest : public ::testing::Test {
 protected:
  // Declared before the map, so the map is built under the manual clock and destroyed before the
  // clock scope ends.
  OxManualClockScope clock_{kStartMillis};
  OxNimUserMap map_{"", false};
  RecordingListener listener_;

  void SetUp() override {
    map_.Start();
    map_.AddCallback(&listener_);
  }
  void TearDown() override {
    EXPECT_TRUE(map_.CheckConsistency());
    // The map holds a plain pointer, and listener_ is destroyed before map_, so it has to be
    // withdrawn here.
    map_.RemoveCallback(&listener_);
  }
  // Turns the flag and output parameter of GetEntry into an optional, so a missing entry can be
  // compared directly with an expected nullopt. Entries past their timeout are still returned
  // until an expiry pass has removed them.
  std::optional<OxNimUserEntry> Get(uint32_t ip, Type type) {
    OxNimUserEntry e;
    if (!map_.GetEntry(e, ip, type)) return std::nullopt;
    return e;
  }
};

// ---- insert rules

struct InsertCase {
  const char* name;
  // The entry stored beforehand, or nullopt for an empty map. It has the same type as the incoming
  // one, because after a rejection the body looks it up under the incoming type.
  std::optional<OxNimUserEntry> existing;
  OxNimUserEntry incoming;
  bool accepted;
};

void PrintTo(const InsertCase& c, std::ostream* os) { *os << c.name; }

class InsertRuleTest : public UserMapTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertRuleTest, AppliesTheRuleAtItsBoundary) {
  const InsertCase& c = GetParam();
  if (c.existing) {
    // Seed the existing entry as observed in the past: go back to its time stamp.
    OxClock::Set(int64_t{c.existing->timestamp} * 1000);
    map_.InsertEntry(kIp, *c.existing, true);
    // Back to T before the insert under test, because whether the incoming entry has expired is
    // judged by the clock.
    OxClock::Set(kStartMillis);
    ASSERT_EQ(Get(kIp, c.existing->type), c.existing);
    // Drops the call made by the seeding insert, so that the list holds only what the incoming
    // entry caused.
    listener_.calls.clear();
  }
  map_.InsertEntry(kIp, c.incoming, true);

  // A rejected insert must leave the old entry untouched in all its fields, or leave nothing if
  // there was none.
  std::optional<OxNimUserEntry> expected = c.accepted ? std::optional(c.incoming) : c.existing;
  EXPECT_EQ(Get(kIp, c.incoming.type), expected);
  if (c.accepted) {
    ASSERT_EQ(listener_.calls.size(), 1u);
    EXPECT_EQ(listener_.calls[0], (Call{true, kIp, OxNimAgentTypeValue(c.incoming.type), c.incoming}));
  } else {
    EXPECT_TRUE(listener_.calls.empty());
  }
}

// An existing DC entry (T-397 .. T+1203) whose time-to-update is exactly T:
// (T+1203)/4 + 3*((T-397)/4) with truncating divisions. One combined division,
// (timeout + 3*timestamp)/4, would give T+3 instead.
const OxNimUserEntry kOldDc{W("corp\\anna"), Type::DC, T + 1203, T - 397};

// Most cases sit directly on either side of a limit. In UserComparisonIsCaseSensitive the
// timestamp T-300 lies before the time-to-update T, so the entry is accepted only because the
// users count as different. For the never-expiring entry the timeout 0 enters the formula as a
// number: 0/4 + 3*((T-400)/4) is 1,274,999,700, long past, so T-399 is enough. The polling case
// shows that the time-to-update does not hold back that type.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsertRuleTest,
    ::testing::Values(
        InsertCase{"TimeoutOneSecondAgoRejected", std::nullopt, {W("u"), Type::DC, T - 1, T - 100}, false},
        InsertCase{"TimeoutNowKept", std::nullopt, {W("u"), Type::DC, T, T - 100}, true},
        InsertCase{"TimeoutZeroKept", std::nullopt, {W("u"), Type::DC, 0, T}, true},
        InsertCase{"OlderTimestampRejected", OxNimUserEntry{W("a"), Type::DC, T + 100, T}, {W("b"), Type::DC, T + 200, T - 1}, false},
        InsertCase{"EqualTimestampTaken", OxNimUserEntry{W("a"), Type::DC, T + 100, T}, {W("b"), Type::DC, T + 200, T}, true},
        InsertCase{"EmptyWksUserOverWksRejected", OxNimUserEntry{W("a"), Type::WKSPOLLING, T + 100, T - 5}, {W(""), Type::WKSPOLLING, T + 200, T}, false},
        InsertCase{"EmptyWksUserAloneStored", std::nullopt, {W(""), Type::WKSPOLLING, T + 200, T}, true},
        InsertCase{"EmptyDcUserReplacesUser", OxNimUserEntry{W("a"), Type::DC, T + 100, T - 5}, {W(""), Type::DC, T + 200, T}, true},
        InsertCase{"UserComparisonIsCaseSensitive", kOldDc, {W("CORP\\anna"), Type::DC, T + 1500, T - 300}, true},
        InsertCase{"SameDcUserOneSecondBeforeTimeToUpdateRejected", kOldDc, {W("corp\\anna"), Type::DC, T + 1500, T - 1}, false},
        InsertCase{"SameDcUserAtTimeToUpdateTaken", kOldDc, {W("corp\\anna"), Type::DC, T + 1500, T}, true},
        InsertCase{"SameDcUserNeverExpiringRefreshesAfterThreeQuarters", OxNimUserEntry{W("a"), Type::DC, 0, T - 400}, {W("a"), Type::DC, 0, T - 399}, true},
        InsertCase{"SameWksUserRefreshedAtOnce", OxNimUserEntry{W("a"), Type::WKSPOLLING, T + 1203, T - 397}, {W("a"), Type::WKSPOLLING, T + 1500, T - 396}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// This overload stamps the entry with the clock's time and adds the lifetime to it. A lifetime of
// 0 is not "expires now" but gives timeout 0, which means never.
TEST_F(UserMapTest, TimeToLiveSetsTimestampAndTimeout) {
  map_.InsertEntry(kIp, W("corp\\bob"), Type::DC, 3600, true);
  map_.InsertEntry(kIp + 1, W("corp\\eve"), Type::DC, 0, true);
  EXPECT_EQ(Get(kIp, Type::DC), (OxNimUserEntry{W("corp\\bob"), Type::DC, T + 3600, T}));
  EXPECT_EQ(Get(kIp + 1, Type::DC), (OxNimUserEntry{W("corp\\eve"), Type::DC, 0, T}));
}

// The timeout is a signed 32-bit second, so a sum past 0x7FFFFFFF is held at that value. T + 2^31
// would otherwise become -447,483,648. The third lifetime, 447,483,647, reaches the last second
// exactly and needs no limiting.
TEST_F(UserMapTest, LifetimeBeyondTheLastSecondEndsThere) {
  // T + 2^31 and T + 2^32 - 1 would wrap into the past and be rejected as expired.
  for (uint32_t ttl : {0x80000000u, 0xFFFFFFFFu, static_cast<uint32_t>(0x7FFFFFFF - T)}) {
    SCOPED_TRACE(ttl);
    map_.InsertEntry(kIp, W("corp\\bob"), Type::WKSPOLLING, ttl, true);
    EXPECT_EQ(Get(kIp, Type::WKSPOLLING), (OxNimUserEntry{W("corp\\bob"), Type::WKSPOLLING, 0x7FFFFFFF, T}));
    // Removed so that the next lifetime meets an empty slot and its result cannot be the entry
    // left from this round.
    ASSERT_TRUE(map_.RemoveEntry(kIp, Type::WKSPOLLING, true));
  }
}

// Entries are kept by address and type together, so three types at one address are three entries
// and none displaces another.
TEST_F(UserMapTest, EntriesOfOtherTypesStandBeside) {
  map_.InsertEntry(kIp, W("a"), Type::LOGON, 100, true);
  map_.InsertEntry(kIp, W("b"), Type::RADIUS, 100, true);
  map_.InsertEntry(kIp, W("c"), Type::NDS, 100, true);
  EXPECT_EQ(map_.GetEntryCount(), 3u);
  EXPECT_EQ(Get(kIp, Type::RADIUS)->user, W("b"));
}

// ---- time-out index and expiry

struct TimeoutChange {
  int32_t before;
  int32_t after;
};

void PrintTo(const TimeoutChange& c, std::ostream* os) { *os << c.before << "->" << c.after; }

class TimeoutChangeTest : public UserMapTest, public ::testing::WithParamInterface<TimeoutChange> {};

TEST_P(TimeoutChangeTest, UpdateKeepsTheIndexAndExpiryFollowsTheNewTimeout) {
  const auto [before, after] = GetParam();
  map_.InsertEntry(kIp, {W("a"), Type::RADIUS, before, T}, true);
  // One second newer, so the update is accepted; the type RADIUS keeps the time-to-update rule for
  // DC out of the way.
  map_.InsertEntry(kIp, {W("b"), Type::RADIUS, after, T + 1}, true);
  ASSERT_TRUE(map_.CheckConsistency());
  // Past both timeouts: only a never-expiring entry may survive.
  OxClock::Set(int64_t{T + 100} * 1000);
  map_.RemoveTimedoutEntries();
  // If the index still held the old timeout as valid, the change from T+10 to 0 would lose an
  // entry that should stay, and the change from 0 to T+10 would keep one that should go.
  EXPECT_EQ(Get(kIp, Type::RADIUS).has_value(), after == 0);
  EXPECT_TRUE(map_.CheckConsistency());
}

INSTANTIATE_TEST_SUITE_P(Transitions, TimeoutChangeTest,
                         ::testing::Values(TimeoutChange{0, T + 10}, TimeoutChange{T + 10, 0},
                                           TimeoutChange{T + 10, T + 20}, TimeoutChange{T + 10, T + 10},
                                           TimeoutChange{0, 0}));

// Expiry compares strictly: at T+5 the entry with timeout T+4 goes and the one with T+5 stays, and
// only at T+6 does that one go too.
TEST_F(UserMapTest, EntryTimingOutNowSurvivesUntilTheNextSecond) {
  map_.InsertEntry(kIp, {W("a"), Type::DC, T + 5, T}, true);
  map_.InsertEntry(kIp + 1, {W("forever"), Type::DC, 0, T}, true);
  map_.InsertEntry(kIp + 3, {W("earlier"), Type::DC, T + 4, T}, true);
  OxClock::Set(int64_t{T + 5} * 1000);
  map_.RemoveTimedoutEntries();
  EXPECT_FALSE(Get(kIp + 3, Type::DC).has_value());
  EXPECT_TRUE(Get(kIp, Type::DC).has_value());
  OxClock::Advance(1000);
  listener_.calls.clear();
  // Any insert runs expiry; expiry tells no listener.
  map_.InsertEntry(kIp + 2, {W("c"), Type::DC, T + 100, T + 6}, true);
  EXPECT_FALSE(Get(kIp, Type::DC).has_value());
  EXPECT_TRUE(Get(kIp + 1, Type::DC).has_value());
  // The one call is the new entry's own; a removal of the expired entry would have been recorded
  // as well.
  ASSERT_EQ(listener_.calls.size(), 1u);
  EXPECT_TRUE(listener_.calls[0].add);
  EXPECT_EQ(listener_.calls[0].address, kIp + 2);
}

TEST_F(UserMapTest, ExpiryOfEveryTimedEntryLeavesTheNeverExpiringOnes) {
  // Even offsets get timeouts T to T+18, odd ones get 0. Ten of each are stored, and the first is
  // accepted although it times out in the current second.
  for (uint32_t i = 0; i < 20; ++i) map_.InsertEntry(kIp + i, {W("u"), Type::DC, i % 2 ? 0 : T + int32_t(i), T}, true);
  OxClock::Set(int64_t{T + 1000} * 1000);
  map_.RemoveTimedoutEntries();
  EXPECT_EQ(map_.GetEntryCount(), 10u);
  for (uint32_t i = 1; i < 20; i += 2) EXPECT_TRUE(Get(kIp + i, Type::DC).has_value());
}

TEST_F(UserMapTest, ManyTimeoutChangesOfOneEntryKeepTheIndexExact) {
  map_.InsertEntry(kIp, {W("a"), Type::RADIUS, T + 50, T}, true);
  // Each change leaves a stale item behind; thousands of them force compaction.
  for (int32_t i = 1; i <= 3000; ++i) map_.InsertEntry(kIp + 1, {W("b"), Type::RADIUS, T + 10 + i % 2, T + i}, true);
  // Checked before the expiry pass, which would itself clear away stale items and could hide a
  // fault in the index.
  ASSERT_TRUE(map_.CheckConsistency());
  OxClock::Set(int64_t{T + 11} * 1000);  // the last change set T+10: expired now
  map_.RemoveTimedoutEntries();
  EXPECT_FALSE(Get(kIp + 1, Type::RADIUS).has_value());
  EXPECT_TRUE(Get(kIp, Type::RADIUS).has_value());
}

TEST_F(UserMapTest, LargeExpiredShareLeavesExactlyTheValidEntries) {
  constexpr uint32_t kCount = 5000;
  for (uint32_t i = 0; i < kCount; ++i) {
    // Multiplying by 7919 scatters the timeouts over T to T+999 in an order unlike that of
    // insertion. Each fifth entry never expires.
    const int32_t timeout = i % 5 == 0 ? 0 : T + static_cast<int32_t>((i * 7919) % 1000);
    map_.InsertEntry(kIp + i, {W("u"), Type::DC, timeout, T}, true);
  }
  OxClock::Set(int64_t{T + 900} * 1000);
  map_.RemoveTimedoutEntries();
  ASSERT_TRUE(map_.CheckConsistency());
  size_t expected = 0;
  for (uint32_t i = 0; i < kCount; ++i) {
    // Repeats the timeout formula from the fill and applies the expiry rule, with T+900 itself
    // still valid. It comes to 1,400 entries kept: 1,000 that never expire and 400 with a late
    // enough timeout.
    const bool kept = i % 5 == 0 || T + static_cast<int32_t>((i * 7919) % 1000) >= T + 900;
    expected += kept;
    ASSERT_EQ(Get(kIp + i, Type::DC).has_value(), kept) << i;
  }
  EXPECT_EQ(map_.GetEntryCount(), expected);
}

// ---- removal

TEST_F(UserMapTest, RemoveEntryTellsListenersOnlyWhenSomethingWent) {
  map_.InsertEntry(kIp, W("a"), Type::NDS, 100, true);
  listener_.calls.clear();
  // The address is present but under another type, so nothing matches and no listener hears of it.
  EXPECT_FALSE(map_.RemoveEntry(kIp, Type::DC, true));
  EXPECT_TRUE(listener_.calls.empty());
  EXPECT_TRUE(map_.RemoveEntry(kIp, Type::NDS, true));
  EXPECT_EQ(listener_.calls, (std::vector<Call>{{false, kIp, OxNimAgentTypeValue(Type::NDS), {}}}));
  EXPECT_FALSE(map_.RemoveEntry(kIp, Type::NDS, true));
  EXPECT_EQ(map_.GetEntryCount(), 0u);
}

TEST_F(UserMapTest, RemoveEntryRunsExpiryOnlyForLiveChanges) {
  map_.InsertEntry(kIp, {W("a"), Type::DC, T + 1, T}, true);
  OxClock::Set(int64_t{T + 2} * 1000);
  // With false as the last argument no expiry runs, so the entry remains stored a second after its
  // timeout. With true below, expiry runs even though the removal itself finds nothing and returns
  // false.
  EXPECT_FALSE(map_.RemoveEntry(kIp + 9, Type::DC, false));
  EXPECT_TRUE(Get(kIp, Type::DC).has_value());
  EXPECT_FALSE(map_.RemoveEntry(kIp + 9, Type::DC, true));
  EXPECT_FALSE(Get(kIp, Type::DC).has_value());
  EXPECT_TRUE(listener_.calls.size() == 1u && listener_.calls[0].add);  // only the insert
}

// ---- listeners

TEST_F(UserMapTest, DcEntryRemovesTheWorkstationPollingEntry) {
  map_.InsertEntry(kIp, W("corp\\anna"), Type::WKSPOLLING, 100, true);
  listener_.calls.clear();
  const OxNimUserEntry dc{W("corp\\anna"), Type::DC, T + 100, T};
  map_.InsertEntry(kIp, dc, true);
  EXPECT_FALSE(Get(kIp, Type::WKSPOLLING).has_value());
  // The order matters to listeners: the polling entry is reported gone before the DC entry is
  // reported added.
  EXPECT_EQ(listener_.calls, (std::vector<Call>{{false, kIp, OxNimAgentTypeValue(Type::WKSPOLLING), {}},
                                                {true, kIp, OxNimAgentTypeValue(Type::DC), dc}}));
}

// A refresh of the same DC user ends the workstation-polling entry too; a DC insert
// that is rejected ends nothing and tells nobody.
TEST_F(UserMapTest, OnlyAnAcceptedDcRefreshRemovesTheWorkstationPollingEntry) {
  struct Case {
    int32_t timestamp;
    bool accepted;
  };
  // The time-to-update of kOldDc is exactly T, so timestamp T is the first one accepted and T-1
  // the last one refused.
  for (const Case& c : {Case{T, true}, Case{T - 1, false}}) {
    SCOPED_TRACE(c.timestamp);
    // Takes away the DC entry left by the previous round; its newer timestamp would otherwise make
    // the map refuse kOldDc as older.
    map_.RemoveEntry(kIp, Type::DC, false);
    OxClock::Set(int64_t{kOldDc.timestamp} * 1000);
    map_.InsertEntry(kIp, kOldDc, true);
    OxClock::Set(kStartMillis);
    const OxNimUserEntry wks{W("corp\\anna"), Type::WKSPOLLING, T + 100, T};
    // Inserted after the DC entry, since accepting a DC entry removes the polling entry at the
    // same address.
    map_.InsertEntry(kIp, wks, true);
    listener_.calls.clear();

    const OxNimUserEntry refresh{kOldDc.user, Type::DC, T + 1500, c.timestamp};
    map_.InsertEntry(kIp, refresh, true);
    if (c.accepted) {
      EXPECT_FALSE(Get(kIp, Type::WKSPOLLING).has_value());
      EXPECT_EQ(listener_.calls, (std::vector<Call>{{false, kIp, OxNimAgentTypeValue(Type::WKSPOLLING), {}},
                                                    {true, kIp, OxNimAgentTypeValue(Type::DC), refresh}}));
    } else {
      EXPECT_EQ(Get(kIp, Type::WKSPOLLING), wks);
      EXPECT_EQ(Get(kIp, Type::DC), kOldDc);
      EXPECT_TRUE(listener_.calls.empty());
    }
    map_.RemoveEntry(kIp, Type::WKSPOLLING, false);
  }
}

// A change arrives as a second AddRecord, with no RemoveRecord between the two; listeners must
// treat an added record as replacing the one they have for that address and type.
TEST_F(UserMapTest, UpdateIsReportedWithTheNewValues) {
  map_.InsertEntry(kIp, {W("a"), Type::RADIUS, T + 10, T - 1}, true);
  const OxNimUserEntry update{W("b"), Type::RADIUS, T + 20, T};
  map_.InsertEntry(kIp, update, true);
  ASSERT_EQ(listener_.calls.size(), 2u);
  EXPECT_EQ(listener_.calls[1], (Call{true, kIp, OxNimAgentTypeValue(Type::RADIUS), update}));
}

TEST_F(UserMapTest, ListenerRegisteredTwiceIsCalledOnceAndRemovedListenerNotAtAll) {
  RecordingListener other;
  // SetUp has already registered this listener, so the second registration must have no effect.
  map_.AddCallback(&listener_);
  map_.AddCallback(&other);
  map_.InsertEntry(kIp, W("a"), Type::DC, 100, true);
  EXPECT_EQ(listener_.calls.size(), 1u);
  EXPECT_EQ(other.calls.size(), 1u);
  // Also needed because other is a local object and would be gone before the map.
  map_.RemoveCallback(&other);
  map_.InsertEntry(kIp + 1, W("a"), Type::DC, 100, true);
  EXPECT_EQ(listener_.calls.size(), 2u);
  EXPECT_EQ(other.calls.size(), 1u);
}

TEST_F(UserMapTest, ListenerMayRemoveItselfDuringACall) {
  struct SelfRemoving : OxNimUserMapCallback {
    OxNimUserMap* map = nullptr;
    int calls = 0;
    void AddRecord(const OxInetAddress&, const OxNimUserEntry&, int32_t, int32_t, int32_t) override {
      ++calls;
      // Called while the map is telling its listeners, so the map must let RemoveCallback in at
      // that point and cope with a list that changes under the round of calls.
      map->RemoveCallback(this);
    }
    void RemoveRecord(const OxInetAddress&, int32_t) override {}
  } self;
  self.map = &map_;
  map_.AddCallback(&self);
  map_.InsertEntry(kIp, W("a"), Type::DC, 100, true);
  map_.InsertEntry(kIp + 1, W("a"), Type::DC, 100, true);
  EXPECT_EQ(self.calls, 1);
}

// ---- look-up

struct LookupCase {
  const char* name;
  std::vector<OxNimUserEntry> entries;  // inserted in this order
  Type expectedType;
  const char* expectedUser;
  int expectedSource;  // index into entries whose times answer, -1: times untouched
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupTest : public UserMapTest, public ::testing::WithParamInterface<LookupCase> {};

// The output variables start with values that no case can produce. This shows that a look-up
// without a result clears the user but leaves both times as they were.
TEST_P(LookupTest, ChoosesByPriority) {
  const LookupCase& c = GetParam();
  for (const OxNimUserEntry& e : c.entries) map_.InsertEntry(kIp, e, true);
  OxWString user = W("stale");
  int32_t timeout = -7;
  int32_t timestamp = -7;
  EXPECT_EQ(map_.Lookup(kIp, user, timeout, timestamp), c.expectedType);
  EXPECT_EQ(user, W(c.expectedUser));
  if (c.expectedSource < 0) {
    EXPECT_EQ(timeout, -7);
    EXPECT_EQ(timestamp, -7);
  } else {
    EXPECT_EQ(timeout, c.entries[c.expectedSource].timeout);
    EXPECT_EQ(timestamp, c.entries[c.expectedSource].timestamp);
  }
  // GetUser must follow the same order of priority as Lookup.
  EXPECT_EQ(map_.GetUser(OxInetAddress(kIp)), W(c.expectedUser));
}

// These entries have different times, T+k and T-k, so the returned times reveal which entry
// answered. All timeouts lie after T, so none is refused on insert.
const OxNimUserEntry kLogon{W("logon"), Type::LOGON, T + 1, T - 1};
const OxNimUserEntry kRadius{W("radius"), Type::RADIUS, T + 2, T - 2};
const OxNimUserEntry kNds{W("nds"), Type::NDS, T + 3, T - 3};
const OxNimUserEntry kDc{W("dc"), Type::DC, T + 4, T - 4};
const OxNimUserEntry kWks{W("wks"), Type::WKSPOLLING, T + 5, T - 5};
const OxNimUserEntry kWksEmpty{W(""), Type::WKSPOLLING, T + 6, T - 6};
// Type 9 has no place in the order of priority; alone at an address it gives the same answer as no
// entry.
const OxNimUserEntry kOther{W("other"), static_cast<Type>(9), T + 7, T - 7};

// Where DC and polling entries appear together the DC entry comes first, because inserting it
// later would remove the other. A polling entry with an empty user never hides a DC user, yet its
// presence changes the answer: DC with it, DC_UNCONFIRMED without.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupTest,
    ::testing::Values(LookupCase{"Nothing", {}, Type::None, "", -1},
                      LookupCase{"LogonFirst", {kDc, kWks, kNds, kRadius, kLogon}, Type::LOGON, "logon", 4},
                      LookupCase{"RadiusBeforeNds", {kNds, kRadius}, Type::RADIUS, "radius", 1},
                      LookupCase{"NdsBeforeWks", {kWks, kNds}, Type::NDS, "nds", 1},
                      LookupCase{"WksBeforeDc", {kDc, kWks}, Type::WKSPOLLING, "wks", 1},
                      LookupCase{"EmptyWksWithDcAnswersDc", {kDc, kWksEmpty}, Type::DC, "dc", 0},
                      LookupCase{"EmptyWksAlone", {kWksEmpty}, Type::WKSPOLLING, "", 0},
                      LookupCase{"DcAloneIsUnconfirmed", {kDc}, Type::DC_UNCONFIRMED, "dc", 0},
                      LookupCase{"OnlyOtherTypes", {kOther}, Type::None, "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- trace

struct TraceCase {
  const char* name;
  std::optional<OxNimUserEntry> existing;
  OxNimUserEntry incoming;
  const char* line;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class TraceTest : public UserMapTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TraceTest, RejectionReasonIsTraced) {
  const TraceCase& c = GetParam();
  if (c.existing) map_.InsertEntry(kIp, *c.existing, true);
  OxLineTrace& trace = map_.GetTrace();
  // Started only after the seeding insert, so the text cannot contain lines about the existing
  // entry.
  trace.Start();
  map_.InsertEntry(kIp, c.incoming, true);
  trace.Stop();
  std::string raw(trace.GetUsedSize(), '\0');
  // The buffer is sized by what the trace holds and then cut to what Read delivered. The bytes are
  // in binary form and become searchable text only through the decoder.
  raw.resize(trace.Read(raw.data(), raw.size()));
  OxTextDecode decoder;
  const std::string text = OxDecodeToString(decoder, raw.data(), raw.size());
  EXPECT_NE(text.find("NimUserMap::InsertEntry 10.1.2.3 user:"), std::string::npos) << text;
  EXPECT_NE(text.find(c.line), std::string::npos) << text;
}

// Each incoming entry passes the checks that could mask the one it is meant for. EmptyWks has the
// same timestamp as the stored entry, so it is not older, and TimeToUpdate has T-1, newer than the
// stored T-397 but before T.
INSTANTIATE_TEST_SUITE_P(
    Reasons, TraceTest,
    ::testing::Values(
        TraceCase{"Expired", std::nullopt, {W("u"), Type::DC, T - 1, T}, "rejected because it's already expired"},
        TraceCase{"Older", OxNimUserEntry{W("a"), Type::DC, T + 9, T}, {W("b"), Type::DC, T + 9, T - 1},
                  "rejected because another more recent entry exists"},
        TraceCase{"EmptyWks", OxNimUserEntry{W("a"), Type::WKSPOLLING, T + 9, T}, {W(""), Type::WKSPOLLING, T + 9, T},
                  "rejected because username empty and type == WKSPOLLING"},
        TraceCase{"TimeToUpdate", kOldDc, {W("corp\\anna"), Type::DC, T + 9, T - 1},
                  "rejected: same ip/username, type == DC, time-to-update was not reached"},
        TraceCase{"Added", std::nullopt, {W("u"), Type::DC, T + 9, T},
                  "added entry to the map with ip address 10.1.2.3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserMapTest, NothingIsTracedWhileTheTraceIsStopped) {
  map_.InsertEntry(kIp, W("a"), Type::DC, 100, true);
  EXPECT_EQ(map_.GetTrace().GetUsedSize(), 0u);
}

// ---- self-description and snapshots

TEST_F(UserMapTest, PrintSelfListsEntriesInAscendingAddressOrder) {
  // Inserted out of order. The last address has its top bit set, so it comes last only when
  // addresses are compared as unsigned numbers.
  map_.InsertEntry(0x0A000002, {W("corp\\zoë"), Type::DC, 0, T}, true);
  map_.InsertEntry(0x01020304, {W("b"), Type::WKSPOLLING, T + 60, T}, true);
  map_.InsertEntry(0xC0A80001, {W("c"), static_cast<Type>(5), T + 60, T}, true);
  std::ostringstream out;
  map_.PrintSelf(out, 1);
  const std::string rule(40, '=');
  // Second T is 2023-11-14 22:13:20 in UTC. A timeout of 0 is printed as INFINITE, and type 5 is
  // printed as None.
  EXPECT_EQ(out.str(), rule + "\n" +
                           "NIM User Map PrintSelf\n"
                           "Snapshot time: 2023-11-14 22:13:20\n"
                           "Number of entries in map is : 3\n"
                           "IP : 1.2.3.4 User: b Timeout: 2023-11-14 22:14:20 Timestamp: 2023-11-14 22:13:20 Agent type: WKSPOLLING\n"
                           "IP : 10.0.0.2 User: corp\\zoë Timeout: INFINITE Timestamp: 2023-11-14 22:13:20 Agent type: DC\n"
                           "IP : 192.168.0.1 User: c Timeout: 2023-11-14 22:14:20 Timestamp: 2023-11-14 22:13:20 Agent type: None\n" +
                           rule + "\n");
}

TEST_F(UserMapTest, SnapshotIsACopy) {
  map_.InsertEntry(kIp, W("a"), Type::DC, 100, true);
  OxNimUserMap::Entries snapshot = map_.GetSnapshot();
  map_.RemoveEntry(kIp, Type::DC, true);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].first, kIp);
  EXPECT_EQ(snapshot[0].second.user, W("a"));
}

TEST(UserMapLifecycle, RegistersAndWithdrawsItsDiagnosticNames) {
  OxRegistrationManager* registry = OxRegistrationManager::Instance();
  ASSERT_NE(registry, nullptr);
  // The name can belong to only one map at a time, so a map still alive from another test would
  // upset the checks that follow.
  ASSERT_EQ(registry->GetTrace("Nim User Map"), nullptr) << "no other map in this process";
  class Other : public OxPrintSelf {
   public:
    void PrintSelf(std::ostream&, int) override {}
  } other;
  {
    OxNimUserMap map("", false);
    EXPECT_EQ(registry->GetTrace("Nim User Map"), &map.GetTrace());
    // A name already taken is refused, not handed to the newcomer.
    EXPECT_FALSE(registry->RegisterPrintSelf("NIM User Map", &other)) << "the name is the map's";
  }
  EXPECT_EQ(registry->GetTrace("Nim User Map"), nullptr);
  EXPECT_TRUE(registry->RegisterPrintSelf("NIM User Map", &other)) << "withdrawn with the map";
  // The registered object is a local variable, so it must be withdrawn before the test returns.
  EXPECT_TRUE(registry->UnregisterPrintSelf("NIM User Map"));
}

TEST(UserMapLifecycle, StartEmptiesAndStopTwiceIsHarmless) {
  OxNimUserMap map("", false);
  EXPECT_TRUE(map.IsStopped());
  map.Start();
  EXPECT_FALSE(map.IsStopped());
  // Timeout 0, so expiry cannot be the reason why the map is empty after the second Start.
  map.InsertEntry(kIp, W("a"), Type::DC, 0, true);
  map.Stop();
  map.Stop();
  EXPECT_TRUE(map.IsStopped());
  EXPECT_TRUE(map.SaveToPersistFile());  // persistence off: nothing to do
  map.Start();
  EXPECT_EQ(map.GetEntryCount(), 0u);
}

// ---- binary form

TEST(UserEntryBinaryForm, WritesTheFieldsMostSignificantByteFirst) {
  OxStringDevice device;
  OxBStream stream(device);
  // The entry form has no address; a persist file puts that in front of each entry. The values are
  // chosen to show byte order, a character beyond ASCII and a negative number.
  ASSERT_TRUE(OxNimUserMap::WriteEntry(stream, {W("aé"), Type::WKSPOLLING, 0x01020304, -2}));
  ASSERT_TRUE(OxNimUserMap::WriteEntry(stream, {W(""), Type::DC, 0, 5}));
  stream.Flush();
  // The first entry takes 16 bytes and the second, with an empty user, 12. The value -2 is stored
  // as ff ff ff fe.
  const std::string expected("\x00\x02\x00\x61\x00\xe9\x00\x04\x01\x02\x03\x04\xff\xff\xff\xfe"
                             "\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x05",
                             28);
  EXPECT_EQ(device.GetData(), expected);

  OxBStream reader(device);
  OxNimUserEntry e;
  ASSERT_TRUE(OxNimUserMap::ReadEntry(reader, e));
  EXPECT_EQ(e, (OxNimUserEntry{W("aé"), Type::WKSPOLLING, 0x01020304, -2}));
  ASSERT_TRUE(OxNimUserMap::ReadEntry(reader, e));
  EXPECT_EQ(e, (OxNimUserEntry{W(""), Type::DC, 0, 5}));
  // Both entries are used up, so the end of the data is reported as a failed read.
  EXPECT_FALSE(OxNimUserMap::ReadEntry(reader, e));
}

TEST(UserEntryBinaryForm, EveryTruncationFailsToRead) {
  OxStringDevice device;
  OxBStream stream(device);
  ASSERT_TRUE(OxNimUserMap::WriteEntry(stream, {W("corp\\anna"), Type::DC, T, T}));
  stream.Flush();
  const std::string whole = device.GetData();
  // The entry is 2 + 18 + 10 = 30 bytes long. Lengths 0 to 29 are tried, which puts a cut inside
  // and between all fields.
  for (size_t n = 0; n < whole.size(); ++n) {
    OxStringDevice cut(whole.substr(0, n));
    OxBStream reader(cut);
    OxNimUserEntry e;
    EXPECT_FALSE(OxNimUserMap::ReadEntry(reader, e)) << n;
  }
}

TEST(UserEntryBinaryForm, UserTooLongForItsLengthFieldIsNotWritten) {
  OxStringDevice device;
  OxBStream stream(device);
  // The length field has 16 bits, so 65535 units is the longest user it can describe; 65536 would
  // be stored as 0.
  EXPECT_FALSE(OxNimUserMap::WriteEntry(stream, {OxWString(65536, u'x'), Type::DC, 0, 0}));
  EXPECT_TRUE(OxNimUserMap::WriteEntry(stream, {OxWString(65535, u'x'), Type::DC, 0, 0}));
  stream.Flush();
  // Exactly the size of the second entry, 131,082 bytes, which proves that the refused one left
  // nothing in the stream, not even its length.
  EXPECT_EQ(device.GetData().size(), 2u + 2 * 65535 + 10);
}

}  // namespace
