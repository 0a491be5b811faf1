/*
 * Exercises OxNimDcPoller with real worker threads but a simulated network, so that what is
 * running, queued or dropped can be checked at a chosen moment. FakeNetwork supplies the query and
 * insert hooks: a query is recorded, then blocks until the test releases it, and the insert that
 * follows is recorded too. A test issues polls, waits for a number of queries or inserts, and then
 * checks the poller's counters or the recorded calls. Tests that depend on an exact order use a
 * single worker or keep the workers blocked.
 */
#include "dev/NIM/NimDcAgent/verify/OxNimDcPoller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "dev/NIM/NimDcAgent/verify/OxVerifyWorker.h"
#include "dev/NIM/common/OxNimIgnoreList.h"

namespace {

constexpr uint32_t kA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kB = 0x0A000002;
constexpr auto kPatience = std::chrono::seconds(30);  // a bound on waiting, not a time rule

// Filled by brace initialisation in the insert hook, so the order of the fields must match the
// order of values there.
struct Insert {
  uint32_t address;
  OxWString user;
  OxWString domain;
  OxNimAgentType type;
  uint32_t timeToLive;
};

// Workstations that answer when the test lets them, and a map that records inserts.
class FakeNetwork {
 public:
  // Every query blocks until Release(address) or ReleaseAll (or, when a test fails,
  // for a bounded time); answers come from `users`.
  OxVerifyHooks Hooks() {
    // Both lambdas capture this, so the network must outlive the worker threads. The tests declare
    // it before the poller, which makes it the last of the two to be destroyed.
    OxVerifyHooks hooks;
    hooks.query = [this](uint32_t address, OxWString& user, OxWString& domain) {
      std::unique_lock<std::mutex> hold(mutex_);
      // Recorded before the wait, so WaitForQueries counts queries that have started, including
      // those still blocked.
      queries_.push_back(address);
      changed_.notify_all();
      // Waiting gives up the mutex, which lets other workers enter and block here at the same
      // time. On a timeout the query goes on and answers as if released.
      changed_.wait_for(hold, kPatience, [&] { return all_ || released_.count(address) != 0; });
      auto found = users_.find(address);
      // The names are left untouched; the worker inserts an empty user for this code.
      if (found == users_.end()) return OxVerifyWorker::kNotFound;
      user = found->second.first;
      domain = found->second.second;
      return OxVerifyWorker::kFound;
    };
    hooks.insert = [this](uint32_t address, const OxWString& user, const OxWString& domain, OxNimAgentType type,
                          uint32_t ttl) {
      std::lock_guard<std::mutex> hold(mutex_);
      inserts_.push_back({address, user, domain, type, ttl});
      changed_.notify_all();
    };
    return hooks;
  }
  void SetUser(uint32_t address, const char16_t* user, const char16_t* domain) {
    std::lock_guard<std::mutex> hold(mutex_);
    users_[address] = {user, domain};
  }
  void Release(uint32_t address) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The release is permanent: a later query for the same address does not block either.
    released_[address] = true;
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> hold(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  bool WaitForQueries(size_t n) {
    // The number is a total since construction, and reaching or passing it is enough. False means
    // that kPatience ran out.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return queries_.size() >= n; });
  }
  bool WaitForInserts(size_t n) {
    // True says only that the insert was recorded; the worker may not have reported the address as
    // done yet.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return inserts_.size() >= n; });
  }
  std::vector<uint32_t> Queries() {
    // Returns a copy made under the lock, so a test can walk through it while workers still
    // append.
    std::lock_guard<std::mutex> hold(mutex_);
    return queries_;
  }
  std::vector<Insert> Inserts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return inserts_;
  }

 private:
  std::mutex mutex_;
  // Shared by blocked queries and waiting tests, which wait for different conditions, hence
  // notify_all everywhere.
  std::condition_variable changed_;
  std::map<uint32_t, std::pair<OxWString, OxWString>> users_;
  std::map<uint32_t, bool> released_;
  bool all_ = false;
  std::vector<uint32_t> queries_;
  std::vector<Insert> inserts_;
};

OxDcAgentSettings Settings() {
  OxDcAgentSettings settings;
  settings.WorkstationTimeout = 1234;
  return settings;
}

TEST(OxNimDcPoller, AnswerBecomesAWorkstationPollingEntryWithTheWorkstationTimeout) {
  FakeNetwork network;
  network.SetUser(kA, u"jsmith", u"CORP");
  network.ReleaseAll();
  OxNimDcPoller poller(Settings(), network.Hooks());
  poller.Poll(kA);
  poller.Poll(kB);  // nobody answers there
  ASSERT_TRUE(network.WaitForInserts(2));
  // Two workers may finish in either order, so the inserts are looked up by address and not by
  // position.
  std::map<uint32_t, Insert> byAddress;
  for (const Insert& insert : network.Inserts()) byAddress.emplace(insert.address, insert);
  EXPECT_EQ(byAddress.at(kA).user, u"jsmith");
  EXPECT_EQ(byAddress.at(kA).domain, u"CORP");
  EXPECT_EQ(byAddress.at(kA).type, OxNimAgentType::WKSPOLLING);
  EXPECT_EQ(byAddress.at(kA).timeToLive, 1234u);
  EXPECT_TRUE(byAddress.at(kB).user.empty()) << "a failed poll still inserts, with an empty user";
  EXPECT_EQ(byAddress.at(kB).type, OxNimAgentType::WKSPOLLING);
}

TEST(OxNimDcPoller, SecondRequestForAnAddressBeingPolledOrQueuedIsDropped) {
  FakeNetwork network;
  OxNimDcPoller poller(Settings(), network.Hooks(), 1);
  poller.Poll(kA);
  // Without this wait kA could still be queued, and the counts below would not be one running and
  // one pending.
  ASSERT_TRUE(network.WaitForQueries(1));
  poller.Poll(kA);  // currently being polled
  poller.Poll(kB);
  poller.Poll(kB);  // already queued
  EXPECT_EQ(poller.GetRunningCount(), 1u);
  EXPECT_EQ(poller.GetPendingCount(), 1u);
  network.ReleaseAll();
  ASSERT_TRUE(network.WaitForInserts(2));
  poller.Stop();
  EXPECT_EQ(network.Queries(), (std::vector<uint32_t>{kA, kB}));
}

TEST(OxNimDcPoller, AnAddressCanBeAskedAgainOnceItsPollIsDone) {
  FakeNetwork network;
  network.ReleaseAll();
  OxNimDcPoller poller(Settings(), network.Hooks(), 1);
  poller.Poll(kA);
  ASSERT_TRUE(network.WaitForInserts(1));
  // Done follows the insert on the worker; wait until the address has left the list.
  for (int i = 0; i < 100000 && poller.GetRunningCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  poller.Poll(kA);
  ASSERT_TRUE(network.WaitForInserts(2));
}

TEST(OxNimDcPoller, RequestBeyondTheLastWorkerWaitsForTheFirstToFinish) {
  FakeNetwork network;
  OxNimDcPoller poller(Settings(), network.Hooks());
  const uint32_t max = OxNimDcPoller::kMaxWorkers;
  for (uint32_t i = 1; i <= max; ++i) poller.Poll(0x0A010000 + i);
  // Each worker now sits in its own blocked query, so the extra address cannot be taken up yet.
  ASSERT_TRUE(network.WaitForQueries(max));
  const uint32_t extra = 0x0A020001;
  poller.Poll(extra);
  EXPECT_EQ(poller.GetWorkerCount(), max);
  EXPECT_EQ(poller.GetPendingCount(), 1u);
  // Frees exactly one worker; query number max + 1 can therefore only be the extra address.
  network.Release(0x0A010001);
  ASSERT_TRUE(network.WaitForQueries(max + 1));
  EXPECT_EQ(network.Queries().back(), extra);
  // Stop joins the workers, so the blocked queries are released first; otherwise it would wait for
  // their timeouts.
  network.ReleaseAll();
  poller.Stop();
}

TEST(OxNimDcPoller, IgnoredAddressIsNeverQueued) {
  auto list = std::make_shared<OxNimIgnoreList>("ignore.txt");
  list->LoadFromText("*,10.0.0.1\n");
  // The ignore list is shared by the whole process, so the earlier one is kept and put back at the
  // end.
  auto previous = OxNimIgnoreList::SetItself(list);
  FakeNetwork network;
  network.ReleaseAll();
  {
    // The inner scope destroys the poller before the earlier list returns and the queries are
    // compared.
    OxNimDcPoller poller(Settings(), network.Hooks(), 1);
    poller.Poll(kA);
    EXPECT_EQ(poller.GetPendingCount() + poller.GetRunningCount(), 0u);
    EXPECT_EQ(poller.GetWorkerCount(), 0u);
    poller.Poll(kB);
    ASSERT_TRUE(network.WaitForInserts(1));
  }
  OxNimIgnoreList::SetItself(previous);
  EXPECT_EQ(network.Queries(), std::vector<uint32_t>{kB});
}

TEST(OxNimDcPoller, RequestsAfterStopAreDroppedAndIdleWorkersEndWithoutInserting) {
  FakeNetwork network;
  network.ReleaseAll();
  OxNimDcPoller poller(Settings(), network.Hooks());
  poller.Poll(kA);
  ASSERT_TRUE(network.WaitForInserts(1));
  poller.Stop();  // the worker waits in GetNext: it must wake and end
  EXPECT_EQ(poller.GetWorkerCount(), 0u);
  poller.Poll(kB);
  EXPECT_EQ(poller.GetPendingCount(), 0u);
  EXPECT_EQ(network.Inserts().size(), 1u);
  EXPECT_EQ(network.Queries(), std::vector<uint32_t>{kA});
}

TEST(OxNimDcPoller, StopWithRequestsStillPendingPollsNoneOfThem) {
  FakeNetwork network;
  OxNimDcPoller poller(Settings(), network.Hooks(), 1);
  poller.Poll(kA);
  ASSERT_TRUE(network.WaitForQueries(1));
  for (uint32_t i = 1; i <= 50; ++i) poller.Poll(0x0B000000 + i);
  // The stop begins while the worker is still inside its first query.
  std::thread stopper([&] { poller.Stop(); });
  // Releasing before the stop has begun would let the worker fetch a second address. The loop
  // allows at least 100000 x 100 microseconds, or 10 seconds.
  for (int i = 0; i < 100000 && !poller.IsStopping(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_TRUE(poller.IsStopping());
  network.ReleaseAll();
  stopper.join();
  EXPECT_EQ(network.Queries(), std::vector<uint32_t>{kA}) << "a stopping poller hands out no more work";
}

TEST(OxNimDcPoller, OneRequesterFloodingCannotStarveAnother) {
  FakeNetwork network;
  OxNimDcPoller poller(Settings(), network.Hooks(), 1);
  // Only the addresses of these two variables matter: they tell the requesters apart.
  int flooder = 0;
  int other = 0;
  poller.PollFrom(0x0C000000, &flooder);
  ASSERT_TRUE(network.WaitForQueries(1));
  for (uint32_t i = 1; i <= 200; ++i) poller.PollFrom(0x0C000000 + i, &flooder);
  poller.PollFrom(kB, &other);
  network.ReleaseAll();
  ASSERT_TRUE(network.WaitForQueries(3));
  std::vector<uint32_t> queries = network.Queries();
  // Index 0 is the blocked query and index 1 the flooder's next one. In plain arrival order kB
  // would come after all 200, at index 201.
  EXPECT_EQ(queries[2], kB) << "the other requester's address is served after one of the flooder's";
  poller.Stop();
}

TEST(OxNimDcPoller, ARequesterHoldsAtMostItsShareOfPendingAddresses) {
  FakeNetwork network;
  OxNimDcPoller poller(Settings(), network.Hooks(), 1);
  int flooder = 0;
  int other = 0;
  poller.PollFrom(0x01000000, &flooder);
  ASSERT_TRUE(network.WaitForQueries(1));
  const uint32_t share = OxNimDcPoller::kMaxPendingPerRequester;
  // The address being polled does not count towards the share, so the first share requests are
  // queued and the last ten dropped.
  for (uint32_t i = 1; i <= share + 10; ++i) poller.PollFrom(0x01000000 + i, &flooder);
  EXPECT_EQ(poller.GetPendingCount(), share);
  poller.PollFrom(kB, &other);
  EXPECT_EQ(poller.GetPendingCount(), share + 1) << "another requester still gets in";
  network.ReleaseAll();
  poller.Stop();
}

}  // namespace
