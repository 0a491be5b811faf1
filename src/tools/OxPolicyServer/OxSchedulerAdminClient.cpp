// The client side of "OxSchedulerAdmin" (what its proxy and stub share), without the store.
#include "tools/OxPolicyServer/OxSchedulerAdmin.h"

bool OxSchedulerAdminBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  if (method == "SetJobStatus1") {
    OxWString name;
    int32_t status = 0;
    in >> name >> status;
    out << SetJobStatus(name, status);
    return true;
  }
  if (method == "AddAuditEntry1") {
    OxVantrelAuditRecord entry;
    in >> entry;
    out << AddAuditEntry(entry);
    return true;
  }
  return false;
}
