/*
 * Remembers addresses with an expiry in one hash table guarded by lock_. insert puts an address
 * in; it leaves through AddRecord, called by the user map, or through the timed contains once its
 * expiry has passed.
 */
#include "lib/LumoService/OxTriggeredWkStaMap.h"

#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/net/OxInetAddress.h"

OxTriggeredWkStaMap::OxTriggeredWkStaMap(OxNimUserMap* userMap) : triggered_(kInitialBuckets), userMap_(userMap) {
  triggered_.max_load_factor(1.0f);
  // Registration comes last, when the table and lock already exist for a callback. Without a map,
  // only expiry removes addresses.
  if (userMap_ != nullptr) userMap_->AddCallback(this);
}

OxTriggeredWkStaMap::~OxTriggeredWkStaMap() {
  if (userMap_ != nullptr) userMap_->RemoveCallback(this);
}

void OxTriggeredWkStaMap::AddRecord(const OxInetAddress& address, const OxNimUserEntry&, int32_t, int32_t, int32_t) {
  OxCriticalSectionLock hold(lock_);
  triggered_.erase(address.GetIpAddress());
}

void OxTriggeredWkStaMap::RemoveRecord(const OxInetAddress&, int32_t) {}

bool OxTriggeredWkStaMap::contains(const OxInetAddress& address) {
  OxCriticalSectionLock hold(lock_);
  return triggered_.count(address.GetIpAddress()) != 0;
}

bool OxTriggeredWkStaMap::contains(const OxInetAddress& address, uint32_t now) {
  OxCriticalSectionLock hold(lock_);
  auto it = triggered_.find(address.GetIpAddress());
  if (it == triggered_.end()) return false;
  // With expiry 1000, a query at 1000 answers true and one at 1001 erases the address, which lets
  // a later insert store a new expiry.
  if (it->second >= now) return true;
  triggered_.erase(it);
  return false;
}

void OxTriggeredWkStaMap::insert(const OxInetAddress& address, uint32_t expiry) {
  OxCriticalSectionLock hold(lock_);
  // emplace leaves an existing element alone, so repeated triggers do not prolong the first.
  triggered_.emplace(address.GetIpAddress(), expiry);
}

size_t OxTriggeredWkStaMap::size() {
  OxCriticalSectionLock hold(lock_);
  return triggered_.size();
}

uint32_t OxTriggeredWkStaMap::GetExpiry(const OxInetAddress& address) {
  OxCriticalSectionLock hold(lock_);
  auto it = triggered_.find(address.GetIpAddress());
  return it == triggered_.end() ? 0 : it->second;
}
