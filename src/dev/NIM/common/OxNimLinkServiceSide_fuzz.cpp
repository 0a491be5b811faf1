// Feeds arbitrary agent bytes (version answer, status, authentication answer, full
// transfer, incremental records) to the service's side of the link, in memory, and
// checks that the map stays consistent.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dev/NIM/common/OxNimLinkProtocol.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"

namespace {

constexpr int32_t kNowSeconds = 1'700'000'000;

// Input from the fuzzer; what the service writes is dropped.
class InputDevice : public OxDevice {
 public:
  InputDevice(const uint8_t* data, size_t size) : input_(std::string(reinterpret_cast<const char*>(data), size)) {}
  size_t Read(void* buffer, size_t n) override { return input_.Read(buffer, n); }
  void Write(const void*, size_t) override {}

 private:
  OxStringDevice input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool manualClock = [] {
    OxClock::UseManual(int64_t{kNowSeconds} * 1000);
    return true;
  }();
  (void)manualClock;
  // One map for the whole run (building one is costly), emptied before each input.
  static OxNimUserMap& map = *[] {
    auto* m = new OxNimUserMap("", false);
    m->Start();
    return m;
  }();
  for (const auto& [address, entry] : map.GetSnapshot()) map.RemoveEntry(address, entry.type, false);
  InputDevice device(data, size);
  OxBStream stream(device);
  // With and without read-ahead: the entry decoder reads from the stream's buffer.
  stream.SetReadAhead(size % 2 == 0 ? 64 * 1024 : 0);
  std::atomic<bool> polling{false};
  try {
    if (OxNimLink::ClientHandShake(stream, u"password", polling) == OxNimLink::HandShakeResult::Ok &&
        map.ReadUserDataFromNetwork(stream)) {
      for (;;) OxNimLink::ApplyRecord(map, OxNimLink::ReadRecord(stream));  // ends with the input
    }
  } catch (const OxException&) {
  }
  if (!map.CheckConsistency()) std::abort();
  // Whatever the agent sent, the map holds no entry that had already expired.
  for (const auto& [address, entry] : map.GetSnapshot()) {
    if (entry.timeout != 0 && entry.timeout < kNowSeconds) std::abort();
  }
  return 0;
}
