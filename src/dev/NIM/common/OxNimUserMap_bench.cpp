// InsertEntry, Lookup and an expiry pass of OxNimUserMap against a bare
// std::unordered_map doing the same work, at 10^4, 10^5 and 10^6 addresses, with the
// heap bytes per entry of both. After the runs a table gives map/bare ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"

namespace {

constexpr int32_t kNow = 1'700'000'000;
constexpr int64_t kSizes[] = {10'000, 100'000, 1'000'000};
constexpr int64_t kOpsPerRun = 2'000'000;  // iterations are chosen so each run does about this much

// The vectors addresses and entries run in parallel: entry i belongs to address i.
struct Workload {
  std::vector<uint32_t> addresses;  // distinct keys, in insertion order
  std::vector<OxNimUserEntry> entries;
  std::vector<uint32_t> probes;     // the same keys, shuffled
};

// Builds the data for a size once and keeps it until the process ends, so returned references stay
// valid. The fixed seed gives both subjects the same keys, timeouts and probe order. Call it
// before taking a heap reading, or the workload itself would be counted.
const Workload& GetWorkload(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Workload>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Workload>();
    std::mt19937 random(42);
    for (int64_t i = 0; i < n; ++i) {
      // Steps of 7 keep the keys distinct; even a million of them span only about seven million
      // addresses, far from wrapping.
      slot->addresses.push_back(0x0A000000u + static_cast<uint32_t>(i) * 7u);
      // Realistic users ("DOMAIN\\user") and timeouts spread over two hours.
      OxNimUserEntry entry;
      entry.user = OxWString::FromUtf8("CORP\\user" + std::to_string(i));
      entry.type = OxNimAgentType::DC;
      // Timeouts run from kNow + 3600 to kNow + 10799, so nothing expires while the clock stands
      // at kNow.
      entry.timeout = kNow + 3600 + static_cast<int32_t>(random() % 7200);
      entry.timestamp = kNow;
      slot->entries.push_back(std::move(entry));
    }
    slot->probes = slot->addresses;
    // Shuffled so that look-ups do not walk the keys in the order in which they were inserted.
    std::shuffle(slot->probes.begin(), slot->probes.end(), random);
  }
  return *slot;
}

// The count covers the whole process, so only the difference between two readings means something,
// and whatever else is allocated between them is included.
size_t HeapInUse() { return mallinfo2().uordblks; }

// The baseline: a plain hash map from key to entry, no locks, no index.
using BareMap = std::unordered_map<uint32_t, OxNimUserEntry>;

// Applies just one of the map's insert rules: an entry with an older timestamp is dropped, an
// equal or newer one replaces the old.
void BareInsert(BareMap& map, uint32_t address, const OxNimUserEntry& entry) {
  auto it = map.find(address);
  if (it == map.end()) {
    map.emplace(address, entry);
  } else if (it->second.timestamp <= entry.timestamp) {
    it->second = entry;
  }
}

// The two subjects behind one interface, so every benchmark runs the same code on both.
struct UserMapSubject {
  using Map = OxNimUserMap;
  // No base name and no persistence, so neither Start nor destruction brings file work into the
  // measurements.
  static std::unique_ptr<Map> Make() {
    auto map = std::make_unique<Map>("", false);
    map->Start();
    return map;
  }
  static void Insert(Map& map, uint32_t address, const OxNimUserEntry& entry) { map.InsertEntry(address, entry, true); }
  static void Lookup(Map& map, uint32_t address, OxWString& user, int32_t& timeout, int32_t& timestamp) {
    benchmark::DoNotOptimize(map.Lookup(address, user, timeout, timestamp));
  }
  static void Expire(Map& map, int32_t /*now: the clock's*/) { map.RemoveTimedoutEntries(); }
};

struct BareSubject {
  using Map = BareMap;
  static std::unique_ptr<Map> Make() { return std::make_unique<Map>(100); }
  static void Insert(Map& map, uint32_t address, const OxNimUserEntry& entry) { BareInsert(map, address, entry); }
  static void Lookup(Map& map, uint32_t address, OxWString& user, int32_t& timeout, int32_t& timestamp) {
    // A miss must leave an empty user, as the real map's Lookup does, so both sides do the same
    // work.
    user.clear();
    auto it = map.find(address);
    if (it != map.end()) {
      user = it->second.user;
      timeout = it->second.timeout;
      timestamp = it->second.timestamp;
    }
  }
  static void Expire(Map& map, int32_t now) {
    // Same boundary as the real map: a timeout of 0 never expires, and an entry timing out exactly
    // now is kept.
    std::erase_if(map, [now](const auto& item) { return item.second.timeout != 0 && item.second.timeout < now; });
  }
};

template <typename S>
void Fill(typename S::Map& map, const Workload& w) {
  for (size_t i = 0; i < w.addresses.size(); ++i) S::Insert(map, w.addresses[i], w.entries[i]);
}

template <typename S>
void InsertBench(benchmark::State& state, int64_t n) {
  const Workload& w = GetWorkload(n);
  double bytesPerEntry = 0;
  double fixedBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Two readings around Make separate the fixed part from the growth caused by Fill. Both are
    // taken with the timer paused.
    const size_t empty = HeapInUse();
    auto map = S::Make();
    // Per-entry cost only: the map's fixed part (its trace buffer) is counted apart.
    const size_t before = HeapInUse();
    fixedBytes = static_cast<double>(before - empty);
    state.ResumeTiming();
    Fill<S>(*map, w);
    state.PauseTiming();
    bytesPerEntry = static_cast<double>(HeapInUse() - before) / static_cast<double>(n);
    // Destroyed while the timer is paused, so that freeing the entries does not count as insert
    // time.
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["bytes_per_entry"] = bytesPerEntry;
  state.counters["fixed_bytes"] = fixedBytes;
}

template <typename S>
void LookupBench(benchmark::State& state, int64_t n) {
  const Workload& w = GetWorkload(n);
  auto map = S::Make();
  // Filled once, outside the timed loop; one iteration then looks up each key once.
  Fill<S>(*map, w);
  OxWString user;
  int32_t timeout = 0;
  int32_t timestamp = 0;
  for (auto _ : state) {
    for (uint32_t address : w.probes) {
      S::Lookup(*map, address, user, timeout, timestamp);
      benchmark::DoNotOptimize(user.data());
      benchmark::DoNotOptimize(timeout);
      benchmark::DoNotOptimize(timestamp);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Half of the entries (the first hour of timeouts) have expired when the pass runs.
constexpr int64_t kExpiryMillis = int64_t{kNow + 3600 + 3600} * 1000;

template <typename S>
void ExpiryBench(benchmark::State& state, int64_t n) {
  const Workload& w = GetWorkload(n);
  for (auto _ : state) {
    state.PauseTiming();
    // The clock goes back before each fill. Left at the expiry time of the previous iteration, it
    // would make the map reject about half of the entries as already expired.
    OxClock::Set(int64_t{kNow} * 1000);
    auto map = S::Make();
    Fill<S>(*map, w);
    // The map takes the time from the clock and ignores the argument of Expire, while the bare map
    // uses only the argument. Both must name the same second, kNow + 7200.
    OxClock::Set(kExpiryMillis);
    state.ResumeTiming();
    S::Expire(*map, static_cast<int32_t>(kExpiryMillis / 1000));
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  // The insert and look-up benchmarks of the next size run after this one and need the clock back
  // at kNow.
  OxClock::Set(int64_t{kNow} * 1000);
  state.SetItemsProcessed(state.iterations() * n);
}

// Collects the runs and prints map/bare ratios after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The name as registered, such as "Insert/Map/10000". The library keeps the iteration count
      // in a separate field, so PrintRatios can rebuild the key exactly.
      const std::string name = run.run_name.function_name;
      auto rate = run.counters.find("items_per_second");
      auto bytes = run.counters.find("bytes_per_entry");
      if (rate != run.counters.end()) rates_[name] = rate->second.value;
      if (bytes != run.counters.end()) bytes_[name] = bytes->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-8s %10s %18s %18s %10s\n", "op", "entries", "map ns/op", "bare ns/op", "map/bare");
    for (const char* op : {"Insert", "Lookup", "Expiry"}) {
      for (int64_t n : kSizes) {
        const std::string suffix = "/" + std::to_string(n);
        auto m = rates_.find(std::string(op) + "/Map" + suffix);
        auto b = rates_.find(std::string(op) + "/Bare" + suffix);
        // A benchmark left out by a command-line filter has no rate, so its row is skipped; the
        // check for zero also protects the divisions.
        if (m == rates_.end() || b == rates_.end() || m->second <= 0 || b->second <= 0) continue;
        // Rates are turned into times. With 10 million inserts a second for the map and 20 million
        // for the bare one, the row shows 100.0, 50.0 and a ratio of 2.00; above 1 the map is
        // slower.
        std::printf("%-8s %10lld %18.1f %18.1f %10.2f\n", op, static_cast<long long>(n), 1e9 / m->second,
                    1e9 / b->second, b->second / m->second);
      }
    }
    std::printf("\n%-8s %10s %18s %18s %10s\n", "memory", "entries", "map bytes/entry", "bare bytes/entry",
                "map/bare");
    // Only the insert runs set bytes_per_entry, so the memory table reads those alone.
    for (int64_t n : kSizes) {
      const std::string suffix = "/" + std::to_string(n);
      auto m = bytes_.find("Insert/Map" + suffix);
      auto b = bytes_.find("Insert/Bare" + suffix);
      if (m == bytes_.end() || b == bytes_.end() || b->second <= 0) continue;
      std::printf("%-8s %10lld %18.1f %18.1f %10.2f\n", "", static_cast<long long>(n), m->second, b->second,
                  m->second / b->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> bytes_;
};

void RegisterAll() {
  using Fn = void (*)(benchmark::State&, int64_t);
  const std::pair<const char*, Fn> benchmarks[] = {
      {"Insert/Map", InsertBench<UserMapSubject>}, {"Insert/Bare", InsertBench<BareSubject>},
      {"Lookup/Map", LookupBench<UserMapSubject>}, {"Lookup/Bare", LookupBench<BareSubject>},
      {"Expiry/Map", ExpiryBench<UserMapSubject>}, {"Expiry/Bare", ExpiryBench<BareSubject>},
  };
  for (int64_t n : kSizes) {
    for (const auto& [name, fn] : benchmarks) {
      const std::string full = std::string(name) + "/" + std::to_string(n);
      // Both values are captured by copy because the benchmark runs long after this loop has
      // ended. The iterations come to 200, 20 and 2 for the three sizes.
      benchmark::RegisterBenchmark(full.c_str(), [fn = fn, n](benchmark::State& s) { fn(s, n); })
          ->Iterations(std::max<int64_t>(1, kOpsPerRun / n))
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The manual clock must be in place before any map is filled, since the workload's timeouts are
  // fixed around kNow and would be long past by the system clock. The library measures with its
  // own timers and is not affected.
  OxClock::UseManual(int64_t{kNow} * 1000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  OxClock::UseSystem();
  return 0;
}
