// oxconfig: the administrator's client of the policy server.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/comm/OxServiceInterfaces.h"
#include "tools/OxPolicyServer/OxPolicyAdminClient.h"
#include "tools/oxconfig/oxconfig_jobs.h"

namespace {

const char* kUsage =
    "usage: oxconfig [--server ADDR:PORT] [--timeout SECONDS] COMMAND ...\n"
    "  get PATH                  print the value at PATH\n"
    "  set PATH VALUE            store VALUE at PATH\n"
    "  tree PATH                 print every value below PATH as relative=value\n"
    "  children PATH             print the names directly below PATH\n"
    "  rm PATH                   remove PATH and everything below it (not \"/\")\n"
    "  password PATH [SECRET]    store SECRET (or a line read from standard input\n"
    "                            when SECRET is missing or -) in encrypted form only\n"
    "  settings                  print the DC agent settings\n"
    "  agent add SERVER PORT [SECRET|-]   add or replace an agent record\n"
    "  agent list                list the agent records\n"
    "  agent remove SERVER PORT  remove the agent record of SERVER and PORT\n"
    "  domain add|remove NAME    directory domains;  domain list\n"
    "  user add|remove DOMAIN NAME   directory users;  user list DOMAIN\n"
    "  qualified set NAME [QUALIFIED] | qualified get NAME\n"
    "  role set USER NUMBER | role get USER      (1 = administrator)\n"
    "  language                  print the deployment's language\n"
    "  jobs | audit              list scheduled jobs / the audit log\n"
    "  job add PATH              schedule the job stored under PATH\n"
    "  job status NAME STATUS    set a scheduled job's status (0..4)\n"
    "  audit add NAME STATUS AUTHOR [START [END]] | audit clear [AUTHOR]\n";

// Thrown when the words do not form a valid command. It holds no message, since main prints the
// command word and the usage text, then exits with 2.
struct UsageError {};

// Arguments and printed text are narrow strings while the services take wide ones; W and N convert
// on the way in and out.
OxWString W(const std::string& s) { return makeWideString(s); }
std::string N(const std::u16string& w) { return makeString(w); }

// Fails with a message naming the command; exit code 1.
struct Failure {
  std::string message;
};

// Service calls report by return code, 0 being success. Another code leaves the command by
// exception, so the lines after a Check can rely on the result: a failed Check(code, "rm /a") ends
// as "rm /a: " and the code's description.
void Check(uint32_t code, const std::string& what) {
  if (code != 0) throw Failure{what + ": " + OxCommCode::Describe(code)};
}

// Parses the whole text as a decimal from 1 to 65535. from_chars stops at the first character that
// is no digit, so "80x" is refused because end is not the end of the text, and "65536" by the
// range test.
uint16_t ParsePort(const std::string& text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
    throw Failure{"bad port '" + text + "'"};
  }
  return static_cast<uint16_t>(v);
}

std::string SecretFrom(const std::vector<std::string>& args, size_t index) {
  // Both a missing word and "-" mean standard input, which keeps the secret off the command line.
  if (index < args.size() && args[index] != "-") return args[index];
  std::string line;
  if (!std::getline(std::cin, line)) throw Failure{"no secret on standard input"};
  // Drops the carriage return of a CRLF line. Other blanks count as part of the secret, and an
  // empty line gives an empty secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Gets a proxy for the service interface T. main sets the server's location and the time-out
// before Run, so both are in place when the first proxy is asked for.
template <class T>
OxProxyHandle<T> Remote() {
  return OxProxyFactories::Instance().GetProxy<T>(2);
}

// Both limits count the command word itself: "get PATH" is 2. The minimum is what makes the later
// reads of a[1], a[2] and so on valid.
void Need(const std::vector<std::string>& a, size_t min, size_t max) {
  if (a.size() < min || a.size() > max) throw UsageError{};
}

void RunConfig(const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  auto policy = Remote<OxPolicyServiceBase>();
  if (cmd == "get") {
    Need(a, 2, 2);
    OxWString value;
    Check(policy->GetValue(W(a[1]), value), "get " + a[1]);
    std::printf("%s\n", N(value).c_str());
  } else if (cmd == "set") {
    Need(a, 3, 3);
    policy->SetValue(W(a[1]), W(a[2]), true);
  } else if (cmd == "password") {
    Need(a, 2, 3);
    // What goes to the server is the encrypted text, not the plain secret.
    const OxPELLETPassword password(W(SecretFrom(a, 2)), false);
    policy->SetValue(W(a[1]), password.GetEncryptedPassword(), true);
  } else if (cmd == "tree") {
    Need(a, 2, 2);
    // A std::map is ordered, so the values print sorted by key.
    std::map<OxWString, OxWString> tree;
    Check(policy->GetTree(W(a[1]), tree), "tree " + a[1]);
    for (auto& [k, v] : tree) std::printf("%s=%s\n", N(k).c_str(), N(v).c_str());
  } else if (cmd == "children") {
    Need(a, 2, 2);
    std::vector<OxWString> names;
    Check(policy->GetChildren(W(a[1]), names), "children " + a[1]);
    for (auto& n : names) std::printf("%s\n", N(n).c_str());
  } else if (cmd == "rm") {
    Need(a, 2, 2);
    // "/" (however many slashes) is the whole configuration: never removed by accident.
    if (!a[1].empty() && a[1].find_first_not_of('/') == std::string::npos) {
      throw Failure{"rm " + a[1] + ": refusing to remove the whole configuration tree"};
    }
    Check(policy->DeleteTree(W(a[1])), "rm " + a[1]);
  }
}

void RunAgent(const std::vector<std::string>& a) {
  // A first, wide check so that a[1] can be read; each operation then narrows it to its own count.
  Need(a, 2, 5);
  auto config = Remote<OxLumoConfigBase>();
  if (a[1] == "list") {
    Need(a, 2, 2);
    std::vector<OxLumoAgentRecord> agents;
    Check(config->GetAgentList(agents), "agent list");
    for (auto& r : agents) {
      std::printf("%s:%u usePassword=%u kind=%u\n", N(r.server).c_str(), r.port, r.usePassword, r.agentKind);
    }
  } else if (a[1] == "add") {
    Need(a, 4, 5);
    OxLumoAgentRecord r;
    r.server = W(a[2]);
    // The port is checked before the secret is read, so a bad port fails without waiting on
    // standard input.
    r.port = ParsePort(a[3]);
    if (a.size() == 5) {
      r.password.SetPassword(W(SecretFrom(a, 4)), false);
      // A secret that counts as empty turns the password off for this agent. With no SECRET word
      // the record keeps its default.
      r.usePassword = r.password.IsEmpty() ? 0 : 1;
    }
    Check(config->AddAgent(r), "agent add");
  } else if (a[1] == "remove") {
    Need(a, 4, 4);
    const uint16_t port = ParsePort(a[3]);
    std::vector<OxLumoAgentRecord> agents;
    Check(config->GetAgentList(agents), "agent remove");
    for (auto& r : agents) {
      // Removal passes the record found in the server's own list, not one built from the
      // arguments. The server name must match exactly as text, so an address and a host name for
      // one machine differ.
      if (r.server == W(a[2]) && r.port == port) {
        Check(config->RemoveAgent(r), "agent remove");
        return;
      }
    }
    throw Failure{"agent remove: no agent " + a[2] + ":" + a[3]};
  } else {
    throw UsageError{};
  }
}

void RunDirectory(const std::vector<std::string>& a) {
  OxPolicyAdminProxy admin;
  auto directory = Remote<OxDirectoryServiceBase>();
  const std::string& cmd = a[0];
  Need(a, 2, 4);
  const std::string& op = a[1];
  // Stays empty except for the two list operations, so the loop at the end prints nothing for the
  // others.
  std::vector<OxWString> list;
  // Each branch tests the exact word count, because Need above only guarantees 2 to 4. "domain
  // add" without a name matches no branch and ends as a usage error.
  if (cmd == "domain" && op == "list" && a.size() == 2) {
    Check(directory->GetChildren(u"WinNT://", list), "domain list");
  } else if (cmd == "domain" && op == "add" && a.size() == 3) {
    Check(admin.AddDomain(W(a[2])), "domain add");
  } else if (cmd == "domain" && op == "remove" && a.size() == 3) {
    Check(admin.RemoveDomain(W(a[2])), "domain remove");
  } else if (cmd == "user" && op == "list" && a.size() == 3) {
    Check(directory->GetMembers(W("WinNT://" + a[2]), list), "user list");
  } else if (cmd == "user" && op == "add" && a.size() == 4) {
    Check(admin.AddUser(W(a[2]), W(a[3])), "user add");
  } else if (cmd == "user" && op == "remove" && a.size() == 4) {
    Check(admin.RemoveUser(W(a[2]), W(a[3])), "user remove");
  } else if (cmd == "qualified" && op == "set" && (a.size() == 3 || a.size() == 4)) {
    // With QUALIFIED left out, an empty name is sent.
    Check(admin.SetQualifiedName(W(a[2]), a.size() == 4 ? W(a[3]) : OxWString()), "qualified set");
  } else if (cmd == "qualified" && op == "get" && a.size() == 3) {
    OxWString q;
    Check(directory->GetQualifiedName(W(a[2]), q), "qualified get");
    std::printf("%s\n", N(q).c_str());
  } else {
    throw UsageError{};
  }
  for (auto& e : list) std::printf("%s\n", N(e).c_str());
}

void RunRole(const std::vector<std::string>& a) {
  Need(a, 3, 4);
  if (a[1] == "set" && a.size() == 4) {
    int32_t role = 0;
    auto [end, ec] = std::from_chars(a[3].data(), a[3].data() + a[3].size(), role);
    // The whole word must be a number that fits 32 bits, so "1x" is refused here, before the
    // server is asked.
    if (ec != std::errc() || end != a[3].data() + a[3].size()) throw Failure{"bad role '" + a[3] + "'"};
    OxPolicyAdminProxy admin;
    Check(admin.SetRole(W(a[2]), role), "role set");
  } else if (a[1] == "get" && a.size() == 3) {
    int32_t role = 0;
    Check(Remote<OxRoleAdminInfoServerBase>()->GetUserRole(W(a[2]), role), "role get");
    std::printf("%d\n", role);
  } else {
    throw UsageError{};
  }
}

// Handles the commands that are a single word and just print. Unknown commands end here too:
// "frob" passes Need and fails at the last else, while "frob x" fails in Need.
void RunOther(const std::vector<std::string>& a) {
  Need(a, 1, 1);
  const std::string& cmd = a[0];
  if (cmd == "settings") {
    OxDcAgentSettings s;
    Check(Remote<OxLumoConfigBase>()->GetDcAgentSettings(s), "settings");
    std::printf("NimPort=%u\nDiagnosticPort=%u\nWorkstationTimeout=%u\nQueryInterval=%u\n"
                "WorkstationPollEnabled=%d\nDCAgentEnabled=%d\nusePassword=%u\nDCTimeout=%u\nVerifyInterval=%u\n",
                s.NimPort, s.DiagnosticPort, s.WorkstationTimeout, s.QueryInterval, s.WorkstationPollEnabled ? 1 : 0,
                s.DCAgentEnabled ? 1 : 0, s.usePassword, s.DCTimeout, s.VerifyInterval);
  } else if (cmd == "language") {
    OxWString language;
    Check(Remote<OxSystemwideParametersBase>()->GetLanguage(language), "language");
    std::printf("%s\n", N(language).c_str());
  } else if (cmd == "jobs") {
    std::vector<OxVantrelJobRecord> jobs;
    Check(Remote<OxVantrelSchedulerBase>()->GetJobs(jobs), "jobs");
    for (auto& j : jobs) std::printf("%s status=%d start=%s end=%s\n", N(j.name).c_str(), j.status,
                                     N(j.start).c_str(), N(j.end).c_str());
  } else if (cmd == "audit") {
    std::vector<OxVantrelAuditRecord> log;
    Check(Remote<OxVantrelSchedulerBase>()->GetAuditLog(log), "audit");
    for (auto& e : log) std::printf("%s status=%d start=%s end=%s author=%s\n", N(e.name).c_str(), e.status,
                                    N(e.start).c_str(), N(e.end).c_str(), e.author.c_str());
  } else {
    throw UsageError{};
  }
}

// Chooses the handler by the first word, so the list must not be empty; main has made sure of
// that.
void Run(const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  if (cmd == "get" || cmd == "set" || cmd == "tree" || cmd == "children" || cmd == "rm" || cmd == "password") {
    RunConfig(a);
  } else if (cmd == "agent") {
    RunAgent(a);
  } else if (cmd == "domain" || cmd == "user" || cmd == "qualified") {
    RunDirectory(a);
  } else if (cmd == "role") {
    RunRole(a);
  } else if (cmd == "job" || (cmd == "audit" && a.size() > 1)) {
    // False covers both a wrong form and a malformed number. A bare "audit" has one word and goes
    // on to RunOther, which prints the log.
    if (!OxConfigJobCommand(a)) throw UsageError{};
  } else {
    RunOther(a);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = OxConfigServiceProxy::kDefaultLocation;
  uint32_t timeout = 30;
  std::vector<std::string> args;
  // Options are recognised anywhere, even after the command; the words left over form the command,
  // in order.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--server" || arg == "--timeout") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--server") {
        server = value;
      } else {
        // The number must fill the word and lie in 1 to 3600 seconds. The type is unsigned, so
        // "-5" is refused too.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), timeout);
        if (ec != std::errc() || end != value.data() + value.size() || timeout == 0 || timeout > 3600) {
          std::fprintf(stderr, "oxconfig: bad time-out '%s'\n", value.c_str());
          return 2;
        }
      }
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  // Parsed just to refuse a malformed address before a command runs; ip and port are not used
  // further, and the location is set from the text.
  if (!OxCommParseHostPort(server, ip, port)) {
    std::fprintf(stderr, "oxconfig: --server wants ADDR:PORT, not '%s'\n", server.c_str());
    return 2;
  }
  OxConfigServiceProxy::SetLocation(server);
  OxConnectionSettings settings;
  settings.methodTimeoutSeconds = timeout;
  OxCommFrameworks::Get(false).SetConnectionSettings(settings);
  // Code 2 marks a badly formed command and 1 a command that failed. A bad port or role number is
  // thrown as Failure, so it gives 1.
  try {
    Run(args);
  } catch (const UsageError&) {
    std::fprintf(stderr, "oxconfig: bad use of '%s'\n%s", args[0].c_str(), kUsage);
    return 2;
  } catch (const Failure& f) {
    std::fprintf(stderr, "oxconfig: %s\n", f.message.c_str());
    return 1;
  } catch (const OxException& e) {
    // Refusals thrown by OxConfigJobCommand arrive here as OxException, with the code described
    // beside the message.
    std::fprintf(stderr, "oxconfig: %s: %s (%s)\n", args[0].c_str(), e.what(), OxCommCode::Describe(e.GetCode()).c_str());
    return 1;
  }
  return 0;
}
