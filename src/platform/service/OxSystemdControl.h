#pragma once
// The service control manager on Linux: systemd.
//
// A service is a unit file "<name>.service" in the unit directory (default
// "/etc/systemd/system", or $OX_SYSTEMD_UNIT_DIR): Type=notify, ExecStart the program
// with its arguments, User= the account when one is given, Description= the
// description. Install writes the unit, reloads systemd and enables the unit; start,
// stop, status and removal go through `systemctl` found on the PATH. Inside the
// service, status reports go to systemd through sd_notify (READY, STOPPING, STATUS)
// and SIGTERM (or SIGINT) is the stop control.
//
// systemd has no service passwords: a password given for the account is not used
// and never written anywhere.
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/OxServiceControl.h"

class OxSystemdControl : public OxServiceControl {
 public:
  static constexpr const char* kDefaultUnitDirectory = "/etc/systemd/system";

  // Empty: $OX_SYSTEMD_UNIT_DIR, else the default.
  explicit OxSystemdControl(std::string unitDirectory = {});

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

  // The unit text for a definition; false for a name, account or argument that would
  // not survive the unit format.
  static bool BuildUnit(const OxServiceDefinition& definition, std::string& unit);
  std::string UnitPath(const std::string& name) const;

 private:
  // Runs systemctl with `args`; its exit code (or -1), standard output in `output`.
  int Systemctl(const std::vector<std::string>& args, std::string* output = nullptr);
  std::string unitDirectory_;
};
