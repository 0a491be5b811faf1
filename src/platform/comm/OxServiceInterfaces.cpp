/*
 * Carries calls to six service interfaces between processes, holding both the stub's decoding and
 * the proxy's encoding. A proxy method hands its method name and arguments to CallMethod; at the
 * service the matching DispatchMethod reads them in the same order, runs the operation under Guard
 * and writes the result code followed by any outputs, which the proxy reads only when that code is
 * 0. Method names, argument order and argument types are the contract between the two halves, so a
 * change on one side needs the same change on the other. OxRegisterPolicyServerFactories makes the
 * proxies available to GetProxy.
 */
#include "platform/comm/OxServiceInterfaces.h"

namespace {

// An operation that throws a coded exception answers with that code.
template <class F>
uint32_t Guard(F op) {
  // Turns a failure inside the operation into an ordinary answer, so the remote caller gets a
  // result code. Exceptions of other types pass through; since op runs before the caller's <<
  // writes its result, nothing of the answer is in the stream by then.
  try {
    return op();
  } catch (const OxException& e) {
    // A code of 0 would read as success at the proxy, so an exception that carries 0 is answered
    // as kStoreError.
    return e.GetCode() != 0 ? e.GetCode() : OxCommCode::kStoreError;
  }
}

// Writes the count, then each string: {a, b} goes out as 2, a, b, and an empty list as a lone 0.
void WriteWideList(OxCommStream& s, const std::vector<OxWString>& items) {
  s << static_cast<uint32_t>(items.size());
  for (const auto& i : items) s << i;
}

// Mirrors WriteWideList. The strings gather in a local vector that replaces items at the end, so a
// read that throws halfway leaves the caller's list as it was; on success its earlier contents are
// dropped.
void ReadWideList(OxCommStream& s, std::vector<OxWString>& items) {
  const uint32_t n = s.ReadCount(4);
  std::vector<OxWString> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    OxWString w;
    s >> w;
    out.push_back(std::move(w));
  }
  items = std::move(out);
}

void WriteWideMap(OxCommStream& s, const std::map<OxWString, OxWString>& items) {
  s << static_cast<uint32_t>(items.size());
  for (const auto& [k, v] : items) s << k << v;
}

// Mirrors WriteWideMap and, like ReadWideList, replaces items only after the last pair was read.
// If a key arrives twice, the later value wins.
void ReadWideMap(OxCommStream& s, std::map<OxWString, OxWString>& items) {
  const uint32_t n = s.ReadCount(8);
  std::map<OxWString, OxWString> out;
  for (uint32_t i = 0; i < n; ++i) {
    OxWString k, v;
    s >> k >> v;
    out[std::move(k)] = std::move(v);
  }
  items = std::move(out);
}

// For CallMethod, when a method sends no arguments or answers with its result code alone.
auto NoArgs = [](OxCommStream&) {};
auto NoOutputs = [](OxCommStream&) {};

// Folds four codes into kDirectoryUnreachable, so callers of the directory proxy have one code to
// test for them. It is applied to what CallMethod returns, which is either a transport code or the
// service's own result, so a kTimeout answered by the service itself is folded too. 0 and all
// other codes pass unchanged.
uint32_t AsDirectoryCode(uint32_t r) {
  switch (r) {
    case OxCommCode::kNotConnected:
    case OxCommCode::kTimeout:
    case OxCommCode::kServiceNotFound:
    case OxCommCode::kBadAddress:
      return OxCommCode::kDirectoryUnreachable;
    default:
      return r;
  }
}

}  // namespace

// Turns a failing code into an exception, so the proxy setters that go through it can return only
// 0. Transport failures throw as well, because CallMethod reports them and the service's result in
// the same return value.
uint32_t OxThrowIfSetFailed(uint32_t code) {
  if (code != 0) throw OxCommException("Could not create/set data", code);
  return 0;
}

// ---- stub side -------------------------------------------------------------------------

bool OxPolicyServiceBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  // Arguments are read outside Guard in each branch, so an exception from reading them leaves
  // DispatchMethod instead of becoming a result code.
  if (method == "GetValue1") {
    OxWString path, value;
    in >> path;
    // The result code must go first, as the proxy's Read takes it first. The chained << works left
    // to right, so GetValue has filled value before it is written. After a failure value is still
    // sent, but the proxy does not read it.
    out << Guard([&] { return GetValue(path, value); }) << value;
  } else if (method == "SetValue1") {
    OxWString path, value;
    bool create = true;
    in >> path >> value >> create;
    out << Guard([&] { return SetValue(path, value, create); });
  } else if (method == "SetValues1") {
    std::vector<OxWString> paths, values;
    bool create = true;
    // Paths come before values, as the proxy writes them. Both lists have the same layout, so
    // reading them in the other order would raise no error and would pass values as paths.
    ReadWideList(in, paths);
    ReadWideList(in, values);
    in >> create;
    out << Guard([&] { return SetValues(paths, values, create); });
  } else if (method == "GetChildren1") {
    OxWString path;
    std::vector<OxWString> names;
    in >> path;
    out << Guard([&] { return GetChildren(path, names); });
    WriteWideList(out, names);
  } else if (method == "GetTree1") {
    OxWString path;
    std::map<OxWString, OxWString> values;
    in >> path;
    out << Guard([&] { return GetTree(path, values); });
    WriteWideMap(out, values);
  } else if (method == "DeleteTree1") {
    OxWString path;
    in >> path;
    out << Guard([&] { return DeleteTree(path); });
  } else {
    // Nothing has been read from in or written to out at this point, so the stub can still give
    // its own answer.
    return false;
  }
  return true;
}

bool OxLumoConfigBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  if (method == "GetDcAgentSettings1") {
    OxDcAgentSettings settings;
    out << Guard([&] { return GetDcAgentSettings(settings); }) << settings;
  } else if (method == "GetAgentList1") {
    std::vector<OxLumoAgentRecord> agents;
    out << Guard([&] { return GetAgentList(agents); });
    OxWriteList(out, agents);
  } else if (method == "AddAgent1" || method == "RemoveAgent1") {
    OxLumoAgentRecord agent;
    in >> agent;
    // Both methods carry one agent record, so they share the decoding and the name picks the
    // operation.
    out << Guard([&] { return method == "AddAgent1" ? AddAgent(agent) : RemoveAgent(agent); });
  } else {
    return false;
  }
  return true;
}

bool OxSystemwideParametersBase::DispatchMethod(const std::string& method, OxCommStream&, OxCommStream& out) {
  if (method != "GetLanguage1") return false;
  OxWString language;
  out << Guard([&] { return GetLanguage(language); }) << language;
  return true;
}

bool OxDirectoryServiceBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  if (method == "GetQualifiedName1") {
    OxWString name, qualified;
    in >> name;
    out << Guard([&] { return GetQualifiedName(name, qualified); }) << qualified;
  } else if (method == "GetChildren1" || method == "GetMembers1") {
    OxWString path;
    std::vector<OxWString> list;
    in >> path;
    out << Guard([&] { return method == "GetChildren1" ? GetChildren(path, list) : GetMembers(path, list); });
    WriteWideList(out, list);
  } else {
    return false;
  }
  return true;
}

bool OxRoleAdminInfoServerBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  if (method != "GetUserRole1") return false;
  OxWString user;
  int32_t role = 0;
  in >> user;
  // role starts at 0, so a GetUserRole that fails without setting it still sends a defined number.
  out << Guard([&] { return GetUserRole(user, role); }) << role;
  return true;
}

bool OxVantrelSchedulerBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  if (method == "SyncJobs1") {
    int32_t mode = 0;
    OxWString text;
    in >> mode >> text;
    // mode and text are both input and output: SyncJobs may change them, and the values it leaves
    // behind go back after the result code.
    out << Guard([&] { return SyncJobs(mode, text); }) << mode << text;
  } else if (method == "GetJobs1") {
    std::vector<OxVantrelJobRecord> jobs;
    out << Guard([&] { return GetJobs(jobs); });
    OxWriteList(out, jobs);
  } else if (method == "GetAuditLog1") {
    std::vector<OxVantrelAuditRecord> log;
    out << Guard([&] { return GetAuditLog(log); });
    OxWriteList(out, log);
  } else if (method == "ClearAuditLog1") {
    // The user is a narrow std::string, unlike the wide job names below; the proxy's ClearAuditLog
    // has to write the same type.
    std::string user;
    in >> user;
    out << Guard([&] { return ClearAuditLog(user); });
  } else if (method == "DeleteJob1" || method == "AddJob1") {
    OxWString name;
    in >> name;
    out << Guard([&] { return method == "DeleteJob1" ? DeleteJob(name) : AddJob(name); });
  } else {
    return false;
  }
  return true;
}

// ---- proxy side ------------------------------------------------------------------------

uint32_t OxPolicyServiceProxy::GetValue(const OxWString& path, OxWString& value) {
  // Capturing by reference is sound because CallMethod runs both lambdas before it returns. The
  // second is skipped when the transport or the operation fails, and value then keeps what the
  // caller had in it.
  return CallMethod("GetValue1", [&](OxCommStream& s) { s << path; }, [&](OxCommStream& s) { s >> value; });
}

uint32_t OxPolicyServiceProxy::SetValue(const OxWString& path, const OxWString& value, bool create) {
  return OxThrowIfSetFailed(
      CallMethod("SetValue1", [&](OxCommStream& s) { s << path << value << create; }, NoOutputs));
}

uint32_t OxPolicyServiceProxy::SetValues(const std::vector<OxWString>& paths, const std::vector<OxWString>& values,
                                         bool create) {
  return OxThrowIfSetFailed(CallMethod(
      "SetValues1",
      [&](OxCommStream& s) {
        WriteWideList(s, paths);
        WriteWideList(s, values);
        s << create;
      },
      NoOutputs));
}

uint32_t OxPolicyServiceProxy::GetChildren(const OxWString& path, std::vector<OxWString>& names) {
  return CallMethod("GetChildren1", [&](OxCommStream& s) { s << path; },
                    [&](OxCommStream& s) { ReadWideList(s, names); });
}

uint32_t OxPolicyServiceProxy::GetTree(const OxWString& path, std::map<OxWString, OxWString>& values) {
  return CallMethod("GetTree1", [&](OxCommStream& s) { s << path; },
                    [&](OxCommStream& s) { ReadWideMap(s, values); });
}

uint32_t OxPolicyServiceProxy::DeleteTree(const OxWString& path) {
  // The code is returned here, whereas SetValue and SetValues throw on failure, so callers have to
  // check it.
  return CallMethod("DeleteTree1", [&](OxCommStream& s) { s << path; }, NoOutputs);
}

uint32_t OxLumoConfigProxy::GetDcAgentSettings(OxDcAgentSettings& settings) {
  return CallMethod("GetDcAgentSettings1", NoArgs, [&](OxCommStream& s) { s >> settings; });
}

uint32_t OxLumoConfigProxy::GetAgentList(std::vector<OxLumoAgentRecord>& agents) {
  return CallMethod("GetAgentList1", NoArgs, [&](OxCommStream& s) { OxReadList(s, agents); });
}

uint32_t OxLumoConfigProxy::AddAgent(const OxLumoAgentRecord& agent) {
  return CallMethod("AddAgent1", [&](OxCommStream& s) { s << agent; }, NoOutputs);
}

uint32_t OxLumoConfigProxy::RemoveAgent(const OxLumoAgentRecord& agent) {
  return CallMethod("RemoveAgent1", [&](OxCommStream& s) { s << agent; }, NoOutputs);
}

uint32_t OxSystemwideParametersProxy::GetLanguage(OxWString& language) {
  return CallMethod("GetLanguage1", NoArgs, [&](OxCommStream& s) { s >> language; });
}

uint32_t OxDirectoryServiceProxy::GetQualifiedName(const OxWString& name, OxWString& qualified) {
  return AsDirectoryCode(CallMethod("GetQualifiedName1", [&](OxCommStream& s) { s << name; },
                                    [&](OxCommStream& s) { s >> qualified; }));
}

uint32_t OxDirectoryServiceProxy::GetChildren(const OxWString& path, std::vector<OxWString>& children) {
  return AsDirectoryCode(CallMethod("GetChildren1", [&](OxCommStream& s) { s << path; },
                                    [&](OxCommStream& s) { ReadWideList(s, children); }));
}

uint32_t OxDirectoryServiceProxy::GetMembers(const OxWString& path, std::vector<OxWString>& members) {
  return AsDirectoryCode(CallMethod("GetMembers1", [&](OxCommStream& s) { s << path; },
                                    [&](OxCommStream& s) { ReadWideList(s, members); }));
}

uint32_t OxRoleAdminInfoServerProxy::GetUserRole(const OxWString& user, int32_t& role) {
  return CallMethod("GetUserRole1", [&](OxCommStream& s) { s << user; }, [&](OxCommStream& s) { s >> role; });
}

uint32_t OxVantrelSchedulerProxy::SyncJobs(int32_t& mode, OxWString& text) {
  // The caller's variables are overwritten only after a result of 0. If mode goes out as 2 and the
  // service sets it to 5, the reply holds 0, 5 and the text, and the caller ends with 5; after a
  // failing code it still has 2.
  return CallMethod("SyncJobs1", [&](OxCommStream& s) { s << mode << text; },
                    [&](OxCommStream& s) { s >> mode >> text; });
}

uint32_t OxVantrelSchedulerProxy::GetJobs(std::vector<OxVantrelJobRecord>& jobs) {
  return CallMethod("GetJobs1", NoArgs, [&](OxCommStream& s) { OxReadList(s, jobs); });
}

uint32_t OxVantrelSchedulerProxy::GetAuditLog(std::vector<OxVantrelAuditRecord>& log) {
  return CallMethod("GetAuditLog1", NoArgs, [&](OxCommStream& s) { OxReadList(s, log); });
}

uint32_t OxVantrelSchedulerProxy::ClearAuditLog(const std::string& user) {
  return CallMethod("ClearAuditLog1", [&](OxCommStream& s) { s << user; }, NoOutputs);
}

uint32_t OxVantrelSchedulerProxy::DeleteJob(const OxWString& name) {
  return CallMethod("DeleteJob1", [&](OxCommStream& s) { s << name; }, NoOutputs);
}

uint32_t OxVantrelSchedulerProxy::AddJob(const OxWString& name) {
  return CallMethod("AddJob1", [&](OxCommStream& s) { s << name; }, NoOutputs);
}

void OxRegisterPolicyServerFactories(OxProxyFactories& factories) {
  // The registry keeps plain pointers, so the factories are static to outlive this call; they are
  // built once, on the first call. Unlike OxProxyFactoryImpl, OxRemoteProxyFactory does not
  // register itself, hence the explicit calls below. Each gives a remote proxy for location 0 or 2
  // and answers kFactoryFailed for 1.
  static OxRemoteProxyFactory<OxPolicyServiceBase, OxPolicyServiceProxy> policy;
  static OxRemoteProxyFactory<OxLumoConfigBase, OxLumoConfigProxy> lumoConfig;
  static OxRemoteProxyFactory<OxSystemwideParametersBase, OxSystemwideParametersProxy> systemwide;
  static OxRemoteProxyFactory<OxDirectoryServiceBase, OxDirectoryServiceProxy> directory;
  static OxRemoteProxyFactory<OxRoleAdminInfoServerBase, OxRoleAdminInfoServerProxy> roles;
  static OxRemoteProxyFactory<OxVantrelSchedulerBase, OxVantrelSchedulerProxy> scheduler;
  // The name must come from the same interface the factory was declared with. GetProxy looks the
  // factory up by that name and then casts the result to OxProxy of its own T without a check, so
  // a factory registered under another service's name would yield a wrongly typed proxy.
  factories.RegisterFactory(OxPolicyServiceBase::GetServiceName(), &policy);
  factories.RegisterFactory(OxLumoConfigBase::GetServiceName(), &lumoConfig);
  factories.RegisterFactory(OxSystemwideParametersBase::GetServiceName(), &systemwide);
  factories.RegisterFactory(OxDirectoryServiceBase::GetServiceName(), &directory);
  factories.RegisterFactory(OxRoleAdminInfoServerBase::GetServiceName(), &roles);
  factories.RegisterFactory(OxVantrelSchedulerBase::GetServiceName(), &scheduler);
}
