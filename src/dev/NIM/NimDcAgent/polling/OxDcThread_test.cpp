// Controller threads on a fake network, driven by the manual clock.
#include "dev/NIM/NimDcAgent/polling/OxDcThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dev/NIM/NimDcAgent/polling/OxFakeWinNet.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"
#include "platform/foundation/OxClock.h"

namespace {

using oxpolltest::W;

// Moves the clock by `stepMillis` whenever `waiters` threads wait on it, `steps` times
// (or until a real-time bound of iterations passes).
void DriveClock(int waiters, int steps, int64_t stepMillis) {
  for (int done = 0, spins = 0; done < steps && spins < 50'000'000; ++spins) {
    if (OxClock::TimedWaiters() >= waiters) {
      OxClock::Advance(stepMillis);
      ++done;
      // Let the woken threads get going before counting waiters again.
      const uint64_t generation = OxClock::Generation();
      for (int i = 0; i < 1000 && OxClock::TimedWaiters() >= waiters && OxClock::Generation() == generation; ++i) {
        OxThread::YieldThread();
      }
    }
    OxThread::YieldThread();
  }
}

// A processor that throws on every second pass.
class ThrowingProcessor : public OxRemoteData {
 public:
  using OxRemoteData::OxRemoteData;
  void GetAllUsers(const OxWString& server, const OxWString& domain) override {
    if (++passes_ % 2 == 0) throw std::runtime_error("boom");
    OxRemoteData::GetAllUsers(server, domain);
  }

 private:
  int passes_ = 0;
};

class ThrowingThread : public OxDcThread {
 public:
  using OxDcThread::OxDcThread;

 protected:
  std::unique_ptr<OxRemoteData> CreateProcessor() override {
    return std::make_unique<ThrowingProcessor>(GetRecord().GetDomain(), GetParams());
  }
};

class DcThreadTest : public ::testing::Test {
 protected:
  DcThreadTest() {
    ResetSessionEnumReport();
    settings_.QueryInterval = 10;
  }
  std::unique_ptr<OxDcThread> Start(const char* controller) {
    auto thread = std::make_unique<OxDcThread>(OxDcObject(W(controller), W("CORP")), settings_, OxDcPollingParams{});
    thread->SetDestroySelfWhenFinished(false);
    EXPECT_TRUE(thread->Start());
    return thread;
  }

  OxManualClockScope clock_;
  std::shared_ptr<oxpolltest::FakeWinNet> net_ = std::make_shared<oxpolltest::FakeWinNet>();
  oxwin::OxWinNetScope scope_{net_};
  oxpolltest::EventCapture events_;
  OxDcAgentSettings settings_;
};

TEST_F(DcThreadTest, BadControllersCostOnlyTheirOwnThreadAndStopEndsAllPromptly) {
  net_->sessions[W("OK")] = {{W("WKS1"), W("a"), 0, 0}};
  net_->faults[W("DENY")].code = 5;
  net_->faults[W("GONE")].code = 53;
  net_->faults[W("SLOW")] = {0, 2000, true};  // 2 s a page, and the pages never end
  std::vector<std::unique_ptr<OxDcThread>> threads;
  for (const char* name : {"OK", "DENY", "GONE", "SLOW"}) threads.push_back(Start(name));

  DriveClock(4, 100, 1000);  // 100 s in steps of one second
  // QueryInterval 10 s after each pass: up to eleven polls each for the healthy and the
  // failing controllers (fewer when the driver outruns a thread), whatever the slow one
  // does.
  for (const char* name : {"OK", "DENY", "GONE"}) {
    EXPECT_GE(net_->Calls(W(name)), 5) << name;
    EXPECT_LE(net_->Calls(W(name)), 11) << name;
  }
  EXPECT_GE(net_->Calls(W("SLOW")), 10);  // still paging through its first pass
  EXPECT_EQ(threads[3]->GetPassCount(), 0u);
  // Only the first failure in the life of the process reaches the log.
  EXPECT_EQ(events_.CountContaining("NetSessionEnum returned"), 1u);

  const int slowCallsAtStop = net_->Calls(W("SLOW"));
  for (auto& thread : threads) thread->Stop();
  // The slow one ends when its current call returns: at most one more page (2 s of
  // clock), not the thousands its server offers.
  const int64_t stoppedAt = OxClock::NowMillis();
  auto running = [&] {
    for (auto& thread : threads) {
      if (!thread->HasFinished()) return true;
    }
    return false;
  };
  for (int i = 0; i < 1'000'000 && running(); ++i) {
    if (OxClock::TimedWaiters() > 0 && OxClock::NowMillis() - stoppedAt < 10'000) OxClock::Advance(500);
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // lets the other thread run
  }
  EXPECT_FALSE(running());
  EXPECT_LE(net_->Calls(W("SLOW")) - slowCallsAtStop, 1);
  for (auto& thread : threads) EXPECT_TRUE(thread->WaitForThread(60'000));
}

TEST_F(DcThreadTest, ExceptionsAreLoggedAndPollingGoesOn) {
  ThrowingThread thread(OxDcObject(W("DC1"), W("CORP")), settings_, OxDcPollingParams{});
  thread.SetDestroySelfWhenFinished(false);
  ASSERT_TRUE(thread.Start());
  DriveClock(1, 40, 1000);
  EXPECT_GE(thread.GetPassCount(), 3u);
  EXPECT_GE(events_.CountContaining("Exception monitoring domain controller: DC1"), 1u);
  thread.Stop();
  EXPECT_TRUE(thread.WaitForThread(60'000));
  EXPECT_TRUE(thread.HasFinished());
}

}  // namespace
