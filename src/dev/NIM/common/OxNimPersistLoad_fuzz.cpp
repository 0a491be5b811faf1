// Loads arbitrary bytes as a persist file. Whatever the bytes, the load ends, every
// loaded entry is well-formed (not expired, one per address and type), the time-out
// index matches the map, and what was loaded saves and reloads to the same entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"

namespace {

constexpr int32_t kNow = 1'700'000'000;

OxNimUserMap::Entries Sorted(OxNimUserMap::Entries entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first
                              : OxNimAgentTypeValue(a.second.type) < OxNimAgentTypeValue(b.second.type);
  });
  return entries;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool clockSet = (OxClock::UseManual(int64_t{kNow} * 1000), true);
  (void)clockSet;
  // One map for the whole run (each map owns a large trace buffer); Stop and Start
  // empty it between inputs.
  static OxNimUserMap map("", false);
  static OxNimUserMap reloaded("", false);
  map.Stop();
  map.Start();

  OxStringDevice device(std::string(reinterpret_cast<const char*>(data), size));
  OxBStream stream(device);
  map.InsertUserData(stream);

  Require(map.CheckConsistency());
  const OxNimUserMap::Entries entries = Sorted(map.GetSnapshot());
  for (const auto& [address, entry] : entries) {
    Require(entry.timeout == 0 || entry.timeout >= kNow);
    Require(entry.user.size() <= 0xFFFF);
  }

  // Written back in the same format, the entries load again unchanged.
  OxStringDevice copy;
  OxBStream writer(copy);
  writer.WriteUInt32(static_cast<uint32_t>(entries.size()));
  for (const auto& [address, entry] : entries) {
    writer.WriteUInt32(address);
    Require(OxNimUserMap::WriteEntry(writer, entry));
  }
  writer.Flush();
  reloaded.Stop();
  reloaded.Start();
  OxBStream reader(copy);
  Require(reloaded.InsertUserData(reader));
  Require(Sorted(reloaded.GetSnapshot()) == entries);
  return 0;
}
