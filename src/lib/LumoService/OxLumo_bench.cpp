// The identification service against its baselines, each pair in the same run:
//  - a remote GetUser through the comm framework (OxLumoServiceProxy, as lumo-query
//    calls it) against the framework's bare remote echo of about the same size;
//  - getUser in process with 16 threads on 10^6 addresses against the bare
//    OxNimUserMap::Lookup with the same threads;
//  - the merged map filled by 4 agents of 250,000 addresses each against one map of
//    10^6 addresses (bytes allocated and kept, counted by operator new).
// The configuration and directory services are in-process stand-ins, so a qualified
// answer costs no second remote call here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "lib/LumoService/OxLumoAgent.h"
#include "lib/LumoService/OxLumoService.h"
#include "lib/LumoService/OxLumoTestServices.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxCommTestService.h"

namespace {

std::atomic<int64_t> g_liveBytes{0};

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  g_liveBytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_liveBytes.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr uint32_t kBase = 0x0A000000;  // 10.0.0.0
constexpr uint32_t kAddresses = 1'000'000;

// ---- remote calls

class Hosted {
 public:
  Hosted() {
    directory_.SetDirectoryHost(true);
    directory_.SetPort(0);
    directory_.Open();
    OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(0x7F000001, directory_.GetBoundPort()));
    host_.SetPort(0);
    host_.Open();
    echo_.Open();
    lumo_ = OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(1);
    lumo_->Open();
    static_cast<OxLumoService*>(lumo_.Get())
        ->GetAgent()
        .GetUserMap()
        .InsertEntry(0x0A010203, u"DOM\\alice", OxNimAgentType::LOGON, 0, true);
  }
  ~Hosted() {
    lumo_->Close();
    lumo_.Release();
    echo_.Close();
    host_.Close();
    directory_.SetDirectoryHost(false);
    directory_.Close();
  }

 private:
  OxLumoTest::Services services_;
  OxEchoService echo_;
  OxProxyHandle<OxLumoServiceBase> lumo_;
  OxCommFrameworkBase& host_ = OxCommFrameworks::Get(false);
  OxCommFrameworkBase& directory_ = OxCommFrameworks::Get(true);
};

void BM_RemoteEcho(benchmark::State& state) {
  Hosted hosted;
  OxEchoProxy proxy;
  OxWString out;
  proxy.Echo(u"warm-up", out);
  for (auto _ : state) {
    if (proxy.Echo(u"DOM\\alice", out) != 0) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_RemoteEcho)->UseRealTime();

void BM_RemoteGetUser(benchmark::State& state) {
  Hosted hosted;
  OxLumoServiceProxy proxy;
  OxWString user;
  proxy.GetUser(0x0A010203, user);
  for (auto _ : state) {
    if (proxy.GetUser(0x0A010203, user) != 0 || user.empty()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_RemoteGetUser)->UseRealTime();

void BM_RemoteGetUserWithoutQualified(benchmark::State& state) {
  Hosted hosted;
  OxLumoServiceProxy proxy;
  OxWString user;
  proxy.GetUserWithoutQualified(0x0A010203, user);
  for (auto _ : state) {
    if (proxy.GetUserWithoutQualified(0x0A010203, user) != 0 || user.empty()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_RemoteGetUserWithoutQualified)->UseRealTime();

// ---- look-ups in process

// One agent over a map of 10^6 addresses, built once for every thread count.
struct LookupWorld {
  LookupWorld() {
    agent = std::make_unique<OxLumoAgent>();
    agent->init();
    OxNimUserMap& map = agent->GetUserMap();
    for (uint32_t i = 0; i < kAddresses; ++i) {
      map.InsertEntry(kBase + i, OxNimUserEntry(u"DOM\\user" + makeWideString(std::to_string(i % 1000)),
                                                OxNimAgentType::LOGON, 0, 1'700'000'000),
                      false);
    }
  }
  OxLumoTest::Services services;
  std::unique_ptr<OxLumoAgent> agent;
};

LookupWorld& World() {
  static LookupWorld* world = new LookupWorld();  // lives to the end of the run
  return *world;
}

// Each thread walks the addresses from its own starting point.
uint32_t Next(uint32_t& i) {
  i = (i + 7919) % kAddresses;
  return kBase + i;
}

void BM_MapLookup(benchmark::State& state) {
  OxNimUserMap& map = World().agent->GetUserMap();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 62'500;
  OxWString user;
  int32_t timeout = 0, timestamp = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.Lookup(Next(i), user, timeout, timestamp));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLookup)->Threads(16)->UseRealTime();

void BM_AgentGetUser(benchmark::State& state) {
  OxLumoAgent& agent = *World().agent;
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 62'500;
  OxWString user;
  for (auto _ : state) {
    agent.getUser(Next(i), user, false);
    benchmark::DoNotOptimize(user);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentGetUser)->Threads(16)->UseRealTime();

// ---- memory of the merged map

int64_t Fill(OxNimUserMap& map, int sources) {
  const int64_t before = g_liveBytes.load();
  std::vector<std::thread> threads;
  const uint32_t each = kAddresses / static_cast<uint32_t>(sources);
  for (int s = 0; s < sources; ++s) {
    threads.emplace_back([&, s] {
      for (uint32_t i = 0; i < each; ++i) {
        const uint32_t n = static_cast<uint32_t>(s) * each + i;
        map.InsertEntry(kBase + n, OxNimUserEntry(u"DOM\\user" + makeWideString(std::to_string(n % 1000)),
                                                  OxNimAgentType::DC, 0, 1'700'000'000),
                        true);
      }
    });
  }
  for (auto& t : threads) t.join();
  return g_liveBytes.load() - before;
}

void MapMemory(benchmark::State& state, int sources, bool merged) {
  int64_t bytes = 0;
  for (auto _ : state) {
    OxLumoTest::Services services;
    if (merged) {
      OxLumoAgent agent;  // its map, with the triggered map listening, as the service runs it
      agent.init();
      bytes = Fill(agent.GetUserMap(), sources);
    } else {
      OxNimUserMap map("", false);
      map.Start();
      bytes = Fill(map, sources);
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_address"] = static_cast<double>(bytes) / kAddresses;
}
void BM_OneMapOfAMillion(benchmark::State& state) { MapMemory(state, 1, false); }
void BM_MergedMapOfFourAgents(benchmark::State& state) { MapMemory(state, 4, true); }
BENCHMARK(BM_OneMapOfAMillion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergedMapOfFourAgents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
