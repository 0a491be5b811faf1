#include "platform/foundation/OxSync.h"

#include <algorithm>

#include "platform/foundation/OxClock.h"

// ---- OxCountingSemaphore

// Signals notify while holding the lock: a waiter that sees the change may delete the
// object at once, so the signaller must be done with it by the time the lock is free.
void OxCountingSemaphore::Post(int64_t n) {
  std::lock_guard<std::mutex> g(mutex_);
  count_ += n;
  cv_.notify_all();
}

void OxCountingSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool OxCountingSemaphore::Wait(int64_t timeoutMillis) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!OxClock::WaitFor(cv_, lock, timeoutMillis, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

int64_t OxCountingSemaphore::GetCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return count_;
}

// ---- OxEvent

void OxEvent::Post() {
  std::lock_guard<std::mutex> g(mutex_);
  posted_ = true;
  cv_.notify_all();
}

bool OxEvent::Posted() {
  std::lock_guard<std::mutex> g(mutex_);
  return posted_;
}

void OxEvent::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  posted_ = false;
}

void OxEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return posted_; });
}

bool OxEvent::Wait(int64_t timeoutMillis) {
  std::unique_lock<std::mutex> lock(mutex_);
  return OxClock::WaitFor(cv_, lock, timeoutMillis, [this] { return posted_; });
}

// ---- OxSleep

bool OxSleep::Sleep(int64_t millis) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool woken = OxClock::WaitFor(cv_, lock, millis, [this] { return woken_; });
  woken_ = false;
  return woken;
}

void OxSleep::Wakeup() {
  std::lock_guard<std::mutex> g(mutex_);
  woken_ = true;
  cv_.notify_all();
}

// ---- OxStopFlag

void OxStopFlag::Set() {
  std::lock_guard<std::mutex> g(mutex_);
  set_ = true;
  cv_.notify_all();
}

void OxStopFlag::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  set_ = false;
}

bool OxStopFlag::SleepUnlessSet(int64_t millis) {
  std::unique_lock<std::mutex> lock(mutex_);
  return OxClock::WaitFor(cv_, lock, millis, [this] { return set_.load(); });
}

// ---- SleepWhileNotStopped

namespace {
constexpr int64_t kSliceSeconds = 5;
}

bool SleepWhileNotStopped(uint32_t seconds, const std::atomic<bool>& stop) {
  // Nobody notifies this condition: each slice ends by time and the flag is looked at
  // between slices, so a stop is noticed within one slice. The end is measured on the
  // clock, so a manual clock moved past it ends the whole sleep.
  static std::mutex mutex;
  static std::condition_variable_any cv;
  const int64_t end = OxClock::NowMillis() + int64_t{seconds} * 1000;
  for (int64_t now = OxClock::NowMillis(); now < end && !stop.load(); now = OxClock::NowMillis()) {
    std::unique_lock<std::mutex> lock(mutex);
    OxClock::WaitUntil(cv, lock, std::min(end, now + kSliceSeconds * 1000), [&stop] { return stop.load(); });
  }
  return stop.load();
}

bool SleepWhileNotStopped(uint32_t seconds, OxStopFlag& stop) {
  const int64_t end = OxClock::NowMillis() + int64_t{seconds} * 1000;
  for (int64_t now = OxClock::NowMillis(); now < end && !stop.IsSet(); now = OxClock::NowMillis()) {
    stop.SleepUnlessSet(std::min(end - now, int64_t{kSliceSeconds} * 1000));
  }
  return stop.IsSet();
}
