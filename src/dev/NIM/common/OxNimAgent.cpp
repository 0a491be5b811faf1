/*
 * Keeps one collector between Start and Stop and passes the user inserts of the rest of the agent
 * to its map. A non-null collector_ is what marks the agent as started; AddUser, GetPort and Stop
 * test it.
 */
#include "dev/NIM/common/OxNimAgent.h"

#include <atomic>
#include <clocale>

namespace {
std::atomic<OxNimAgent*> g_agent{nullptr};
constexpr size_t kKeptJoinBuffer = 512;  // code units
}  // namespace

OxNimAgent::OxNimAgent() {
  OxNimAgent* expected = nullptr;
  // The first agent stays registered: a second one built meanwhile finds the slot taken, and its
  // destructor leaves the slot alone too.
  g_agent.compare_exchange_strong(expected, this);
}

OxNimAgent::~OxNimAgent() {
  Stop();
  OxNimAgent* expected = this;
  g_agent.compare_exchange_strong(expected, nullptr);
}

OxNimAgent* OxNimAgent::Itself() { return g_agent.load(); }

bool OxNimAgent::Start(const OxNimAgentParameters& parameters) {
  if (collector_) {
    lastError_ = "already started";
    return false;
  }
  std::setlocale(LC_CTYPE, "");
  auto collector = std::make_unique<OxNimCollector>(parameters);
  if (!collector->Start()) {
    lastError_ = collector->GetLastError();
    // The collector's constructor has already started the map and the deadline watch, so they are
    // stopped although the server did not start.
    collector->Stop();
    return false;
  }
  lastError_.clear();
  collector_ = std::move(collector);
  return true;
}

void OxNimAgent::Stop() {
  if (!collector_) return;
  collector_->Stop();
  collector_.reset();
}

OxWString OxNimAgent::JoinUser(const OxWString& domain, const OxWString& user) {
  if (user.empty()) return OxWString();
  OxWString joined = domain;
  joined.push_back(u'\\');
  joined += user;
  return joined;
}

void OxNimAgent::AddUser(uint32_t address, const OxWString& user, const OxWString& domain, OxNimAgentType type,
                         uint32_t timeToLive) {
  if (!collector_) return;
  // The map copies the text, so it is joined in a buffer each thread keeps: a batch of
  // inserts allocates nothing here. A buffer grown by an unusually long name is let go.
  thread_local OxWString joined;
  joined.clear();
  if (!user.empty()) {
    joined.append(domain);
    joined.push_back(u'\\');
    joined.append(user);
  }
  collector_->InsertJittered(address, joined, type, timeToLive);
  // Swapping with a temporary releases the memory; clear() would typically keep it.
  if (joined.capacity() > kKeptJoinBuffer) OxWString().swap(joined);
}

OxCriticalSection& OxNimAgent::GetMapLock() { return collector_->GetUserMap().GetMapLock(); }

uint16_t OxNimAgent::GetPort() const { return collector_ ? collector_->GetPort() : 0; }
