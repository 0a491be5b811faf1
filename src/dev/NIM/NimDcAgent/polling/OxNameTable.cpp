/*
 * Implements a hash table whose slots refer by index to densely stored entries, which in turn
 * refer by offset to packed name characters. Because of these two indirections, growth rebuilds
 * only the slots and compaction changes only the offsets. Probing ends at an empty slot, so the
 * table must stay at most half full and deletion must leave no gap inside a probe run.
 */
#include "dev/NIM/NimDcAgent/polling/OxNameTable.h"

#include <algorithm>
#include <limits>

const OxNameTable::Entry* OxNameTable::Find(std::u16string_view name, uint32_t hash) const {
  // Needs slots to exist, since the mask of an empty table is meaningless; the public look-ups
  // return early when there are no entries.
  for (size_t slot = hash & Mask();; slot = (slot + 1) & Mask()) {
    const Slot& s = slots_[slot];
    if (s.index == 0) return nullptr;
    if (s.hash == hash && Matches(entries_[s.index - 1], name)) return &entries_[s.index - 1];
  }
}

const OxNameTable::Entry* OxNameTable::Candidate(uint32_t hash) const {
  for (size_t slot = hash & Mask();; slot = (slot + 1) & Mask()) {
    const Slot& s = slots_[slot];
    if (s.index == 0) return nullptr;
    if (s.hash == hash) return &entries_[s.index - 1];
  }
}

// Doubles until half the slots cover the count: 100 names need 200 slots and get 256.
void OxNameTable::Reserve(size_t count) {
  entries_.reserve(count);
  while (slots_.size() < 2 * count) Grow();
}

void OxNameTable::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  for (const Slot& s : old) {
    if (s.index == 0) continue;
    // The stored hash gives the new home without reading any name, and no comparison is needed
    // because the entries are already distinct.
    size_t slot = s.hash & Mask();
    while (slots_[slot].index != 0) slot = (slot + 1) & Mask();
    slots_[slot] = s;
  }
}

void OxNameTable::Put(std::u16string_view name, uint32_t address, uint32_t expiry) {
  // Must precede the probe, as growing moves the slots. The ninth name in 16 slots gives 2 * 9 =
  // 18 > 16, so the table grows to 32.
  if (2 * (entries_.size() + 1) > slots_.size()) Grow();
  const uint32_t hash = Hash(name);
  size_t slot = hash & Mask();
  for (; slots_[slot].index != 0; slot = (slot + 1) & Mask()) {
    Entry& entry = entries_[slots_[slot].index - 1];
    if (slots_[slot].hash == hash && Matches(entry, name)) {
      entry.address = address;
      entry.expiry = expiry;
      return;
    }
  }
  constexpr size_t kMaxChars = std::numeric_limits<uint32_t>::max();
  // Subtracting from the limit avoids an overflow that adding the lengths could cause. Compaction
  // leaves slots and indices alone, so the free slot found above remains valid.
  if (name.size() > kMaxChars - chars_.size()) {
    Compact();
    if (name.size() > kMaxChars - chars_.size()) return;
  }
  const uint32_t offset = static_cast<uint32_t>(chars_.size());
  chars_.insert(chars_.end(), name.begin(), name.end());
  entries_.push_back(Entry{offset, static_cast<uint32_t>(name.size()), address, expiry});
  slots_[slot] = Slot{hash, static_cast<uint32_t>(entries_.size())};
}

size_t OxNameTable::SlotOf(uint32_t hash, uint32_t index) const {
  size_t slot = hash & Mask();
  while (slots_[slot].index != index + 1) slot = (slot + 1) & Mask();
  return slot;
}

// Backward-shift deletion: later members of the probe run move up into the hole, so
// no look-up ever stops early at it.
void OxNameTable::EraseSlot(size_t hole) {
  for (size_t next = (hole + 1) & Mask(); slots_[next].index != 0; next = (next + 1) & Mask()) {
    const size_t home = slots_[next].hash & Mask();
    // The member at `next` may move to `hole` unless its home lies cyclically in (hole, next].
    const bool homeBetween = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    // With a hole at 3, a member at 4 whose home is 3 moves up and leaves the hole at 4; one whose
    // home is 4 stays, since a probe starting at 4 would miss it at 3.
    if (!homeBetween) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
}

size_t OxNameTable::RemoveIf(const std::function<bool(const Entry&)>& remove, const std::function<bool()>& stop) {
  size_t removed = 0;
  for (size_t i = 0; i < entries_.size() && !stop();) {
    if (!remove(entries_[i])) {
      ++i;
      continue;
    }
    const uint32_t index = static_cast<uint32_t>(i);
    removedChars_ += entries_[i].length;
    // Done while the entry still has its own name, and before the last entry's slot is looked up,
    // because the shift may move that slot.
    EraseSlot(SlotOf(Hash(Name(entries_[i])), index));
    const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
    if (index != last) {
      // The last entry moves into the hole; its slot follows it.
      slots_[SlotOf(Hash(Name(entries_[last])), last)].index = index + 1;
      entries_[i] = entries_[last];
    }
    // The index is not advanced: the entry moved into this place has not been tested yet.
    entries_.pop_back();
    ++removed;
  }
  if (2 * removedChars_ > chars_.size()) Compact();
  return removed;
}

void OxNameTable::Compact() {
  std::vector<char16_t> packed;
  packed.reserve(chars_.size() - removedChars_);
  // In the order of the old offsets, so names stay in the order they were stored.
  std::vector<uint32_t> order(entries_.size());
  // Removals move last entries forward, so entry order may differ from storage order and the
  // offsets have to be sorted.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return entries_[a].offset < entries_[b].offset; });
  for (uint32_t i : order) {
    Entry& entry = entries_[i];
    const uint32_t offset = static_cast<uint32_t>(packed.size());
    packed.insert(packed.end(), chars_.begin() + entry.offset, chars_.begin() + entry.offset + entry.length);
    entry.offset = offset;
  }
  chars_.swap(packed);
  removedChars_ = 0;
}
