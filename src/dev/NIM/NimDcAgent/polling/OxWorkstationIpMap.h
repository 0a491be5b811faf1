#pragma once
// OxWorkstationIpMap: the address found for each workstation name (by DNS or NetBIOS),
// shared by the session processors of every controller thread so that a client name
// is resolved once per lifetime. Its own thread removes expired names every clean
// interval.
//
// Names compare exactly (case-sensitive; "\\WKS1" and "WKS1" are two names). Addresses
// // stays usable until the next clean pass. Addresses are address keys (host order,
// first octet most significant).
//
// Lifetime: one per agent build. The owner creates it, makes it the process-wide one
// (SetItself), starts it as a thread, later calls Stop, WaitForThread, SetItself(null)
// and deletes it. Threads: FindAddress(es), StoreAddress and PrintSelf from any thread; all
// take the map lock (the clean pass holds it for the whole pass). Stop from any thread.
#include <cstdint>
#include <ostream>

#include "dev/NIM/NimDcAgent/polling/OxNameTable.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"

class OxWorkstationIpMap : public OxThread, public OxPrintSelf {
 public:
  static constexpr const char* kPrintSelfName = "DC Agent Workstation-IP map";

  // lifetime: seconds a stored name lives (0: until the next clean pass);
  // cleanInterval: seconds between clean passes.
  OxWorkstationIpMap(uint32_t lifetimeSeconds, uint32_t cleanIntervalSeconds);
  ~OxWorkstationIpMap() override;

  // The stored address key of exactly that name; false when absent.
  bool FindAddress(const OxWString& name, uint32_t& addressOut);
  // FindAddress for nameAt(i), every i below count, under one hold of the lock, the
  // look-ups' memory accesses overlapping: calls found(i, address) for each name
  // present. `found` runs under the map lock and must not call into this map.
  template <typename NameAt, typename Found>
  void FindAddresses(size_t count, NameAt&& nameAt, Found&& found) {
    OxCriticalSectionLock hold(lock_);
    table_.FindEach(count, nameAt, [&found](size_t i, const OxNameTable::Entry& entry) { found(i, entry.address); });
  }
  // Stores (name -> address key) expiring lifetime seconds from now (at the latest at
  // the end of 32-bit time), replacing the name's previous entry.
  void StoreAddress(uint32_t address, const OxWString& name);

  // Sleeps one clean period, then cleans and sleeps until stopped.
  void Run() override;
  // Sets stopping and wakes the sleeper; Run returns at once.
  void Stop() override;
  // One clean pass: removes every name whose expiry is before now. Returns how many.
  size_t Clean();

  // Nothing below level 3; at 3 and above the size and every entry.
  void PrintSelf(std::ostream& out, int level) override;
  size_t Size();

  // The agent's map, or null. SetItself returns the map it replaces.
  static OxWorkstationIpMap* Itself();
  static OxWorkstationIpMap* SetItself(OxWorkstationIpMap* map);

 private:
  OxCriticalSection lock_;
  OxNameTable table_;  // name -> address key and expiry (seconds since 1970)
  OxSleep sleeper_;
  const uint32_t lifetime_;
  std::atomic<bool> stopping_{false};
};
