// Feeds arbitrary service bytes (hand-shake, acknowledgements, polling requests) to
// the agent's side of the link over a local stream pair. The first byte picks the
// connection kind and the password; the rest is what the service sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "dev/NIM/common/OxNimConnection.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/log/OxLogger.h"

namespace {

constexpr uint32_t kEntries = 60;  // more than one transfer batch

class CountingPoller : public OxNimPoller {
 public:
  void Poll(uint32_t) override { ++polls; }
  size_t polls = 0;
};

OxNimUserMap& Map() {
  static OxNimUserMap* map = [] {
    auto* m = new OxNimUserMap("", false);
    m->Start();
    for (uint32_t i = 0; i < kEntries; ++i) m->InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 0, false);
    oxlm::diag::OxLogger::GetLogger(OxNimConnection::kLoggerName).setThreshold(oxlm::diag::kLevelOff);
    return m;
  }();
  return *map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60'000) return 0;  // the whole input must fit the socket buffer
  OxNimUserMap& map = Map();
  std::unique_ptr<OxTcpSocket> agentSocket, service;
  try {
    OxTcpSocket::CreatePair(agentSocket, service, 1 << 20);
  } catch (const OxNetworkException&) {
    return 0;
  }
  service->Write(data + 1, size - 1);
  service->ShutdownWrite();  // the agent reads the input, then its end

  const bool withPoller = data[0] & 1;
  const OxPELLETPassword password(data[0] & 2 ? OxWString(u"0123abcd") : OxWString(), true);
  CountingPoller poller;
  if (withPoller) {
    OxNimDcAgentConnection connection(std::move(agentSocket), &map, password, &poller);
    connection.Run();  // ends at the end of the input
  } else {
    OxNimBasicConnection connection(std::move(agentSocket), &map, password);
    try {
      if (connection.DoHandShake()) connection.SendAllUserData();
    } catch (const OxException&) {
    }
  }
  // Nothing a service sends changes the agent's map.
  if (map.GetEntryCount() != kEntries || !map.CheckConsistency()) std::abort();
  return 0;
}
