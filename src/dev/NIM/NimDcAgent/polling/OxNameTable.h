#pragma once
// A name-to-address table with few memory accesses per look-up: open addressing with
// linear probing over slots of (hash, index), the entries kept densely in one vector.
// A look-up touches one slot and one entry (and the name's characters); a removal
// moves the last entry into the hole. Not thread-safe: the owner locks.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/foundation/OxString.h"

class OxNameTable {
 public:
  struct Entry {
    OxWString name;
    uint32_t address;
    uint32_t expiry;
  };

  // The entry of exactly that name, or null. Valid until the next change.
  const Entry* Find(const OxWString& name) const;
  // Inserts or replaces the entry of that name.
  void Put(const OxWString& name, uint32_t address, uint32_t expiry);
  // Removes every entry for which `remove` is true, until `stop` returns true.
  // Returns how many were removed.
  size_t RemoveIf(const std::function<bool(const Entry&)>& remove, const std::function<bool()>& stop);
  size_t Size() const { return entries_.size(); }
  const std::vector<Entry>& Entries() const { return entries_; }
  void Reserve(size_t count);

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t index = 0;  // entry index + 1; 0: empty
  };
  static uint64_t Hash(const OxWString& name) { return std::hash<std::u16string>()(name); }
  size_t Mask() const { return slots_.size() - 1; }
  // The slot holding entry `index` (which must be present).
  size_t SlotOf(uint64_t hash, uint32_t index) const;
  void EraseSlot(size_t slot);
  void Grow();

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::vector<Entry> entries_;
};
