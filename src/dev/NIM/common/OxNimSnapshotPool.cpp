#include "dev/NIM/common/OxNimSnapshotPool.h"

#include <algorithm>

#include "dev/NIM/common/OxNimConnection.h"
#include "platform/foundation/OxClock.h"

OxNimSnapshotPool::OxNimSnapshotPool(OxNimUserMap& map, size_t maxLive)
    : map_(map), maxLive_(maxLive == 0 ? 1 : maxLive) {}

std::shared_ptr<const OxNimSnapshotPool::Snapshot> OxNimSnapshotPool::Acquire(uint64_t sequence,
                                                                               const std::atomic<bool>& stopped,
                                                                               OxNimConnection* holder) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopped.load()) return nullptr;
    // A strong reference is taken only when it is handed out: dropping the last one
    // here would run Release under this mutex.
    if (newestSequence_ >= sequence) {
      if (std::shared_ptr<const Snapshot> newest = newest_.lock()) {
        for (Live& live : live_) {
          if (live.snapshot == newest.get() && holder != nullptr) live.holders.push_back(holder);
        }
        return newest;
      }
    }
    if (live_.size() < maxLive_) break;
    const auto oldest = std::min_element(live_.begin(), live_.end(),
                                         [](const Live& a, const Live& b) { return a.takenMillis < b.takenMillis; });
    const int64_t evictAt = oldest->takenMillis + kMaxHoldMillis;
    const bool evicted = oldest->holders.empty();  // taken back already: its release is coming
    if (!evicted && OxClock::NowMillis() >= evictAt) {
      EvictOldestLocked();
      continue;
    }
    ++waiting_;
    const uint64_t seen = generation_;
    auto woken = [&] { return stopped.load() || generation_ != seen; };
    if (evicted) {
      changed_.wait(lock, woken);
    } else {
      OxClock::WaitUntil(changed_, lock, evictAt, woken);
    }
    --waiting_;
  }
  // Encoded under the pool's mutex: connections asking meanwhile share the result.
  std::shared_ptr<Snapshot> taken = map_.TakeTransferSnapshot();
  ++taken_;
  Snapshot* raw = taken.get();
  live_.push_back(Live{raw, OxClock::NowMillis(), {}});
  if (holder != nullptr) live_.back().holders.push_back(holder);
  // The pool's own reference keeps the bytes; the holders' count decides when they go.
  std::shared_ptr<const Snapshot> held(raw, [this, taken](const Snapshot* s) mutable {
    Release(s);
    taken.reset();
  });
  newest_ = held;
  newestSequence_ = raw->sequence;
  return held;
}

void OxNimSnapshotPool::EvictOldestLocked() {
  auto oldest = std::min_element(live_.begin(), live_.end(),
                                 [](const Live& a, const Live& b) { return a.takenMillis < b.takenMillis; });
  // Each holder is registered until its transfer ends, so it is alive here; closing its
  // socket ends the transfer, which then leaves and drops the snapshot.
  for (OxNimConnection* holder : oldest->holders) holder->EvictFromTransfer();
  oldest->holders.clear();
}

void OxNimSnapshotPool::Leave(const Snapshot* snapshot, OxNimConnection* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Live& live : live_) {
    if (live.snapshot == snapshot) std::erase(live.holders, holder);
  }
}

void OxNimSnapshotPool::Release(const Snapshot* snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(live_, [snapshot](const Live& live) { return live.snapshot == snapshot; });
  ++generation_;
  changed_.notify_all();
}

void OxNimSnapshotPool::WakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  changed_.notify_all();
}

size_t OxNimSnapshotPool::GetLive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

uint64_t OxNimSnapshotPool::GetTaken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

size_t OxNimSnapshotPool::GetWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}
