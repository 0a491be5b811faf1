#pragma once
// The addresses for which the identification service has asked its agents to poll
// the workstation, so that repeated look-ups of a still unknown or stale address do
// not send a request every time. An address leaves the set as soon as the user map
// reports an added or refreshed entry for it (any type); removals leave the set as it
// is. The expiry stored with an address also ends its trigger: contains(address, now)
// drops an address whose expiry has passed, so a polling request that was lost on the
// way blocks that address only until then.
//
// Lifetime: registers itself as a listener of the map in the constructor and
// unregisters in the destructor; the map must outlive this object.
// Threads: every operation is thread-safe and takes this object's lock for its whole
// work. AddRecord runs inside the map's callback lock, so the order is map callback
// lock, then this lock; this object never calls the map while holding its lock.
#include <cstdint>
#include <unordered_map>

#include "dev/NIM/common/OxNimUserMapCallback.h"
#include "platform/foundation/OxSync.h"

class OxInetAddress;
class OxNimUserMap;

class OxTriggeredWkStaMap : public OxNimUserMapCallback {
 public:
  explicit OxTriggeredWkStaMap(OxNimUserMap* userMap);
  ~OxTriggeredWkStaMap() override;
  OxTriggeredWkStaMap(const OxTriggeredWkStaMap&) = delete;
  OxTriggeredWkStaMap& operator=(const OxTriggeredWkStaMap&) = delete;

  // Removes the address from the set; the other arguments are not used.
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type, int32_t timestamp,
                 int32_t timeout) override;
  // Does nothing: a removal is no news about who is at the workstation.
  void RemoveRecord(const OxInetAddress& address, int32_t type) override;

  bool contains(const OxInetAddress& address);
  // As contains, but an address whose expiry is earlier than `now` (seconds since
  // 1970) is removed first and answers false.
  bool contains(const OxInetAddress& address, uint32_t now);
  // Adds the address with `expiry` (seconds since 1970); an address already present
  // keeps its first expiry.
  void insert(const OxInetAddress& address, uint32_t expiry);

  // For diagnostics and tests.
  size_t size();
  // The stored expiry, or 0 when the address is not in the set.
  uint32_t GetExpiry(const OxInetAddress& address);

 private:
  struct KeyHash {
    size_t operator()(uint32_t key) const { return key; }
  };
  static constexpr size_t kInitialBuckets = 101;

  std::unordered_map<uint32_t, uint32_t, KeyHash> triggered_;
  OxNimUserMap* userMap_;
  OxCriticalSection lock_;
};
