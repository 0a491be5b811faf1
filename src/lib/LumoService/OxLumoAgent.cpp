/*
 * Keeps one running collector client for each configured agent and answers which user belongs to
 * an address. The clients are built on the same user map that getUser reads, so lookups return at
 * once with what is known. When an entry is missing, unconfirmed or too old, getUser also asks the
 * connected clients to poll the workstation. Configuration callbacks reconcile the client list and
 * the verify interval, with init doing the first load. The client list is guarded by agentLock_,
 * and shutdown stops and joins the clients.
 */
#include "lib/LumoService/OxLumoAgent.h"

#include <algorithm>
#include <new>

#include "dev/NIM/common/OxNimCollectorClient.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxTime.h"
#include "platform/net/OxInetAddress.h"

OxLumoAgent* OxLumoAgent::s_mySelf = nullptr;

namespace {

const std::string kRule(70, '-');

bool SameAgent(const OxWString& server, uint16_t port, const OxLumoAgentRecord& record) {
  return record.port == port && std::u16string_view(record.server) == std::u16string_view(server);
}

// The password a client for the record presents.
OxPELLETPassword PasswordOf(const OxLumoAgentRecord& record) {
  // A password stored in a record that does not use one is ignored, so changing it does not
  // restart the client.
  return record.usePassword == 1 ? record.password : OxPELLETPassword();
}

}  // namespace

OxLumoAgent::OxLumoAgent()
    : configCallback_(this, &OxLumoAgent::LumoConfigUpdate),
      userMap_("", false),
      config_(OxProxyFactories::Instance().GetProxy<OxLumoConfigBase>(0)),
      triggered_(&userMap_),
      verifyCallback_(this, &OxLumoAgent::VerifyIntervalUpdate),
      connectionCallback_(this, &OxLumoAgent::ConfigConnectionUpdate) {
  // Registered in the body, when all members exist, since each callback points back into this
  // object.
  config_->RegisterCallback(kAgentListPath, &configCallback_);
  config_->RegisterCallback(kDcAgentPath, &verifyCallback_);
  config_->RegisterCallback(OxConnectionCallbackPath(), &connectionCallback_);
}

OxLumoAgent::~OxLumoAgent() {
  // The callbacks go first, so a configuration change cannot start new clients once shutdown has
  // emptied the list.
  config_->DeregisterCallback(OxConnectionCallbackPath(), &connectionCallback_);
  config_->DeregisterCallback(kAgentListPath, &configCallback_);
  config_->DeregisterCallback(kDcAgentPath, &verifyCallback_);
  shutdown();  // nothing left when the owner called it already
  if (s_mySelf == this) s_mySelf = nullptr;
}

// The user map is started before the clients that are given a pointer to it. The flag is set last,
// so connection updates are ignored until the first load is done.
void OxLumoAgent::init() {
  userMap_.Start();
  LumoConfigUpdate(nullptr);
  VerifyIntervalUpdate(nullptr);
  initialized_ = true;
}

void OxLumoAgent::ConfigConnectionUpdate(int32_t status) {
  if (status != 1 || !initialized_.load()) return;
  try {
    LumoConfigUpdate(nullptr);
    VerifyIntervalUpdate(nullptr);
  } catch (const std::exception&) {
    // The next connection or change reads again.
  }
}

// The lock is held while each thread is awaited, so a client thread must not wait for agentLock_.
// Calling this again finds an empty list and does nothing.
void OxLumoAgent::shutdown() {
  OxCriticalSectionLock hold(agentLock_);
  while (!clients_.empty()) {
    std::unique_ptr<OxNimCollectorClient> client = std::move(clients_.back().client);
    clients_.pop_back();
    client->Stop();
    client->WaitForThread();
  }
}

void OxLumoAgent::LumoConfigUpdate(OxCallback*) {
  std::vector<OxLumoAgentRecord> records;
  // A list that cannot be read is no news: the running clients stay as they are.
  if (config_->GetAgentList(records) != 0) return;

  // First removes clients whose server, port or password no longer matches a record, then starts
  // one for each record without a client. Matching clients keep running without interruption.
  OxCriticalSectionLock hold(agentLock_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    OxNimCollectorClient& client = *it->client;
    // A changed secret needs a new client: the running one would present the old one
    // at its next connection and be refused for good.
    const bool listed = std::any_of(records.begin(), records.end(), [&](const OxLumoAgentRecord& r) {
      return SameAgent(client.GetServer(), client.GetPort(), r) && PasswordOf(r) == it->password;
    });
    if (listed) {
      ++it;
      continue;
    }
    client.Stop();
    // The thread has to end before erase destroys the client it runs in.
    client.WaitForThread();
    it = clients_.erase(it);
  }
  for (const OxLumoAgentRecord& record : records) {
    // The password need not be compared here, as the loop above removed outdated clients. Clients
    // started in this loop are seen too, so a record listed twice gets one client.
    const bool running = std::any_of(clients_.begin(), clients_.end(), [&](const Client& c) {
      return SameAgent(c.client->GetServer(), c.client->GetPort(), record);
    });
    if (running) continue;
    const OxPELLETPassword password = PasswordOf(record);
    std::unique_ptr<OxNimCollectorClient> client(
        new (std::nothrow) OxNimCollectorClient(&userMap_, record.server, record.port, password));
    if (!client) break;  // the records after it wait for the next change
    client->Start();
    clients_.push_back({std::move(client), password});
  }
}

void OxLumoAgent::VerifyIntervalUpdate(OxCallback*) {
  OxDcAgentSettings settings;
  if (config_->GetDcAgentSettings(settings) != 0) return;
  // An unchanged interval returns without taking the lock.
  if (settings.VerifyInterval == verifyInterval_.load()) return;
  OxCriticalSectionLock hold(agentLock_);
  verifyInterval_ = settings.VerifyInterval;
}

OxDirectoryServiceBase& OxLumoAgent::Directory() {
  // The proxy is created at the first qualified lookup; the mutex keeps concurrent callers from
  // creating two.
  std::lock_guard<std::mutex> hold(directoryLock_);
  if (!directory_) directory_ = OxProxyFactories::Instance().GetProxy<OxDirectoryServiceBase>(0);
  return *directory_;
}

bool OxLumoAgent::NeedsPolling(OxNimAgentType code, int32_t timestamp, uint32_t now) const {
  switch (code) {
    case OxNimAgentType::DC_UNCONFIRMED:
    case OxNimAgentType::None:
      return true;
    case OxNimAgentType::WKSPOLLING:
      // With an interval of 900, an entry stamped 1000 is polled again from 1900 on.
      return now - static_cast<uint32_t>(timestamp) >= verifyInterval_.load();
    default:
      return false;
  }
}

void OxLumoAgent::getUser(const unsigned int& address, OxWString& user, bool qualified) {
  user.clear();
  const OxInetAddress where(address, 0);
  int32_t timeout = 0;
  int32_t timestamp = 0;
  const OxNimAgentType code = userMap_.Lookup(where, user, timeout, timestamp);
  const uint32_t now = OxClock::NowSeconds();

  // Names with the local prefix are reported as no user, but polling below still depends on the
  // code found.
  if (std::u16string_view(user).starts_with(kLocalPrefix)) user.clear();
  if (!user.empty() && qualified) {
    const OxWString name = OxWString(kQualifyPrefix) + user;
    // Emptied before the lookup, so the unqualified name does not remain if the directory writes
    // nothing.
    user.clear();
    Directory().GetQualifiedName(name, user);
  }
  if (NeedsPolling(code, timestamp, now)) Trigger(address, now);
}

void OxLumoAgent::Trigger(uint32_t address, uint32_t now) {
  const OxInetAddress where(address);
  if (triggered_.contains(where, now)) return;
  // The address is marked before the clients are asked, so further requests within POLLING_TTL are
  // dropped even if no client was connected to take this one.
  triggered_.insert(where, now + POLLING_TTL);
  OxCriticalSectionLock hold(agentLock_);
  for (auto& c : clients_) {
    OxNimCollectorClient& client = *c.client;
    if (client.IsConnected() && client.IsWksPollingEnabled()) client.TriggerWksPolling(address);
  }
}

void OxLumoAgent::getWkStation(const unsigned int&, OxWString&) {}

// Returns a copy made under the lock. The client pointers in it are not owned and may dangle once
// a configuration change removes a client, so callers should rely on the copied values, as
// PrintSelf does.
std::vector<OxLumoAgent::ClientState> OxLumoAgent::GetClients() {
  OxCriticalSectionLock hold(agentLock_);
  std::vector<ClientState> states;
  for (auto& c : clients_) {
    OxNimCollectorClient& client = *c.client;
    states.push_back({&client, client.GetServer(), client.GetPort(), client.IsConnected(), client.IsWksPollingEnabled()});
  }
  return states;
}

void OxLumoAgent::PrintSelf(std::ostream& out, int level) {
  out << kRule << "\r\n";
  out << "NIM Agent - PrintSelf - Level: " << level << "\r\n";
  out << "Time: " << OxTimeAndDate::Now().ToString() << "\r\n";
  // Works on the snapshot, so agentLock_ is not held while the stream is written.
  for (const ClientState& c : GetClients()) {
    const std::string server = makeString(c.server);
    if (c.connected) {
      out << "Agent is running at: " << server << ":" << c.port << "\r\n";
      if (c.polling) out << "Workstation Polling is available for this agent\r\n";
    } else {
      out << "Agent at : " << server << ":" << c.port << " is not running\r\n";
    }
  }
  out << kRule << "\r\n\r\n";
}
