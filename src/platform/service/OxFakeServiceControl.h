#pragma once
// A service control manager in memory, for tests: one service table, a scripted
// state sequence for start and stop, and a refusal code per step.
//
// Thread-safe.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/OxServiceControl.h"

class OxFakeServiceControl : public OxServiceControl {
 public:
  enum class Step {
    kOpenManager, kCreate, kOpen, kQuery, kStart, kStop, kDelete, kDispatcher, kReport, kAccount,
  };

  // Makes `step` fail with `code` (0 clears it).
  void Refuse(Step step, uint32_t code);
  // States QueryState returns after a start (or stop), one per query; the last one
  // repeats. Default: start reaches running, stop reaches stopped at the first query.
  void SetStartStates(std::vector<OxServiceState> states);
  void SetStopStates(std::vector<OxServiceState> states);
  void SetState(OxServiceState state);
  // The installed definitions and the reported statuses.
  std::map<std::string, OxServiceDefinition> Services();
  std::vector<OxServiceStatus> Reports();
  int Pauses();
  // Sends a control to the running dispatcher's handler.
  void SendControl(uint32_t control);

  uint32_t OpenManager() override;
  bool IsInstalled(const std::string& name) override;
  uint32_t CreateService(const OxServiceDefinition& definition) override;
  uint32_t OpenService(const std::string& name) override;
  uint32_t QueryState(const std::string& name, OxServiceState& state) override;
  uint32_t StartService(const std::string& name) override;
  uint32_t SendStop(const std::string& name) override;
  uint32_t DeleteService(const std::string& name) override;
  bool CheckServiceAccount(const std::string& user, std::string& step, std::string& reason) override;
  uint32_t RunDispatcher(const std::string& name, const std::function<void()>& serviceMain,
                         const std::function<void(uint32_t)>& control) override;
  uint32_t ReportStatus(const OxServiceStatus& status) override;
  void PollPause() override;

  std::string refusedAccountStep = "GetAccountSid";

 private:
  uint32_t Refusal(Step step);
  std::mutex mutex_;
  std::map<Step, uint32_t> refusals_;
  std::map<std::string, OxServiceDefinition> services_;
  std::vector<OxServiceState> startStates_{OxServiceState::kRunning};
  std::vector<OxServiceState> stopStates_{OxServiceState::kStopped};
  std::vector<OxServiceState> pending_;
  OxServiceState state_ = OxServiceState::kStopped;
  std::vector<OxServiceStatus> reports_;
  std::function<void(uint32_t)> control_;
  int pauses_ = 0;
};
