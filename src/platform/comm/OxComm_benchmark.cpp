// Cost of one call through a remote proxy over loopback, against the same call on the
// service object in this process (the baseline).
#include <benchmark/benchmark.h>

#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxCommTestService.h"

namespace {

class Hosted {
 public:
  Hosted() {
    directory_.SetDirectoryHost(true);
    directory_.SetPort(0);
    directory_.Open();
    OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(0x7F000001, directory_.GetBoundPort()));
    host_.SetPort(0);
    host_.Open();
    service_.Open();
  }
  ~Hosted() {
    service_.Close();
    host_.Close();
    directory_.Close();
  }
  OxEchoService service_;

 private:
  OxCommFrameworkBase& host_ = OxCommFrameworks::Get(false);
  OxCommFrameworkBase& directory_ = OxCommFrameworks::Get(true);
};

void BM_LocalCall(benchmark::State& state) {
  OxEchoService service;
  OxWString out;
  for (auto _ : state) {
    service.Echo(u"10.1.2.3", out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LocalCall);

void BM_RemoteCall(benchmark::State& state) {
  Hosted hosted;
  OxEchoProxy proxy;
  OxWString out;
  proxy.Echo(u"warm-up", out);
  for (auto _ : state) {
    if (proxy.Echo(u"10.1.2.3", out) != 0) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_RemoteCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
