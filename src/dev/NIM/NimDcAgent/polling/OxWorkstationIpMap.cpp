/*
 * Keeps workstation addresses in a locked table with an expiry for each name, and runs the thread
 * that clears out expired ones. Look-ups do not test the expiry, so an old entry is still found
 * until Clean removes it. Stop reaches Run through a flag and the sleeper, and a process-wide
 * atomic pointer leads other code to the current map.
 */
#include "dev/NIM/NimDcAgent/polling/OxWorkstationIpMap.h"

#include <atomic>
#include <iomanip>
#include <vector>

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxInetAddress.h"

namespace {
std::atomic<OxWorkstationIpMap*> g_map{nullptr};
}  // namespace

OxWorkstationIpMap::OxWorkstationIpMap(uint32_t lifetimeSeconds, uint32_t cleanIntervalSeconds)
    : sleeper_(static_cast<int64_t>(cleanIntervalSeconds) * 1000), lifetime_(lifetimeSeconds) {
  table_.Reserve(100);
}

// The thread must end before the members it uses are destroyed. The compare-exchange clears the
// global pointer only if it still points here, so a successor already set stays in place.
OxWorkstationIpMap::~OxWorkstationIpMap() {
  Stop();
  WaitForThread();
  OxWorkstationIpMap* expected = this;
  g_map.compare_exchange_strong(expected, nullptr);
}

OxWorkstationIpMap* OxWorkstationIpMap::Itself() { return g_map.load(); }

OxWorkstationIpMap* OxWorkstationIpMap::SetItself(OxWorkstationIpMap* map) { return g_map.exchange(map); }

bool OxWorkstationIpMap::FindAddress(const OxWString& name, uint32_t& addressOut) {
  OxCriticalSectionLock hold(lock_);
  const OxNameTable::Entry* entry = table_.Find(name);
  if (entry == nullptr) return false;
  addressOut = entry->address;
  return true;
}

void OxWorkstationIpMap::StoreAddress(uint32_t address, const OxWString& name) {
  // Added in 64 bits because 32 would wrap: a lifetime of 4294967295 would give an expiry one
  // second before now, and the next pass would remove the entry.
  const uint64_t sum = static_cast<uint64_t>(OxClock::NowSeconds()) + lifetime_;
  const uint32_t expiry = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  OxCriticalSectionLock hold(lock_);
  table_.Put(name, address, expiry);
}

void OxWorkstationIpMap::Run() {
  sleeper_.Sleep();
  while (!stopping_.load()) {
    Clean();
    sleeper_.Sleep();
  }
}

void OxWorkstationIpMap::Stop() {
  // Set before the wake-up, so that Run finds the flag when it leaves its sleep.
  stopping_.store(true);
  sleeper_.Wakeup();
}

size_t OxWorkstationIpMap::Clean() {
  OxCriticalSectionLock hold(lock_);
  const uint32_t now = OxClock::NowSeconds();
  // The comparison is strict: an entry stored at T for 7200 seconds survives a pass at T + 7200
  // and goes at T + 7201.
  return table_.RemoveIf([now](const OxNameTable::Entry& entry) { return now > entry.expiry; },
                         [this] { return stopping_.load(); });
}

size_t OxWorkstationIpMap::Size() {
  OxCriticalSectionLock hold(lock_);
  return table_.Size();
}

void OxWorkstationIpMap::PrintSelf(std::ostream& out, int level) {
  if (level < 3) return;
  OxCriticalSectionLock hold(lock_);
  out << "\n" << "\nWorkstation-to-IP map:" << "\n" << "\tSize : " << table_.Size() << "\n";
  size_t number = 0;
  for (const OxNameTable::Entry& entry : table_.Entries()) {
    // setw holds for one output only and is therefore repeated; left stays in force, so right is
    // put back at the end.
    out << "\t" << ++number << ". Workstation: " << std::left << std::setw(20) << OxPollingText::Safe(table_.Name(entry))
        << " IP: " << std::setw(20) << OxInetAddress(entry.address).ToString() << std::right << "\n";
  }
  out << "\n";
}
