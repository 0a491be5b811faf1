#pragma once
// The agent's workstation poller: identification services ask, over the agent link,
// who sits at an address; Poll queues the address and a pool of up to 100 workers
// (OxVerifyWorker) asks the workstation and writes a WKSPOLLING entry into the map.
//
// Queueing rules: an ignored address is never queued; an address already pending or
// being polled is dropped ("already queued" / "currently being polled"); requests
// after Stop are traced and dropped. Pending requests are kept per requester (the
// link connection that asked) and handed out round-robin, so one service flooding the
// agent with addresses delays another's request by at most one poll per flooding
// requester; each requester may hold at most kMaxPendingPerRequester pending
// addresses, further ones are traced and dropped.
//
// Lifetime: the application creates the poller, hands it to the collector, and calls
// Stop (or deletes it) after the collector has stopped. Stop wakes and joins every
// worker; a worker inside a workstation query finishes that query first.
// Threads: Poll from connection threads, GetNext and Done from workers, Stop from the
// owner. The poller lock guards the queues, the worker list and the stopping flag;
// no query, insert or thread start runs under it.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dev/NIM/common/OxNimAgentType.h"
#include "dev/NIM/common/OxNimPoller.h"
#include "platform/comm/OxCommRecords.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"

class OxVerifyWorker;

// What a worker does with an address; the defaults are the real workstation query and
// OxNimAgent::AddUser. Tests replace them.
struct OxVerifyHooks {
  // 201 with the user and domain found at the address, or 202.
  std::function<uint32_t(uint32_t address, OxWString& user, OxWString& domain)> query;
  std::function<void(uint32_t address, const OxWString& user, const OxWString& domain, OxNimAgentType type,
                     uint32_t timeToLive)>
      insert;
};

class OxNimDcPoller : public OxNimPoller, public OxPrintSelf {
 public:
  static constexpr uint32_t kMaxWorkers = 100;
  static constexpr size_t kMaxPendingPerRequester = 65536;

  explicit OxNimDcPoller(const OxDcAgentSettings& settings, OxVerifyHooks hooks = {},
                         uint32_t maxWorkers = kMaxWorkers);
  ~OxNimDcPoller() override;  // calls Stop
  OxNimDcPoller(const OxNimDcPoller&) = delete;
  OxNimDcPoller& operator=(const OxNimDcPoller&) = delete;

  // A request with no known requester (all such requests share one queue).
  void Poll(uint32_t address) override;
  void PollFrom(uint32_t address, const void* requester) override;

  // Blocks until an address is pending; 0 once the poller is stopping.
  uint32_t GetNext();
  // The worker has finished `address`; it may be requested again.
  void Done(uint32_t address);
  // Stops, wakes and joins every worker, then destroys them. Idempotent.
  void Stop();

  const OxDcAgentSettings& GetSettings() const { return settings_; }
  const OxVerifyHooks& GetHooks() const { return hooks_; }

  // Counts for self-descriptions and tests.
  size_t GetPendingCount();
  size_t GetRunningCount();
  size_t GetWorkerCount();
  size_t GetPeakPendingCount();
  bool IsStopping();

  void PrintSelf(std::ostream& out, int level) override;

 private:
  struct RequesterQueue {
    const void* requester = nullptr;
    std::deque<uint32_t> addresses;
  };

  // Appends under the lock; false when the requester's share is full.
  bool EnqueueLocked(uint32_t address, const void* requester);
  // Takes the next address round-robin; the lock is held and something is pending.
  uint32_t DequeueLocked();

  const OxDcAgentSettings settings_;
  const OxVerifyHooks hooks_;
  const uint32_t maxWorkers_;

  OxCriticalSection lock_;
  // Requesters with pending addresses, in service order; `queues_` owns them.
  std::deque<RequesterQueue*> serviceOrder_;
  std::unordered_map<const void*, std::unique_ptr<RequesterQueue>> queues_;
  std::unordered_set<uint32_t> pending_;
  std::unordered_set<uint32_t> running_;
  std::vector<std::unique_ptr<OxVerifyWorker>> workers_;
  size_t peakPending_ = 0;
  bool stopping_ = false;
  OxCountingSemaphore workCounter_{0};
};
