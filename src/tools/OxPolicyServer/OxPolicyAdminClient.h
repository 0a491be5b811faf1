#pragma once
// The client's side of "OxPolicyAdmin": the administrator's writes to the policy
// server's directory and roles (the directory and role services themselves only
// read). Needs only the comm framework, not the server's store.
#include "platform/comm/OxService.h"

class OxPolicyAdminBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxPolicyAdmin"; }
  virtual uint32_t AddDomain(const OxWString& domain) = 0;
  virtual uint32_t RemoveDomain(const OxWString& domain) = 0;
  virtual uint32_t AddUser(const OxWString& domain, const OxWString& user) = 0;
  virtual uint32_t RemoveUser(const OxWString& domain, const OxWString& user) = 0;
  // An empty qualified name removes the entry.
  virtual uint32_t SetQualifiedName(const OxWString& name, const OxWString& qualified) = 0;
  virtual uint32_t SetRole(const OxWString& user, int32_t role) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

class OxPolicyAdminProxy : public OxServiceProxy<OxPolicyAdminBase> {
 public:
  uint32_t AddDomain(const OxWString& domain) override { return Send("AddDomain1", domain, {}); }
  uint32_t RemoveDomain(const OxWString& domain) override { return Send("RemoveDomain1", domain, {}); }
  uint32_t AddUser(const OxWString& domain, const OxWString& user) override { return Send("AddUser1", domain, user); }
  uint32_t RemoveUser(const OxWString& domain, const OxWString& user) override {
    return Send("RemoveUser1", domain, user);
  }
  uint32_t SetQualifiedName(const OxWString& name, const OxWString& qualified) override {
    return Send("SetQualifiedName1", name, qualified);
  }
  uint32_t SetRole(const OxWString& user, int32_t role) override {
    return CallMethod("SetRole1", [&](OxCommStream& s) { s << user << role; }, [](OxCommStream&) {});
  }

 private:
  uint32_t Send(const char* method, const OxWString& a, const OxWString& b) {
    return CallMethod(method, [&](OxCommStream& s) { s << a << b; }, [](OxCommStream&) {});
  }
};
