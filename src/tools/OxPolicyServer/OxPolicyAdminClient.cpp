/*
 * Turns a named call into a virtual one: arguments are read in the order the proxy wrote them, and
 * the result code is the reply.
 */
#include "tools/OxPolicyServer/OxPolicyAdminClient.h"

bool OxPolicyAdminBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  if (method == "SetRole1") {
    OxWString user;
    int32_t role = 0;
    in >> user >> role;
    out << SetRole(user, role);
    return true;
  }
  // Send writes two strings for these methods, so b is read even where only a is used.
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
