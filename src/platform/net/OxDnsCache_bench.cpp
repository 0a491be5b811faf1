// A cached name against the resolver it saves (a table resolver, so the figure is the
// cache's own overhead, not the network's) and against dotted text, in the same run.
#include <benchmark/benchmark.h>

#include "platform/net/OxDnsCache.h"

namespace {

struct OneName : OxResolver {
  bool Resolve(const std::string&, std::vector<uint32_t>& out) override {
    out.assign(1, 0x0A000001);
    return true;
  }
};

void BM_DottedText(benchmark::State& state) {
  OxDnsCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetOneIP("10.0.0.1"));
}
BENCHMARK(BM_DottedText);

void BM_ResolverEveryTime(benchmark::State& state) {
  OxDnsCache::SetResolver(std::make_shared<OneName>());
  OxDnsCache cache;
  for (auto _ : state) {
    cache.Clear();
    benchmark::DoNotOptimize(cache.GetOneIP("Workstation-01.corp.example"));
  }
  OxDnsCache::UseSystemResolver();
}
BENCHMARK(BM_ResolverEveryTime);

void BM_CachedName(benchmark::State& state) {
  OxDnsCache::SetResolver(std::make_shared<OneName>());
  OxDnsCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetOneIP("Workstation-01.corp.example"));
  OxDnsCache::UseSystemResolver();
}
BENCHMARK(BM_CachedName);

}  // namespace

BENCHMARK_MAIN();
