/*
 * Imitates a service manager in memory so that callers can be tested without a real one. Most
 * operations first look up a scripted refusal code for their step and return it without changing
 * anything. Start and stop load a scripted list of states that later queries play back. There is
 * one state for the whole object, not one per service, and a single mutex guards the tables, the
 * script and the recorded reports.
 */
#include "platform/service/OxFakeServiceControl.h"

void OxFakeServiceControl::Refuse(Step step, uint32_t code) {
  std::lock_guard hold(mutex_);
  refusals_[step] = code;
}

// The caller must already hold the mutex, which is not recursive; locking here again would
// deadlock.
uint32_t OxFakeServiceControl::Refusal(Step step) {
  const auto it = refusals_.find(step);
  return it == refusals_.end() ? 0 : it->second;
}

void OxFakeServiceControl::SetStartStates(std::vector<OxServiceState> states) {
  std::lock_guard hold(mutex_);
  startStates_ = std::move(states);
}

void OxFakeServiceControl::SetStopStates(std::vector<OxServiceState> states) {
  std::lock_guard hold(mutex_);
  stopStates_ = std::move(states);
}

void OxFakeServiceControl::SetState(OxServiceState state) {
  std::lock_guard hold(mutex_);
  state_ = state;
  // Drops any script still playing, which would otherwise overwrite the new state at the next
  // query.
  pending_.clear();
}

std::map<std::string, OxServiceDefinition> OxFakeServiceControl::Services() {
  std::lock_guard hold(mutex_);
  return services_;
}

std::vector<OxServiceStatus> OxFakeServiceControl::Reports() {
  std::lock_guard hold(mutex_);
  return reports_;
}

int OxFakeServiceControl::Pauses() {
  std::lock_guard hold(mutex_);
  return pauses_;
}

void OxFakeServiceControl::SendControl(uint32_t control) {
  std::function<void(uint32_t)> handler;
  {
    std::lock_guard hold(mutex_);
    // The handler is copied and called outside the lock, so it can call back into this object, for
    // example to report a status.
    handler = control_;
  }
  if (handler) handler(control);
}

uint32_t OxFakeServiceControl::OpenManager() {
  std::lock_guard hold(mutex_);
  return Refusal(Step::kOpenManager);
}

bool OxFakeServiceControl::IsInstalled(const std::string& name) {
  std::lock_guard hold(mutex_);
  return services_.count(name) != 0;
}

uint32_t OxFakeServiceControl::CreateService(const OxServiceDefinition& definition) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kCreate)) return r;
  // Creating a name that exists replaces its definition and still succeeds.
  services_[definition.name] = definition;
  return 0;
}

uint32_t OxFakeServiceControl::OpenService(const std::string& name) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kOpen)) return r;
  return services_.count(name) != 0 ? 0 : OxScmError::kServiceDoesNotExist;
}

uint32_t OxFakeServiceControl::QueryState(const std::string&, OxServiceState& state) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kQuery)) return r;
  // With start pending and running scripted, the first query returns start pending and removes it;
  // the second returns running, which stays as the last entry and repeats.
  if (!pending_.empty()) {
    state_ = pending_.front();
    if (pending_.size() > 1) pending_.erase(pending_.begin());
  }
  state = state_;
  return 0;
}

uint32_t OxFakeServiceControl::StartService(const std::string&) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kStart)) return r;
  // Seen by queries only when the scripted list is empty; the service then stays pending.
  state_ = OxServiceState::kStartPending;
  pending_ = startStates_;
  return 0;
}

uint32_t OxFakeServiceControl::SendStop(const std::string&) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kStop)) return r;
  state_ = OxServiceState::kStopPending;
  pending_ = stopStates_;
  return 0;
}

uint32_t OxFakeServiceControl::DeleteService(const std::string& name) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kDelete)) return r;
  // Deleting an unknown name succeeds too, and the shared state is left as it is.
  services_.erase(name);
  return 0;
}

bool OxFakeServiceControl::CheckServiceAccount(const std::string&, std::string& step, std::string& reason) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kAccount)) {
    step = refusedAccountStep;
    reason = "refused (" + std::to_string(r) + ")";
    return false;
  }
  return true;
}

uint32_t OxFakeServiceControl::RunDispatcher(const std::string&, const std::function<void()>& serviceMain,
                                             const std::function<void(uint32_t)>& control) {
  {
    // The lock covers only the handler's registration. Holding it during serviceMain would
    // deadlock as soon as that function reported a status.
    std::lock_guard hold(mutex_);
    if (const uint32_t r = Refusal(Step::kDispatcher)) return r;
    control_ = control;
  }
  serviceMain();
  std::lock_guard hold(mutex_);
  // From here on SendControl finds no handler and does nothing.
  control_ = nullptr;
  return 0;
}

uint32_t OxFakeServiceControl::ReportStatus(const OxServiceStatus& status) {
  std::lock_guard hold(mutex_);
  if (const uint32_t r = Refusal(Step::kReport)) return r;
  reports_.push_back(status);
  return 0;
}

void OxFakeServiceControl::PollPause() {
  std::lock_guard hold(mutex_);
  // Only counts and does not sleep, so polling loops finish at once in tests.
  ++pauses_;
}
