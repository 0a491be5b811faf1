#pragma once
// One agent-link connection on the agent's side: the hand-shake, the full transfer of
// the user map, then every change of the map as incremental records.
//
// Two kinds:
//  - OxNimBasicConnection (agent without a workstation poller): sends additions and
//    removals in the order of the map's changes; wakes on a semaphore; never reads
//    after the full transfer.
//  - OxNimDcAgentConnection (agent with a poller): sends additions only, at most 100
//    per wake-up, dropping an addition that is removed before it went out; waits on
//    three events (map, socket readable or closed, stop) and hands every
//    workstation-polling request it reads to the poller.
//
// Lifetime: the collector's server creates a connection for an accepted socket, runs
// Run on a thread of its own and deletes the object after Run returned. A connection
// listens to the map from its construction to its destruction; changes made meanwhile
// are held and sent after the full transfer (some may then arrive twice, which the
// map's insert rules make harmless). A connection whose held changes exceed
// kMaxPendingRecords (a client that stopped reading) closes its socket and ends; the
// client reconnects and gets a full transfer.
//
// Threads: Run on the connection's own thread (all socket reads and writes). The
// listener calls (AddRecord, RemoveRecord) come from the threads that change the map
// and only append under the connection lock and wake the connection thread. Stop may
// come from any thread and never blocks. Lock order: map lock, callback lock,
// connection lock; the connection thread never holds the map lock and the connection
// lock together.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "dev/NIM/common/OxNimPoller.h"
#include "dev/NIM/common/OxNimUserEntry.h"
#include "dev/NIM/common/OxNimUserMapCallback.h"
#include "platform/comm/OxPELLETPassword.h"
#include "platform/foundation/OxBStream.h"
#include "platform/foundation/OxSync.h"
#include "platform/log/OxLogger.h"
#include "platform/net/OxSelect.h"
#include "platform/net/OxTcpServer.h"

class OxNimDeadlineWatch;
class OxNimSnapshotPool;
class OxNimUserMap;

class OxNimConnection : public OxTcpConnection, public OxNimUserMapCallback {
 public:
  static constexpr const char* kLoggerName = "NIM.NimUtils.OxNimConnection";
  // Held changes beyond which a connection gives up on a client that does not read.
  static constexpr size_t kMaxPendingRecords = 1'000'000;

  OxNimConnection(std::unique_ptr<OxTcpSocket> socket, OxNimUserMap* map, const OxPELLETPassword& password,
                  OxNimPoller* poller);
  ~OxNimConnection() override;

  void Run() override = 0;
  // Closes the socket (a blocked read or write returns) and sets the stopped flag.
  void Stop() override;

  // Listener: appends a RECORD_ADD (with the given type, timeout and timestamp) or a
  // RECORD_REMOVE to the record buffer under the connection lock.
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type, int32_t timestamp,
                 int32_t timeout) override;
  void RemoveRecord(const OxInetAddress& address, int32_t type) override;

  // The agent's side of the hand-shake (version, polling status, password); each true
  // on success. A read that breaks throws out of DoHandShake.
  bool DoHandShake();
  bool SendWksPollingStatus();
  bool NegotiateAuthentication();
  // The full transfer of the map (a snapshot from the pool when one is set, else a
  // snapshot of its own), then a flush; true on success. Each batch must be
  // acknowledged within the watch's deadline.
  bool SendAllUserData();

  bool IsStopped() const { return stopped_.load(); }
  // Closes the link of a transfer that held its snapshot too long while others waited
  // (the snapshot pool calls it under its mutex; it never calls back into the pool).
  void EvictFromTransfer();
  // Lowers the limit of held changes (for tests); set before the connection runs.
  void SetMaxPendingRecords(size_t limit) { maxPendingRecords_ = limit; }
  // Puts the connection under the collector's deadlines (hand-shake, then each
  // acknowledgement of the full transfer); set before it runs.
  void SetDeadlineWatch(OxNimDeadlineWatch* watch);
  // Takes the full transfer's snapshot from the collector's pool; set before it runs.
  void SetSnapshotPool(OxNimSnapshotPool* pool) { snapshotPool_ = pool; }
  void PrintSelf(std::ostream& out, int level) override;

 protected:
  // Joins the map's listeners; called last by the constructor of the concrete kind,
  // so that no change reaches a half-built object.
  void RegisterWithMap();
  // Leaves the map's listeners (waits for a listener call in progress); called first
  // by the destructor of the concrete kind.
  void UnregisterFromMap();
  // Leaves the deadline watch; called first by the destructor of the concrete kind,
  // so the watch never stops a half-destroyed object.
  void LeaveDeadlineWatch();
  // Takes the bytes of the record buffer (under the connection lock) and writes them
  // to the socket in one write, outside the lock.
  void SendPendingRecords();
  // Ends a connection whose client does not keep up: the socket is closed.
  void GiveUpOnSlowClient();
  void CloseSocket();

  OxNimUserMap* map_;
  OxCriticalSection connectionLock_;
  std::atomic<bool> stopped_{false};
  OxStringDevice recordBuffer_;  // guarded by connectionLock_
  OxBStream recordStream_{recordBuffer_};
  size_t pendingRecords_ = 0;  // guarded by connectionLock_
  size_t maxPendingRecords_ = kMaxPendingRecords;
  bool overflowed_ = false;    // guarded by connectionLock_
  OxPELLETPassword password_;
  OxNimPoller* poller_;
  OxBStream socketStream_;
  oxlm::diag::OxLogger& logger_;

 private:
  std::atomic<bool> registered_{false};
  uint64_t registeredSequence_ = 0;  // the map's change sequence after joining
  OxNimDeadlineWatch* deadlineWatch_ = nullptr;
  OxNimSnapshotPool* snapshotPool_ = nullptr;
};

class OxNimBasicConnection : public OxNimConnection {
 public:
  OxNimBasicConnection(std::unique_ptr<OxTcpSocket> socket, OxNimUserMap* map, const OxPELLETPassword& password);
  ~OxNimBasicConnection() override;

  void Run() override;
  void Stop() override;
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type, int32_t timestamp,
                 int32_t timeout) override;
  void RemoveRecord(const OxInetAddress& address, int32_t type) override;

 private:
  OxCountingSemaphore semaphore_{0};
};

class OxNimDcAgentConnection : public OxNimConnection {
 public:
  // Records sent per wake-up at most.
  static constexpr size_t kMaxRecordsPerPush = 100;
  // Polling requests handled per wake-up at most; the rest wait for the next pass.
  static constexpr size_t kMaxRequestsPerWake = 1024;

  OxNimDcAgentConnection(std::unique_ptr<OxTcpSocket> socket, OxNimUserMap* map, const OxPELLETPassword& password,
                         OxNimPoller* poller);
  ~OxNimDcAgentConnection() override;

  void Run() override;
  void Stop() override;
  // Queues the addition (entry with the given type, timeout and timestamp) and
  // signals the map event.
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type, int32_t timestamp,
                 int32_t timeout) override;
  // Drops the first queued addition of that address and type, if any; no removal is
  // ever sent on this kind.
  void RemoveRecord(const OxInetAddress& address, int32_t type) override;

  // Sends up to 100 queued additions in one write; returns how many stay queued. The
  // map event is reset (under the connection lock) when none stay.
  size_t PushDcAgentRecordToNimService();
  // Reads the polling requests that are waiting (8 bytes each) and hands those with the
  // request opcode to the poller; true when nothing more is waiting, false when the
  // peer closed or a read or select failed.
  bool ProcessWorkStationPollingRequest();

  // Additions queued and not dropped.
  size_t GetQueueLength();
  // Whether the map event is signalled (queued additions wait); for tests.
  bool IsMapEventSignalled() const { return mapEvent_.IsSignalled(); }

 private:
  // The record queue, in the order of the map's changes. A dropped addition stays as a
  // hole until it reaches the front; the index finds the oldest live addition of an
  // (address, type) without a scan, because removals come with the map and callback
  // locks held.
  struct Queued {
    uint32_t address;
    OxNimUserEntry entry;
    bool dropped = false;
  };
  static uint64_t QueueKey(uint32_t address, int32_t type) {
    return (uint64_t{address} << 32) | static_cast<uint32_t>(type);
  }
  void UnindexLocked(uint64_t key, uint64_t sequence);

  std::deque<Queued> recordQueue_;                               // guarded by connectionLock_
  uint64_t queueFrontSequence_ = 0;                              // of recordQueue_.front()
  std::unordered_multimap<uint64_t, uint64_t> queueIndex_;       // key -> sequence of a live addition
  // A polling request of which only part has arrived.
  unsigned char partialRequest_[8] = {};
  size_t partialRequestBytes_ = 0;
  OxPollEvent mapEvent_;
  OxPollEvent stopEvent_;
};
