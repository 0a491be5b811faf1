/*
 * Connects the administrator's service interface to the policy store: DispatchMethod in the base
 * decodes a call and reaches these overrides, which write to the store and answer with its code.
 */
#pragma once
// "OxPolicyAdmin" as the policy server runs it, over the store.
#include "tools/OxPolicyServer/OxPolicyAdminClient.h"
#include "tools/OxPolicyServer/OxPolicyStore.h"

class OxPolicyAdmin : public OxServiceImpl<OxPolicyAdminBase> {
 public:
  // Only a reference is kept, so the store must outlive this object.
  explicit OxPolicyAdmin(OxPolicyStore& store) : store_(store) {}
  uint32_t GetVersion(int& version) override {
    version = 1;
    return 0;
  }
  uint32_t AddDomain(const OxWString& domain) override;
  uint32_t RemoveDomain(const OxWString& domain) override;
  uint32_t AddUser(const OxWString& domain, const OxWString& user) override;
  uint32_t RemoveUser(const OxWString& domain, const OxWString& user) override;
  uint32_t SetQualifiedName(const OxWString& name, const OxWString& qualified) override;
  uint32_t SetRole(const OxWString& user, int32_t role) override;

 private:
  OxPolicyStore& store_;
};
