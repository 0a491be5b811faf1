#pragma once
// OxDcThread: polls one domain controller. Every QueryInterval seconds it has its
// session processor read the controller's sessions and commit them to the user map.
// A failed enumeration ends that poll only; an exception from processing is logged
// with the controller's name and polling goes on.
//
// Lifetime: created, made not self-destroying and started by the controller list;
// Stop, WaitForThread and delete by the same list. Threads: Stop and PrintSelf from
// any thread. Stop wakes the sleeper and stops the processor, so a poll in progress
// ends before its next session (or when the current system call returns).
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>

#include "dev/NIM/NimDcAgent/polling/OxDcObject.h"
#include "dev/NIM/NimDcAgent/polling/OxDcPollingParams.h"
#include "dev/NIM/NimDcAgent/polling/OxRemoteData.h"
#include "platform/comm/OxCommRecords.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"

class OxDcThread : public OxThread, public OxPrintSelf {
 public:
  OxDcThread(const OxDcObject& record, const OxDcAgentSettings& settings, const OxDcPollingParams& params);
  // Stops the thread and waits for it when the owner did not.
  ~OxDcThread() override;

  void Run() override;
  void Stop() override;
  // At level 3 and above: controller and domain, then the processor's description.
  void PrintSelf(std::ostream& out, int level) override;

  const OxDcObject& GetRecord() const { return record_; }
  // Passes completed (for tests and diagnostics).
  uint64_t GetPassCount() const { return passes_.load(); }
  bool HasFinished() { return finished_.Posted(); }

 protected:
  // The session processor for the record's domain (tests substitute their own).
  virtual std::unique_ptr<OxRemoteData> CreateProcessor();
  const OxDcPollingParams& GetParams() const { return params_; }

 private:
  const OxDcObject record_;
  std::atomic<bool> stopping_{false};
  OxSleep sleeper_;
  std::mutex processorLock_;  // guards processor_ against Stop and PrintSelf
  std::unique_ptr<OxRemoteData> processor_;
  OxEvent finished_;
  const OxDcAgentSettings settings_;
  const OxDcPollingParams params_;
  std::atomic<uint64_t> passes_{0};
};
