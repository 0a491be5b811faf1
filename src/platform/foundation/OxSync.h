#pragma once
// Locks, events and sleepers. Every timed wait is measured by OxClock, so a manual
// clock drives them in tests. All classes are thread-safe and not copyable. A signal
// (Post, Wakeup, Set) is done with its object once the lock is free, so a waiter may
// delete the object as soon as its wait returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

// Recursive mutex. Lock/Unlock may nest on one thread.
class OxCriticalSection {
 public:
  OxCriticalSection() = default;
  OxCriticalSection(const OxCriticalSection&) = delete;
  OxCriticalSection& operator=(const OxCriticalSection&) = delete;
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  bool TryLock() { return mutex_.try_lock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Scoped hold of an OxCriticalSection.
class OxCriticalSectionLock {
 public:
  explicit OxCriticalSectionLock(OxCriticalSection& cs) : cs_(cs) { cs_.Lock(); }
  ~OxCriticalSectionLock() { cs_.Unlock(); }
  OxCriticalSectionLock(const OxCriticalSectionLock&) = delete;
  OxCriticalSectionLock& operator=(const OxCriticalSectionLock&) = delete;

 private:
  OxCriticalSection& cs_;
};

// Named readers-writer lock (not recursive). The name is for diagnostics only.
class OxRWMutex {
 public:
  explicit OxRWMutex(std::string name = {}) : name_(std::move(name)) {}
  OxRWMutex(const OxRWMutex&) = delete;
  OxRWMutex& operator=(const OxRWMutex&) = delete;
  void ReadLock() { mutex_.lock_shared(); }
  void ReadUnlock() { mutex_.unlock_shared(); }
  void WriteLock() { mutex_.lock(); }
  void WriteUnlock() { mutex_.unlock(); }
  const std::string& GetName() const { return name_; }

 private:
  std::string name_;
  std::shared_mutex mutex_;
};

class OxReadLock {
 public:
  explicit OxReadLock(OxRWMutex& m) : m_(m) { m_.ReadLock(); }
  ~OxReadLock() { m_.ReadUnlock(); }
  OxReadLock(const OxReadLock&) = delete;
  OxReadLock& operator=(const OxReadLock&) = delete;

 private:
  OxRWMutex& m_;
};

class OxWriteLock {
 public:
  explicit OxWriteLock(OxRWMutex& m) : m_(m) { m_.WriteLock(); }
  ~OxWriteLock() { m_.WriteUnlock(); }
  OxWriteLock(const OxWriteLock&) = delete;
  OxWriteLock& operator=(const OxWriteLock&) = delete;

 private:
  OxRWMutex& m_;
};

class OxCountingSemaphore {
 public:
  explicit OxCountingSemaphore(int64_t initial = 0) : count_(initial) {}
  OxCountingSemaphore(const OxCountingSemaphore&) = delete;
  OxCountingSemaphore& operator=(const OxCountingSemaphore&) = delete;
  void Post(int64_t n = 1);
  void Release(int64_t n = 1) { Post(n); }
  // Takes one count, waiting without limit.
  void Wait();
  // Takes one count, waiting at most `timeoutMillis`; false on time-out.
  bool Wait(int64_t timeoutMillis);
  int64_t GetCount();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int64_t count_;
};

// Manual-reset event: Post sets it and wakes every waiter; it stays set until Reset.
class OxEvent {
 public:
  explicit OxEvent(bool initiallyPosted = false) : posted_(initiallyPosted) {}
  OxEvent(const OxEvent&) = delete;
  OxEvent& operator=(const OxEvent&) = delete;
  void Post();
  bool Posted();
  void Reset();
  void Wait();
  // True if posted within `timeoutMillis` (measured by OxClock).
  bool Wait(int64_t timeoutMillis);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool posted_;
};

// A sleeper with a fixed period: Sleep waits for the period (or a given interval)
// unless Wakeup ends it early. A Wakeup with nobody sleeping makes the next Sleep
// return at once (it is remembered once).
class OxSleep {
 public:
  explicit OxSleep(int64_t periodMillis = 0) : periodMillis_(periodMillis) {}
  OxSleep(const OxSleep&) = delete;
  OxSleep& operator=(const OxSleep&) = delete;
  // Returns true when woken by Wakeup, false when the interval passed.
  bool Sleep() { return Sleep(periodMillis_); }
  bool Sleep(int64_t millis);
  void Wakeup();
  void SetPeriod(int64_t millis) { periodMillis_ = millis; }
  int64_t GetPeriod() const { return periodMillis_; }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool woken_ = false;
  std::atomic<int64_t> periodMillis_;
};

// A stop flag with a wake-up for sleepers, shared by a thread and its owner.
class OxStopFlag {
 public:
  OxStopFlag() = default;
  OxStopFlag(const OxStopFlag&) = delete;
  OxStopFlag& operator=(const OxStopFlag&) = delete;
  void Set();
  void Clear();
  bool IsSet() const { return set_.load(); }
  // Sleeps up to `millis`; returns early (true) when the flag is set.
  bool SleepUnlessSet(int64_t millis);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable_any cv_;
};

// Sleeps `seconds` in slices of at most 5 seconds and returns early when `stop` is
// set; a stop is noticed within one slice (at once with OxStopFlag). Returns true
// when it returned because of the stop.
bool SleepWhileNotStopped(uint32_t seconds, const std::atomic<bool>& stop);
bool SleepWhileNotStopped(uint32_t seconds, OxStopFlag& stop);
