#include "platform/foundation/OxClock.h"

#include <algorithm>
#include <atomic>
#include <set>

namespace {

struct ClockState {
  std::mutex mutex;  // guards waiters; the time values are atomics
  std::multiset<std::condition_variable_any*> waiters;
  std::atomic<bool> manual{false};
  std::atomic<int64_t> manualMillis{0};
  std::atomic<uint64_t> generation{0};
  std::atomic<int> timedWaiters{0};
};

ClockState& State() {
  static ClockState* state = new ClockState;  // never destroyed: threads may outlive statics
  return *state;
}

int64_t SystemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void WakeAll() {
  ClockState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  for (auto* cv : s.waiters) cv->notify_all();
}

// With a manual clock a waiter also re-checks on a short real-time slice, so a
// notification that races with its registration is never lost for long.
constexpr int64_t kManualRecheckMillis = 20;
// Real waits are cut into slices so a switch to or from the manual clock is noticed.
constexpr int64_t kSystemSliceMillis = 1000;

}  // namespace

int64_t OxClock::NowMillis() {
  ClockState& s = State();
  return s.manual.load() ? s.manualMillis.load() : SystemMillis();
}

uint32_t OxClock::NowSeconds() { return static_cast<uint32_t>(NowMillis() / 1000); }

void OxClock::UseManual(int64_t startMillis) {
  ClockState& s = State();
  s.manualMillis = startMillis;
  s.manual = true;
  ++s.generation;
  WakeAll();
}

void OxClock::UseSystem() {
  ClockState& s = State();
  s.manual = false;
  ++s.generation;
  WakeAll();
}

bool OxClock::IsManual() { return State().manual.load(); }

void OxClock::Advance(int64_t millis) {
  ClockState& s = State();
  s.manualMillis += millis;
  ++s.generation;
  WakeAll();
}

void OxClock::Set(int64_t millis) {
  ClockState& s = State();
  s.manualMillis = millis;
  ++s.generation;
  WakeAll();
}

uint64_t OxClock::Generation() { return State().generation.load(); }

int OxClock::TimedWaiters() { return State().timedWaiters.load(); }

bool OxClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                        int64_t deadlineMillis, const std::function<bool()>& pred) {
  ClockState& s = State();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.waiters.insert(&cv);
  }
  ++s.timedWaiters;
  bool result = false;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    int64_t remaining = deadlineMillis - NowMillis();
    if (remaining <= 0) break;
    int64_t slice = s.manual.load() ? kManualRecheckMillis : std::min(remaining, kSystemSliceMillis);
    cv.wait_for(lock, std::chrono::milliseconds(slice));
  }
  --s.timedWaiters;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.waiters.erase(s.waiters.find(&cv));
  }
  return result;
}
