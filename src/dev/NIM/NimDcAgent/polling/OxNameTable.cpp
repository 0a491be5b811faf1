#include "dev/NIM/NimDcAgent/polling/OxNameTable.h"

const OxNameTable::Entry* OxNameTable::Find(const OxWString& name, uint32_t hash) const {
  for (size_t slot = hash & Mask();; slot = (slot + 1) & Mask()) {
    const Slot& s = slots_[slot];
    if (s.index == 0) return nullptr;
    if (s.hash == hash && entries_[s.index - 1].name == name) return &entries_[s.index - 1];
  }
}

const OxNameTable::Entry* OxNameTable::Candidate(uint32_t hash) const {
  for (size_t slot = hash & Mask();; slot = (slot + 1) & Mask()) {
    const Slot& s = slots_[slot];
    if (s.index == 0) return nullptr;
    if (s.hash == hash) return &entries_[s.index - 1];
  }
}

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
    size_t slot = s.hash & Mask();
    while (slots_[slot].index != 0) slot = (slot + 1) & Mask();
    slots_[slot] = s;
  }
}

void OxNameTable::Put(const OxWString& name, uint32_t address, uint32_t expiry) {
  if (2 * (entries_.size() + 1) > slots_.size()) Grow();
  const uint32_t hash = Hash(name);
  size_t slot = hash & Mask();
  for (; slots_[slot].index != 0; slot = (slot + 1) & Mask()) {
    Entry& entry = entries_[slots_[slot].index - 1];
    if (slots_[slot].hash == hash && entry.name == name) {
      entry.address = address;
      entry.expiry = expiry;
      return;
    }
  }
  entries_.push_back(Entry{name, address, expiry});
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
    EraseSlot(SlotOf(Hash(entries_[i].name), index));
    const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
    if (index != last) {
      // The last entry moves into the hole; its slot follows it.
      slots_[SlotOf(Hash(entries_[last].name), last)].index = index + 1;
      entries_[i] = std::move(entries_[last]);
    }
    entries_.pop_back();
    ++removed;
  }
  return removed;
}
