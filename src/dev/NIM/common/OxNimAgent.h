#pragma once
// The agent's facade of the agent link: the rest of the agent inserts users through
// it, and it owns the collector (the TCP server and the user map).
//
// One per process, reachable through Itself() while it exists. Lifetime: the
// application creates it, calls Start, later Stop, and deletes it.
// Threads: AddUser and GetMapLock from any thread once started; Start and Stop from
// the owner.
#include <cstdint>
#include <memory>

#include "dev/NIM/common/OxNimAgentType.h"
#include "dev/NIM/common/OxNimCollector.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"

class OxNimAgent {
 public:
  OxNimAgent();
  ~OxNimAgent();  // stops the collector when still running
  OxNimAgent(const OxNimAgent&) = delete;
  OxNimAgent& operator=(const OxNimAgent&) = delete;

  // The agent of this process, or null.
  static OxNimAgent* Itself();

  // Sets the character-type locale to the user default, builds the collector (which
  // loads the map) and starts its server. False, nothing left running, when the port
  // cannot be bound or the thread cannot start (GetLastError tells why). A second
  // Start while running returns false.
  bool Start(const OxNimAgentParameters& parameters);
  // Stops the server and the map (final save) and destroys the collector.
  void Stop();

  // Inserts (DOMAIN\user, or an empty user when `user` is empty) with the jittered
  // lifetime; `address` is a host-order key. Does nothing when not started. The text
  // is joined in a buffer each calling thread keeps (at most 512 code units are kept
  // between calls).
  void AddUser(uint32_t address, const OxWString& user, const OxWString& domain, OxNimAgentType type,
               uint32_t timeToLive);
  // The user text AddUser stores.
  static OxWString JoinUser(const OxWString& domain, const OxWString& user);

  // The map lock, for callers that hold it across a batch of AddUser calls. Only
  // while started.
  OxCriticalSection& GetMapLock();
  OxNimCollector* GetCollector() { return collector_.get(); }
  uint16_t GetPort() const;
  const std::string& GetLastError() const { return lastError_; }

 private:
  std::unique_ptr<OxNimCollector> collector_;
  std::string lastError_;
};
