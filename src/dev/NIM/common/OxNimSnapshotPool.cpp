#include "dev/NIM/common/OxNimSnapshotPool.h"

OxNimSnapshotPool::OxNimSnapshotPool(OxNimUserMap& map, size_t maxLive)
    : map_(map), maxLive_(maxLive == 0 ? 1 : maxLive) {}

std::shared_ptr<const OxNimSnapshotPool::Snapshot> OxNimSnapshotPool::Acquire(uint64_t sequence,
                                                                               const std::atomic<bool>& stopped) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopped.load()) return nullptr;
    // A strong reference is taken only when it is handed out: dropping the last one
    // here would run Release under this mutex.
    if (newestSequence_ >= sequence) {
      if (std::shared_ptr<const Snapshot> newest = newest_.lock()) return newest;
    }
    if (live_ < maxLive_) break;
    ++waiting_;
    changed_.wait(lock);
    --waiting_;
  }
  // Encoded under the pool's mutex: connections asking meanwhile share the result.
  std::shared_ptr<Snapshot> taken = map_.TakeTransferSnapshot();
  ++live_;
  ++taken_;
  Snapshot* raw = taken.get();
  // The pool's own reference keeps the bytes; the holders' count decides when they go.
  std::shared_ptr<const Snapshot> held(raw, [this, taken](const Snapshot* s) mutable {
    Release(s);
    taken.reset();
  });
  newest_ = held;
  newestSequence_ = raw->sequence;
  return held;
}

void OxNimSnapshotPool::Release(const Snapshot*) {
  std::lock_guard<std::mutex> lock(mutex_);
  --live_;
  changed_.notify_all();
}

void OxNimSnapshotPool::WakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

size_t OxNimSnapshotPool::GetLive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

uint64_t OxNimSnapshotPool::GetTaken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

size_t OxNimSnapshotPool::GetWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}
