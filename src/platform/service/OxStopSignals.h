#pragma once
// SIGINT and SIGTERM as stop requests, and the console's wait for quit.
//
// The constructor blocks both signals in the calling thread (threads it starts later
// inherit that) and watches them on a thread of its own: every arrival calls
// `onSignal` with the signal number on that thread, then wakes WaitForQuit. Create it
// on the main thread before other threads start. The destructor ends the watcher and
// restores the signal mask.
//
// WaitForQuit returns when a byte arrives on standard input, at end of input (a closed
// or redirected stdin), on a read error, or after a stop signal; it never spins.
#include <atomic>
#include <functional>
#include <thread>

class OxStopSignals {
 public:
  enum class Reason { kInput, kEndOfInput, kSignal, kError };

  explicit OxStopSignals(std::function<void(int)> onSignal);
  ~OxStopSignals();
  OxStopSignals(const OxStopSignals&) = delete;
  OxStopSignals& operator=(const OxStopSignals&) = delete;

  // One thread at a time.
  Reason WaitForQuit();
  bool SignalArrived() const { return arrived_.load(); }

 private:
  void Watch();
  std::function<void(int)> onSignal_;
  int signalFd_ = -1;
  int wakeFd_ = -1;   // written when a signal arrived
  int stopFd_ = -1;   // written by the destructor
  std::atomic<bool> arrived_{false};
  bool restoreMask_ = false;
  unsigned char oldMask_[128] = {};
  std::thread watcher_;
};
