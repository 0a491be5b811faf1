/*
 * Exercises the waiting and threading primitives with real threads, using a manually advanced
 * clock where a timed wait must end on cue. The timed tests share one pattern: a FunctionThread
 * blocks, AwaitTimedWaiters confirms that it is counted as waiting, then the test thread advances
 * the clock or signals, and joins before reading the final result. Result atomics start at -1,
 * which tells "still waiting" apart from false (0) and true (1). The later tests cover failing and
 * self-deleting threads, and objects deleted while their signaller may still be running.
 */
#include "platform/foundation/OxSync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxThread.h"

namespace {

// Waits (in real time, bounded) until `n` threads block in a timed clock wait, so a
// test advances the manual clock only once the waiter is really waiting.
void AwaitTimedWaiters(int n) {
  // 5000 sleeps of at least 1 ms bound the wait to roughly five seconds of real time or more, so a
  // waiter that never blocks fails the test instead of hanging it.
  for (int i = 0; i < 5000 && OxClock::TimedWaiters() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(OxClock::TimedWaiters(), n);
}

class FunctionThread : public OxThread {
 public:
  explicit FunctionThread(std::function<void()> f) : f_(std::move(f)) {}
  // Joins here because f_ is destroyed before the base destructor runs; leaving the join to
  // ~OxThread would let Run use a dead function object.
  ~FunctionThread() override { WaitForThread(); }
  void Run() override { f_(); }

 private:
  std::function<void()> f_;
};

TEST(OxClockTest, ManualClockReadsAndAdvances) {
  OxManualClockScope clock(1'000'000);
  EXPECT_EQ(OxClock::NowMillis(), 1'000'000);
  EXPECT_EQ(OxClock::NowSeconds(), 1000u);
  OxClock::Advance(1500);
  // The clock stands at 1,001,500 ms, and the half second is dropped, not rounded up.
  EXPECT_EQ(OxClock::NowSeconds(), 1001u);
}

TEST(OxClockTest, ManualClockDrivesATimedEventWait) {
  OxManualClockScope clock;
  OxEvent event;
  std::atomic<int> result{-1};
  FunctionThread waiter([&] { result = event.Wait(60'000) ? 1 : 0; });
  waiter.Start();
  AwaitTimedWaiters(1);
  OxClock::Advance(59'000);
  EXPECT_EQ(result.load(), -1);  // deadline not reached
  // 59,000 + 1,000 reaches the 60,000 ms deadline exactly, which must already count as timed out.
  OxClock::Advance(1'000);
  waiter.WaitForThread();
  EXPECT_EQ(result.load(), 0);  // timed out by the clock, not by real time
}

TEST(OxEventTest, PostWakesEveryWaiterAndStaysPosted) {
  OxEvent event;
  std::atomic<int> woken{0};
  FunctionThread a([&] { event.Wait(); ++woken; });
  FunctionThread b([&] { event.Wait(); ++woken; });
  a.Start();
  b.Start();
  EXPECT_FALSE(event.Posted());
  event.Post();
  a.WaitForThread();
  b.WaitForThread();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(event.Posted());
  // Two waiters have already returned, yet a zero time-out still succeeds: waiting does not
  // consume the post, only Reset clears it.
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(OxSleepTest, WakeupEndsASleepEarly) {
  OxManualClockScope clock;
  OxSleep sleeper(600'000);
  std::atomic<int> result{-1};
  FunctionThread t([&] { result = sleeper.Sleep() ? 1 : 0; });
  t.Start();
  AwaitTimedWaiters(1);
  sleeper.Wakeup();
  t.WaitForThread();
  EXPECT_EQ(result.load(), 1);
  // Without a wake-up the period passes by the clock.
  FunctionThread u([&] { result = sleeper.Sleep() ? 1 : 0; });
  u.Start();
  // Blocking again shows that the earlier wake-up was used up by the first sleep. The first thread
  // has been joined, so the one waiter counted here is the new one.
  AwaitTimedWaiters(1);
  OxClock::Advance(600'000);
  u.WaitForThread();
  EXPECT_EQ(result.load(), 0);
}

TEST(SleepWhileNotStoppedTest, ReturnsWithinASliceOfTheStop) {
  OxManualClockScope clock;
  std::atomic<bool> stop{false};
  std::atomic<int> result{-1};
  FunctionThread t([&] { result = SleepWhileNotStopped(600, stop) ? 1 : 0; });
  t.Start();
  AwaitTimedWaiters(1);
  // A plain atomic wakes nobody, so the sleeper notices it only when a slice ends. The flag must
  // be set before the clock moves, or the sleeper could check it too early and start another
  // slice.
  stop = true;
  OxClock::Advance(5'000);  // one slice is all it may take
  t.WaitForThread();
  EXPECT_EQ(result.load(), 1);
}

TEST(SleepWhileNotStoppedTest, FullIntervalWithoutStopAndStopFlagWakesAtOnce) {
  OxManualClockScope clock;
  std::atomic<bool> stop{false};
  std::atomic<int> result{-1};
  FunctionThread t([&] { result = SleepWhileNotStopped(60, stop) ? 1 : 0; });
  t.Start();
  AwaitTimedWaiters(1);
  // The whole 60 s passes in one jump, so the sleeper must measure what is left by the clock;
  // counting slices would leave it waiting for more advances.
  OxClock::Advance(60'000);
  t.WaitForThread();
  EXPECT_EQ(result.load(), 0);

  OxStopFlag flag;
  FunctionThread u([&] { result = SleepWhileNotStopped(600, flag) ? 1 : 0; });
  u.Start();
  AwaitTimedWaiters(1);
  flag.Set();  // no clock movement needed
  u.WaitForThread();
  EXPECT_EQ(result.load(), 1);
}

TEST(OxCountingSemaphoreTest, CountsPostsAndTimesOutByTheClock) {
  OxManualClockScope clock;
  OxCountingSemaphore sem(0);
  sem.Post(2);
  // Of the two posts, this wait takes one and the next Wait(0) the other, so the third finds a
  // count of zero and fails without blocking.
  sem.Wait();
  EXPECT_TRUE(sem.Wait(0));
  EXPECT_FALSE(sem.Wait(0));
  std::atomic<int> result{-1};
  FunctionThread t([&] { result = sem.Wait(1000) ? 1 : 0; });
  t.Start();
  AwaitTimedWaiters(1);
  OxClock::Advance(1000);
  t.WaitForThread();
  EXPECT_EQ(result.load(), 0);
}

TEST(OxThreadTest, ExceptionInRunDoesNotEscapeAndGroupEmpties) {
  OxThreadGroup group("test");
  class Thrower : public OxThread {
   public:
    // With a null runnable the thread runs its own Run, here the one that throws.
    explicit Thrower(OxThreadGroup* g) : OxThread(nullptr, g) {}
    void Run() override { throw std::runtime_error("boom"); }
  };
  Thrower t(&group);
  EXPECT_TRUE(t.Start());
  // Fails whether or not Run has already ended, because started_ stays set after a successful
  // start.
  EXPECT_FALSE(t.Start());
  EXPECT_TRUE(t.WaitForThread(10'000));
  EXPECT_FALSE(t.GetRunning());
  // Body leaves the group before it clears running_, so once the wait has succeeded the count must
  // already be down.
  EXPECT_EQ(group.GetRunningCount(), 0u);
}

TEST(OxThreadTest, SelfDestroyingThreadDeletesItself) {
  // Static because a local class cannot use the enclosing function's automatic variables; the
  // event is passed in by reference for the same reason.
  static std::atomic<bool> destroyed{false};
  class SelfDestroying : public OxThread {
   public:
    explicit SelfDestroying(OxEvent& done) : done_(done) {}
    // The flag is set before the post, so the test thread reads true as soon as its wait returns.
    ~SelfDestroying() override { destroyed = true; done_.Post(); }
    void Run() override {}

   private:
    OxEvent& done_;
  };
  OxEvent done;
  auto* t = new SelfDestroying(done);
  t->SetDestroySelfWhenFinished(true);
  t->Start();
  // Waits on the event and not on the thread, since the object behind t may already be gone.
  done.Wait();
  EXPECT_TRUE(destroyed.load());
}

// A thread that ends at once may delete itself before Start has returned; Start must
// not touch the object after the thread can run.
TEST(OxThreadTest, InstantlyFinishingSelfDestroyingThreadsAreSafe) {
  class Instant : public OxThread {
   public:
    explicit Instant(OxCountingSemaphore& done) : done_(done) {}
    ~Instant() override { done_.Post(); }
    void Run() override {}

   private:
    OxCountingSemaphore& done_;
  };
  constexpr int kThreads = 200;
  OxCountingSemaphore done;
  for (int i = 0; i < kThreads; ++i) {
    auto* t = new Instant(done);
    t->SetDestroySelfWhenFinished(true);
    ASSERT_TRUE(t->Start());
  }
  // One wait per thread holds the test until each destructor has posted, so none uses the
  // semaphore after it leaves scope. A final count of zero shows that no object posted twice.
  for (int i = 0; i < kThreads; ++i) done.Wait();
  EXPECT_EQ(done.GetCount(), 0);
}

// A waiter may delete the object as soon as it sees the signal, while the signalling
// thread may still be inside its signal call (the usual "done" hand-shake). The
// waiters poll, so they see the signal at the earliest moment.
TEST(OxSignalTest, ObjectMayBeDeletedAsSoonAsItsSignalIsSeen) {
  // Type-erased operations let one loop run the same race on four unrelated classes; each lambda
  // casts back to the type its own make created.
  struct Case {
    const char* name;
    std::function<void*()> make;
    std::function<void(void*)> signal;
    std::function<void(void*)> waitAndDelete;
  } cases[] = {
      {"OxEvent", [] { return static_cast<void*>(new OxEvent); },
       [](void* p) { static_cast<OxEvent*>(p)->Post(); },
       [](void* p) { while (!static_cast<OxEvent*>(p)->Posted()) {} delete static_cast<OxEvent*>(p); }},
      {"OxCountingSemaphore", [] { return static_cast<void*>(new OxCountingSemaphore); },
       [](void* p) { static_cast<OxCountingSemaphore*>(p)->Post(); },
       [](void* p) {
         while (!static_cast<OxCountingSemaphore*>(p)->Wait(0)) {}
         delete static_cast<OxCountingSemaphore*>(p);
       }},
      {"OxSleep", [] { return static_cast<void*>(new OxSleep); },
       [](void* p) { static_cast<OxSleep*>(p)->Wakeup(); },
       [](void* p) { while (!static_cast<OxSleep*>(p)->Sleep(0)) {} delete static_cast<OxSleep*>(p); }},
      {"OxStopFlag", [] { return static_cast<void*>(new OxStopFlag); },
       [](void* p) { static_cast<OxStopFlag*>(p)->Set(); },
       [](void* p) { while (!static_cast<OxStopFlag*>(p)->SleepUnlessSet(0)) {} delete static_cast<OxStopFlag*>(p); }},
  };
  for (const Case& c : cases) {
    // Destroying this vector at the end of each case joins the signallers, while the Case they
    // hold by reference is still alive.
    std::vector<std::unique_ptr<FunctionThread>> signallers;
    for (int i = 0; i < 100; ++i) {
      void* object = c.make();
      signallers.push_back(std::make_unique<FunctionThread>([&c, object] { c.signal(object); }));
      ASSERT_TRUE(signallers.back()->Start()) << c.name;
      // Runs without joining first, so the delete can overlap the tail of the signal call. A
      // hundred rounds per type give that overlap many chances.
      c.waitAndDelete(object);
    }
  }
}

TEST(OxCriticalSectionTest, IsRecursive) {
  OxCriticalSection cs;
  OxCriticalSectionLock a(cs);
  // The same thread locks a second time while the first lock is held; a non-recursive lock would
  // not get past this line.
  OxCriticalSectionLock b(cs);
  SUCCEED();
}

}  // namespace
