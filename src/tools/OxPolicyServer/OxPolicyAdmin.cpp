#include "tools/OxPolicyServer/OxPolicyAdmin.h"

bool OxPolicyAdminBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  if (method == "SetRole1") {
    OxWString user;
    int32_t role = 0;
    in >> user >> role;
    out << SetRole(user, role);
    return true;
  }
  OxWString a, b;
  if (method == "AddDomain1") {
    in >> a >> b;
    out << AddDomain(a);
  } else if (method == "RemoveDomain1") {
    in >> a >> b;
    out << RemoveDomain(a);
  } else if (method == "AddUser1") {
    in >> a >> b;
    out << AddUser(a, b);
  } else if (method == "RemoveUser1") {
    in >> a >> b;
    out << RemoveUser(a, b);
  } else if (method == "SetQualifiedName1") {
    in >> a >> b;
    out << SetQualifiedName(a, b);
  } else {
    return false;
  }
  return true;
}

uint32_t OxPolicyAdmin::AddDomain(const OxWString& domain) { return store_.AddDomain(makeString(domain)); }
uint32_t OxPolicyAdmin::RemoveDomain(const OxWString& domain) { return store_.RemoveDomain(makeString(domain)); }
uint32_t OxPolicyAdmin::AddUser(const OxWString& domain, const OxWString& user) {
  return store_.AddUser(makeString(domain), makeString(user));
}
uint32_t OxPolicyAdmin::RemoveUser(const OxWString& domain, const OxWString& user) {
  return store_.RemoveUser(makeString(domain), makeString(user));
}
uint32_t OxPolicyAdmin::SetQualifiedName(const OxWString& name, const OxWString& qualified) {
  return store_.SetQualifiedName(makeString(name), makeString(qualified));
}
uint32_t OxPolicyAdmin::SetRole(const OxWString& user, int32_t role) { return store_.SetRole(makeString(user), role); }
