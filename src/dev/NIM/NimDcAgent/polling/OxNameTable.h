#pragma once
// A name-to-address table with few memory accesses per look-up: open addressing with
// linear probing over slots of (hash, index), the entries kept densely in one vector
// and their names' characters packed one after another in another, in the order the
// names were first stored. A look-up touches one slot, one 16-byte entry and the
// name's characters; a removal moves the last entry into the hole, and the packed
// characters are rebuilt once removed names make up more than half of them. Not
// thread-safe: the owner locks.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/foundation/OxString.h"

class OxNameTable {
 public:
  struct Entry {
    uint32_t offset;  // of the name's first character in the packed characters
    uint32_t length;  // in code units
    uint32_t address;
    uint32_t expiry;
  };

  // The name of an entry of this table. Valid until the next change.
  std::u16string_view Name(const Entry& entry) const { return {chars_.data() + entry.offset, entry.length}; }
  // The entry of exactly that name, or null. Valid until the next change.
  const Entry* Find(std::u16string_view name) const { return entries_.empty() ? nullptr : Find(name, Hash(name)); }
  // Looks up nameAt(i) for every i below count, in order, and calls found(i, entry)
  // for each name present (nameAt returns a const OxWString&). Gives the same answers
  // as Find, but touches each look-up's slot, entry and stored name a few look-ups
  // ahead, so that their cache misses overlap instead of following one another.
  template <typename NameAt, typename Found>
  void FindEach(size_t count, NameAt&& nameAt, Found&& found) const;
  // Inserts or replaces the entry of that name. A new name that would take the packed
  // characters beyond 2^32 code units is not stored (the table is a cache).
  void Put(std::u16string_view name, uint32_t address, uint32_t expiry);
  // Removes every entry for which `remove` is true, until `stop` returns true.
  // Returns how many were removed.
  size_t RemoveIf(const std::function<bool(const Entry&)>& remove, const std::function<bool()>& stop);
  size_t Size() const { return entries_.size(); }
  const std::vector<Entry>& Entries() const { return entries_; }
  void Reserve(size_t count);

 private:
  // Eight bytes, so the slots of 50,000 names fit in a core's own cache. The low 32
  // bits of the hash suffice: they choose the home slot of any table of at most 2^32
  // slots, and entry indices are 32 bits anyway.
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = 0;  // entry index + 1; 0: empty
  };
  static uint32_t Hash(std::u16string_view name) {
    return static_cast<uint32_t>(std::hash<std::u16string_view>()(name));
  }
  bool Matches(const Entry& entry, std::u16string_view name) const {
    return entry.length == name.size() && Name(entry) == name;
  }
  const Entry* Find(std::u16string_view name, uint32_t hash) const;
  // The entry of the first slot in the probe run carrying `hash` (a guess for
  // prefetching: it may hold another name), or null.
  const Entry* Candidate(uint32_t hash) const;
  size_t Mask() const { return slots_.size() - 1; }
  // The slot holding entry `index` (which must be present).
  size_t SlotOf(uint32_t hash, uint32_t index) const;
  void EraseSlot(size_t slot);
  void Grow();
  // Rewrites the packed characters without the removed names.
  void Compact();

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::vector<Entry> entries_;
  std::vector<char16_t> chars_;
  size_t removedChars_ = 0;  // characters in chars_ of names no longer stored
};

template <typename NameAt, typename Found>
void OxNameTable::FindEach(size_t count, NameAt&& nameAt, Found&& found) const {
  if (entries_.empty()) return;
  // Distances ahead of the current look-up at which the queried name's characters
  // (for its hash), its slot, its entry and its stored name's characters are fetched;
  // the ring holds the hashes in between.
  constexpr size_t kQueryAhead = 40;
  constexpr size_t kSlotAhead = 24;
  constexpr size_t kEntryAhead = 16;
  constexpr size_t kNameAhead = 8;
  constexpr size_t kRing = 32;
  static_assert(kSlotAhead < kRing);
  uint32_t hashes[kRing];
  auto fetchSlot = [&](size_t i) {
    const uint32_t hash = Hash(nameAt(i));
    hashes[i % kRing] = hash;
    __builtin_prefetch(&slots_[hash & Mask()]);
  };
  for (size_t i = 0; i < count && i < kQueryAhead; ++i) __builtin_prefetch(nameAt(i).data());
  for (size_t i = 0; i < count && i < kSlotAhead; ++i) fetchSlot(i);
  for (size_t i = 0; i < count; ++i) {
    if (i + kQueryAhead < count) __builtin_prefetch(nameAt(i + kQueryAhead).data());
    if (i + kSlotAhead < count) fetchSlot(i + kSlotAhead);
    if (i + kEntryAhead < count) {
      if (const Entry* guess = Candidate(hashes[(i + kEntryAhead) % kRing])) __builtin_prefetch(guess);
    }
    if (i + kNameAhead < count) {
      if (const Entry* guess = Candidate(hashes[(i + kNameAhead) % kRing])) {
        __builtin_prefetch(chars_.data() + guess->offset);
      }
    }
    if (const Entry* entry = Find(nameAt(i), hashes[i % kRing])) found(i, *entry);
  }
}
