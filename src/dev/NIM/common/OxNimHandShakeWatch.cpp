/*
 * Stops connections whose hand-shake is still pending once a fixed time has passed. started_ keeps
 * the clock time of a Watch call until Done removes it, and the thread in Run scans the map after
 * each sleep. Callers and thread share that map under mutex_.
 */
#include "dev/NIM/common/OxNimHandShakeWatch.h"

#include "dev/NIM/common/OxNimConnection.h"
#include "platform/foundation/OxClock.h"
#include "platform/log/OxLogger.h"

OxNimHandShakeWatch::OxNimHandShakeWatch(int64_t deadlineMillis) : deadlineMillis_(deadlineMillis) {
  SetName("NimHandShakeWatch");
}

// The thread uses the mutex, the map and the sleeper, so it must have ended before these members
// are destroyed.
OxNimHandShakeWatch::~OxNimHandShakeWatch() { Stop(); }

void OxNimHandShakeWatch::Stop() {
  stopping_ = true;
  sleeper_.Wakeup();
  WaitForThread();
}

void OxNimHandShakeWatch::Watch(OxNimConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call for the same connection overwrites the time and so restarts its deadline.
  started_[connection] = OxClock::NowMillis();
}

void OxNimHandShakeWatch::Done(OxNimConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_.erase(connection);
}

size_t OxNimHandShakeWatch::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_.size();
}

void OxNimHandShakeWatch::Run() {
  while (!stopping_) {
    sleeper_.Sleep();
    // Tested again after the sleep, so a wake-up from Stop closes no connection.
    if (!stopping_) CloseExpired();
  }
}

void OxNimHandShakeWatch::CloseExpired() {
  auto& logger = oxlm::diag::OxLogger::GetLogger(OxNimConnection::kLoggerName);
  const int64_t now = OxClock::NowMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = started_.begin(); it != started_.end();) {
    if (now - it->second < deadlineMillis_) {
      ++it;
      continue;
    }
    // Held under the mutex: the connection's destructor calls Done, so it lives on
    // while it is stopped here.
    OX_LOG(logger, oxlm::diag::kLevelInformation,
           "Hand-shake not completed in time, closing connection to " << it->first->GetPeerAddress().ToString());
    it->first->Stop();
    it = started_.erase(it);
  }
}
