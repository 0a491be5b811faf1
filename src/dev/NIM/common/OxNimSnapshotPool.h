#pragma once
// The snapshots that the agent's full transfers send, shared between connections and
// limited in number, so that the memory held by transfers in progress is bounded
// whatever the peers do: at most `maxLive` encoded snapshots exist at a time (each
// about 4 + 2 + 10 bytes per entry plus two per user code unit, e.g. about 40 MB at
// 10^6 entries of 12-unit users).
//
// A connection asks for a snapshot that holds every change made before it joined the
// map's listeners (later ones it sends itself): the newest snapshot when it does,
// else a new one. While `maxLive` snapshots are held and none will do, it waits until
// a transfer ends (a peer that stops acknowledging is closed by the deadline watch)
// or the connection stops. Once the oldest snapshot has been held for
// kMaxHoldMillis (OxClock) while a transfer waits, its holders are closed, so peers
// that acknowledge just in time cannot keep new services waiting for ever.
//
// Owned by the collector; it outlives every connection. Threads: any. The pool's mutex
// is taken before the map lock (a new snapshot is encoded under both), never the other
// way round; an eviction closes holders' sockets under it (which never blocks).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dev/NIM/common/OxNimUserMap.h"

class OxNimConnection;

class OxNimSnapshotPool {
 public:
  using Snapshot = OxNimUserMap::TransferSnapshot;
  static constexpr size_t kDefaultMaxLive = 2;
  static constexpr int64_t kMaxHoldMillis = 600'000;

  explicit OxNimSnapshotPool(OxNimUserMap& map, size_t maxLive = kDefaultMaxLive);
  OxNimSnapshotPool(const OxNimSnapshotPool&) = delete;
  OxNimSnapshotPool& operator=(const OxNimSnapshotPool&) = delete;

  // A snapshot whose change sequence is at least `sequence`, held by `holder` until
  // Leave; null once `stopped` is set (WakeAll makes a waiter look at it).
  std::shared_ptr<const Snapshot> Acquire(uint64_t sequence, const std::atomic<bool>& stopped,
                                          OxNimConnection* holder);
  // The holder's transfer has ended (call before dropping the snapshot).
  void Leave(const Snapshot* snapshot, OxNimConnection* holder);
  void WakeAll();

  size_t GetLive();
  uint64_t GetTaken();    // snapshots encoded so far
  size_t GetWaiting();    // connections waiting for one

 private:
  struct Live {
    const Snapshot* snapshot;
    int64_t takenMillis;
    std::vector<OxNimConnection*> holders;
  };
  void Release(const Snapshot* snapshot);
  void EvictOldestLocked();

  OxNimUserMap& map_;
  const size_t maxLive_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::weak_ptr<const Snapshot> newest_;
  uint64_t newestSequence_ = 0;
  std::vector<Live> live_;
  uint64_t generation_ = 0;  // moves on every release and wake-up
  size_t waiting_ = 0;
  uint64_t taken_ = 0;
};
