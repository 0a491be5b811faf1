/*
 * Answers name look-ups in stages: unusable names are refused, dotted text is converted on the
 * spot, a live cached entry is copied out, and what remains goes to the resolver and is then
 * stored. The map and its two indices change together under mutex_, which is released while the
 * resolver runs. The choice of resolver and of process-wide cache is kept in globals outside any
 * one cache.
 */
#include "platform/net/OxDnsCache.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "platform/foundation/OxClock.h"
#include "platform/net/OxInetAddress.h"

namespace {

std::mutex g_resolverMutex;
std::shared_ptr<OxResolver> g_resolver;  // null: the system resolver
// Null while no cache has claimed the role; Instance then falls back to DefaultCache.
std::atomic<OxDnsCache*> g_instance{nullptr};

OxDnsCache& DefaultCache() {
  // Never deleted, so it stays usable while other static objects are being destroyed.
  static OxDnsCache* cache = new OxDnsCache;  // lives for the process
  return *cache;
}

// DNS names are ASCII; a name with other bytes is kept as given.
std::string NormaliseName(std::string_view name) {
  std::string key(name);
  // Compares ASCII ranges instead of calling tolower, so the locale cannot change a key: "Host-A"
  // and "host-a" share one entry.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

bool OxSystemResolver::Resolve(const std::string& name, std::vector<uint32_t>& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  for (addrinfo* i = list; i; i = i->ai_next) {
    if (i->ai_family != AF_INET || !i->ai_addr) continue;
    uint32_t ip = OxInetAddress::FromSockaddr(*reinterpret_cast<const sockaddr_in*>(i->ai_addr)).GetIpAddress();
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(list);
  return !out.empty();
}

OxDnsCache::OxDnsCache() = default;

OxDnsCache::~OxDnsCache() {
  // Gives up the role only if this cache still holds it; a cache that took over later stays in
  // place.
  OxDnsCache* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

OxDnsCache& OxDnsCache::Instance() {
  OxDnsCache* c = g_instance.load();
  return c ? *c : DefaultCache();
}

void OxDnsCache::SetYourself() { g_instance.store(this); }

uint32_t OxDnsCache::GetOneIP(std::string_view name) {
  std::vector<uint32_t> ips;
  // Lookup returns true only with at least one address, so front() is valid.
  return Lookup(name, ips) ? ips.front() : 0;
}

bool OxDnsCache::GetAllIPs(std::string_view name, std::vector<uint32_t>& out) {
  out.clear();
  return Lookup(name, out);
}

bool OxDnsCache::Lookup(std::string_view name, std::vector<uint32_t>& out) {
  // A NUL inside the name would cut it short at c_str() in the system resolver, so a different
  // name would be asked for.
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string_view::npos) return false;
  uint32_t dotted;
  if (OxInetAddress::ParseDotted(name, dotted)) {
    out.assign(1, dotted);
    return true;
  }
  std::string key = NormaliseName(name);
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      // An entry is already stale at its exact expiry time, so a time-to-live of 0 never yields a
      // hit.
      if (it->second.expiresMillis > OxClock::NowMillis()) {
        ++hits_;
        out = it->second.ips;
        return true;
      }
      EraseLocked(it);
    }
    ++misses_;
  }
  // The shared pointer keeps this resolver alive even if SetResolver replaces it during the query.
  std::shared_ptr<OxResolver> resolver = GetResolver();
  std::vector<uint32_t> ips;
  bool found = resolver ? resolver->Resolve(key, ips) : OxSystemResolver().Resolve(key, ips);
  // 0 is GetOneIP's sign for failure, so it may not appear as an address.
  ips.erase(std::remove(ips.begin(), ips.end(), 0u), ips.end());
  if (!found || ips.empty()) return false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    int64_t now = OxClock::NowMillis();
    if (maxEntries_ > 0) {
      // Searched again because another thread may have stored the same name while the lock was
      // free.
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        if (entries_.size() >= maxEntries_) EvictLocked(now);
        it = entries_.emplace(std::move(key), Entry{}).first;
      } else {
        // The old index items are found through the entry's old values, so they must go before
        // those are overwritten.
        byOrder_.erase(it->second.order);
        byExpiry_.erase({it->second.expiresMillis, it->second.order});
      }
      Entry& e = it->second;
      e.ips = ips;
      e.expiresMillis = now + timeToLiveMillis_;
      e.order = nextOrder_++;
      // Points at the key inside the map, since the local key may have been moved from.
      byOrder_.emplace(e.order, &it->first);
      byExpiry_.emplace(e.expiresMillis, e.order);
    }
  }
  out = std::move(ips);
  return true;
}

// Drops expired names; when none expired, the oldest one.
void OxDnsCache::EvictLocked(int64_t now) {
  bool expired = false;
  // The set is sorted by expiry, so the loop can stop at the first live entry: with expiries 100,
  // 200 and 300 and now at 200, two are dropped.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    EraseLocked(entries_.find(*byOrder_.at(byExpiry_.begin()->second)));
    expired = true;
  }
  if (expired || byOrder_.empty()) return;
  EraseLocked(entries_.find(*byOrder_.begin()->second));
}

// The index items go first, because their keys are read from the entry that the last step
// destroys.
void OxDnsCache::EraseLocked(Entries::iterator it) {
  byOrder_.erase(it->second.order);
  byExpiry_.erase({it->second.expiresMillis, it->second.order});
  entries_.erase(it);
}

void OxDnsCache::ClearLocked() {
  byOrder_.clear();
  byExpiry_.clear();
  entries_.clear();
}

void OxDnsCache::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  ClearLocked();
}

void OxDnsCache::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  ClearLocked();
  timeToLiveMillis_ = kDefaultTimeToLiveMillis;
  maxEntries_ = kDefaultMaxEntries;
  hits_ = misses_ = 0;
}

void OxDnsCache::SetTimeToLive(int64_t millis) {
  std::lock_guard<std::mutex> g(mutex_);
  // Applies to names stored from now on; existing entries keep their expiry. Negative values count
  // as 0.
  timeToLiveMillis_ = std::max<int64_t>(0, millis);
}

void OxDnsCache::SetMaxEntries(size_t n) {
  std::lock_guard<std::mutex> g(mutex_);
  // EvictLocked removes at least one entry per call, so the loop below ends. A limit of 0 empties
  // the cache and stops storing.
  maxEntries_ = n;
  while (entries_.size() > maxEntries_) EvictLocked(OxClock::NowMillis());
}

size_t OxDnsCache::GetMaxEntries() {
  std::lock_guard<std::mutex> g(mutex_);
  return maxEntries_;
}

size_t OxDnsCache::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.size();
}

uint64_t OxDnsCache::GetHits() {
  std::lock_guard<std::mutex> g(mutex_);
  return hits_;
}

uint64_t OxDnsCache::GetMisses() {
  std::lock_guard<std::mutex> g(mutex_);
  return misses_;
}

void OxDnsCache::SetResolver(std::shared_ptr<OxResolver> resolver) {
  {
    std::lock_guard<std::mutex> g(g_resolverMutex);
    g_resolver = std::move(resolver);
  }
  // Other cache objects keep answers from the former resolver until those expire.
  Instance().Clear();
}

std::shared_ptr<OxResolver> OxDnsCache::GetResolver() {
  std::lock_guard<std::mutex> g(g_resolverMutex);
  return g_resolver;
}
