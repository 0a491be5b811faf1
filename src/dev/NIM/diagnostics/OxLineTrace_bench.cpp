// Cost of writing a record into a line trace and of a disabled trace call, each beside
// a baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"

namespace {

const std::string kRecord(64, 'r');

// Baseline: copying the same bytes into a preallocated ring, no header, no lock.
void BM_BaselineRingCopy64(benchmark::State& state) {
  std::vector<char> ring(1 << 20);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + 80 > ring.size()) pos = 0;
    std::memcpy(ring.data() + pos, kRecord.data(), kRecord.size());
    pos += 80;
    benchmark::DoNotOptimize(ring.data());
  }
}
BENCHMARK(BM_BaselineRingCopy64);

void BM_TraceWrite64Circular(benchmark::State& state) {
  OxLineTrace trace(1 << 20);
  trace.Start();
  for (auto _ : state) benchmark::DoNotOptimize(trace.Write(kRecord.data(), kRecord.size()));
}
BENCHMARK(BM_TraceWrite64Circular);

// Baseline: one atomic flag test.
void BM_BaselineFlagTest(benchmark::State& state) {
  std::atomic<bool> flag{false};
  for (auto _ : state) benchmark::DoNotOptimize(flag.load());
}
BENCHMARK(BM_BaselineFlagTest);

// A trace call while tracing is off: the text is never built.
void BM_DisabledTraceCall(benchmark::State& state) {
  OxNimDcLogger logger(0, false, "/nonexistent/nim_trace.txt");
  logger.setYourself();
  int value = 42;
  for (auto _ : state) OX_NIM_DC_TRACE("value " + std::to_string(value));
}
BENCHMARK(BM_DisabledTraceCall);

}  // namespace

BENCHMARK_MAIN();
