// The simulated back-end over time: reload on change, failed reloads, faults per host and
// per call, delays on the clock, many threads at once.
#include "platform/winnet/OxSimulatedWinNet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/foundation/OxClock.h"
#include "platform/log/OxLogger.h"
#include "platform/net/OxDnsCache.h"
#include "platform/winnet/OxTestNetwork.h"
#include "platform/winnet/OxWinApi.h"

namespace oxwin {
namespace {

// A controller DC with the given sessions (JSON array text) and host fields.
std::string Network(const std::string& sessions, const std::string& dcFields = "") {
  return R"({"domains": [{"name": "D"}], "hosts": [
    {"name": "DC", "domain": "D", "role": "pdc", "sessionPage": 2, "sessions": )" + sessions + dcFields + R"(},
    {"name": "WS", "domain": "D", "addresses": ["10.0.0.1"],
     "faults": {"*": {"error": 5}, "NetWkstaGetInfo": {"delayMs": 5000}}}]})";
}

const std::string kTwo = R"([{"client": "A", "user": "u1"}, {"client": "B", "user": "u2"}])";
const std::string kThree = R"([{"client": "A", "user": "u1"}, {"client": "B", "user": "u2"}, {"client": "C", "user": "new"}])";

// Every user of DC's sessions, through all pages; false if a call failed.
bool Users(std::set<std::string>& users, DWORD& firstTime) {
  users.clear();
  DWORD resume = 0;
  for (int page = 0; page < 100; ++page) {
    OxNetBuffer<SESSION_INFO_10> buf;
    DWORD read = 0, total = 0;
    NET_API_STATUS status = NetSessionEnum(u"DC", nullptr, nullptr, 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) return false;
    for (const auto& s : buf) users.insert(s.sesi10_username.ToUtf8());
    if (page == 0 && read) firstTime = buf[0].sesi10_time;
    NetApiBufferFree(buf);
    if (status == NERR_Success) return true;
  }
  return false;
}

// Waits (in real time, bounded) until `done` holds; the bound only guards against a hang.
template <class Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 20'000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(SimulatedNetwork, FailedReloadKeepsTheNetworkAndReportsOnce) {
  OxManualClockScope clock;
  OxTestNetwork network(Network(kTwo));
  oxlm::diag::OxLogCaptureScope log;
  std::set<std::string> users;
  DWORD time = 0;
  OxClock::Advance(10'000);
  network.Write(Network(R"([{"client": "A", "user": 7}])"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Users(users, time));
    EXPECT_EQ(users, (std::set<std::string>{"u1", "u2"}));
  }
  std::string error = network.Net().LastLoadError();
  EXPECT_EQ(error, network.File() + ": /hosts/0/sessions/0/user: expected text, found number");
  auto messages = log.Sink().GetMessages("winnet");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], error + "; the network read before stays in force");

  // Fixed: the new network is in force; sessions still in the file keep their age.
  network.Write(Network(kThree));
  ASSERT_TRUE(Users(users, time));
  EXPECT_EQ(users, (std::set<std::string>{"u1", "u2", "new"}));
  EXPECT_EQ(time, 10u);
  EXPECT_EQ(network.Net().LastLoadError(), "");
  EXPECT_EQ(network.Net().Generation(), 2u);

  // A file that disappears also keeps the network.
  std::filesystem::remove(network.File());
  EXPECT_FALSE(network.Net().Reload());
  EXPECT_NE(network.Net().LastLoadError().find("cannot be read"), std::string::npos);
  ASSERT_TRUE(Users(users, time));
  EXPECT_EQ(users.size(), 3u);
}

TEST(SimulatedNetwork, FaultsPerHostAndCall) {
  OxTestNetwork network(Network(kTwo, R"(, "faults": {"NetSessionEnum": {"error": "0x6BA"}})"));
  std::set<std::string> users;
  DWORD time;
  EXPECT_FALSE(Users(users, time));
  OxNetBuffer<SESSION_INFO_10> sessions;
  DWORD read, total, resume = 0;
  EXPECT_EQ(NetSessionEnum(u"DC", nullptr, nullptr, 10, &sessions, MAX_PREFERRED_LENGTH, &read, &total, &resume),
            RPC_S_SERVER_UNAVAILABLE);
  OxNetBuffer<WKSTA_INFO_100> wksta;
  EXPECT_EQ(NetWkstaGetInfo(u"DC", 100, &wksta), NERR_Success);  // only the named call fails
  // "*" covers every call the host has no entry for.
  EXPECT_EQ(NetServerGetInfo(u"WS", 100, static_cast<OxNetBuffer<SERVER_INFO_100>*>(nullptr)),
            ERROR_INVALID_PARAMETER);
  OxNetBuffer<SERVER_INFO_101> server;
  EXPECT_EQ(NetServerGetInfo(u"WS", 101, &server), ERROR_ACCESS_DENIED);
  HKEY key;
  EXPECT_EQ(RegConnectRegistryW(u"WS", HKEY_USERS, &key), static_cast<LONG>(ERROR_ACCESS_DENIED));
}

TEST(SimulatedNetwork, ReloadRenewsCachedAddresses) {
  OxTestNetwork network(Network(kTwo));
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("WS"), 0x0A000001u);
  std::string moved = Network(kTwo);
  moved.replace(moved.find("10.0.0.1"), 8, "10.0.0.9");
  network.Write(moved);
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("DC"), 0u);  // any call sees the new file
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("WS"), 0x0A000009u);
}

TEST(SimulatedNetworkThreads, DelayWaitsOnTheClockAndCancelEndsIt) {
  OxManualClockScope clock;
  OxTestNetwork network(Network(kTwo));
  std::atomic<int> result{-1};
  std::thread caller([&] {
    OxNetBuffer<WKSTA_INFO_100> buf;
    result = static_cast<int>(NetWkstaGetInfo(u"WS", 100, &buf));
  });
  EXPECT_TRUE(Eventually([] { return OxClock::TimedWaiters() >= 1; }));
  OxClock::Advance(4'999);
  EXPECT_EQ(result.load(), -1);
  OxClock::Advance(1);
  caller.join();
  EXPECT_EQ(result.load(), 0);  // a delay without an error, then the answer

  std::thread cancelled([&] {
    OxNetBuffer<WKSTA_INFO_100> buf;
    result = static_cast<int>(NetWkstaGetInfo(u"WS", 100, &buf));
  });
  EXPECT_TRUE(Eventually([] { return OxClock::TimedWaiters() >= 1; }));
  network.Net().CancelWaits();
  cancelled.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(SimulatedNetworkThreads, ReloadWhileAReaderPolls) {
  OxTestNetwork network(Network(kTwo));
  std::atomic<bool> stop{false}, sawNew{false}, sawGoneAgain{false}, failed{false};
  std::atomic<int> polls{0};
  std::thread reader([&] {
    std::set<std::string> users;
    DWORD time;
    while (!stop) {
      if (!Users(users, time)) failed = true;
      bool hasNew = users.count("new");
      if (hasNew) sawNew = true;
      if (sawNew && !hasNew) sawGoneAgain = true;
      // Every poll sees one whole network: two or three users, never a mix of pages.
      if (users.size() != (hasNew ? 3u : 2u)) failed = true;
      ++polls;
    }
  });
  ASSERT_TRUE(Eventually([&] { return polls > 0; }));
  network.Write(Network(kThree));
  EXPECT_TRUE(Eventually([&] { return sawNew.load(); }));
  network.Write(Network(kTwo));
  EXPECT_TRUE(Eventually([&] { return sawGoneAgain.load(); }));
  stop = true;
  reader.join();
  EXPECT_FALSE(failed.load());
}

TEST(SimulatedNetworkThreads, ManyThreadsCallAtOnce) {
  OxTestNetwork network(Network(kThree));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 200; ++i) {
        std::set<std::string> users;
        DWORD time;
        if (!Users(users, time) || users.size() != 3) ++wrong;
        OxNetBuffer<DC_NAME> dc;
        if (NetGetDCName(nullptr, u"D", &dc) != 0 || dc->name != u"\\\\DC") ++wrong;
        if (OxDnsCache::Instance().GetOneIP("ws") != 0x0A000001) ++wrong;
        if (t == 0 && i % 50 == 0) network.Write(Network(kThree));  // same content, new file
      }
      CoUninitialize();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace oxwin
