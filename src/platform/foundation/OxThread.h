#pragma once
// Threads. An OxRunnable is work; an OxThread runs a runnable (itself by default) on
// an OS thread of its own and belongs to an OxThreadGroup.
//
// Ownership: the owner calls Start, later Stop (the subclass's way to ask Run to end)
// and WaitForThread, then deletes the object. A thread set to destroy itself when
// finished deletes its OxThread object after Run returns; its owner must not touch it
// after Start. An exception escaping Run is caught and logged to standard error; it
// never leaves the thread. The destructor joins a thread that is still running (the
// owner should have stopped it first) so no thread outlives its object.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/foundation/OxSync.h"

class OxRunnable {
 public:
  virtual ~OxRunnable() = default;
  virtual void Run() = 0;
  // Asks Run to end soon; must be safe to call from any thread, any number of times.
  virtual void Stop() {}
};

class OxThreadGroup;

class OxThread : public OxRunnable {
 public:
  // Runs `runnable` (not owned) when given, else this object's own Run.
  explicit OxThread(OxRunnable* runnable = nullptr, OxThreadGroup* group = nullptr);
  ~OxThread() override;
  OxThread(const OxThread&) = delete;
  OxThread& operator=(const OxThread&) = delete;

  void Run() override {}
  // Starts the OS thread. Returns false when it is already started or cannot start.
  virtual bool Start();
  // True from Start until Run has returned.
  bool GetRunning() const { return running_.load(); }
  void SetDestroySelfWhenFinished(bool destroy) { destroySelf_ = destroy; }
  bool GetDestroySelfWhenFinished() const { return destroySelf_; }
  // Waits until Run has returned (joins). `timeoutMillis` < 0 waits without limit;
  // returns false when the thread is still running at the time-out. Not for
  // self-destroying threads. Calling it from the thread itself returns false.
  bool WaitForThread(int64_t timeoutMillis = -1);
  void SetLocalData(void* data) { localData_ = data; }
  void* GetLocalData() const { return localData_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& GetName() const { return name_; }

  static void Sleep(int64_t millis);  // measured by OxClock
  static void YieldThread();
  static uint64_t ThisThreadId();

 private:
  void Body();
  OxRunnable* runnable_;
  OxThreadGroup* group_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  bool destroySelf_ = false;
  void* localData_ = nullptr;
  std::string name_;
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  std::mutex joinMutex_;
  // Held by Start until thread_ is assigned; Body waits for it, so a thread that ends
  // and deletes itself at once never races with that assignment.
  std::mutex startMutex_;
};

// The set of live threads of a group; the default group holds every thread not given
// another. Thread-safe.
class OxThreadGroup {
 public:
  explicit OxThreadGroup(std::string name) : name_(std::move(name)) {}
  OxThreadGroup(const OxThreadGroup&) = delete;
  OxThreadGroup& operator=(const OxThreadGroup&) = delete;
  static OxThreadGroup& GetDefaultThreadGroup();
  size_t GetRunningCount();
  const std::string& GetName() const { return name_; }

 private:
  friend class OxThread;
  void Add(OxThread* t);
  void Remove(OxThread* t);
  std::string name_;
  std::mutex mutex_;
  std::set<OxThread*> threads_;
};
