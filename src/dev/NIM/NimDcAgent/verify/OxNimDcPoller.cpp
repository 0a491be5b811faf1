/*
 * Queues workstation addresses and hands them to a pool of worker threads that grows on demand up
 * to maxWorkers_. PollFrom puts an address into pending_ and posts workCounter_, a worker waiting
 * in GetNext moves it to running_, and Done removes it so that it can be requested again. The set
 * pending_ mirrors the requesters' queues for a quick duplicate test, while serviceOrder_ decides
 * whose address goes next. Stop sets stopping_, then wakes and joins the workers.
 */
#include "dev/NIM/NimDcAgent/verify/OxNimDcPoller.h"

#include <algorithm>
#include <string>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/verify/OxVerifyWorker.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/net/OxInetAddress.h"

namespace {

// The poller's trace lines are kept only with VerifyTracing on.
#define OX_POLLER_TRACE(textExpr)                          \
  do {                                                     \
    if (OxDcAgentIniParams::VerifyTracing) OX_NIM_DC_TRACE(textExpr); \
  } while (0)

std::string Dotted(uint32_t address) { return OxInetAddress::FormatDotted(address); }

// Without a list nothing is ignored. The local shared_ptr keeps the list alive during the lookup.
bool IsIgnoredAddress(uint32_t address) {
  std::shared_ptr<const OxNimIgnoreList> list = OxNimIgnoreList::Itself();
  return list != nullptr && list->IsIgnoredAddress(address);
}

}  // namespace

// A limit of 0 is raised to 1, as queued addresses would otherwise have no worker to take them.
OxNimDcPoller::OxNimDcPoller(const OxDcAgentSettings& settings, OxVerifyHooks hooks, uint32_t maxWorkers)
    : settings_(settings), hooks_(std::move(hooks)), maxWorkers_(std::clamp<uint32_t>(maxWorkers, 1, kMaxWorkers)) {}

OxNimDcPoller::~OxNimDcPoller() { Stop(); }

void OxNimDcPoller::Poll(uint32_t address) { PollFrom(address, nullptr); }

void OxNimDcPoller::PollFrom(uint32_t address, const void* requester) {
  OxVerifyWorker* workerToStart = nullptr;
  {
    OxCriticalSectionLock hold(lock_);
    OX_POLLER_TRACE("Poll ip: " + Dotted(address) + "\n");
    if (stopping_) return;
    if (IsIgnoredAddress(address)) {
      OX_POLLER_TRACE("Workstation not polled, " + Dotted(address) + " is ignored");
      return;
    }
    if (!pending_.empty()) {
      OX_POLLER_TRACE("PendingQueue size: " + std::to_string(pending_.size()) + "\n");
      if (pending_.count(address) != 0) {
        OX_POLLER_TRACE("The ip: " + Dotted(address) + " is already queued for polling\n");
        return;
      }
    }
    if (!running_.empty()) {
      OX_POLLER_TRACE("RunningQueue size: " + std::to_string(running_.size()) + "\n");
      if (running_.count(address) != 0) {
        OX_POLLER_TRACE("The ip: " + Dotted(address) + " is currently being polled\n");
        return;
      }
    }
    OX_POLLER_TRACE("VerifierQueue size: " + std::to_string(workers_.size()) + "\n");
    // A worker is idle when the pool is larger than the work it already has: pending
    // addresses count too, for a worker just started has not yet taken its own.
    if (running_.size() + pending_.size() < workers_.size()) {
      OX_POLLER_TRACE("Verifiers idle, push ip: " + Dotted(address) + " onto pending queue.\n");
    } else if (workers_.size() < maxWorkers_) {
      OX_POLLER_TRACE("Create new verifier, push ip: " + Dotted(address) + " onto pending queue.\n");
      auto worker = std::make_unique<OxVerifyWorker>(this, settings_);
      // workers_ owns the object and Stop destroys it after the join, so it must not destroy
      // itself.
      worker->SetDestroySelfWhenFinished(false);
      workerToStart = worker.get();
      workers_.push_back(std::move(worker));
    } else {
      OX_POLLER_TRACE("Cannot create new thread for ip: " + Dotted(address) + ", add to pending queue.\n");
    }
    if (!EnqueueLocked(address, requester)) {
      OX_POLLER_TRACE("Workstation not polled, too many requests pending from one requester: " + Dotted(address) +
                      "\n");
      return;
    }
    // One post per queued address lets one GetNext call through for it.
    workCounter_.Post();
    // Started under the lock, so a concurrent Stop sees a started worker it can join.
    if (workerToStart != nullptr) workerToStart->Start();
  }
}

// The caller has already ruled out that the address is pending or running; it is not tested again
// here.
bool OxNimDcPoller::EnqueueLocked(uint32_t address, const void* requester) {
  std::unique_ptr<RequesterQueue>& queue = queues_[requester];
  if (queue == nullptr) {
    queue = std::make_unique<RequesterQueue>();
    queue->requester = requester;
  }
  if (queue->addresses.size() >= kMaxPendingPerRequester) return false;
  // A requester joins the rotation only when its queue was empty, so it stands there once at most
  // and gets one turn per round.
  if (queue->addresses.empty()) serviceOrder_.push_back(queue.get());
  queue->addresses.push_back(address);
  pending_.insert(address);
  peakPending_ = std::max(peakPending_, pending_.size());
  return true;
}

// If one requester holds addresses 1, 2, 3 and the next one holds 9, they leave in the order 1, 9,
// 2, 3.
uint32_t OxNimDcPoller::DequeueLocked() {
  RequesterQueue* queue = serviceOrder_.front();
  serviceOrder_.pop_front();
  uint32_t address = queue->addresses.front();
  queue->addresses.pop_front();
  if (queue->addresses.empty()) {
    queues_.erase(queue->requester);  // frees `queue`
  } else {
    serviceOrder_.push_back(queue);  // its next address waits for the other requesters
  }
  pending_.erase(address);
  return address;
}

uint32_t OxNimDcPoller::GetNext() {
  OX_POLLER_TRACE("Get() Wait for countingLock\n");
  // Waits before taking the lock; a worker sleeping with it held would keep PollFrom from queueing
  // anything.
  workCounter_.Wait();
  OX_POLLER_TRACE("Get() Finished waiting for countingLock\n");
  OxCriticalSectionLock hold(lock_);
  // Once stopping_ is set, addresses still pending are abandoned, not polled.
  if (stopping_ || serviceOrder_.empty()) return 0;
  uint32_t address = DequeueLocked();
  OX_POLLER_TRACE("Moving ip: " + Dotted(address) + " from OxNimDcPoller pending queue to running queue.\n");
  // The address changes sets within one hold of the lock, so PollFrom finds it in one or the other
  // and cannot queue it twice.
  running_.insert(address);
  return address;
}

void OxNimDcPoller::Done(uint32_t address) {
  OX_POLLER_TRACE("Done Polling for ip: " + Dotted(address) + "\n");
  OxCriticalSectionLock hold(lock_);
  if (running_.erase(address) != 0) {
    OX_POLLER_TRACE("Removing ip: " + Dotted(address) + " from OxNimDcPoller running queue.\n");
  }
}

void OxNimDcPoller::Stop() {
  std::vector<std::unique_ptr<OxVerifyWorker>> workers;
  {
    OxCriticalSectionLock hold(lock_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    // Taken out so that the joins below run without the lock, which workers need in GetNext and
    // Done; joining with it held could deadlock.
    workers.swap(workers_);
  }
  OX_POLLER_TRACE("Stopping OxNimDcPoller.\n");
  // All workers are told to stop before the first join, so their last queries overlap.
  for (auto& worker : workers) worker->Stop();
  // Enough posts to wake every worker that is blocked in GetNext, which then returns 0.
  workCounter_.Post(static_cast<int64_t>(workers.size()));
  for (auto& worker : workers) worker->WaitForThread();
  workers.clear();
}

size_t OxNimDcPoller::GetPendingCount() {
  OxCriticalSectionLock hold(lock_);
  return pending_.size();
}

size_t OxNimDcPoller::GetRunningCount() {
  OxCriticalSectionLock hold(lock_);
  return running_.size();
}

size_t OxNimDcPoller::GetWorkerCount() {
  OxCriticalSectionLock hold(lock_);
  return workers_.size();
}

bool OxNimDcPoller::IsStopping() {
  OxCriticalSectionLock hold(lock_);
  return stopping_;
}

size_t OxNimDcPoller::GetPeakPendingCount() {
  OxCriticalSectionLock hold(lock_);
  return peakPending_;
}

void OxNimDcPoller::PrintSelf(std::ostream& out, int level) {
  (void)level;
  // Reads the members directly, so all the counts belong to the same moment.
  OxCriticalSectionLock hold(lock_);
  out << "OxNimDcPoller workers: " << workers_.size() << " of " << maxWorkers_ << " pending: " << pending_.size()
      << " running: " << running_.size() << " requesters: " << queues_.size() << (stopping_ ? " stopping" : "")
      << "\n";
}
