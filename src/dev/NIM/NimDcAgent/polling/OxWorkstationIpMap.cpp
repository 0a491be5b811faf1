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
  table_.reserve(100);
}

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
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  addressOut = it->second.address;
  return true;
}

void OxWorkstationIpMap::StoreAddress(uint32_t address, const OxWString& name) {
  const uint64_t sum = static_cast<uint64_t>(OxClock::NowSeconds()) + lifetime_;
  const uint32_t expiry = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  OxCriticalSectionLock hold(lock_);
  table_.insert_or_assign(name, Entry{address, expiry});
}

void OxWorkstationIpMap::Run() {
  sleeper_.Sleep();
  while (!stopping_.load()) {
    Clean();
    sleeper_.Sleep();
  }
}

void OxWorkstationIpMap::Stop() {
  stopping_.store(true);
  sleeper_.Wakeup();
}

size_t OxWorkstationIpMap::Clean() {
  OxCriticalSectionLock hold(lock_);
  const uint32_t now = OxClock::NowSeconds();
  size_t removed = 0;
  for (auto it = table_.begin(); it != table_.end() && !stopping_.load();) {
    if (now > it->second.expiry) {
      it = table_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t OxWorkstationIpMap::Size() {
  OxCriticalSectionLock hold(lock_);
  return table_.size();
}

void OxWorkstationIpMap::PrintSelf(std::ostream& out, int level) {
  if (level < 3) return;
  OxCriticalSectionLock hold(lock_);
  out << "\n" << "\nWorkstation-to-IP map:" << "\n" << "\tSize : " << table_.size() << "\n";
  size_t number = 0;
  for (const auto& [name, entry] : table_) {
    out << "\t" << ++number << ". Workstation: " << std::left << std::setw(20) << OxPollingText::Safe(name)
        << " IP: " << std::setw(20) << OxInetAddress(entry.address).ToString() << std::right << "\n";
  }
  out << "\n";
}
