// Workstation polling throughput: 10,000 requests for distinct workstations whose WMI
// answers take 5 ms each, served by up to 100 workers, beside the ideal of 100 workers
// in parallel (10,000 x 5 ms / 100 = 0.5 s); and a burst of 1,000,000 requests for
// 1,000 addresses, whose duplicates must not grow the queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dev/NIM/NimDcAgent/verify/OxNimDcPoller.h"
#include "platform/winnet/OxSimulatedWinNet.h"

namespace {

constexpr int kWorkstations = 10'000;
constexpr int kWmiMillis = 5;

uint32_t AddressOf(int i) { return 0x0A000000u + 0x100u + static_cast<uint32_t>(i); }

std::string NetworkJson() {
  std::string json = R"({"localComputer": "AGENT", "domains": [{"name": "CORP"}], "hosts": [)";
  json += R"({"name": "AGENT", "domain": "CORP", "role": "server", "addresses": ["10.255.0.1"]})";
  for (int i = 0; i < kWorkstations; ++i) {
    uint32_t a = AddressOf(i);
    json += ",{\"name\": \"WS" + std::to_string(i) + "\", \"domain\": \"CORP\", \"addresses\": [\"" +
            std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
            "." + std::to_string(a & 255) + "\"], \"consoleUser\": \"CORP\\\\u" + std::to_string(i) +
            "\", \"faults\": {\"WMI\": {\"delayMs\": " + std::to_string(kWmiMillis) + "}}}";
  }
  return json + "]}";
}

class Network {
 public:
  Network() {
    path_ = std::filesystem::temp_directory_path() / "ox_poller_bench_network.json";
    std::ofstream(path_) << NetworkJson();
    scope_ = std::make_unique<oxwin::OxWinNetScope>(std::make_shared<oxwin::OxSimulatedWinNet>(path_.string()));
  }
  ~Network() {
    scope_.reset();
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
  std::unique_ptr<oxwin::OxWinNetScope> scope_;
};

// All 10,000 polls, from the first request to the last insert.
void BM_PollTenThousandWorkstations(benchmark::State& state) {
  Network network;
  size_t peak = 0;
  for (auto _ : state) {
    std::atomic<int> inserted{0};
    OxVerifyHooks hooks;
    hooks.insert = [&](uint32_t, const OxWString&, const OxWString&, OxNimAgentType, uint32_t) { ++inserted; };
    OxNimDcPoller poller(OxDcAgentSettings{}, std::move(hooks));
    for (int i = 0; i < kWorkstations; ++i) poller.PollFrom(AddressOf(i), &network);
    while (inserted.load() < kWorkstations) std::this_thread::sleep_for(std::chrono::microseconds(200));
    peak = poller.GetPeakPendingCount();
    poller.Stop();
  }
  state.counters["queue_peak"] = static_cast<double>(peak);
}
BENCHMARK(BM_PollTenThousandWorkstations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The ideal: 100 threads each sleeping 5 ms for its hundredth of the workstations.
void BM_IdealHundredWorkersInParallel(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 100; ++w) {
      workers.emplace_back([] {
        for (int i = 0; i < kWorkstations / 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(kWmiMillis));
      });
    }
    for (auto& t : workers) t.join();
  }
}
BENCHMARK(BM_IdealHundredWorkersInParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Workers that stay inside their first query until `release` is set, and insert nothing.
OxVerifyHooks BusyWorkers(std::atomic<bool>& release) {
  OxVerifyHooks hooks;
  hooks.query = [&release](uint32_t, OxWString&, OxWString&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 202u;
  };
  hooks.insert = [](uint32_t, const OxWString&, const OxWString&, OxNimAgentType, uint32_t) {};
  return hooks;
}

// 1,000,000 requests for 1,000 addresses while every worker is busy: the queue holds
// each address once.
void BM_BurstOfDuplicates(benchmark::State& state) {
  size_t pending = 0;
  for (auto _ : state) {
    std::atomic<bool> release{false};
    OxNimDcPoller poller(OxDcAgentSettings{}, BusyWorkers(release));
    for (int i = 0; i < 1'000'000; ++i) poller.PollFrom(0x0B000000u + static_cast<uint32_t>(i % 1000), &pending);
    pending = poller.GetPendingCount() + poller.GetRunningCount();
    release = true;
    poller.Stop();
  }
  state.counters["queued_addresses"] = static_cast<double>(pending);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_BurstOfDuplicates)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident bytes of this process, from the kernel's account of it.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// Memory per queued request: 60,000 distinct addresses waiting behind busy workers.
void BM_MemoryPerQueuedRequest(benchmark::State& state) {
  constexpr int kQueued = 60'000;
  double perRequest = 0;
  for (auto _ : state) {
    std::atomic<bool> release{false};
    OxNimDcPoller poller(OxDcAgentSettings{}, BusyWorkers(release));
    for (int i = 0; i < 100; ++i) poller.PollFrom(0x0C000000u + static_cast<uint32_t>(i), &perRequest);
    size_t before = ResidentBytes();
    for (int i = 0; i < kQueued; ++i) poller.PollFrom(0x0D000000u + static_cast<uint32_t>(i), &perRequest);
    size_t after = ResidentBytes();
    perRequest = static_cast<double>(after - before) / kQueued;
    release = true;
    poller.Stop();
  }
  state.counters["bytes_per_queued_request"] = perRequest;
}
BENCHMARK(BM_MemoryPerQueuedRequest)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
