#pragma once
// The process-wide clock. Every reading of "now" in this system goes through it, and
// every timed wait of the foundation is measured against it, so tests can switch to a
// manual clock, set it and advance it: waits whose deadline passes wake at once.
//
// Thread-safe. Switching modes while threads wait is allowed (they re-evaluate).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class OxClock {
 public:
  // Milliseconds and seconds since 1970-01-01 UTC.
  static int64_t NowMillis();
  static uint32_t NowSeconds();

  // Test control. UseManual starts a manual clock at `startMillis`; Advance and Set
  // move it and wake every waiter. UseSystem returns to the real clock.
  static void UseManual(int64_t startMillis);
  static void UseSystem();
  static bool IsManual();
  static void Advance(int64_t millis);
  static void Set(int64_t millis);
  // A counter that moves whenever the manual clock moves (tests use it to see that a
  // waiter has registered before they advance).
  static uint64_t Generation();
  // Number of threads currently blocked in a timed wait of the clock.
  static int TimedWaiters();

  // Waits on `cv` with `lock` held until `pred()` is true or the clock reaches
  // `deadlineMillis`. Returns pred() at the end. `cv` must be notified by whoever makes
  // pred true; the clock itself wakes the waiter when the deadline passes.
  static bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                        int64_t deadlineMillis, const std::function<bool()>& pred);
  static bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      int64_t timeoutMillis, const std::function<bool()>& pred) {
    return WaitUntil(cv, lock, NowMillis() + timeoutMillis, pred);
  }
};

// RAII switch to a manual clock for a test; restores the system clock on exit.
class OxManualClockScope {
 public:
  explicit OxManualClockScope(int64_t startMillis = 1'700'000'000'000LL) { OxClock::UseManual(startMillis); }
  ~OxManualClockScope() { OxClock::UseSystem(); }
  OxManualClockScope(const OxManualClockScope&) = delete;
  OxManualClockScope& operator=(const OxManualClockScope&) = delete;
};
