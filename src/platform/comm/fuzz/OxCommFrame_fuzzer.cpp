// Feeds arbitrary bytes to the frame parser, the body extraction of every kind and the
// generic stub handling, as a hostile peer would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/comm/OxCommRecords.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxCommTestService.h"

namespace {

void ExtractAll(OxCommStream body, uint8_t selector) {
  try {
    switch (selector % 6) {
      case 0: { OxDcAgentSettings s; body >> s; break; }
      case 1: { std::vector<OxLumoAgentRecord> l; OxReadList(body, l); break; }
      case 2: { std::vector<OxVantrelJobRecord> l; OxReadList(body, l); break; }
      case 3: { std::vector<OxVantrelAuditRecord> l; OxReadList(body, l); break; }
      case 4: { OxWString w; std::string n; uint32_t u; body >> w >> n >> u; break; }
      default: { while (body.Remaining() > 0) body.ReadData(); break; }
    }
  } catch (const OxCommException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t selector = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint32_t length = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
  if (length > OxMessage::kMaxFrameBytes) return 0;  // the reader drops such a connection
  OxMessage message;
  try {
    message = OxMessage::FromFrameBody(bytes.substr(4, length));
  } catch (const OxCommException&) {
    ExtractAll(OxCommStream(bytes), selector);
    return 0;
  }
  ExtractAll(message.body, selector);
  // The generic stub handling with a peer whose sends go nowhere.
  static OxEchoService service;
  static OxServiceStub<OxEchoBase> stub(&service);
  auto peer = std::make_shared<OxCommPeer>(std::make_shared<OxCommSocket>(-1), 1);
  OxMessage response = OxMessage::ResponseTo(message);
  try {
    stub.Receive(message, response, peer);
  } catch (const OxCommException&) {
  }
  stub.PeerClosed(peer.get());
  return 0;
}
