/*
 * Turns service calls into calls on the shared OxPolicyStore, converting between the wide strings
 * of the interfaces and the narrow ones of the store. Agent settings, agent records and job
 * definitions are plain path/value pairs in the configuration tree: the typed calls read a subtree
 * and parse it, so values written through OxPolicyService show up at their next read. Failures
 * come back as result codes, except that the two setters of OxPolicyService pass theirs through
 * OxThrowIfSetFailed. Lists are cleared and filled only after the store call has succeeded, so a
 * failed call leaves the caller's list as it was.
 */
#include "tools/OxPolicyServer/OxPolicyServices.h"

#include <charconv>

#include "platform/foundation/OxTime.h"

namespace {

// Value names are appended to this directly, so the path has to end in "/".
const std::string kDcAgentPath = makeString(OxDcAgentSettings::kDcAgentPath);
// DomainOfPath has the length of this text, 8 characters, written out as a number; change both
// together.
constexpr const char* kDirectoryRoot = "WinNT://";

std::string U8(const OxWString& w) { return makeString(w); }
OxWString W(const std::string& s) { return makeWideString(s); }

// Accepts the text only if all of it is a decimal number that fits 32 bits. "12x" stops at the x,
// "-1" and "" do not start with a digit, and "4294967296" is one too large; all are refused and
// leave out unchanged.
bool ParseUnsigned(const std::string& text, uint32_t& out) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

// The field keeps its value when the key is missing, is no number, or does not fit the field's
// type. For a 16-bit unsigned field "70000" parses but exceeds 65535, so the cast that would cut
// it to 4464 is not reached.
template <class Int>
void ReadNumber(const std::map<std::string, std::string>& tree, const char* key, Int& field) {
  auto it = tree.find(key);
  uint32_t v = 0;
  if (it != tree.end() && ParseUnsigned(it->second, v) && v <= std::numeric_limits<Int>::max()) {
    field = static_cast<Int>(v);
  }
}

// Case and surrounding blanks do not matter: " OFF " reads as false. A word from neither list,
// such as "maybe", leaves the field as the caller set it.
void ReadFlag(const std::map<std::string, std::string>& tree, const char* key, bool& field) {
  auto it = tree.find(key);
  if (it == tree.end()) return;
  const OxString v = OxString(it->second).Trim().ToLower();
  if (v == "1" || v == "true" || v == "on") field = true;
  if (v == "0" || v == "false" || v == "off") field = false;
}

// A server name as one path part: "%" and "/" are written "%25" and "%2f".
std::string EscapePart(const std::string& s) {
  // Escaping "%" as well keeps different names apart: "a/b" becomes "a%2fb", while a server really
  // called "a%2fb" becomes "a%252fb".
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2f";
    else out += c;
  }
  return out;
}

// Server and port alone make the key, so one pair has one record: "dc1.corp" with port 30600 is
// stored under ".../Agents/dc1.corp:30600". The server part must stay free of "/", because
// GetAgentList takes everything up to the first slash as the key.
std::string AgentKey(const OxLumoAgentRecord& a) {
  return std::string(OxLumoConfig::kAgentsPath) + "/" + EscapePart(U8(a.server)) + ":" + std::to_string(a.port);
}

// "WinNT://DOMAIN" -> DOMAIN; false for the root or anything deeper.
bool DomainOfPath(const std::string& path, std::string& domain) {
  if (path.compare(0, 8, kDirectoryRoot) != 0) return false;
  domain = path.substr(8);
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  return !domain.empty() && domain.find('/') == std::string::npos;
}

}  // namespace

// ---- configuration tree ----------------------------------------------------------------

uint32_t OxPolicyService::GetValue(const OxWString& path, OxWString& value) {
  std::string v;
  const uint32_t r = store_.Get(U8(path), v);
  if (r == 0) value = W(v);
  return r;
}

// With create false a path that is not stored yet fails with kNotFound; a client sees such
// failures as an OxCommException that carries the code.
uint32_t OxPolicyService::SetValue(const OxWString& path, const OxWString& value, bool create) {
  return OxThrowIfSetFailed(store_.Set({{U8(path), U8(value)}}, create));
}

uint32_t OxPolicyService::SetValues(const std::vector<OxWString>& paths, const std::vector<OxWString>& values,
                                    bool create) {
  // Checked before anything is written, since the loop below indexes values by the position in
  // paths.
  if (paths.size() != values.size()) return OxThrowIfSetFailed(OxCommCode::kBadArgument);
  OxPolicyStore::Values list;
  for (size_t i = 0; i < paths.size(); ++i) list.emplace_back(U8(paths[i]), U8(values[i]));
  return OxThrowIfSetFailed(store_.Set(list, create));
}

uint32_t OxPolicyService::GetChildren(const OxWString& path, std::vector<OxWString>& names) {
  std::vector<std::string> list;
  const uint32_t r = store_.Children(U8(path), list);
  if (r != 0) return r;
  names.clear();
  for (auto& n : list) names.push_back(W(n));
  return 0;
}

// The keys handed back are relative to path: asking for "/OxlumenReporter/Jobs/u/1/" yields
// "SendFile", not the full path.
uint32_t OxPolicyService::GetTree(const OxWString& path, std::map<OxWString, OxWString>& values) {
  std::map<std::string, std::string> tree;
  const uint32_t r = store_.Tree(U8(path), tree);
  if (r != 0) return r;
  values.clear();
  for (auto& [k, v] : tree) values[W(k)] = W(v);
  return 0;
}

uint32_t OxPolicyService::DeleteTree(const OxWString& path) { return store_.DeleteTree(U8(path)); }

// ---- DC agent settings and the agent list -------------------------------------------------

OxPolicyStore::Values OxLumoConfig::DefaultDcAgentValues() {
  // Built from the same Seeded() values that GetDcAgentSettings falls back on, so a seeded
  // database and a missing value agree. The names must match those looked up there, and the flags
  // are written in a form that ReadFlag understands.
  const OxDcAgentSettings d = OxDcAgentSettings::Seeded();
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  return {
      {kDcAgentPath + "NimPassword", ""},
      {kDcAgentPath + "NimPort", std::to_string(d.NimPort)},
      {kDcAgentPath + "DiagnosticPort", std::to_string(d.DiagnosticPort)},
      {kDcAgentPath + "WorkstationTimeout", std::to_string(d.WorkstationTimeout)},
      {kDcAgentPath + "QueryInterval", std::to_string(d.QueryInterval)},
      {kDcAgentPath + "WorkstationPollEnabled", flag(d.WorkstationPollEnabled)},
      {kDcAgentPath + "DCAgentEnabled", flag(d.DCAgentEnabled)},
      {kDcAgentPath + "DCTimeout", std::to_string(d.DCTimeout)},
      {kDcAgentPath + "VerifyInterval", std::to_string(d.VerifyInterval)},
  };
}

// The result is built in a local copy that starts from the defaults, so nothing the caller had in
// settings shows through, and on a store error settings stays untouched.
uint32_t OxLumoConfig::GetDcAgentSettings(OxDcAgentSettings& settings) {
  std::map<std::string, std::string> tree;
  const uint32_t r = store_.Tree(kDcAgentPath, tree);
  if (r != 0) return r;
  OxDcAgentSettings s = OxDcAgentSettings::Seeded();  // a missing or malformed value keeps its default
  auto pw = tree.find("NimPassword");
  // An empty stored value counts as no password and leaves usePassword at its default. The flag
  // true below says that the text is already in its encrypted form and must not be converted
  // again.
  if (pw != tree.end() && !pw->second.empty()) {
    s.password.SetPassword(W(pw->second), true);  // stored in encrypted form only
    s.usePassword = 1;
  }
  ReadNumber(tree, "NimPort", s.NimPort);
  ReadNumber(tree, "DiagnosticPort", s.DiagnosticPort);
  ReadNumber(tree, "WorkstationTimeout", s.WorkstationTimeout);
  ReadNumber(tree, "QueryInterval", s.QueryInterval);
  ReadFlag(tree, "WorkstationPollEnabled", s.WorkstationPollEnabled);
  ReadFlag(tree, "DCAgentEnabled", s.DCAgentEnabled);
  ReadNumber(tree, "DCTimeout", s.DCTimeout);
  ReadNumber(tree, "VerifyInterval", s.VerifyInterval);
  settings = s;
  return 0;
}

// Rebuilds records from a flat tree. An entry "dc1.corp:30600/Port" is split into the key
// "dc1.corp:30600" and the field "Port", and all entries with one key fill one record. The map
// sorts the keys as text, which also decides the order of the result: port 10000 comes before port
// 9999 of the same server.
uint32_t OxLumoConfig::GetAgentList(std::vector<OxLumoAgentRecord>& agents) {
  std::map<std::string, std::string> tree;
  const uint32_t r = store_.Tree(kAgentsPath, tree);
  if (r != 0) return r;
  std::map<std::string, OxLumoAgentRecord> byKey;
  for (const auto& [relative, value] : tree) {
    const size_t slash = relative.find('/');
    if (slash == std::string::npos) continue;
    // The first field seen for a key creates the record with its default values; later fields find
    // the same one, whatever order they come in.
    OxLumoAgentRecord& a = byKey[relative.substr(0, slash)];
    const std::string field = relative.substr(slash + 1);
    uint32_t n = 0;
    // The name comes from the stored field and not from the key, where it is escaped.
    if (field == "Server") a.server = W(value);
    else if (field == "Port" && ParseUnsigned(value, n) && n <= 65535) a.port = static_cast<uint16_t>(n);
    else if (field == "UsePassword" && ParseUnsigned(value, n) && n <= 65535) a.usePassword = static_cast<uint16_t>(n);
    else if (field == "Password") a.password.SetPassword(W(value), true);
    else if (field == "AgentKind" && ParseUnsigned(value, n)) a.agentKind = n;
  }
  agents.clear();
  for (auto& [key, a] : byKey) {
    if (!a.server.empty()) agents.push_back(a);  // a half-written record is not listed
  }
  return 0;
}

uint32_t OxLumoConfig::AddAgent(const OxLumoAgentRecord& agent) {
  // The limit of 255 applies to the name as given; in the key it can grow, as EscapePart writes
  // three characters for each "%" or "/".
  if (agent.server.empty() || agent.server.size() > 255 || agent.port == 0) return OxCommCode::kBadArgument;
  const std::string key = AgentKey(agent);
  // Every field is written each time, so adding an agent with a known server and port replaces the
  // old record without leaving any of its values behind. The password goes in as its encrypted
  // text.
  return store_.Set({{key + "/Server", U8(agent.server)},
                     {key + "/Port", std::to_string(agent.port)},
                     {key + "/UsePassword", std::to_string(agent.usePassword)},
                     {key + "/Password", U8(agent.password.GetEncryptedPassword())},
                     {key + "/AgentKind", std::to_string(agent.agentKind)}},
                    true);
}

// The whole record has to match, not just server and port: if usePassword was changed since the
// caller read the list, the answer is kNotFound and the newer record stays.
uint32_t OxLumoConfig::RemoveAgent(const OxLumoAgentRecord& agent) {
  std::vector<OxLumoAgentRecord> agents;
  const uint32_t r = GetAgentList(agents);
  if (r != 0) return r;
  for (const auto& a : agents) {
    if (a == agent) return store_.DeleteTree(AgentKey(a));
  }
  return OxCommCode::kNotFound;
}

// ---- the rest ----------------------------------------------------------------------------

uint32_t OxSystemwideParameters::GetLanguage(OxWString& language) {
  std::string v;
  const uint32_t r = store_.Get(makeString(kLanguagePath), v);
  // A missing and an empty entry both mean English. Other store errors are passed on and leave
  // language unchanged.
  if (r == OxCommCode::kNotFound || (r == 0 && v.empty())) {
    language = u"en";
    return 0;
  }
  if (r == 0) language = W(v);
  return r;
}

uint32_t OxDirectoryService::GetQualifiedName(const OxWString& name, OxWString& qualified) {
  std::string q;
  const std::string n = U8(name);
  uint32_t r = store_.GetQualifiedName(n, q);
  if (r == OxCommCode::kNotFound) {
    // Without an entry a name is its own qualified form (minus the "default://" scheme).
    constexpr std::string_view kDefault = "default://";
    q = n.compare(0, kDefault.size(), kDefault) == 0 ? n.substr(kDefault.size()) : n;
    r = 0;
  }
  if (r == 0) qualified = W(q);
  return r;
}

uint32_t OxDirectoryService::GetChildren(const OxWString& path, std::vector<OxWString>& children) {
  const std::string p = U8(path);
  std::vector<std::string> list;
  // Only the exact root text lists domains. Any other path goes to GetMembers, which lists the
  // users of a domain and refuses what is not one.
  if (p == kDirectoryRoot) {
    const uint32_t r = store_.Domains(list);
    if (r != 0) return r;
    children.clear();
    for (auto& d : list) children.push_back(W(kDirectoryRoot + d));
    return 0;
  }
  return GetMembers(path, children);
}

uint32_t OxDirectoryService::GetMembers(const OxWString& path, std::vector<OxWString>& members) {
  std::string domain;
  if (!DomainOfPath(U8(path), domain)) return OxCommCode::kBadArgument;
  std::vector<std::string> users;
  const uint32_t r = store_.Users(domain, users);
  if (r != 0) return r;
  members.clear();
  for (auto& u : users) members.push_back(W(kDirectoryRoot + domain + "/" + u));
  return 0;
}

// User names match without regard to case, and a user for whom no role was set gets role 0 with a
// success code.
uint32_t OxRoleAdminInfoServer::GetUserRole(const OxWString& user, int32_t& role) {
  return store_.GetRole(U8(user), role);
}

// Reports success and leaves both output parameters as the caller passed them.
uint32_t OxVantrelScheduler::SyncJobs(int32_t&, OxWString&) { return 0; }

uint32_t OxVantrelScheduler::GetJobs(std::vector<OxVantrelJobRecord>& jobs) {
  std::vector<OxPolicyStore::Job> list;
  const uint32_t r = store_.Jobs(list);
  if (r != 0) return r;
  jobs.clear();
  // The field orders differ: the record has status right after the name, the store's Job has it
  // last.
  for (auto& j : list) jobs.push_back(OxVantrelJobRecord{W(j.name), j.status, W(j.start), W(j.end)});
  return 0;
}

uint32_t OxVantrelScheduler::GetAuditLog(std::vector<OxVantrelAuditRecord>& log) {
  std::vector<OxPolicyStore::Audit> list;
  const uint32_t r = store_.AuditLog(list);
  if (r != 0) return r;
  log.clear();
  // Here status comes before author, while the store's Audit has them the other way round.
  for (auto& a : list) log.push_back(OxVantrelAuditRecord{W(a.name), W(a.start), W(a.end), a.status, a.author});
  return 0;
}

// Removes the entries whose author is user; those of other authors stay.
uint32_t OxVantrelScheduler::ClearAuditLog(const std::string& user) { return store_.ClearAudit(user); }

uint32_t OxVantrelScheduler::DeleteJob(const OxWString& name) { return store_.DeleteJob(U8(name)); }

// A job is scheduled from its stored record; without a record there is nothing to run.
uint32_t OxVantrelScheduler::AddJob(const OxWString& name) {
  // The job's name is also the path of its record in the configuration tree, so a client writes
  // the values there first and then calls AddJob.
  std::map<std::string, std::string> record;
  const uint32_t r = store_.Tree(U8(name), record);
  if (r != 0) return r;
  if (record.empty()) return OxCommCode::kNotFound;
  // A missing field reads as an empty string, so the checks below need not tell the two apart.
  auto field = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
  };
  std::string start;
  // The parts are joined as stored, without padding: 2026, 01, 02, 7 and 30 give "2026-01-02
  // 7:30". Without a StartDay the start stays empty, and without a StartHour it is the date alone.
  if (!field("StartDay").empty()) {
    start = field("StartYear") + "-" + field("StartMonth") + "-" + field("StartDay");
    if (!field("StartHour").empty()) start += " " + field("StartHour") + ":" + field("StartMinute");
  }
  const uint32_t put = store_.PutJob(OxPolicyStore::Job{U8(name), start, std::string(), 0});
  if (put != 0) return put;
  // The stand-in runs nothing; it records the start in the audit log (status 5) under
  // the report's name, or the job's path when the record has none.
  const std::string shown = field("SendFile").empty() ? U8(name) : field("SendFile");
  return store_.AddAudit(OxPolicyStore::Audit{shown, OxTimeAndDate::Now().ToString(), std::string(),
                                              field("author"), 5});
}
