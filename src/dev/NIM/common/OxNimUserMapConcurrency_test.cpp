// Several threads insert, remove, look up and take snapshots at once while a
// listener counts the calls; afterwards the map is consistent and the listener heard
// of every accepted change. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxInetAddress.h"

namespace {

constexpr int32_t T = 1'700'000'000;

class CountingListener : public OxNimUserMapCallback {
 public:
  void AddRecord(const OxInetAddress&, const OxNimUserEntry&, int32_t type, int32_t, int32_t) override {
    if (type == OxNimAgentTypeValue(OxNimAgentType::RADIUS)) ++radiusAdds;
  }
  void RemoveRecord(const OxInetAddress&, int32_t) override { ++removes; }
  // Calls are serialised by the callback lock, so plain counters suffice; atomics
  // let the test read them without it.
  std::atomic<int> radiusAdds{0};
  std::atomic<int> removes{0};
};

TEST(UserMapConcurrency, ParallelChangesKeepTheMapConsistent) {
  OxManualClockScope clock(int64_t{T} * 1000);
  OxNimUserMap map("", false);
  map.Start();
  CountingListener listener;
  map.AddCallback(&listener);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint32_t address = 0x0A000000u + static_cast<uint32_t>(t * kPerThread + i);
        // Distinct addresses per thread and timeouts beyond the clock's moves: every
        // insert is accepted. Short-lived DC entries elsewhere keep expiry busy.
        map.InsertEntry(address, {OxWString(u"corp\\u"), OxNimAgentType::RADIUS, T + 100 + i % 50, T}, true);
        map.InsertEntry(address + 0x01000000u, {OxWString(u"corp\\v"), OxNimAgentType::DC, T + 1 + i % 20, T}, true);
        OxWString user;
        int32_t timeout = 0;
        int32_t timestamp = 0;
        EXPECT_EQ(map.Lookup(address, user, timeout, timestamp), OxNimAgentType::RADIUS);
        if (i % 3 == 0 && map.RemoveEntry(address, OxNimAgentType::RADIUS, true)) ++removed;
        if (i % 500 == 0) {
          EXPECT_LE(map.GetSnapshot().size(), static_cast<size_t>(2 * kThreads * kPerThread));
        }
      }
    });
  }
  std::thread clockMover([] {
    for (int i = 0; i < 20; ++i) OxClock::Advance(1000);
  });
  for (auto& thread : threads) thread.join();
  clockMover.join();

  EXPECT_TRUE(map.CheckConsistency());
  EXPECT_EQ(listener.radiusAdds.load(), kThreads * kPerThread);
  EXPECT_EQ(listener.removes.load(), removed.load());
  map.RemoveCallback(&listener);
}

}  // namespace
