#pragma once
// OxLumoService: the service "OxLumoService" (version 3) over the one OxLumoAgent.
// Counts and traces every request and describes itself to the diagnostics registry.
//
// Creation: only through the library's factory g_OxLumoServiceFactory (registered with
// OxProxyFactories when the library is loaded, deregistered when it is unloaded). The
// first local proxy constructs the service, the last one destroys it; a local proxy
// asked for while the service is being constructed throws "LocalProxy Error -
// recursive calls". Asked for location 0 the factory hands out a local proxy when the
// service is published in this process, else a remote one; 1 always local, 2 always
// remote.
//
// Construction publishes the trace "Lumo Service" (1 MiB, text decoder) and the
// self-description "Lumo Service", creates the agent, makes it OxLumoAgent::itself and
// runs its init; an exception from init leaves the constructor. Destruction withdraws
// the publication (Close/CloseCA), shuts the agent down and deletes it, and withdraws
// the trace and self-description.
//
// Threads: requests from any thread, concurrently; counters are atomic. The owner
// calls Open/Close (publication) from one thread.
#include <atomic>
#include <cstdint>
#include <memory>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "lib/LumoService/OxLumoExport.h"
#include "lib/LumoService/OxLumoServiceBase.h"

class OxLumoAgent;

class OX_LUMO_EXPORT OxLumoService : public OxServiceImpl<OxLumoServiceBase> {
 public:
  static constexpr const char* kDiagnosticsName = "Lumo Service";
  static constexpr size_t kTraceBytes = 1'048'576;

  OxLumoService();
  ~OxLumoService() override;
  OxLumoService(const OxLumoService&) = delete;
  OxLumoService& operator=(const OxLumoService&) = delete;

  void PrintSelf(std::ostream& out, int level) override;
  uint32_t GetVersion(int& version) override;
  uint32_t GetUser(const unsigned int& address, OxWString& user) override;
  uint32_t GetUserWithoutQualified(const unsigned int& address, OxWString& user) override;
  uint32_t GetWkStation(const unsigned int& address, OxWString& workstation) override;

  // For diagnostics and tests.
  uint32_t GetNameRequests() const { return nameRequests_.load(); }
  uint32_t GetWkStationRequests() const { return wkStationRequests_.load(); }
  OxLineTrace& GetTracer() { return tracer_; }
  OxLumoAgent& GetAgent() { return *agent_; }

 private:
  uint32_t AnswerUser(const char* name, const unsigned int& address, OxWString& user, bool qualified);

  OxLineTrace tracer_{kTraceBytes};
  OxTextDecode decoder_;
  std::atomic<uint32_t> nameRequests_{0};
  std::atomic<uint32_t> wkStationRequests_{0};
  std::atomic<uint32_t> errors_{0};
  bool traceRegistered_ = false;
  bool printSelfRegistered_ = false;
  std::unique_ptr<OxLumoAgent> agent_;
};

using OxLumoServiceFactory = OxProxyFactoryImpl<OxLumoServiceBase, OxLumoService, OxLumoServiceProxy>;
// The library's one factory; constructed (and registered) when the library is loaded.
extern OX_LUMO_EXPORT OxLumoServiceFactory g_OxLumoServiceFactory;
