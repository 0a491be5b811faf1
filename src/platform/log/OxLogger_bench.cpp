// Cost of a log statement whose level is off (what every disabled trace pays) and of a
// written record, each against an empty loop in the same run.
#include <benchmark/benchmark.h>

#include "platform/log/OxLogger.h"

namespace {

using namespace oxlm::diag;

struct NullSink : OxLogSink {
  void Write(const OxLogRecord& r) override { benchmark::DoNotOptimize(r.message.data()); }
};

void BM_Baseline(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++i);
}
BENCHMARK(BM_Baseline);

void BM_DisabledLog(benchmark::State& state) {
  OxLogger& log = OxLogger::GetLogger("bench.disabled");
  log.setThreshold(kLevelError);
  int i = 0;
  for (auto _ : state) {
    OX_LOG(log, kLevelInformation, "value " << ++i);
    benchmark::DoNotOptimize(i);
  }
}
BENCHMARK(BM_DisabledLog);

void BM_EnabledLog(benchmark::State& state) {
  auto previous = OxLogger::GetSink();
  OxLogger::SetSink(std::make_shared<NullSink>());
  OxLogger& log = OxLogger::GetLogger("bench.enabled");
  log.setThreshold(kLevelInformation);
  int i = 0;
  for (auto _ : state) OX_LOG(log, kLevelInformation, "value " << ++i);
  OxLogger::SetSink(previous);
}
BENCHMARK(BM_EnabledLog);

}  // namespace

BENCHMARK_MAIN();
