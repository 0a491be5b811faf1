// From a simulated network's session tables to a service's map: two controllers polled
// by the controller list, the agent serving its map over loopback, and a real collector
// client following it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dev/NIM/NimDcAgent/polling/OxDcList.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"
#include "dev/NIM/NimDcAgent/polling/OxWorkstationIpMap.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimCollectorClient.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "platform/foundation/OxClock.h"
#include "platform/winnet/OxTestNetwork.h"

namespace {

using oxpolltest::W;

// Measures by the real clock, because the manual one stands still while the test waits. The
// condition runs on the calling thread about every 2 ms, and false after 20 s means it never held.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each argument is pasted between the brackets of a JSON array, so it must be a comma-separated
// run of objects without a comma at the end.
std::string Network(const std::string& dc1Sessions, const std::string& dc2Sessions) {
  return R"({
    "localComputer": "AGENT01",
    "domains": [{"name": "CORP", "dnsName": "corp.example.com"}],
    "hosts": [
      {"name": "CORP-DC1", "domain": "CORP", "role": "pdc", "addresses": ["10.1.0.10"],
       "sessionPage": 2, "sessions": [)" + dc1Sessions + R"(]},
      {"name": "CORP-DC2", "domain": "CORP", "role": "bdc", "addresses": ["10.1.0.11"],
       "sessions": [)" + dc2Sessions + R"(]},
      {"name": "AGENT01", "domain": "CORP", "role": "server", "addresses": ["10.1.0.2"]},
      {"name": "CORP-WS01", "domain": "CORP", "addresses": ["10.1.1.11"]},
      {"name": "CORP-WS02", "domain": "CORP", "addresses": ["10.1.1.12"]},
      {"name": "CORP-WS03", "domain": "CORP", "addresses": ["10.1.1.13"]},
      {"name": "CORP-WS04", "domain": "CORP", "addresses": ["10.1.1.14"]},
      {"name": "CORP-WS09", "domain": "CORP", "addresses": ["10.1.1.19"]}
    ]})";
}

// Three kinds of client: an address with leading backslashes, a workstation name, and a machine
// account whose user ends in "$". The raw string keeps all four backslashes, which JSON then reads
// as two.
const char* kDc1 = R"({"client": "\\\\10.1.1.11", "user": "JSmith", "time": 60},
                      {"client": "CORP-WS02", "user": "mjones", "time": 30},
                      {"client": "CORP-WS09", "user": "CORP-WS09$", "time": 5})";
const char* kDc2 = R"({"client": "CORP-WS03", "user": "akowalski", "time": 10})";

// Records what the service's map is told.
class Recorder : public OxNimUserMapCallback {
 public:
  // The map may call this while the test thread is in Added, hence the lock around the vector.
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t, int32_t, int32_t) override {
    std::lock_guard<std::mutex> hold(lock_);
    added_.emplace_back(address.GetIpAddress(), entry.user);
  }
  // Removals are ignored, so Added answers whether a record was ever reported, not whether it is
  // still there.
  void RemoveRecord(const OxInetAddress&, int32_t) override {}
  bool Added(uint32_t address, const OxWString& user) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [a, u] : added_) {
      if (a == address && u == user) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<uint32_t, OxWString>> added_;
};

TEST(DcPollingEndToEnd, SessionsReachTheServiceAsRecordsAndExpiredOnesLeave) {
  OxManualClockScope clock;
  oxwin::OxTestNetwork network(Network(kDc1, kDc2));
  OxWorkstationIpMap cache(7200, 600);
  // This publishes a pointer to a local object, so it is withdrawn before the test returns, after
  // the list has been stopped.
  OxWorkstationIpMap::SetItself(&cache);
  OxNimIgnoreList::SetItself(nullptr);

  OxNimAgent agent;
  OxNimAgentParameters parameters;
  parameters.persist = false;
  parameters.bindAddress = OxInetAddress(0x7F000001);
  ASSERT_TRUE(agent.Start(parameters)) << agent.GetLastError();

  OxNimUserMap serviceMap("", false);
  serviceMap.Start();
  Recorder recorder;
  serviceMap.AddCallback(&recorder);
  OxNimCollectorClient client(&serviceMap, u"127.0.0.1", agent.GetPort(), OxPELLETPassword(OxWString(), false));
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected() && client.GetLoadCount() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the link settle before counting waiters
  // Counts the timed waits of the agent and the client before polling begins, so that two more
  // later on stand for the two controller threads.
  const int baseWaiters = OxClock::TimedWaiters();

  const std::string dir = oxpolltest::TempPath("e2e");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(OxFileSystem::WriteFileAtomically(dir + "/dc_config.txt", "[CORP]\nCORP-DC1=on\nCORP-DC2=on\n"));
  OxDcAgentSettings settings;
  settings.QueryInterval = 10;
  settings.DCTimeout = 600;
  OxDcPollingParams params;
  // With no discovery the list is not started as a thread; Load alone starts the two controller
  // threads.
  params.DiscoverInterval = 0;
  OxDcList list(settings, dir + "/dc_config.txt", params);
  list.Load();
  ASSERT_EQ(list.GetThreadCount(), 2u);

  // One poll period: once both controller threads have finished `passes` passes and
  // sleep, the clock moves on by QueryInterval.
  uint64_t passes = 1;
  auto nextPoll = [&] {
    // The pass count alone does not show that a thread has reached its sleep. The waiter count
    // does, so the clock is not moved before both are waiting.
    ASSERT_TRUE(WaitUntil([&] {
      const auto counts = list.GetPassCounts();
      return counts.size() == 2 && counts[0] >= passes && counts[1] >= passes &&
             OxClock::TimedWaiters() >= baseWaiters + 2;
    }));
    OxClock::Advance(10'000);
    ++passes;
  };

  // The first pass of both controllers: three users, the machine account dropped.
  EXPECT_TRUE(WaitUntil([&] {
    return serviceMap.GetUser(0x0A01010B) == W("CORP\\jsmith") && serviceMap.GetUser(0x0A01010C) == W("CORP\\mjones") &&
           serviceMap.GetUser(0x0A01010D) == W("CORP\\akowalski");
  }));
  // 0x13 is 19, the address of CORP-WS09, where only the machine account had a session.
  EXPECT_TRUE(serviceMap.GetUser(0x0A010113).empty());

  // A logon on the second controller, and mjones's session ends on the first.
  network.Write(Network(R"({"client": "\\\\10.1.1.11", "user": "JSmith", "time": 60})",
                        std::string(kDc2) + R"(, {"client": "CORP-WS04", "user": "NewUser", "time": 1})"));
  nextPoll();
  EXPECT_TRUE(WaitUntil([&] { return recorder.Added(0x0A01010E, W("CORP\\newuser")); }));

  // DCTimeout 600 s, stretched by at most a fifth: after 730 s mjones has expired,
  // while the users still polled are refreshed.
  for (int i = 0; i < 73; ++i) nextPoll();
  // The last advance sets off one more pass. It has to be complete before the purge, so that the
  // users still present have been refreshed.
  ASSERT_TRUE(WaitUntil([&] { return list.GetPassCounts()[0] >= passes && list.GetPassCounts()[1] >= passes; }));
  OxNimUserMap& agentMap = agent.GetCollector()->GetUserMap();
  // The test purges both maps itself, so the checks below do not depend on when a clean-up would
  // run.
  agentMap.RemoveTimedoutEntries();
  serviceMap.RemoveTimedoutEntries();
  OxNimUserEntry entry;
  EXPECT_FALSE(agentMap.GetEntry(entry, 0x0A01010C, OxNimAgentType::DC));
  EXPECT_FALSE(serviceMap.GetEntry(entry, 0x0A01010C, OxNimAgentType::DC));
  EXPECT_EQ(serviceMap.GetUser(0x0A01010B), W("CORP\\jsmith"));
  EXPECT_EQ(serviceMap.GetUser(0x0A01010E), W("CORP\\newuser"));

  // The polling threads end first, so nothing feeds the agent while it shuts down; the client is
  // joined before the recorder is taken off its map.
  list.Stop();
  client.Stop();
  EXPECT_TRUE(client.WaitForThread(10'000));
  serviceMap.RemoveCallback(&recorder);
  agent.Stop();
  OxWorkstationIpMap::SetItself(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
