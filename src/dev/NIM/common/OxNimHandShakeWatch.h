#pragma once
// Closes agent-link connections whose peer has not completed the hand-shake (version,
// polling status, password) within a deadline, so that peers which connect and then
// say nothing cannot hold every connection slot of the agent.
//
// The collector owns one watch: Start after construction, Stop before the server stops.
// Watch is called for each accepted connection before it runs; Done when its
// hand-shake ended (either way) and again, harmlessly, when it is destroyed. The
// deadline is measured by OxClock; the watch thread looks once a second.
//
// Threads: Watch, Done and Pending from any thread. The watch mutex is taken alone or
// before a connection's Stop, which never blocks; a connection must not hold its own
// lock when it calls Done.
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"

class OxNimConnection;

class OxNimHandShakeWatch : private OxThread {
 public:
  static constexpr int64_t kDefaultDeadlineMillis = 60'000;

  explicit OxNimHandShakeWatch(int64_t deadlineMillis = kDefaultDeadlineMillis);
  ~OxNimHandShakeWatch() override;
  OxNimHandShakeWatch(const OxNimHandShakeWatch&) = delete;
  OxNimHandShakeWatch& operator=(const OxNimHandShakeWatch&) = delete;

  using OxThread::Start;
  // Ends the watch thread and waits for it; connections still pending stay open.
  void Stop() override;

  void Watch(OxNimConnection* connection);
  void Done(OxNimConnection* connection);
  size_t Pending();

 private:
  void Run() override;
  void CloseExpired();

  const int64_t deadlineMillis_;
  std::mutex mutex_;
  std::map<OxNimConnection*, int64_t> started_;  // connection -> accept time (clock ms)
  OxSleep sleeper_{1000};
  std::atomic<bool> stopping_{false};
};
