/*
 * Limits how long a connection may stay in a waiting step. Watch records the clock time and the
 * step in armed_, and Done removes the entry. A background thread wakes from sleeper_, compares
 * the entries with the deadline, then stops and drops the overdue connections. Callers and thread
 * share the map under mutex_.
 */
#include "dev/NIM/common/OxNimDeadlineWatch.h"

#include "dev/NIM/common/OxNimConnection.h"
#include "platform/foundation/OxClock.h"
#include "platform/log/OxLogger.h"

OxNimDeadlineWatch::OxNimDeadlineWatch(int64_t deadlineMillis) : deadlineMillis_(deadlineMillis) {
  SetName("NimDeadlineWatch");
}

OxNimDeadlineWatch::~OxNimDeadlineWatch() { Stop(); }

void OxNimDeadlineWatch::Stop() {
  // Set before the wake-up, so the woken thread sees the flag and does not go back to sleep.
  stopping_ = true;
  sleeper_.Wakeup();
  WaitForThread();
}

void OxNimDeadlineWatch::Watch(OxNimConnection* connection, Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_[connection] = Armed{OxClock::NowMillis(), step};
}

void OxNimDeadlineWatch::Done(OxNimConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_.erase(connection);
}

size_t OxNimDeadlineWatch::Pending(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& [connection, armed] : armed_) count += armed.step == step ? 1 : 0;
  return count;
}

void OxNimDeadlineWatch::Run() {
  while (!stopping_) {
    sleeper_.Sleep();
    if (!stopping_) CloseExpired();
  }
}

void OxNimDeadlineWatch::CloseExpired() {
  auto& logger = oxlm::diag::OxLogger::GetLogger(OxNimConnection::kLoggerName);
  const int64_t now = OxClock::NowMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = armed_.begin(); it != armed_.end();) {
    // With a deadline of 60,000 ms, an entry armed at 5,000 stays at 64,999 and is closed by the
    // first scan from 65,000 on.
    if (now - it->second.sinceMillis < deadlineMillis_) {
      ++it;
      continue;
    }
    // Held under the mutex: the connection's destructor calls Done, so it lives on
    // while it is stopped here.
    const char* what = it->second.step == Step::HandShake ? "Hand-shake not completed in time"
                                                          : "Transfer batch not acknowledged in time";
    OX_LOG(logger, oxlm::diag::kLevelInformation,
           what << ", closing connection to " << it->first->GetPeerAddress().ToString());
    // Erased here through the iterator and not by Done, which would lock the non-recursive mutex_
    // a second time on this thread.
    it->first->Stop();
    it = armed_.erase(it);
  }
}
