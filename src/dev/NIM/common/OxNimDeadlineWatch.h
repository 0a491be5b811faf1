#pragma once
// Closes agent-link connections whose peer keeps a step waiting beyond a deadline:
// the hand-shake (version, polling status, password) not completed, or a batch of the
// full transfer not acknowledged. Peers that connect and say nothing, or take the
// map's snapshot and never acknowledge, thus hold a connection slot and its memory
// for at most the deadline.
//
// The collector owns one watch: Start after construction, Stop before the server stops.
// Watch (re)arms the deadline of a connection for a step, from now; Done ends it (also
// harmlessly when nothing is armed, as the connection's destructor does). The
// deadline is measured by OxClock; the watch thread looks once a second.
//
// Threads: Watch, Done and Pending from any thread. The watch mutex is taken alone or
// before a connection's Stop, which never blocks; a connection must not hold its own
// lock when it calls Done.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"

class OxNimConnection;

class OxNimDeadlineWatch : private OxThread {
 public:
  static constexpr int64_t kDefaultDeadlineMillis = 60'000;
  enum class Step { HandShake, Acknowledgement };

  explicit OxNimDeadlineWatch(int64_t deadlineMillis = kDefaultDeadlineMillis);
  ~OxNimDeadlineWatch() override;
  OxNimDeadlineWatch(const OxNimDeadlineWatch&) = delete;
  OxNimDeadlineWatch& operator=(const OxNimDeadlineWatch&) = delete;

  using OxThread::Start;
  // Ends the watch thread and waits for it; connections still armed stay open.
  void Stop() override;

  void Watch(OxNimConnection* connection, Step step);
  void Done(OxNimConnection* connection);
  // Connections armed for `step`.
  size_t Pending(Step step);

 private:
  struct Armed {
    int64_t sinceMillis;
    Step step;
  };
  void Run() override;
  void CloseExpired();

  const int64_t deadlineMillis_;
  std::mutex mutex_;
  std::map<OxNimConnection*, Armed> armed_;
  OxSleep sleeper_{1000};
  std::atomic<bool> stopping_{false};
};
