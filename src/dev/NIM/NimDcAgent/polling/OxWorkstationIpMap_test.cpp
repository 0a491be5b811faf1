#include "dev/NIM/NimDcAgent/polling/OxWorkstationIpMap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "dev/NIM/NimDcAgent/polling/OxDcDirService.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "platform/log/OxDiagManager.h"
#include "platform/foundation/OxClock.h"

namespace {

using oxpolltest::W;

// Advances the manual clock once the thread is waiting, until it has cleaned. The real
// time bound only keeps a broken clean thread from hanging the test on a loaded machine.
void AdvanceUntil(const std::function<bool()>& done, int64_t stepMillis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (OxClock::TimedWaiters() > 0) OxClock::Advance(stepMillis);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

TEST(WorkstationIpMap, LifetimeAndReplace) {
  OxManualClockScope clock;
  OxWorkstationIpMap map(7200, 600);
  map.StoreAddress(0x0A000001, W("WKS1"));
  map.StoreAddress(0x0A000002, W("\\\\WKS1"));  // another name
  uint32_t address = 0;
  OxClock::Advance(7200'000);
  EXPECT_EQ(map.Clean(), 0u);  // still valid at T + 7200
  ASSERT_TRUE(map.FindAddress(W("WKS1"), address));
  EXPECT_EQ(address, 0x0A000001u);
  EXPECT_FALSE(map.FindAddress(W("wks1"), address));  // case-sensitive
  map.StoreAddress(0x0A000009, W("WKS1"));             // replaces and restarts the lifetime
  OxClock::Advance(1000);
  EXPECT_EQ(map.Clean(), 1u);  // only the backslash form expired
  ASSERT_TRUE(map.FindAddress(W("WKS1"), address));
  EXPECT_EQ(address, 0x0A000009u);
  EXPECT_FALSE(map.FindAddress(W("\\\\WKS1"), address));
}

TEST(WorkstationIpMap, LifetimeZeroAndHugeLifetime) {
  OxManualClockScope clock;
  OxWorkstationIpMap zero(0, 600);
  zero.StoreAddress(1, W("A"));
  OxClock::Advance(1000);
  EXPECT_EQ(zero.Clean(), 1u);
  OxWorkstationIpMap huge(4294967295u, 600);  // accepted by the ini reader: no wrap-around
  huge.StoreAddress(1, W("A"));
  OxClock::Advance(1000);
  EXPECT_EQ(huge.Clean(), 0u);
}

TEST(WorkstationIpMap, CleanThreadRunsEveryIntervalAndStopsAtOnce) {
  OxManualClockScope clock;
  OxWorkstationIpMap map(0, 600);
  map.StoreAddress(1, W("A"));
  map.SetDestroySelfWhenFinished(false);
  ASSERT_TRUE(map.Start());
  AdvanceUntil([&] { return map.Size() == 0; }, 600'000);
  EXPECT_EQ(map.Size(), 0u);
  map.StoreAddress(2, W("B"));
  map.Stop();  // wakes the sleeper; no clock movement needed
  EXPECT_TRUE(map.WaitForThread(60'000));
}

TEST(WorkstationIpMap, SelfDescriptionEscapesNames) {
  OxWorkstationIpMap map(100, 600);
  map.StoreAddress(0x0A010203, W("evil\nforged line"));
  std::ostringstream general, details;
  map.PrintSelf(general, 1);
  EXPECT_EQ(general.str(), "");
  map.PrintSelf(details, 3);
  EXPECT_NE(details.str().find("1. Workstation: evil\\nforged line"), std::string::npos) << details.str();
  EXPECT_NE(details.str().find(" IP: 10.1.2.3"), std::string::npos);
}

}  // namespace

namespace {

// The agent registers its objects under these names; the diagnostics component then
// serves their descriptions (the port's send-self-description reads the same registry).
TEST(PollingSelfDescriptions, ReachableThroughTheDiagnosticsRegistry) {
  oxpolltest::EventCapture application;
  OxWorkstationIpMap map(100, 600);
  map.StoreAddress(0x0A000001, W("WKS1"));
  OxDcDirService directory(false, nullptr, nullptr);
  OxRegistrationManager* registry = OxRegistrationManager::Instance();
  ASSERT_NE(registry, nullptr);
  ASSERT_TRUE(registry->RegisterPrintSelf(OxWorkstationIpMap::kPrintSelfName, &map));
  ASSERT_TRUE(registry->RegisterPrintSelf(OxDcDirService::kPrintSelfName, &directory));
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"DC Agent Workstation-IP map.details", "1. Workstation: WKS1"},
               {"DC Agent Directory Service.general", "DC Agent Directory Service"}};
  for (const Case& c : cases) {
    oxlm::diag::OxTextInspector inspector;
    ASSERT_TRUE(oxlm::diag::OxDiagManager::Inspect(c.name, inspector)) << c.name;
    EXPECT_NE(inspector.GetText().find(c.text), std::string::npos) << inspector.GetText();
  }
  EXPECT_TRUE(registry->UnregisterPrintSelf(OxWorkstationIpMap::kPrintSelfName));
  EXPECT_TRUE(registry->UnregisterPrintSelf(OxDcDirService::kPrintSelfName));
}

}  // namespace
