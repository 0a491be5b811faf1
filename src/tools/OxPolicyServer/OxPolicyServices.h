/*
 * Ties the services to the store through one base template. On construction a service adds a
 * listener to the store; the store hands it the paths that changed, and the listener compares them
 * with the paths registered on that service and calls Notify for those affected. The classes
 * declare no data here besides the store reference, so what one service writes reaches the others
 * through the store alone.
 */
#pragma once
// The services the policy server hosts, each over the one OxPolicyStore. A committed
// change notifies, on the changing thread, every callback registered on any of these
// services under a path at or above a changed value.
//
// The store must outlive the services; close the framework (no calls in flight)
// before destroying them.
#include "platform/comm/OxServiceInterfaces.h"
#include "tools/OxPolicyServer/OxPolicyStore.h"

// The store link shared by all hosted services.
template <class Base>
class OxStoreBackedService : public OxServiceImpl<Base> {
 public:
  explicit OxStoreBackedService(OxPolicyStore& store) : store_(store) {
    // The listener keeps this and is not removed on destruction, so no change may be committed
    // once a service is gone. A service must also stay at its address: a copy would have no
    // listener of its own.
    store_.AddChangeListener([this](const std::vector<std::string>& changed) { OnStoreChanged(changed); });
  }
  uint32_t GetVersion(int& version) override {
    version = 1;
    return 0;
  }

 protected:
  OxPolicyStore& store_;

 private:
  // Runs for each batch of changed paths. For a callback on "/NIM/Agents/DCAgent/" the base is the
  // same path without its last slash, and a change to "/NIM/Agents/DCAgent/NimPort" lies under it.
  void OnStoreChanged(const std::vector<std::string>& changed) {
    for (const OxWString& registered : this->RegisteredPaths()) {
      std::string base;
      // A registered path that the store cannot normalise can match no stored key, so it is passed
      // over.
      if (!OxPolicyStore::NormalisePath(makeString(registered), base)) continue;
      for (const std::string& key : changed) {
        // The added slash limits the match to whole path parts: "/Load" covers "/Load/1" but not
        // "/Loader".
        if (key == base || key.compare(0, base.size() + 1, base + "/") == 0) {
          OxData data;
          data.changedPath = makeWideString(key);
          // Callbacks are looked up by the path as the client wrote it, hence registered and not
          // base. The data is a local, so its pointer is good only during this call.
          this->Notify(registered, &data);
          // One batch gives one notification per registered path, naming the first key that
          // matched. A receiver that cares about several values has to read them all again.
          break;
        }
      }
    }
  }
};

class OxPolicyService : public OxStoreBackedService<OxPolicyServiceBase> {
 public:
  using OxStoreBackedService::OxStoreBackedService;
  uint32_t GetValue(const OxWString& path, OxWString& value) override;
  uint32_t SetValue(const OxWString& path, const OxWString& value, bool create = true) override;
  uint32_t SetValues(const std::vector<OxWString>& paths, const std::vector<OxWString>& values,
                     bool create = true) override;
  uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& names) override;
  uint32_t GetTree(const OxWString& path, std::map<OxWString, OxWString>& values) override;
  uint32_t DeleteTree(const OxWString& path) override;
};

class OxLumoConfig : public OxStoreBackedService<OxLumoConfigBase> {
 public:
  // Without a slash at the end, unlike the DC agent path; AgentKey puts its own in between.
  static constexpr const char* kAgentsPath = "/VaroServer/Global/Lumo/Agents";
  using OxStoreBackedService::OxStoreBackedService;
  uint32_t GetDcAgentSettings(OxDcAgentSettings& settings) override;
  uint32_t GetAgentList(std::vector<OxLumoAgentRecord>& agents) override;
  uint32_t AddAgent(const OxLumoAgentRecord& agent) override;
  uint32_t RemoveAgent(const OxLumoAgentRecord& agent) override;
  // The default settings as stored values (what a first start seeds).
  static OxPolicyStore::Values DefaultDcAgentValues();
};

class OxSystemwideParameters : public OxStoreBackedService<OxSystemwideParametersBase> {
 public:
  using OxStoreBackedService::OxStoreBackedService;
  uint32_t GetLanguage(OxWString& language) override;
};

class OxDirectoryService : public OxStoreBackedService<OxDirectoryServiceBase> {
 public:
  using OxStoreBackedService::OxStoreBackedService;
  uint32_t GetQualifiedName(const OxWString& name, OxWString& qualified) override;
  uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& children) override;
  uint32_t GetMembers(const OxWString& path, std::vector<OxWString>& members) override;
};

class OxRoleAdminInfoServer : public OxStoreBackedService<OxRoleAdminInfoServerBase> {
 public:
  using OxStoreBackedService::OxStoreBackedService;
  uint32_t GetUserRole(const OxWString& user, int32_t& role) override;
};

class OxVantrelScheduler : public OxStoreBackedService<OxVantrelSchedulerBase> {
 public:
  using OxStoreBackedService::OxStoreBackedService;
  uint32_t SyncJobs(int32_t& mode, OxWString& text) override;
  uint32_t GetJobs(std::vector<OxVantrelJobRecord>& jobs) override;
  uint32_t GetAuditLog(std::vector<OxVantrelAuditRecord>& log) override;
  uint32_t ClearAuditLog(const std::string& user) override;
  uint32_t DeleteJob(const OxWString& name) override;
  uint32_t AddJob(const OxWString& name) override;
};
