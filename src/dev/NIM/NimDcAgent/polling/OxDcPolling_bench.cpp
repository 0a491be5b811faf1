// One polling pass of 50,000 sessions over 10 controllers, from the enumeration result to
// the entries in the user map, against inserting the same entries straight into
// OxNimUserMap (bare, and with the work the rules leave to any pass); the same pass with cold caches (every name resolved by a resolver that
// answers at once) and its parts; and the workstation-to-IP map against a bare
// std::unordered_map of the same names (memory and look-up).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dev/NIM/NimDcAgent/polling/OxRemoteData.h"
#include "dev/NIM/NimDcAgent/polling/OxWorkstationIpMap.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimCollector.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxDnsCache.h"

namespace {

constexpr int kControllers = 10;
constexpr int kSessions = 50'000;
constexpr int kMapNames = 100'000;

OxWString Name(const char* prefix, int i) { return makeWideString(prefix + std::to_string(i)); }
uint32_t AddressOf(int i) { return 0x0A000000u + static_cast<uint32_t>(i) + 1; }

// The sessions of each controller as the enumeration hands them over.
const std::vector<std::vector<OxSessionRecord>>& Sessions() {
  static const auto sessions = [] {
    std::vector<std::vector<OxSessionRecord>> out(kControllers);
    for (int i = 0; i < kSessions; ++i) {
      out[i % kControllers].push_back({Name("\\\\CORP-WS", i), Name("user", i), 60});
    }
    return out;
  }();
  return sessions;
}

// Answers at once: "corp-wsN" is 10.0.0.0 + N + 1.
class InstantResolver : public OxResolver {
 public:
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override {
    if (name.rfind("corp-ws", 0) != 0) return false;
    out = {AddressOf(std::stoi(name.substr(7)))};
    return true;
  }
};

// The agent (map served on loopback, no persistence), the workstation map and a small
// ignore list, as the agent has them.
struct Agent {
  explicit Agent(size_t maxDnsNames = 2 * kSessions) {
    OxNimAgentParameters parameters;
    parameters.persist = false;
    parameters.bindAddress = OxInetAddress(0x7F000001);
    agent.Start(parameters);
    OxWorkstationIpMap::SetItself(&cache);
    auto ignore = std::make_shared<OxNimIgnoreList>("ignore.txt");
    ignore->LoadFromText("administrator\nsvc_backup\n*,10.200.0.0-10.200.255.255\nguest,printer1\n");
    OxNimIgnoreList::SetItself(ignore);
    OxDnsCache::SetResolver(std::make_shared<InstantResolver>());
    OxDnsCache::Instance().SetMaxEntries(maxDnsNames);
    for (int c = 0; c < kControllers; ++c) {
      processors.push_back(std::make_unique<OxRemoteData>(u"CORP", OxDcPollingParams{}));
      processors.back()->SetEntryTimeout(54000);
    }
  }
  ~Agent() {
    OxDnsCache::Instance().Reset();
    OxDnsCache::UseSystemResolver();
    OxNimIgnoreList::SetItself(nullptr);
    OxWorkstationIpMap::SetItself(nullptr);
    agent.Stop();
  }
  OxNimUserMap& Map() { return agent.GetCollector()->GetUserMap(); }
  void EmptyMap() {
    Map().Stop();
    Map().Start();
  }
  // The enumeration results of one pass (copied before the timed part).
  void Enumerate() {
    batches.assign(Sessions().begin(), Sessions().end());
  }
  void Pass() {
    for (int c = 0; c < kControllers; ++c) {
      processors[c]->ProcessSessions(std::move(batches[c]), Name("DC", c), u"CORP");
      processors[c]->CommitEntries();
    }
  }
  std::vector<std::vector<OxSessionRecord>> batches;
  OxNimAgent agent;
  OxWorkstationIpMap cache{7200, 600};
  std::vector<std::unique_ptr<OxRemoteData>> processors;
};

void BM_Baseline_InsertStraightIntoTheMap(benchmark::State& state) {
  OxManualClockScope clock;
  std::vector<OxWString> users;
  for (int i = 0; i < kSessions; ++i) users.push_back(u"CORP\\" + Name("user", i));
  OxNimUserMap map("", false);
  for (auto _ : state) {
    state.PauseTiming();
    map.Stop();
    map.Start();
    state.ResumeTiming();
    for (int i = 0; i < kSessions; ++i) map.InsertEntry(AddressOf(i), users[i], OxNimAgentType::DC, 54000, true);
  }
  state.counters["entries"] = static_cast<double>(map.GetEntryCount());
}

// The same inserts with the work the rules leave to any pass, whatever its design: the
// user text joined from the session's domain and user (into one reused buffer), the
// jittered lifetime (OxNimCollector::Jitter of rand(), as the agent's insert does), the
// map lock held across the batch, and the enumeration result released at the end. It
// starts from the same fresh copy of the enumeration result as the pass, so both meet
// the same heap. Not included: resolution and the per-session rules.
void BM_Baseline_InsertWithTheRulesUnavoidableWork(benchmark::State& state) {
  OxManualClockScope clock;
  OxNimUserMap map("", false);
  std::vector<std::vector<OxSessionRecord>> batches;
  OxWString joined;
  for (auto _ : state) {
    state.PauseTiming();
    map.Stop();
    map.Start();
    batches.assign(Sessions().begin(), Sessions().end());
    state.ResumeTiming();
    {
      OxCriticalSectionLock hold(map.GetMapLock());
      for (int c = 0; c < kControllers; ++c) {
        const std::vector<OxSessionRecord>& batch = batches[c];
        for (size_t k = 0; k < batch.size(); ++k) {
          joined.assign(u"CORP");
          joined.push_back(u'\\');
          joined.append(batch[k].user);
          map.InsertEntry(AddressOf(static_cast<int>(k) * kControllers + c), joined, OxNimAgentType::DC,
                          OxNimCollector::Jitter(54000, std::rand() % 32768), true);
        }
      }
    }
    batches.clear();
  }
  state.counters["entries"] = static_cast<double>(map.GetEntryCount());
}

void BM_WarmPass(benchmark::State& state) {
  OxManualClockScope clock;
  Agent agent;
  agent.Enumerate();
  agent.Pass();  // fills the workstation map
  for (auto _ : state) {
    state.PauseTiming();
    agent.EmptyMap();
    agent.Enumerate();
    state.ResumeTiming();
    agent.Pass();
  }
  state.counters["entries"] = static_cast<double>(agent.Map().GetEntryCount());
}

// state.range(0): the DNS cache's size limit.
void BM_ColdPass(benchmark::State& state) {
  OxManualClockScope clock;
  Agent agent(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    agent.EmptyMap();
    agent.Enumerate();
    OxWorkstationIpMap fresh(7200, 600);
    OxWorkstationIpMap::SetItself(&fresh);
    OxDnsCache::Instance().Clear();
    state.ResumeTiming();
    agent.Pass();
    state.PauseTiming();
    OxWorkstationIpMap::SetItself(&agent.cache);
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(agent.Map().GetEntryCount());
}

// The cold pass's name resolution alone (DNS cache miss, resolver, workstation map store).
void BM_ColdPassResolveOnly(benchmark::State& state) {
  OxManualClockScope clock;
  Agent agent(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    OxWorkstationIpMap fresh(7200, 600);
    OxWorkstationIpMap::SetItself(&fresh);
    OxDnsCache::Instance().Clear();
    state.ResumeTiming();
    uint32_t address = 0;
    for (const auto& sessions : Sessions()) {
      for (const OxSessionRecord& s : sessions) benchmark::DoNotOptimize(agent.processors[0]->ResolveWorkstation(s.client, address));
    }
    state.PauseTiming();
    OxWorkstationIpMap::SetItself(&agent.cache);
    state.ResumeTiming();
  }
}

// The same resolution, straight through the DNS cache (no workstation map).
void BM_ColdPassDnsCacheOnly(benchmark::State& state) {
  OxDnsCache::SetResolver(std::make_shared<InstantResolver>());
  OxDnsCache::Instance().SetMaxEntries(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    OxDnsCache::Instance().Clear();
    state.ResumeTiming();
    for (int i = 0; i < kSessions; ++i) benchmark::DoNotOptimize(OxDnsCache::Instance().GetOneIP("CORP-WS" + std::to_string(i)));
  }
  OxDnsCache::Instance().Reset();
  OxDnsCache::UseSystemResolver();
}

size_t HeapInUse() { return mallinfo2().uordblks; }

std::vector<OxWString> MapNames() {
  std::vector<OxWString> names;
  for (int i = 0; i < kMapNames; ++i) names.push_back(Name("CORP-WS", i));
  return names;
}

void BM_Baseline_UnorderedMapLookup(benchmark::State& state) {
  const auto names = MapNames();
  const size_t before = HeapInUse();
  std::unordered_map<std::u16string, uint32_t> bare;
  for (int i = 0; i < kMapNames; ++i) bare.emplace(names[i], AddressOf(i));
  state.counters["bytes_per_name"] = static_cast<double>(HeapInUse() - before) / kMapNames;
  size_t i = 0;
  for (auto _ : state) {
    auto it = bare.find(names[i++ % kMapNames]);
    benchmark::DoNotOptimize(it->second);
  }
}

void BM_WorkstationIpMapLookup(benchmark::State& state) {
  const auto names = MapNames();
  const size_t before = HeapInUse();
  auto map = std::make_unique<OxWorkstationIpMap>(7200, 600);
  for (int i = 0; i < kMapNames; ++i) map->StoreAddress(AddressOf(i), names[i]);
  state.counters["bytes_per_name"] = static_cast<double>(HeapInUse() - before) / kMapNames;
  size_t i = 0;
  uint32_t address = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map->FindAddress(names[i++ % kMapNames], address));
  }
}

BENCHMARK(BM_Baseline_InsertStraightIntoTheMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_InsertWithTheRulesUnavoidableWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmPass)->Unit(benchmark::kMillisecond);
// 100,000: room for every name; 10,000: the DNS cache's default limit.
BENCHMARK(BM_ColdPass)->Arg(100'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdPassResolveOnly)->Arg(100'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdPassDnsCacheOnly)->Arg(100'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_UnorderedMapLookup);
BENCHMARK(BM_WorkstationIpMapLookup);

}  // namespace

BENCHMARK_MAIN();
