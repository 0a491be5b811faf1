// The poller behind a real agent link: a service-side client asks for a workstation
// over loopback and receives the answer as a workstation-polling record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "dev/NIM/NimDcAgent/verify/OxNimDcPoller.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimCollectorClient.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxApplication.h"
#include "platform/log/OxEventLog.h"
#include "platform/winnet/OxSimulatedWinNet.h"

namespace {

constexpr uint32_t kJsmithDesk = 0x0A090001;  // 10.9.0.1
constexpr uint32_t kSwitchedOff = 0x0A090002;

// Gives the two outcomes the test needs: WS1 has a console user, WS2 cannot be reached.
const char* const kNetwork = R"({
  "localComputer": "AGENT",
  "domains": [{"name": "CORP", "dnsName": "corp.test"}],
  "hosts": [
    {"name": "AGENT", "domain": "CORP", "role": "server", "addresses": ["10.9.0.100"]},
    {"name": "WS1", "domain": "CORP", "addresses": ["10.9.0.1"], "consoleUser": "CORP\\jsmith"},
    {"name": "WS2", "domain": "CORP", "addresses": ["10.9.0.2"], "unreachable": true}
  ]})";

// Waits in real time for another thread's work (not for a time rule).
bool WaitUntil(const std::function<bool()>& done) {
  // The limit matters only for a failing run; otherwise the loop ends at the first check that
  // finds the condition met.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(OxNimDcPollerLink, ServiceAsksAndReceivesTheWorkstationPollingRecord) {
  OxApplication application("nim-poller-link-test");
  OxEventCaptureScope events;
  auto path = std::filesystem::temp_directory_path() / "ox_poller_link_network.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the simulated network is given its path.
  std::ofstream(path) << kNetwork;
  oxwin::OxWinNetScope network(std::make_shared<oxwin::OxSimulatedWinNet>(path.string()));

  OxDcAgentSettings settings;
  settings.WorkstationTimeout = 600;
  // Without hooks the workers use the real workstation query and OxNimAgent::AddUser. Being
  // declared before the agent, the poller is destroyed after it, so the agent's pointer stays
  // valid even when an ASSERT leaves the test early.
  OxNimDcPoller poller(settings);
  OxNimAgent agent;
  OxNimAgentParameters parameters;
  parameters.persist = false;
  parameters.bindAddress = OxInetAddress(0x7F000001);
  parameters.poller = &poller;
  ASSERT_TRUE(agent.Start(parameters));

  OxNimUserMap serviceMap("unused", false);
  serviceMap.Start();
  OxNimCollectorClient client(&serviceMap, u"127.0.0.1", agent.GetPort(), OxPELLETPassword());
  ASSERT_TRUE(client.Start());
  // Requests are sent only once the client reports both the connection and workstation polling.
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected() && client.IsWksPollingEnabled(); }));

  client.TriggerWksPolling(kJsmithDesk);
  client.TriggerWksPolling(kSwitchedOff);
  OxNimUserEntry desk, off;
  // The unreachable workstation must produce an entry too; if either is absent, the wait times out
  // and fails.
  ASSERT_TRUE(WaitUntil([&] {
    return serviceMap.GetEntry(desk, kJsmithDesk, OxNimAgentType::WKSPOLLING) &&
           serviceMap.GetEntry(off, kSwitchedOff, OxNimAgentType::WKSPOLLING);
  }));
  EXPECT_EQ(desk.user, u"CORP\\jsmith");
  EXPECT_TRUE(off.user.empty()) << "an unreachable workstation answers with an empty user";

  // The asking side stops first and the poller last, so the agent has stopped before the poller's
  // workers are joined.
  client.Stop();
  EXPECT_TRUE(client.WaitForThread(10'000));
  agent.Stop();
  poller.Stop();
  std::filesystem::remove(path);
}

}  // namespace
