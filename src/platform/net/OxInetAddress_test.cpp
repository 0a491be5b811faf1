/*
 * Checks IPv4 text parsing and formatting, then a host-name cache. The cache tests read hits,
 * expiry and eviction from two controlled inputs: a table resolver that counts how often it is
 * asked, and a clock the tests advance by hand. The fixture makes its own cache the process-wide
 * instance and installs the resolver before each test. The resolver is static state of the cache
 * class, so TearDown puts the system one back for tests that need real lookups.
 */
#include "platform/net/OxInetAddress.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>

#include "platform/foundation/OxClock.h"
#include "platform/net/OxDnsCache.h"

namespace {

TEST(OxInetAddressTest, ParsesOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  } cases[] = {
      {"10.1.2.3", true, 0x0A010203},     {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF}, {"127.0.0.1", true, 0x7F000001},
      {"256.1.1.1", false, 0},            {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},            {"1.2.3.4 ", false, 0},
      {" 1.2.3.4", false, 0},             {"1..2.3", false, 0},
      {"a.b.c.d", false, 0},              {"1.2.3.0004", false, 0},
      {"", false, 0},                     {"wks01", false, 0},
      {"1.2.3.-4", false, 0},
  };
  for (const Case& c : cases) {
    // A marker that matches no expected address, so a parse that returns true without storing its
    // result fails the comparison below.
    uint32_t ip = 0xDEADBEEF;
    EXPECT_EQ(OxInetAddress::ParseDotted(c.text, ip), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
    }
  }
}

TEST(OxInetAddressTest, ParsesPortsStrictly) {
  const struct {
    const char* text;
    bool ok;
    uint16_t port;
  } cases[] = {{"0", true, 0},     {"8080", true, 8080}, {"65535", true, 65535}, {"65536", false, 0},
               {"", false, 0},     {"-1", false, 0},     {"+80", false, 0},      {"80 ", false, 0},
               {" 80", false, 0},  {"8o", false, 0},     {"99999999999", false, 0}};
  for (const auto& c : cases) {
    // Unlike the address test, this one also checks the output after a refusal: the marker 4321
    // must survive every bad text.
    uint16_t port = 4321;
    EXPECT_EQ(OxInetAddress::ParsePort(c.text, port), c.ok) << c.text;
    EXPECT_EQ(port, c.ok ? c.port : 4321) << c.text;
  }
}

TEST(OxInetAddressTest, KeepsHostOrderAndFormats) {
  OxInetAddress a(0x0A010203, 8080);
  EXPECT_EQ(a.ToString(), "10.1.2.3");
  EXPECT_EQ(a.ToStringWithPort(), "10.1.2.3:8080");
  EXPECT_FALSE(a.SetIpAddress("300.1.1.1"));
  EXPECT_EQ(a.GetIpAddress(), 0x0A010203u);  // unchanged on bad text
  EXPECT_TRUE(a.SetIpAddress("192.168.0.1"));
  EXPECT_EQ(a.GetIpAddress(), 0xC0A80001u);
  EXPECT_EQ(a.GetPort(), 8080);

  // Left uninitialised on purpose of the round trip: ToSockaddr has to fill every field that
  // FromSockaddr reads.
  sockaddr_in raw;
  a.ToSockaddr(raw);
  EXPECT_EQ(OxInetAddress::FromSockaddr(raw), a);
}

TEST(OxInetAddressTest, MyAddressAndHostname) {
  EXPECT_FALSE(OxInetAddress::GetHostname().empty());
  EXPECT_NE(OxInetAddress::MyAddress().GetIpAddress(), 0u);
}

// A resolver that answers from a table and counts its calls.
class TableResolver : public OxResolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<uint32_t>> table) : table_(std::move(table)) {}
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override {
    // Counted before the lookup, so failed questions show up in `calls` as well.
    ++calls;
    lastName = name;
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    out = it->second;
    return true;
  }
  int calls = 0;
  std::string lastName;

 private:
  std::map<std::string, std::vector<uint32_t>> table_;
};

class OxDnsCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    resolver_ = std::make_shared<TableResolver>(std::map<std::string, std::vector<uint32_t>>{
        {"wks01", {0x0A000001}},
        {"wks02", {0x0A000004}},
        {"wks03", {0x0A000005}},
        {"wks04", {0x0A000006}},
        {"wks05", {0x0A000007}},
        {"multi.example", {0x0A000002, 0x0A000003}},
        {"zero.example", {0}},
    });
    cache_.SetYourself();
    OxDnsCache::SetResolver(resolver_);
  }
  void TearDown() override { OxDnsCache::UseSystemResolver(); }

  // Declared before cache_, so the manual clock is constructed before the cache and destroyed
  // after it.
  OxManualClockScope clock_;
  OxDnsCache cache_;
  std::shared_ptr<TableResolver> resolver_;
};

TEST_F(OxDnsCacheTest, CachesAnswersCaseInsensitively) {
  // Asks through Instance() and the next lines through cache_; the single resolver call shows that
  // both are the same cache. The first lookup is the miss, the other two are the 2 hits.
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("WKS01"), 0x0A000001u);
  EXPECT_EQ(resolver_->lastName, "wks01");
  EXPECT_EQ(cache_.GetOneIP("wks01"), 0x0A000001u);
  EXPECT_EQ(cache_.GetOneIP("Wks01"), 0x0A000001u);
  EXPECT_EQ(resolver_->calls, 1);
  EXPECT_EQ(cache_.GetHits(), 2u);

  std::vector<uint32_t> all;
  ASSERT_TRUE(cache_.GetAllIPs("multi.example", all));
  EXPECT_EQ(all, (std::vector<uint32_t>{0x0A000002, 0x0A000003}));
  // Answered from the entry that GetAllIPs stored, giving the first address of its list, so the
  // count stays at 2.
  EXPECT_EQ(cache_.GetOneIP("multi.example"), 0x0A000002u);
  EXPECT_EQ(resolver_->calls, 2);
}

TEST_F(OxDnsCacheTest, DottedTextNeedsNoResolverAndBadNamesFail) {
  EXPECT_EQ(cache_.GetOneIP("10.9.8.7"), 0x0A090807u);
  EXPECT_EQ(cache_.GetOneIP(""), 0u);
  EXPECT_EQ(cache_.GetOneIP(std::string(300, 'a')), 0u);
  // The explicit length 10 keeps the embedded NUL in the string; cut at the NUL it would read as
  // the known name wks01.
  EXPECT_EQ(cache_.GetOneIP(std::string("wks01\0evil", 10)), 0u);
  EXPECT_EQ(resolver_->calls, 0);
  EXPECT_EQ(cache_.GetOneIP("zero.example"), 0u);  // an all-zero answer is no answer
}

TEST_F(OxDnsCacheTest, UnknownNamesAreAskedAgain) {
  // Filled beforehand to show that a failed lookup empties the caller's list.
  std::vector<uint32_t> all{1, 2};
  EXPECT_FALSE(cache_.GetAllIPs("nobody", all));
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(cache_.GetOneIP("nobody"), 0u);
  // Two failed lookups cost two calls: failures are not stored.
  EXPECT_EQ(resolver_->calls, 2);
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(OxDnsCacheTest, EntriesExpireByTheClock) {
  cache_.SetTimeToLive(60'000);
  cache_.GetOneIP("wks01");
  // The boundary: at age 59,999 ms the entry still answers, at exactly 60,000 ms it has expired.
  OxClock::Advance(59'999);
  cache_.GetOneIP("wks01");
  EXPECT_EQ(resolver_->calls, 1);
  OxClock::Advance(1);
  cache_.GetOneIP("wks01");
  EXPECT_EQ(resolver_->calls, 2);
}

TEST_F(OxDnsCacheTest, SizeIsBoundedAndClearForgets) {
  cache_.SetMaxEntries(1);
  cache_.GetOneIP("wks01");
  OxClock::Advance(1);
  cache_.GetOneIP("multi.example");
  EXPECT_EQ(cache_.Size(), 1u);
  cache_.GetOneIP("multi.example");
  EXPECT_EQ(resolver_->calls, 2);  // the newer name stayed
  cache_.Clear();
  EXPECT_EQ(cache_.Size(), 0u);
  cache_.GetOneIP("multi.example");
  EXPECT_EQ(resolver_->calls, 3);
  cache_.Reset();
  EXPECT_EQ(cache_.GetMaxEntries(), OxDnsCache::kDefaultMaxEntries);
  EXPECT_EQ(cache_.GetMisses(), 0u);
}

// Hits do not refresh a name: "oldest" is the one stored longest ago.
TEST_F(OxDnsCacheTest, AFullCacheDropsExpiredNamesFirstElseTheOldest) {
  cache_.SetMaxEntries(3);
  cache_.SetTimeToLive(60'000);
  cache_.GetOneIP("wks01");
  OxClock::Advance(1);
  cache_.GetOneIP("wks02");
  OxClock::Advance(1);
  // wks03 is stored at time 2 with a life of 10 and is due at 12. The longer setting restored
  // before wks04 must not revive it, so an entry keeps the time-to-live it was stored with.
  cache_.SetTimeToLive(10);
  cache_.GetOneIP("wks03");  // the newest, but the first to expire
  OxClock::Advance(10);
  cache_.SetTimeToLive(60'000);
  cache_.GetOneIP("wks04");  // drops only the expired wks03
  EXPECT_EQ(cache_.Size(), 3u);
  const int calls = resolver_->calls;
  cache_.GetOneIP("wks01");
  cache_.GetOneIP("wks02");
  cache_.GetOneIP("wks04");
  EXPECT_EQ(resolver_->calls, calls);
  cache_.GetOneIP("wks05");  // nothing expired: drops the oldest, wks01
  EXPECT_EQ(cache_.Size(), 3u);
  cache_.GetOneIP("wks02");
  cache_.GetOneIP("wks04");
  cache_.GetOneIP("wks05");
  EXPECT_EQ(resolver_->calls, calls + 1);
  cache_.GetOneIP("wks01");  // asked again; drops wks02
  cache_.GetOneIP("wks04");
  EXPECT_EQ(resolver_->calls, calls + 2);
  // The clock has not moved since wks04 was stored, so wks04, wks05, wks01 and wks02 carry the
  // same time. That wks02 survives the shrink below shows that age follows the order of storing,
  // not the clock alone.
  cache_.GetOneIP("wks02");
  EXPECT_EQ(resolver_->calls, calls + 3);
  cache_.SetMaxEntries(1);  // shrinking drops the oldest until one is left
  EXPECT_EQ(cache_.Size(), 1u);
  cache_.GetOneIP("wks02");
  EXPECT_EQ(resolver_->calls, calls + 3);
}

TEST_F(OxDnsCacheTest, AddressResolvesThroughTheProcessWideCache) {
  OxInetAddress a(0, 15880);
  // Takes UTF-16 text and replaces only the IP, keeping port 15880; the failed lookup below leaves
  // the earlier IP in place.
  EXPECT_TRUE(a.GetOneAddress(u"wks01"));
  EXPECT_EQ(a, OxInetAddress(0x0A000001, 15880));
  EXPECT_FALSE(a.GetOneAddress("nobody"));
  EXPECT_EQ(a.GetIpAddress(), 0x0A000001u);
}

TEST(OxDnsCacheInstanceTest, DestroyedInstanceHandsBackToTheDefault) {
  OxDnsCache& before = OxDnsCache::Instance();
  {
    OxDnsCache own;
    // From here until the end of the block `own` is the instance; its destructor must restore the
    // previous one, or Instance() would refer to a dead object.
    own.SetYourself();
    EXPECT_EQ(&OxDnsCache::Instance(), &own);
  }
  EXPECT_EQ(&OxDnsCache::Instance(), &before);
}

TEST(OxDnsCacheInstanceTest, SystemResolverFindsLocalhost) {
  // Uses the real resolver, so it relies on TearDown having removed the table and on the host
  // mapping localhost to 127.0.0.1.
  OxDnsCache cache;
  EXPECT_EQ(cache.GetOneIP("localhost"), 0x7F000001u);
}

}  // namespace
