#pragma once
// Test helpers for the identification service: an in-process configuration service
// and directory service reached through the proxy registry (local proxies, so the
// agent's callbacks run on the test's thread when it fires them), and agents of the
// agent link on loopback that count the polling requests they receive.
// Header-only; for tests and benchmarks.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dev/NIM/common/OxNimCollector.h"
#include "platform/comm/OxServiceInterfaces.h"

namespace OxLumoTest {

// Hands out proxies that reach `service` directly.
template <class T>
class DirectFactory : public OxProxyFactory {
 public:
  explicit DirectFactory(T* service) : service_(service) { OxProxyFactories::Instance().RegisterFactory(T::GetServiceName(), this); }
  ~DirectFactory() override { OxProxyFactories::Instance().DeRegisterFactory(T::GetServiceName(), this); }
  uint32_t CreateProxy(int, OxProxyBase*& proxy) override {
    proxy = new Direct(service_);
    return 0;
  }

 private:
  class Direct : public OxProxy<T> {
   public:
    explicit Direct(T* s) : s_(s) {}
    T* Get() override { return s_; }
   private:
    T* s_;
  };
  T* service_;
};

class FakeConfig : public OxServiceImpl<OxLumoConfigBase> {
 public:
  uint32_t GetVersion(int& version) override { version = 1; return 0; }
  uint32_t GetDcAgentSettings(OxDcAgentSettings& settings) override {
    std::lock_guard<std::mutex> hold(mutex_);
    settings = settings_;
    return failing_ ? OxCommCode::kNotConnected : 0;
  }
  uint32_t GetAgentList(std::vector<OxLumoAgentRecord>& agents) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++listReads_;
    agents = failing_ ? std::vector<OxLumoAgentRecord>{} : agents_;
    return failing_ ? OxCommCode::kNotConnected : 0;
  }
  uint32_t AddAgent(const OxLumoAgentRecord&) override { return 0; }
  uint32_t RemoveAgent(const OxLumoAgentRecord&) override { return 0; }

  void SetAgents(std::vector<OxLumoAgentRecord> agents) {
    std::lock_guard<std::mutex> hold(mutex_);
    agents_ = std::move(agents);
  }
  void SetVerifyInterval(uint32_t seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    settings_.VerifyInterval = seconds;
  }
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> hold(mutex_);
    failing_ = failing;
  }
  // Tells the callbacks under `path` (the agent list or the DC agent path).
  void Fire(const OxWString& path) {
    OxData data;
    data.changedPath = path;
    Notify(path, &data);
  }
  size_t Registered(const OxWString& path) {
    size_t n = 0;
    for (const OxWString& p : RegisteredPaths()) n += p == path ? 1 : 0;
    return n;
  }
  int ListReads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return listReads_;
  }

 private:
  std::mutex mutex_;
  std::vector<OxLumoAgentRecord> agents_;
  OxDcAgentSettings settings_ = OxDcAgentSettings::Seeded();
  bool failing_ = false;
  int listReads_ = 0;
};

// Qualifies "default://NAME" as "CN=NAME"; counts its calls.
class FakeDirectory : public OxServiceImpl<OxDirectoryServiceBase> {
 public:
  uint32_t GetVersion(int& version) override { version = 1; return 0; }
  uint32_t GetQualifiedName(const OxWString& name, OxWString& qualified) override {
    ++calls;
    std::lock_guard<std::mutex> hold(mutex_);
    lastName = name;
    qualified = OxWString(u"CN=") + OxWString(name.substr(std::u16string_view(u"default://").size()));
    return 0;
  }
  uint32_t GetChildren(const OxWString&, std::vector<OxWString>&) override { return 0; }
  uint32_t GetMembers(const OxWString&, std::vector<OxWString>&) override { return 0; }
  OxWString LastName() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastName;
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;
  OxWString lastName;
};

// The configuration and directory services of one test, published in the registry.
struct Services {
  FakeConfig config;
  FakeDirectory directory;
  DirectFactory<OxLumoConfigBase> configFactory{&config};
  DirectFactory<OxDirectoryServiceBase> directoryFactory{&directory};
};

// Counts polling requests per address.
class CountingPoller : public OxNimPoller {
 public:
  void Poll(uint32_t address) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++counts_[address];
  }
  int Count(uint32_t address) {
    std::lock_guard<std::mutex> hold(mutex_);
    return counts_[address];
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, int> counts_;
};

// An agent of the agent link on 127.0.0.1 (ephemeral port), with or without polling.
class LinkAgent {
 public:
  explicit LinkAgent(bool polling) {
    OxNimAgentParameters parameters;
    parameters.persist = false;
    parameters.bindAddress = OxInetAddress(0x7F000001);
    parameters.poller = polling ? &poller : nullptr;
    collector = std::make_unique<OxNimCollector>(parameters);
    collector->Start();
  }
  ~LinkAgent() { collector->Stop(); }
  OxLumoAgentRecord Record() const {
    OxLumoAgentRecord r;
    r.server = u"127.0.0.1";
    r.port = collector->GetPort();
    return r;
  }
  CountingPoller poller;
  std::unique_ptr<OxNimCollector> collector;
};

}  // namespace OxLumoTest
