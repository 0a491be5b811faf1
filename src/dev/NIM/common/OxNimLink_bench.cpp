// Agent link benchmarks, each beside a baseline in the same run:
//  - full transfer of N entries (agent map -> service map), entries per second, beside
//    the ping-pong baseline (the same batches of the same size over loopback, each
//    answered by an 8-byte acknowledgement, nothing decoded or inserted) and a plain
//    copy of the same bytes;
//  - the time from InsertEntry on the agent to the entry in the client's map.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimCollectorClient.h"
#include "dev/NIM/common/OxNimLinkProtocol.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxSocket.h"

namespace {

// A connected loopback TCP pair.
struct LoopbackPair {
  std::unique_ptr<OxTcpSocket> a, b;
  LoopbackPair() {
    OxTcpSocket listener(OxInetAddress(0x7F000001, 0));
    listener.Listen(1);
    a = std::make_unique<OxTcpSocket>();
    a->Connect(OxInetAddress(0x7F000001, listener.GetLocalAddress().GetPort()));
    b = listener.Accept();
  }
};

// One agent map per size, built once.
OxNimUserMap& AgentMap(size_t n) {
  static std::map<size_t, std::unique_ptr<OxNimUserMap>> maps;
  auto& slot = maps[n];
  if (!slot) {
    slot = std::make_unique<OxNimUserMap>("", false);
    slot->Start();
    const int32_t now = static_cast<int32_t>(OxClock::NowSeconds());
    for (size_t i = 0; i < n; ++i) {
      slot->InsertEntry(static_cast<uint32_t>(0x0A000000 + i),
                        OxNimUserEntry(u"DOMAIN\\user" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)),
                                       OxNimAgentType::DC, 0, now),
                        false);
    }
  }
  return *slot;
}

// The bytes the agent writes for that map (acknowledgements supplied in advance).
const std::string& WireBytes(size_t n) {
  static std::map<size_t, std::string> bytes;
  auto& slot = bytes[n];
  if (slot.empty()) {
    class Recorder : public OxDevice {
     public:
      explicit Recorder(size_t acks) {
        OxBStream s(input_);
        for (size_t i = 0; i < acks; ++i) OxNimLink::WriteAck(s, 50);
        s.Flush();
      }
      size_t Read(void* buffer, size_t k) override { return input_.Read(buffer, k); }
      void Write(const void* buffer, size_t k) override { out.append(static_cast<const char*>(buffer), k); }
      OxStringDevice input_;
      std::string out;
    } recorder(n / OxNimLink::kBatchSize + 2);
    OxBStream stream(recorder);
    AgentMap(n).WriteUserDataToNetwork(stream);
    slot = recorder.out;
  }
  return slot;
}

void BM_FullTransfer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  OxNimUserMap& agentMap = AgentMap(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto serviceMap = std::make_unique<OxNimUserMap>("", false);
    serviceMap->Start();
    LoopbackPair pair;
    // As the agent's connection and the service's collector client do for a transfer.
    pair.a->SetReadSpin(OxNimLink::kTransferReadSpinMicros);
    pair.b->SetReadSpin(OxNimLink::kTransferReadSpinMicros);
    state.ResumeTiming();
    std::thread agent([&] {
      OxBStream out(*pair.a);
      agentMap.WriteUserDataToNetwork(out);
    });
    OxBStream in(*pair.b);
    in.SetReadAhead(64 * 1024);
    const bool ok = serviceMap->ReadUserDataFromNetwork(in);
    agent.join();
    state.PauseTiming();
    if (!ok || serviceMap->GetEntryCount() != n) state.SkipWithError("transfer failed");
    serviceMap.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * WireBytes(n).size()));
}

void BM_FullTransferRawBaseline(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string& bytes = WireBytes(n);
  for (auto _ : state) {
    state.PauseTiming();
    LoopbackPair pair;
    state.ResumeTiming();
    std::thread writer([&] { pair.a->Write(bytes.data(), bytes.size()); });
    std::unique_ptr<char[]> buffer(new char[64 * 1024]);
    size_t received = 0;
    while (received < bytes.size()) {
      const size_t got = pair.b->Read(buffer.get(), 64 * 1024);
      if (got == 0) break;
      received += got;
    }
    writer.join();
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void ReadExactly(OxTcpSocket& socket, char* buffer, size_t n) {
  for (size_t have = 0; have < n;) {
    const size_t got = socket.Read(buffer + have, n - have);
    if (got == 0) throw OxNetworkException("closed");
    have += got;
  }
}

// The protocol's round trips without its work: the count, then each batch of the
// same size as the transfer's, each answered by 8 bytes ("ACK:" and a number) that
// the writer waits for; the reader knows the sizes and decodes nothing. range(1): 0
// with plain blocking reads, 1 with the transfer's read spin on both ends (the same
// waiting as the transfer's, so that the difference is the transfer's own work).
void BM_FullTransferPingPongBaseline(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int64_t spin = state.range(1) ? OxNimLink::kTransferReadSpinMicros : 0;
  const std::string& bytes = WireBytes(n);
  // The wire bytes are the count, then per batch its count and pairs.
  const auto snapshot = AgentMap(n).TakeTransferSnapshot();
  std::vector<size_t> sizes = {4};
  size_t begin = 0;
  for (size_t end : snapshot->batchEnds) {
    sizes.push_back(4 + end - begin);
    begin = end;
  }
  std::string ack = "ACK:" + std::string(4, '\0');
  for (auto _ : state) {
    state.PauseTiming();
    LoopbackPair pair;
    pair.a->SetReadSpin(spin);
    pair.b->SetReadSpin(spin);
    state.ResumeTiming();
    std::thread writer([&] {
      char answer[8];
      size_t at = 0;
      for (size_t size : sizes) {
        pair.a->Write(bytes.data() + at, size);
        at += size;
        ReadExactly(*pair.a, answer, sizeof answer);
      }
    });
    std::unique_ptr<char[]> buffer(new char[64 * 1024]);
    for (size_t size : sizes) {
      ReadExactly(*pair.b, buffer.get(), size);
      pair.b->Write(ack.data(), ack.size());
    }
    writer.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Where the time goes: the agent's side alone (snapshot and encoding into memory,
// acknowledgements supplied in advance) and the service's side alone (decoding and
// applying from memory), without a socket.
void BM_FullTransferAgentSideOnly(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  OxNimUserMap& agentMap = AgentMap(n);
  std::string acks;
  {
    OxStringDevice d;
    OxBStream s(d);
    for (size_t i = 0; i < n / OxNimLink::kBatchSize + 2; ++i) OxNimLink::WriteAck(s, 50);
    s.Flush();
    acks = d.GetData();
  }
  for (auto _ : state) {
    OxStringDevice device(acks);
    OxBStream stream(device);
    benchmark::DoNotOptimize(agentMap.WriteUserDataToNetwork(stream));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  // What one transfer snapshot holds (at most two exist at a time).
  state.counters["snapshot_bytes_per_entry"] =
      static_cast<double>(agentMap.TakeTransferSnapshot()->GetBytes()) / static_cast<double>(n);
}

void BM_FullTransferServiceSideOnly(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string& bytes = WireBytes(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto serviceMap = std::make_unique<OxNimUserMap>("", false);
    serviceMap->Start();
    OxStringDevice device(bytes);
    state.ResumeTiming();
    OxBStream stream(device);
    stream.SetReadAhead(64 * 1024);
    benchmark::DoNotOptimize(serviceMap->ReadUserDataFromNetwork(stream));
    state.PauseTiming();
    serviceMap.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Signals each entry that reaches the service's map.
class Arrivals : public OxNimUserMapCallback {
 public:
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry&, int32_t, int32_t, int32_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    last_ = address.GetIpAddress();
    cv_.notify_all();
  }
  void RemoveRecord(const OxInetAddress&, int32_t) override {}
  void WaitFor(uint32_t address) {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait(hold, [&] { return last_ == address; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t last_ = 0;
};

class NoPoller : public OxNimPoller {
 public:
  void Poll(uint32_t) override {}
};

// range(0): 1 with a poller (DC-agent connection), 0 without (basic connection).
void BM_InsertToClient(benchmark::State& state) {
  NoPoller poller;
  OxNimAgent agent;
  OxNimAgentParameters parameters;
  parameters.persist = false;
  parameters.bindAddress = OxInetAddress(0x7F000001);
  parameters.poller = state.range(0) ? &poller : nullptr;
  if (!agent.Start(parameters)) return state.SkipWithError("agent did not start");
  OxNimUserMap serviceMap("", false);
  serviceMap.Start();
  Arrivals arrivals;
  serviceMap.AddCallback(&arrivals);
  OxNimCollectorClient client(&serviceMap, u"127.0.0.1", agent.GetPort(), OxPELLETPassword());
  client.Start();
  while (!client.IsConnected()) std::this_thread::yield();
  OxNimUserMap& agentMap = agent.GetCollector()->GetUserMap();
  const int32_t now = static_cast<int32_t>(OxClock::NowSeconds());
  uint32_t address = 0x0A000000;
  for (auto _ : state) {
    ++address;
    agentMap.InsertEntry(address, OxNimUserEntry(u"DOMAIN\\user", OxNimAgentType::WKSPOLLING, 0, now), true);
    arrivals.WaitFor(address);
  }
  client.Stop();
  client.WaitForThread();
  serviceMap.RemoveCallback(&arrivals);
  agent.Stop();
}

// The same hand-off through a raw loopback socket: one record's bytes written, a
// reader thread wakes and signals.
void BM_InsertToClientRawBaseline(benchmark::State& state) {
  LoopbackPair pair;
  pair.a->SetNoDelay(true);
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t arrived = 0;
  constexpr size_t kRecord = 40;
  std::thread reader([&] {
    char buffer[kRecord];
    for (;;) {
      size_t have = 0;
      while (have < kRecord) {
        const size_t got = pair.b->Read(buffer + have, kRecord - have);
        if (got == 0) return;
        have += got;
      }
      std::lock_guard<std::mutex> hold(mutex);
      ++arrived;
      cv.notify_all();
    }
  });
  const std::string record(kRecord, 'x');
  uint64_t sent = 0;
  for (auto _ : state) {
    pair.a->Write(record.data(), record.size());
    ++sent;
    std::unique_lock<std::mutex> hold(mutex);
    cv.wait(hold, [&] { return arrived == sent; });
  }
  pair.a->Close();
  pair.b->Close();
  reader.join();
}

BENCHMARK(BM_FullTransfer)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullTransferPingPongBaseline)
    ->ArgNames({"entries", "spin"})
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FullTransferRawBaseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullTransferAgentSideOnly)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullTransferServiceSideOnly)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertToClient)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertToClientRawBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
