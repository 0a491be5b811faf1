#pragma once
// One worker of the workstation poller: takes a requested address from the poller,
// asks the workstation who is logged on and inserts the answer as a WKSPOLLING entry
// with the settings' WorkstationTimeout. A failed query inserts an empty user, so the
// requester sees that the poll finished (the map keeps such an entry only when the
// address has no WKSPOLLING entry yet).
//
// Lifetime: created, made not self-destroying and started by the poller, which stops,
// joins and deletes it in its own Stop. Run never lets an exception escape.
#include <atomic>
#include <cstdint>

#include "platform/comm/OxCommRecords.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxThread.h"

class OxNimDcPoller;

class OxVerifyWorker : public OxThread {
 public:
  static constexpr uint32_t kFound = 201;
  static constexpr uint32_t kNotFound = 202;
  static constexpr size_t kMessageBufferSize = 1024;

  OxVerifyWorker(OxNimDcPoller* poller, const OxDcAgentSettings& settings);
  ~OxVerifyWorker() override;

  void Run() override;
  // Sets the stopping flag; the poller then wakes the worker.
  void Stop() override;

  // 201 with the user and domain of the workstation at `address` (a local account's
  // domain becomes "{local}" followed by the workstation's name), else 202.
  uint32_t getUserFromWorkstation(uint32_t address, OxWString& user, OxWString& domain);

  // The query a worker makes when the poller's hooks name none: the workstation's name
  // through NetWkstaGetInfo, then the user query of session processing.
  static uint32_t QueryWorkstation(uint32_t address, OxWString& user, OxWString& domain);

 private:
  void Serve(uint32_t address);

  OxNimDcPoller* const poller_;
  const OxDcAgentSettings settings_;
  std::atomic<bool> stopping_{false};
};
