#pragma once
// Listener of an OxNimUserMap. The map calls these on the thread that changed it,
// after releasing its own map lock (unless that thread holds it) and while holding the
// map's callback lock, so calls to one listener never overlap. A listener must not
// block: it queues the change and wakes its own thread. It may take its own lock
// (which comes after the map lock and the callback lock) and may remove itself with
// RemoveCallback during a call, but must never wait for a thread that takes the map's
// locks.
//
// Expiry is never reported; only inserts/updates (AddRecord, with the values that
// were stored) and explicit removals (RemoveRecord).
#include <cstdint>

#include "dev/NIM/common/OxNimUserEntry.h"

class OxInetAddress;

class OxNimUserMapCallback {
 public:
  virtual ~OxNimUserMapCallback() = default;
  // `entry` is the stored entry; type, timestamp and timeout repeat its fields.
  virtual void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type,
                         int32_t timestamp, int32_t timeout) = 0;
  virtual void RemoveRecord(const OxInetAddress& address, int32_t type) = 0;
};
