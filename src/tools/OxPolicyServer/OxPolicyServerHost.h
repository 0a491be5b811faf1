#pragma once
// Everything a policy server runs in one object: the store, the hosted services and
// the framework instance that publishes them. The owner constructs it, seeds it, opens
// it and closes it (or lets the destructor close it). Not thread-safe itself; the
// services it hosts are.
#include <memory>
#include <string>

#include "tools/OxPolicyServer/OxPolicyAdmin.h"
#include "tools/OxPolicyServer/OxPolicyServices.h"
#include "tools/OxPolicyServer/OxSchedulerAdmin.h"

class OxPolicyServerHost {
 public:
  // Opens the database; throws OxException when it cannot.
  explicit OxPolicyServerHost(const std::string& dbFile);
  ~OxPolicyServerHost();
  OxPolicyServerHost(const OxPolicyServerHost&) = delete;
  OxPolicyServerHost& operator=(const OxPolicyServerHost&) = delete;

  // On an empty database: the default settings, then the seed file when one is given,
  // all in one transaction. False (with `error`) when the seed file fails; nothing of
  // the seed is then stored, so the next start seeds again.
  bool SeedIfEmpty(const std::string& seedFile, std::string& error);
  // Publishes the services and listens on ip:port (0: any free port). 0 or a code.
  uint32_t Open(uint32_t ip, uint16_t port);
  void Close();
  uint16_t GetBoundPort();
  OxPolicyStore& Store() { return *store_; }

 private:
  std::unique_ptr<OxPolicyStore> store_;
  std::unique_ptr<OxPolicyService> policy_;
  std::unique_ptr<OxLumoConfig> lumoConfig_;
  std::unique_ptr<OxSystemwideParameters> systemwide_;
  std::unique_ptr<OxDirectoryService> directory_;
  std::unique_ptr<OxRoleAdminInfoServer> roles_;
  std::unique_ptr<OxVantrelScheduler> scheduler_;
  std::unique_ptr<OxPolicyAdmin> admin_;
  std::unique_ptr<OxSchedulerAdmin> schedulerAdmin_;
  bool open_ = false;
};
