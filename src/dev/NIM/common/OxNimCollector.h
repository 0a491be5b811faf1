#pragma once
// The agent's TCP server of the agent link. It owns the agent's user map (persistence
// on; started by the constructor) and runs one connection per identification service:
// a DC-agent connection when the agent has a workstation poller, else a basic one.
//
// Lifetime: owned by OxNimAgent. Stop stops the server (every connection thread has
// ended when it returns), then the map (final save). The destructor does the same when
// Stop was not called; the map outlives every connection.
// Threads: InsertJittered and the map may be used from any thread; Stop from the
// owner. The poller is not owned and must outlive the collector.
#include <cstdint>
#include <memory>
#include <string>

#include "dev/NIM/common/OxNimAgentType.h"
#include "dev/NIM/common/OxNimDeadlineWatch.h"
#include "dev/NIM/common/OxNimPoller.h"
#include "dev/NIM/common/OxNimSnapshotPool.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/comm/OxPELLETPassword.h"
#include "platform/net/OxInetAddress.h"
#include "platform/net/OxTcpServer.h"

// What the application hands to the agent link.
struct OxNimAgentParameters {
  std::string persistBaseName = "NimDcAgent";  // the persist file is this + ".bak"
  uint16_t port = 0;                           // 0: an ephemeral port (GetPort tells it)
  OxWString password;                          // encrypted password text; empty: no password
  OxNimPoller* poller = nullptr;               // present when workstation polling is on
  OxInetAddress bindAddress;                   // 0.0.0.0 unless set (tests use 127.0.0.1)
  bool persist = true;
  std::string ignoreFileName = "ignore.txt";
};

class OxNimCollector : public OxTcpServer {
 public:
  explicit OxNimCollector(const OxNimAgentParameters& parameters);
  ~OxNimCollector() override;

  std::unique_ptr<OxTcpConnection> CreateConnection(std::unique_ptr<OxTcpSocket> socket) override;
  // The server's Stop, then the map's Stop. A second call does nothing more.
  void Stop() override;

  // Inserts with the lifetime stretched by a random 0 % to 20 % so that entries seen
  // together do not expire together; writeToJournal true.
  void InsertJittered(uint32_t address, const OxWString& user, OxNimAgentType type, uint32_t timeToLive);
  // The stretch itself, for a random value r in 0..32767.
  static uint32_t Jitter(uint32_t timeToLive, int r);

  OxNimUserMap& GetUserMap() { return map_; }
  bool HasPoller() const { return poller_ != nullptr; }
  // Connections accepted whose hand-shake has not ended yet, and connections in a full
  // transfer (each awaiting an acknowledgement within the deadline).
  size_t PendingHandShakes() { return deadlineWatch_.Pending(OxNimDeadlineWatch::Step::HandShake); }
  size_t PendingAcknowledgements() { return deadlineWatch_.Pending(OxNimDeadlineWatch::Step::Acknowledgement); }
  // The full transfers' snapshots (shared, at most OxNimSnapshotPool::kDefaultMaxLive).
  OxNimSnapshotPool& GetSnapshotPool() { return snapshotPool_; }
  void PrintSelf(std::ostream& out, int level) override;

 private:
  OxNimUserMap map_;
  OxPELLETPassword password_;
  OxNimPoller* poller_;
  OxNimSnapshotPool snapshotPool_{map_};
  OxNimDeadlineWatch deadlineWatch_;
};
