#include "dev/NIM/common/OxNimUserMap.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "dev/NIM/common/OxNimIgnoreList.h"
#include "dev/NIM/common/OxNimLinkProtocol.h"
#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxFile.h"
#include "platform/foundation/OxTime.h"
#include "platform/net/OxInetAddress.h"

namespace {

constexpr const char* kPrintSelfName = "NIM User Map";
constexpr const char* kTraceName = "Nim User Map";
constexpr size_t kTraceSize = 1'048'576;
constexpr size_t kIpMapBucketHint = 100;
constexpr size_t kMaxUserUnits = 0xFFFF;
// The most buckets a full transfer reserves ahead on the count its peer announced.
constexpr size_t kMaxTransferReservation = size_t{1} << 20;
constexpr unsigned kPersistFileMode = 0600;  // it says who sits where: owner only

int32_t NowSeconds() { return static_cast<int32_t>(OxClock::NowSeconds()); }

// The C library's text form of a time, without its line end.
std::string CTimeText(int32_t seconds) {
  time_t t = seconds;
  char buffer[64] = {};
  if (ctime_r(&t, buffer) == nullptr) return std::to_string(seconds);
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string DateText(int32_t seconds) { return OxTimeAndDate::FromTimestamp(seconds).ToString(); }

// The user name without its domain: the part after the first backslash.
OxWString WithoutDomain(const OxWString& user) {
  size_t slash = user.Find(u'\\');
  return slash == OxWString::npos ? user : OxWString(user.substr(slash + 1));
}

}  // namespace

// The map's own trace buffer, published under the trace name, and its self-description
// registration. A registration that fails (the name is taken by another map) is not
// withdrawn later, and the map keeps tracing into its own buffer, never into another
// map's.
class OxNimUserMapTracer {
 public:
  explicit OxNimUserMapTracer(OxPrintSelf* self) : trace_(kTraceSize) {
    OxRegistrationManager* registry = OxRegistrationManager::Instance();
    if (registry != nullptr) {
      printSelfRegistered_ = registry->RegisterPrintSelf(kPrintSelfName, self);
      traceRegistered_ = registry->RegisterTrace(kTraceName, &trace_, &decoder_);
    }
  }
  ~OxNimUserMapTracer() { Withdraw(); }
  OxNimUserMapTracer(const OxNimUserMapTracer&) = delete;
  OxNimUserMapTracer& operator=(const OxNimUserMapTracer&) = delete;

  void Withdraw() {
    OxRegistrationManager* registry = OxRegistrationManager::Instance();
    if (registry == nullptr) return;
    if (traceRegistered_) registry->UnregisterTrace(kTraceName);
    if (printSelfRegistered_) registry->UnregisterPrintSelf(kPrintSelfName);
    traceRegistered_ = printSelfRegistered_ = false;
  }
  bool On() const { return trace_.IsRunning(); }
  void Line(std::string_view text) {
    std::string line(text);
    line += '\n';
    trace_.WriteText(line);
  }
  OxLineTrace& GetTrace() { return trace_; }

 private:
  OxLineTrace trace_;
  OxTextDecode decoder_;
  bool printSelfRegistered_ = false;
  bool traceRegistered_ = false;
};

OxNimUserMap::OxNimUserMap(std::string baseName, bool persist)
    : baseName_(std::move(baseName)), persist_(persist), ipMap_(kIpMapBucketHint) {
  stopped_.Set();
  // Last: the registry may call PrintSelf as soon as the map is registered.
  tracer_ = std::make_unique<OxNimUserMapTracer>(this);
}

OxNimUserMap::~OxNimUserMap() {
  Trace("User Map dtor");
  tracer_->Withdraw();
  Stop();
  if (ignoreList_) {
    OxNimIgnoreList::ReleaseItself(ignoreList_.get(), previousProcessList_.lock());
    ignoreList_.reset();
  }
}

bool OxNimUserMap::TraceOn() const { return tracer_ && tracer_->On(); }

void OxNimUserMap::Trace(std::string_view line) const {
  if (TraceOn()) tracer_->Line(line);
}

OxLineTrace& OxNimUserMap::GetTrace() { return tracer_->GetTrace(); }

// ---- lifecycle

void OxNimUserMap::Start() {
  OxCriticalSectionLock lock(mapLock_);
  if (!stopped_.IsSet()) return;
  timeoutHeap_.clear();
  timedEntries_ = 0;
  ipMap_.clear();
  stopped_.Clear();
  if (persist_) StartPersistence();
}

void OxNimUserMap::Stop() {
  Trace("NimUserMap::Stop");
  {
    OxCriticalSectionLock lock(mapLock_);
    if (stopped_.IsSet()) return;
    stopped_.Set();
  }
  if (persist_) StopPersistence();
}

// ---- inserts and removals

OxNimUserMap::IpMap::iterator OxNimUserMap::FindLocked(uint32_t address, OxNimAgentType type) {
  auto [first, last] = ipMap_.equal_range(address);
  for (auto it = first; it != last; ++it) {
    if (it->second.entry.type == type) return it;
  }
  return ipMap_.end();
}

void OxNimUserMap::EraseLocked(IpMap::iterator it) {
  UnlinkTimeout(it->second);
  ipMap_.erase(it);
}

namespace {
// Heap order: the earliest timeout on top, equal timeouts by insertion sequence.
template <typename Item>
bool LaterThan(const Item& a, const Item& b) {
  return a.timeout != b.timeout ? a.timeout > b.timeout : a.sequence > b.sequence;
}
}  // namespace

void OxNimUserMap::LinkTimeout(uint32_t address, Slot& slot) {
  if (slot.entry.timeout == 0) return;
  slot.timeoutSequence = nextTimeoutSequence_++;
  timeoutHeap_.push_back({slot.entry.timeout, address, slot.entry.type, slot.timeoutSequence});
  std::push_heap(timeoutHeap_.begin(), timeoutHeap_.end(), LaterThan<TimeoutItem>);
  ++timedEntries_;
  if (timeoutHeap_.size() > 2 * timedEntries_ + 1024) CompactTimeouts();
}

void OxNimUserMap::UnlinkTimeout(Slot& slot) {
  if (slot.timeoutSequence == 0) return;
  slot.timeoutSequence = 0;
  --timedEntries_;
}

bool OxNimUserMap::IsLive(const TimeoutItem& item) {
  auto it = FindLocked(item.address, item.type);
  return it != ipMap_.end() && it->second.timeoutSequence == item.sequence;
}

void OxNimUserMap::CompactTimeouts() {
  std::erase_if(timeoutHeap_, [this](const TimeoutItem& item) { return !IsLive(item); });
  std::make_heap(timeoutHeap_.begin(), timeoutHeap_.end(), LaterThan<TimeoutItem>);
}

void OxNimUserMap::InsertEntry(const OxInetAddress& address, const OxWString& user, OxNimAgentType type,
                               uint32_t timeToLive, bool writeToJournal) {
  InsertEntry(address.GetIpAddress(), user, type, timeToLive, writeToJournal);
}

void OxNimUserMap::InsertEntry(uint32_t addressKey, const OxWString& user, OxNimAgentType type,
                               uint32_t timeToLive, bool writeToJournal) {
  const int32_t now = NowSeconds();
  // A lifetime beyond the last representable second ends there instead of wrapping
  // into the past.
  const int64_t end = std::min<int64_t>(int64_t{now} + timeToLive, std::numeric_limits<int32_t>::max());
  const int32_t timeout = timeToLive == 0 ? 0 : static_cast<int32_t>(end);
  InsertEntryAt(now, addressKey, OxNimUserEntry(user, type, timeout, now));
}

void OxNimUserMap::InsertEntry(const OxInetAddress& address, const OxNimUserEntry& entry, bool writeToJournal) {
  InsertEntry(address.GetIpAddress(), entry, writeToJournal);
}

void OxNimUserMap::InsertEntry(uint32_t address, const OxNimUserEntry& entry, bool /*writeToJournal*/) {
  InsertEntryAt(NowSeconds(), address, entry);
}

void OxNimUserMap::InsertEntries(Entries&& entries, bool /*writeToJournal*/) {
  OxCriticalSectionLock mapLock(mapLock_);
  OxCriticalSectionLock callbackLock(callbackLock_);
  const int32_t now = NowSeconds();
  for (auto& [address, entry] : entries) {
    const OxNimAgentType type = entry.type;
    // The stored entry stays put while the map lock is held (the listeners are told
    // under it here, as the batch holds it throughout).
    const OxNimUserEntry* stored = InsertLocked(now, address, std::move(entry));
    if (stored == nullptr) continue;
    if (type == OxNimAgentType::DC) RemoveEntryAt(now, address, OxNimAgentType::WKSPOLLING, true);
    NotifyAdd(address, *stored);
  }
}

void OxNimUserMap::Reserve(size_t entries) {
  OxCriticalSectionLock lock(mapLock_);
  ipMap_.reserve(ipMap_.size() + entries);
}

uint64_t OxNimUserMap::GetChangeSequence() const {
  OxCriticalSectionLock lock(mapLock_);
  return changeSequence_;
}

void OxNimUserMap::InsertEntryAt(int32_t now, uint32_t address, const OxNimUserEntry& entry) {
  {
    OxCriticalSectionLock lock(mapLock_);
    if (InsertLocked(now, address, entry) == nullptr) return;
  }
  // A domain-controller observation ends the address's workstation-polling entry,
  // also one that another thread inserted after the lock above was released.
  // Its expiry run uses the insert's own "now" (one clock reading per batch of the
  // full transfer).
  if (entry.type == OxNimAgentType::DC) RemoveEntryAt(now, address, OxNimAgentType::WKSPOLLING, true);
  NotifyAdd(address, entry);
}

template <typename Entry>
const OxNimUserEntry* OxNimUserMap::InsertLocked(int32_t now, uint32_t address, Entry&& entry) {
  if (TraceOn()) {
    Trace("NimUserMap::InsertEntry " + OxInetAddress::FormatDotted(address) + " user:" + makeString(entry.user) +
          " type:" + std::to_string(OxNimAgentTypeValue(entry.type)) + " timestamp:" + CTimeText(entry.timestamp) +
          " timeout:" + CTimeText(entry.timeout));
  }
  if (entry.timeout != 0 && entry.timeout < now) {
    Trace("NimUserMap::InsertEntry rejected because it's already expired");
    return nullptr;
  }
  auto it = ipMap_.end();
  auto [first, last] = ipMap_.equal_range(address);
  for (auto other = first; other != last; ++other) {
    if (other->second.entry.type == entry.type) it = other;
  }
  if (it != ipMap_.end()) {
    Slot& slot = it->second;
    OxNimUserEntry& old = slot.entry;
    if (old.timestamp > entry.timestamp) {
      Trace("NimUserMap::InsertEntry rejected because another more recent entry exists");
      return nullptr;
    }
    if (entry.user.empty() && entry.type == OxNimAgentType::WKSPOLLING) {
      Trace("NimUserMap::InsertEntry rejected because username empty and type == WKSPOLLING");
      return nullptr;
    }
    if (entry.user != old.user) {
      old.user = std::forward<Entry>(entry).user;
    } else if (entry.type == OxNimAgentType::DC) {
      // About a quarter of the way from the old time stamp to the old timeout; each
      // division truncates toward zero.
      const int64_t timeToUpdate = int64_t{old.timeout / 4} + 3 * int64_t{old.timestamp / 4};
      if (entry.timestamp < timeToUpdate) {
        Trace("NimUserMap::InsertEntry rejected: same ip/username, type == DC, time-to-update was not reached");
        return nullptr;
      }
    }
    const int32_t oldTimeout = old.timeout;
    old.timeout = entry.timeout;
    old.timestamp = entry.timestamp;
    if (oldTimeout != entry.timeout) {
      UnlinkTimeout(slot);
      LinkTimeout(address, slot);
    }
  } else {
    it = ipMap_.emplace(address, Slot(std::forward<Entry>(entry)));
    LinkTimeout(address, it->second);
    if (TraceOn()) Trace("NimUserMap::InsertEntry added entry to the map with ip address " + OxInetAddress::FormatDotted(address));
  }
  ++changeSequence_;
  RemoveTimedoutEntriesLocked(now);
  return &it->second.entry;
}

bool OxNimUserMap::RemoveEntry(const OxInetAddress& address, OxNimAgentType type, bool writeToJournal) {
  return RemoveEntry(address.GetIpAddress(), type, writeToJournal);
}

bool OxNimUserMap::RemoveEntry(uint32_t address, OxNimAgentType type, bool writeToJournal) {
  return RemoveEntryAt(writeToJournal ? NowSeconds() : 0, address, type, writeToJournal);
}

bool OxNimUserMap::RemoveEntryAt(int32_t now, uint32_t address, OxNimAgentType type, bool writeToJournal) {
  if (TraceOn()) {
    Trace("NimUserMap::RemoveEntry " + OxInetAddress::FormatDotted(address) + " type:" +
          std::to_string(OxNimAgentTypeValue(type)) + " writeToJournal:" + (writeToJournal ? "true" : "false"));
  }
  bool removed = false;
  {
    OxCriticalSectionLock lock(mapLock_);
    auto it = FindLocked(address, type);
    if (it != ipMap_.end()) {
      EraseLocked(it);
      removed = true;
      ++changeSequence_;
    }
    if (writeToJournal) RemoveTimedoutEntriesLocked(now);
  }
  if (removed) NotifyRemove(address, type);
  return removed;
}

void OxNimUserMap::RemoveTimedoutEntries() {
  OxCriticalSectionLock lock(mapLock_);
  RemoveTimedoutEntriesLocked(NowSeconds());
}

void OxNimUserMap::RemoveTimedoutEntriesLocked(int32_t now) {
  if (timeoutHeap_.empty() || timeoutHeap_.front().timeout >= now) {
    Trace("None of the entries is timed out");
    return;
  }
  // Items are handled in (timeout, insertion) order up to the first timeout that is
  // not earlier than now (an entry timing out at now is still valid). A few come off
  // the heap one by one; a large expired share is split off in one linear pass.
  std::vector<TimeoutItem> expired;
  const size_t popLimit = 64 + timeoutHeap_.size() / 32;
  while (!timeoutHeap_.empty() && timeoutHeap_.front().timeout < now && expired.size() < popLimit) {
    std::pop_heap(timeoutHeap_.begin(), timeoutHeap_.end(), LaterThan<TimeoutItem>);
    expired.push_back(timeoutHeap_.back());
    timeoutHeap_.pop_back();
  }
  if (!timeoutHeap_.empty() && timeoutHeap_.front().timeout < now) {
    auto rest = std::partition(timeoutHeap_.begin(), timeoutHeap_.end(),
                               [now](const TimeoutItem& item) { return item.timeout >= now; });
    const size_t sorted = expired.size();
    expired.insert(expired.end(), rest, timeoutHeap_.end());
    timeoutHeap_.erase(rest, timeoutHeap_.end());
    std::make_heap(timeoutHeap_.begin(), timeoutHeap_.end(), LaterThan<TimeoutItem>);
    std::sort(expired.begin() + static_cast<ptrdiff_t>(sorted), expired.end(),
              [](const TimeoutItem& a, const TimeoutItem& b) { return LaterThan(b, a); });
  }
  for (const TimeoutItem& item : expired) {
    auto it = FindLocked(item.address, item.type);
    if (it == ipMap_.end() || it->second.timeoutSequence != item.sequence) continue;  // stale
    if (TraceOn()) Trace("Erasing the timed out entry with ip address " + OxInetAddress::FormatDotted(item.address));
    --timedEntries_;
    ipMap_.erase(it);
  }
}

// ---- listeners

void OxNimUserMap::AddCallback(OxNimUserMapCallback* listener) {
  if (listener == nullptr) return;
  OxCriticalSectionLock lock(callbackLock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
  hasListeners_ = true;
}

void OxNimUserMap::RemoveCallback(OxNimUserMapCallback* listener) {
  OxCriticalSectionLock lock(callbackLock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  hasListeners_ = !listeners_.empty();
}

// Listeners are called by index so that one removing itself during the call does not
// invalidate the walk.
void OxNimUserMap::NotifyAdd(uint32_t address, const OxNimUserEntry& entry) {
  if (!hasListeners_) return;
  OxCriticalSectionLock lock(callbackLock_);
  if (listeners_.empty()) return;
  const OxInetAddress inet(address);
  for (size_t i = 0; i < listeners_.size(); ++i) {
    listeners_[i]->AddRecord(inet, entry, OxNimAgentTypeValue(entry.type), entry.timestamp, entry.timeout);
  }
}

void OxNimUserMap::NotifyRemove(uint32_t address, OxNimAgentType type) {
  if (!hasListeners_) return;
  OxCriticalSectionLock lock(callbackLock_);
  if (listeners_.empty()) return;
  const OxInetAddress inet(address);
  for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->RemoveRecord(inet, OxNimAgentTypeValue(type));
}

// ---- reads

bool OxNimUserMap::GetEntry(OxNimUserEntry& entryOut, const OxInetAddress& address, OxNimAgentType type) {
  return GetEntry(entryOut, address.GetIpAddress(), type);
}

bool OxNimUserMap::GetEntry(OxNimUserEntry& entryOut, uint32_t address, OxNimAgentType type) {
  OxCriticalSectionLock lock(mapLock_);
  auto it = FindLocked(address, type);
  if (it == ipMap_.end()) return false;
  entryOut = it->second.entry;
  return true;
}

OxWString OxNimUserMap::GetUser(const OxInetAddress& address) { return GetUser(address.GetIpAddress()); }

OxWString OxNimUserMap::GetUser(uint32_t address) {
  OxWString user;
  int32_t timeout = 0;
  int32_t timestamp = 0;
  Lookup(address, user, timeout, timestamp);
  return user;
}

OxNimAgentType OxNimUserMap::Lookup(const OxInetAddress& address, OxWString& userOut, int32_t& timeoutOut,
                                    int32_t& timestampOut) {
  return Lookup(address.GetIpAddress(), userOut, timeoutOut, timestampOut);
}

OxNimAgentType OxNimUserMap::Lookup(const OxInetAddress& address, OxWString& userOut, int32_t& timeoutOut) {
  int32_t timestamp = 0;
  return Lookup(address.GetIpAddress(), userOut, timeoutOut, timestamp);
}

OxNimAgentType OxNimUserMap::Lookup(uint32_t address, OxWString& userOut, int32_t& timeoutOut,
                                    int32_t& timestampOut) {
  userOut.clear();
  OxCriticalSectionLock lock(mapLock_);
  auto [first, last] = ipMap_.equal_range(address);
  if (first == last) return OxNimAgentType::None;
  // The entry of each stored type LOGON..WKSPOLLING, if any.
  const OxNimUserEntry* byType[5] = {};
  for (auto it = first; it != last; ++it) {
    const int32_t type = OxNimAgentTypeValue(it->second.entry.type);
    if (type >= 0 && type < 5) byType[type] = &it->second.entry;
  }
  auto answer = [&](const OxNimUserEntry* e, OxNimAgentType result, bool withUser) {
    if (withUser) userOut = e->user;
    timeoutOut = e->timeout;
    timestampOut = e->timestamp;
    return result;
  };
  const OxNimUserEntry* dc = byType[OxNimAgentTypeValue(OxNimAgentType::DC)];
  for (OxNimAgentType t : {OxNimAgentType::LOGON, OxNimAgentType::RADIUS, OxNimAgentType::NDS}) {
    if (const OxNimUserEntry* e = byType[OxNimAgentTypeValue(t)]) return answer(e, t, true);
  }
  if (const OxNimUserEntry* wks = byType[OxNimAgentTypeValue(OxNimAgentType::WKSPOLLING)]) {
    if (!wks->user.empty()) return answer(wks, OxNimAgentType::WKSPOLLING, true);
    if (dc != nullptr) return answer(dc, OxNimAgentType::DC, true);
    return answer(wks, OxNimAgentType::WKSPOLLING, false);
  }
  if (dc != nullptr) return answer(dc, OxNimAgentType::DC_UNCONFIRMED, true);
  return OxNimAgentType::None;
}

OxNimUserMap::Entries OxNimUserMap::GetSnapshot() const {
  OxCriticalSectionLock lock(mapLock_);
  Entries entries;
  entries.reserve(ipMap_.size());
  for (const auto& [address, slot] : ipMap_) entries.emplace_back(address, slot.entry);
  return entries;
}

size_t OxNimUserMap::GetEntryCount() const {
  OxCriticalSectionLock lock(mapLock_);
  return ipMap_.size();
}

bool OxNimUserMap::CheckConsistency() const {
  OxCriticalSectionLock lock(mapLock_);
  if (!std::is_heap(timeoutHeap_.begin(), timeoutHeap_.end(), LaterThan<TimeoutItem>)) return false;
  std::unordered_map<uint64_t, const TimeoutItem*> items;
  for (const TimeoutItem& item : timeoutHeap_) items.emplace(item.sequence, &item);
  size_t timed = 0;
  for (auto it = ipMap_.begin(); it != ipMap_.end(); ++it) {
    const Slot& slot = it->second;
    auto [first, last] = ipMap_.equal_range(it->first);
    for (auto other = first; other != last; ++other) {
      if (other != it && other->second.entry.type == slot.entry.type) return false;
    }
    if (slot.entry.timeout == 0) {
      if (slot.timeoutSequence != 0) return false;
      continue;
    }
    ++timed;
    // Exactly one live item per timed entry, matching its timeout, address and type.
    auto found = items.find(slot.timeoutSequence);
    if (found == items.end()) return false;
    const TimeoutItem& item = *found->second;
    if (item.timeout != slot.entry.timeout || item.address != it->first || item.type != slot.entry.type) return false;
  }
  return timed == timedEntries_;
}

// ---- self-description

void OxNimUserMap::PrintSelf(std::ostream& out, int /*level*/) {
  Entries entries = GetSnapshot();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string rule(40, '=');
  out << rule << "\n";
  out << "NIM User Map PrintSelf\n";
  out << "Snapshot time: " << DateText(NowSeconds()) << "\n";
  out << "Number of entries in map is : " << entries.size() << "\n";
  for (const auto& [address, entry] : entries) {
    out << "IP : " << OxInetAddress::FormatDotted(address) << " User: " << makeString(entry.user)
        << " Timeout: " << (entry.timeout == 0 ? std::string("INFINITE") : DateText(entry.timeout))
        << " Timestamp: " << DateText(entry.timestamp) << " Agent type: " << OxNimAgentTypeName(entry.type) << "\n";
  }
  out << rule << "\n";
}

// ---- binary form

namespace {
// The entry's binary form: its size, and the encoder that writes it to `out` (which
// has room for EncodedEntrySize bytes) and returns the end. The one encoder of
// entries, for persist saves, agent records and the transfer snapshot.
size_t EncodedEntrySize(const OxNimUserEntry& entry) { return 2 + 2 * entry.user.size() + 2 + 4 + 4; }

char* Put16(char* out, uint16_t v) {
  out[0] = static_cast<char>(v >> 8);
  out[1] = static_cast<char>(v);
  return out + 2;
}

char* Put32(char* out, uint32_t v) { return Put16(Put16(out, static_cast<uint16_t>(v >> 16)), static_cast<uint16_t>(v)); }

char* EncodeEntry(char* out, const OxNimUserEntry& entry) {
  out = Put16(out, static_cast<uint16_t>(entry.user.size()));
  for (char16_t unit : entry.user) out = Put16(out, static_cast<uint16_t>(unit));
  out = Put16(out, static_cast<uint16_t>(OxNimAgentTypeValue(entry.type) & 0xFFFF));
  out = Put32(out, static_cast<uint32_t>(entry.timeout));
  return Put32(out, static_cast<uint32_t>(entry.timestamp));
}
}  // namespace

bool OxNimUserMap::WriteEntry(OxBStream& stream, const OxNimUserEntry& entry) {
  if (entry.user.size() > kMaxUserUnits) return false;
  try {
    // Handed to the stream in one piece, from the stack for the usual short users.
    const size_t size = EncodedEntrySize(entry);
    char piece[256];
    std::string large;
    char* bytes = piece;
    if (size > sizeof piece) {
      large.resize(size);
      bytes = large.data();
    }
    EncodeEntry(bytes, entry);
    stream.WriteBytes(bytes, size);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool OxNimUserMap::ReadEntry(OxBStream& stream, OxNimUserEntry& entry) {
  entry = OxNimUserEntry();
  try {
    // Decoded straight from the stream's read buffer: one look for the length, one
    // for the rest, and the bytes are consumed only once the whole entry is there.
    std::string_view bytes = stream.PeekAtLeast(2);
    auto u16 = [](const char* p) {
      return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
    };
    auto u32 = [&u16](const char* p) { return (uint32_t{u16(p)} << 16) | u16(p + 2); };
    const size_t length = u16(bytes.data());
    const size_t size = 2 + 2 * length + 10;
    if (bytes.size() < size) bytes = stream.PeekAtLeast(size);
    const char* p = bytes.data() + 2;
    entry.user.resize(length);
    for (size_t i = 0; i < length; ++i, p += 2) entry.user[i] = static_cast<char16_t>(u16(p));
    entry.type = static_cast<OxNimAgentType>(u16(p));
    entry.timeout = static_cast<int32_t>(u32(p + 2));
    entry.timestamp = static_cast<int32_t>(u32(p + 6));
    stream.Skip(size);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- persistence

std::shared_ptr<const OxNimIgnoreList> OxNimUserMap::GetIgnoreList() const {
  OxCriticalSectionLock lock(mapLock_);
  return ignoreList_;
}

bool OxNimUserMap::WritePersistData(OxBStream& stream) const {
  OxCriticalSectionLock lock(mapLock_);
  // An entry whose user does not fit the 16-bit length cannot be represented; it is
  // left out (before the count) rather than corrupting the file.
  uint32_t count = 0;
  for (const auto& [address, slot] : ipMap_) count += slot.entry.user.size() <= kMaxUserUnits ? 1 : 0;
  try {
    stream.WriteUInt32(count);
    for (const auto& [address, slot] : ipMap_) {
      if (slot.entry.user.size() > kMaxUserUnits) {
        Trace("NimUserMap::SaveToPersistFile skips an entry whose user is too long");
        continue;
      }
      stream.WriteUInt32(address);
      if (!WriteEntry(stream, slot.entry)) return false;
    }
    stream.Flush();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool OxNimUserMap::SaveToPersistFile() {
  if (!persist_) return true;
  Trace("NimUserMap::SaveToPersistFile()");
  bool ok = false;
  {
    OxCriticalSectionLock lock(mapLock_);
    try {
      if (ipMap_.empty()) {
        // Durably: an old file that came back after a power loss would bring back
        // entries, some of which never expire.
        ok = OxFileSystem::RemoveDurably(GetPersistFileName());
      } else {
        OxStringDevice device;
        OxBStream stream(device);
        // A half-written file never replaces the previous one.
        ok = WritePersistData(stream) &&
             OxFileSystem::WriteFileAtomically(GetPersistFileName(), device.GetData(), GetTempFileName(),
                                               kPersistFileMode);
      }
    } catch (const std::exception& e) {
      Trace(std::string("NimUserMap::SaveToPersistFile failed: ") + e.what());
      ok = false;
    }
  }
  if (!ok) Trace("NimUserMap::SaveToPersistFile failed");
  CountSave();
  return ok;
}

bool OxNimUserMap::InsertUserData(OxBStream& stream) {
  uint32_t count = 0;
  try {
    count = stream.ReadUInt32();
  } catch (const std::exception&) {
    Trace("NimUserMap::InsertUserData cannot read the entry count");
    return false;
  }
  Trace("NimUserMap::InsertUserData inserting " + std::to_string(count));
  std::shared_ptr<const OxNimIgnoreList> ignore = GetIgnoreList();
  // Every pass consumes at least one complete entry, so the count never drives the
  // loop past the end of the data.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t address = 0;
    OxNimUserEntry entry;
    try {
      address = stream.ReadUInt32();
    } catch (const std::exception&) {
      Trace("NimUserMap::InsertUserData: data ends before entry " + std::to_string(i));
      return false;
    }
    if (!ReadEntry(stream, entry)) {
      Trace("NimUserMap::InsertUserData: entry " + std::to_string(i) + " cannot be read");
      return false;
    }
    if (ignore) {
      const OxWString addressText = makeWideString(OxInetAddress::FormatDotted(address));
      if (ignore->IsIgnored(WithoutDomain(entry.user), addressText) || ignore->IsIgnoredAddress(address)) continue;
    }
    OxCriticalSectionLock lock(mapLock_);
    InsertEntry(address, entry, false);
  }
  try {
    char extra = 0;
    if (stream.ReadSome(&extra, 1) != 0) {
      Trace("NimUserMap::InsertUserData: data follows the last entry");
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void OxNimUserMap::LoadPersistFile() {
  const std::string path = GetPersistFileName();
  if (!OxFileSystem::Exists(path)) return;
  OxFile file;
  if (!file.Open(path, "rb")) {
    Trace("NimUserMap: cannot open " + path);
    return;
  }
  OxFdDevice device(fileno(file.Get()), false);
  OxBStream stream(device);
  stream.SetReadAhead(64 * 1024);  // nobody else reads the file
  if (!InsertUserData(stream)) Trace("NimUserMap: the persist file is damaged; the entries before the damage are loaded");
}

void OxNimUserMap::StartPersistence() {
  auto list = std::make_shared<OxNimIgnoreList>(ignoreFileName_);
  list->Load();
  ignoreList_ = list;
  previousProcessList_ = OxNimIgnoreList::SetItself(list);
  LoadPersistFile();
  saveThread_ = std::make_unique<OxNimSaveThread>(this);
  saveThread_->SetName("NimUserMapSave");
  saveThread_->Start();
}

void OxNimUserMap::StopPersistence() {
  if (saveThread_) {
    saveThread_->WaitForThread();
    saveThread_.reset();
  }
  SaveToPersistFile();
  std::shared_ptr<OxNimIgnoreList> list;
  {
    OxCriticalSectionLock lock(mapLock_);
    list = std::move(ignoreList_);
  }
  if (list) OxNimIgnoreList::ReleaseItself(list.get(), previousProcessList_.lock());
}

void OxNimUserMap::CountSave() {
  std::lock_guard<std::mutex> lock(saveCountMutex_);
  ++saveCount_;
  saveCountChanged_.notify_all();
}

uint64_t OxNimUserMap::GetSaveCount() const {
  std::lock_guard<std::mutex> lock(saveCountMutex_);
  return saveCount_;
}

bool OxNimUserMap::WaitForSaveCount(uint64_t count, int64_t realTimeoutMillis) const {
  std::unique_lock<std::mutex> lock(saveCountMutex_);
  return saveCountChanged_.wait_for(lock, std::chrono::milliseconds(realTimeoutMillis),
                                    [&] { return saveCount_ >= count; });
}

bool OxNimUserMap::OxNimSaveThread::SleepWhileNotStopped(uint32_t seconds) {
  constexpr int64_t kSliceMillis = 5000;
  OxStopFlag& stopped = map_->stopped_;
  const int64_t end = OxClock::NowMillis() + int64_t{seconds} * 1000;
  for (int64_t now = OxClock::NowMillis(); now < end && !stopped.IsSet(); now = OxClock::NowMillis()) {
    ++map_->saveThreadWaits_;
    stopped.SleepUnlessSet(std::min(end - now, kSliceMillis));
  }
  return stopped.IsSet();
}

void OxNimUserMap::OxNimSaveThread::Run() {
  if (SleepWhileNotStopped(kFirstSaveDelaySeconds)) return;
  while (!map_->stopped_.IsSet()) {
    map_->SaveToPersistFile();
    if (SleepWhileNotStopped(kSaveIntervalSeconds)) return;
  }
}

// ---- the agent link's full transfer

std::shared_ptr<OxNimUserMap::TransferSnapshot> OxNimUserMap::TakeTransferSnapshot() const {
  auto snapshot = std::make_shared<TransferSnapshot>();
  std::string& pairs = snapshot->pairs;
  {
    OxCriticalSectionLock lock(mapLock_);
    snapshot->sequence = changeSequence_;
    // Sized by the last snapshot's bytes per entry, so the bytes are normally
    // allocated once (a second pass to measure them exactly costs as much as a third
    // of the encoding).
    pairs.reserve(ipMap_.size() * snapshotBytesPerEntry_.load());
    snapshot->batchEnds.reserve(ipMap_.size() / OxNimLink::kBatchSize + 1);
    for (const auto& [address, slot] : ipMap_) {
      // Left out before the count is sent: the reader would wait for it in vain.
      if (slot.entry.user.size() > kMaxUserUnits) continue;
      const size_t at = pairs.size();
      pairs.resize(at + 4 + EncodedEntrySize(slot.entry));
      EncodeEntry(Put32(pairs.data() + at, address), slot.entry);
      if (++snapshot->count % OxNimLink::kBatchSize == 0) snapshot->batchEnds.push_back(pairs.size());
    }
  }
  if (snapshot->count % OxNimLink::kBatchSize != 0) snapshot->batchEnds.push_back(pairs.size());
  if (pairs.capacity() > pairs.size() + pairs.size() / 4 + 4096) pairs.shrink_to_fit();  // an estimate too high
  if (snapshot->count > 0) snapshotBytesPerEntry_ = std::max<size_t>(16, (pairs.size() + snapshot->count - 1) / snapshot->count);
  return snapshot;
}

bool OxNimUserMap::WriteUserDataToNetwork(OxBStream& stream) {
  return WriteUserDataToNetwork(*TakeTransferSnapshot(), stream);
}

bool OxNimUserMap::WriteUserDataToNetwork(const TransferSnapshot& snapshot, OxBStream& stream,
                                          const std::function<void()>& progress) {
  // The count, then each batch, is answered by one acknowledgement; the deadline for
  // it runs from before the bytes are written, so a peer that stops reading is
  // covered too.
  auto sendAndAwaitAck = [&](auto&& write) {
    if (progress) progress();
    write();
    stream.Flush();
    return OxNimLink::ReadGoodAck(stream);
  };
  try {
    if (!sendAndAwaitAck([&] { stream.WriteUInt32(snapshot.count); })) return false;
    size_t begin = 0;
    uint32_t sent = 0;
    for (size_t end : snapshot.batchEnds) {
      const uint32_t size = std::min<uint32_t>(OxNimLink::kBatchSize, snapshot.count - sent);
      const bool acknowledged = sendAndAwaitAck([&] {
        stream.WriteUInt32(size);
        stream.WriteBytes(snapshot.pairs.data() + begin, end - begin);
      });
      if (!acknowledged) return false;
      sent += size;
      begin = end;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {
// Makes the next `count` transfer pairs (address, entry) readable from `stream`'s
// buffer without another device read and returns how many are; fewer than `count`
// when the data ends or breaks first (the complete ones stay buffered). Decodes
// nothing.
uint32_t BufferBatch(OxBStream& stream, uint32_t count) {
  size_t offset = 0;
  uint32_t complete = 0;
  try {
    for (; complete < count; ++complete) {
      std::string_view bytes = stream.PeekAtLeast(offset + 6);
      const size_t length = (size_t{static_cast<unsigned char>(bytes[offset + 4])} << 8) |
                            static_cast<unsigned char>(bytes[offset + 5]);
      const size_t size = 4 + 2 + 2 * length + 10;
      if (bytes.size() < offset + size) stream.PeekAtLeast(offset + size);
      offset += size;
    }
  } catch (const std::exception&) {
  }
  return complete;
}
}  // namespace

bool OxNimUserMap::ReadUserDataFromNetwork(OxBStream& stream) {
  bool result = true;
  try {
    const uint32_t total = stream.ReadUInt32();
    Trace("NimUserMap::InsertUserData inserting " + std::to_string(total));
    OxNimLink::WriteAck(stream, static_cast<int32_t>(total));
    stream.Flush();
    Reserve(std::min<size_t>(total, kMaxTransferReservation));
    uint64_t read = 0;
    Entries batch;
    batch.reserve(OxNimLink::kBatchSize);
    while (result && read < total) {
      const uint32_t batchCount = stream.ReadUInt32();
      batch.clear();
      if (batchCount == 0 || batchCount > OxNimLink::kBatchSize || batchCount > total - read) result = false;
      // The batch is acknowledged as soon as its bytes are all in the read buffer, so
      // the agent sends the next one while this one is decoded and applied: only the
      // entries' lengths are looked at before the acknowledgement. The buffer then
      // holds at most one batch (50 entries of at most 131,086 bytes each).
      const uint32_t buffered = result ? BufferBatch(stream, batchCount) : 0;
      if (buffered < batchCount) result = false;
      bool peerGone = false;
      try {
        OxNimLink::WriteAck(stream, result ? static_cast<int32_t>(batchCount) : OxNimLink::kAckFailure);
        stream.Flush();
      } catch (const std::exception&) {
        if (result) throw;
        peerGone = true;  // the result is already false
      }
      // Decoded from the buffer (no device read can happen here, so nothing fails).
      for (uint32_t i = 0; i < buffered; ++i) {
        const std::string_view bytes = stream.PeekAtLeast(4);
        const uint32_t address = (uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
                                 (uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
                                 (uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
                                 uint32_t{static_cast<unsigned char>(bytes[3])};
        stream.Skip(4);
        batch.emplace_back(address, OxNimUserEntry());
        ReadEntry(stream, batch.back().second);
      }
      read += buffered;
      InsertEntries(std::move(batch), false);
      if (peerGone) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return result;
}
