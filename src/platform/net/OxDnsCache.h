#pragma once
// Name-to-address cache in front of the system resolver.
//
// One process-wide instance (Instance); an owner may create its own cache and make it
// the process-wide one with SetYourself (its destructor hands the role back to the
// built-in default). Names are kept case-insensitively; dotted text ("10.1.2.3")
// resolves to itself without asking the resolver. Only successful answers are cached,
// each for the time-to-live (measured by OxClock); the cache holds at most
// GetMaxEntries names. A new name in a full cache first drops every expired name, and
// when none had expired, the oldest (the one stored longest ago); two ordered indices
// (by store order and by expiry) make that O(log n) per name.
//
// Resolution goes through an OxResolver: the system resolver (getaddrinfo, IPv4) by
// default; tests and stand-in networks install their own with SetResolver. A look-up
// may block for the duration of the resolver's query; the cache lock is not held
// meanwhile. All members are thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class OxResolver {
 public:
  virtual ~OxResolver() = default;
  // Fills `out` with the IPv4 addresses of `name` (host order, resolver's order).
  // Returns false when the name is unknown. Must be thread-safe.
  virtual bool Resolve(const std::string& name, std::vector<uint32_t>& out) = 0;
};

// getaddrinfo with AF_INET.
class OxSystemResolver : public OxResolver {
 public:
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override;
};

class OxDnsCache {
 public:
  static constexpr int64_t kDefaultTimeToLiveMillis = 300'000;
  static constexpr size_t kDefaultMaxEntries = 10'000;
  static constexpr size_t kMaxNameLength = 253;

  OxDnsCache();
  ~OxDnsCache();
  OxDnsCache(const OxDnsCache&) = delete;
  OxDnsCache& operator=(const OxDnsCache&) = delete;

  // The process-wide cache: the one made so by SetYourself, else a built-in default.
  static OxDnsCache& Instance();
  void SetYourself();

  // One address of `name` (host order), 0 when it does not resolve.
  uint32_t GetOneIP(std::string_view name);
  // Every address of `name`; false (out empty) when it does not resolve.
  bool GetAllIPs(std::string_view name, std::vector<uint32_t>& out);

  // Drops every cached name.
  void Clear();
  // Drops every name and restores the default time-to-live and size limit.
  void Reset();
  void SetTimeToLive(int64_t millis);
  void SetMaxEntries(size_t n);
  size_t GetMaxEntries();
  size_t Size();
  // Look-ups answered from the cache / sent to the resolver since the last Reset.
  uint64_t GetHits();
  uint64_t GetMisses();

  // Process-wide resolver for every cache. SetResolver(nullptr) and UseSystemResolver
  // return to the system resolver. Either clears the process-wide cache.
  static void SetResolver(std::shared_ptr<OxResolver> resolver);
  static void UseSystemResolver() { SetResolver(nullptr); }
  static std::shared_ptr<OxResolver> GetResolver();

 private:
  struct Entry {
    std::vector<uint32_t> ips;
    int64_t expiresMillis = 0;
    uint64_t order = 0;
  };
  using Entries = std::unordered_map<std::string, Entry>;
  bool Lookup(std::string_view name, std::vector<uint32_t>& out);
  void EvictLocked(int64_t now);
  // Removes the entry and its index items.
  void EraseLocked(Entries::iterator it);
  void ClearLocked();

  std::mutex mutex_;
  Entries entries_;
  // Every entry once in each: store order -> its name (element pointers stay valid
  // across rehashing), and (expiry, store order).
  std::map<uint64_t, const std::string*> byOrder_;
  std::set<std::pair<int64_t, uint64_t>> byExpiry_;
  int64_t timeToLiveMillis_ = kDefaultTimeToLiveMillis;
  size_t maxEntries_ = kDefaultMaxEntries;
  uint64_t nextOrder_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};
