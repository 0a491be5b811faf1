// Feeds arbitrary bytes to the frame parser, the body extraction of every kind and the
// generic stub handling, as a hostile peer would.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// The frame a message writes must parse back to the same message.
void CheckRoundTrip(const OxMessage& message) {
  const std::string frame = message.ToFrame();
  const OxMessage again = OxMessage::FromFrameBody(frame.substr(4));
  if (again.id != message.id || again.type != message.type || !(again.from == message.from) ||
      !(again.to == message.to) || again.body.GetData() != message.body.GetData()) {
    std::abort();
  }
}

// The bytes as a connection's stream: the reader takes whole frames until the data
// ends or a frame is broken, never more frames than the bytes could hold.
void ReadAsStream(const std::string& bytes) {
  if (bytes.size() > 60'000) return;  // the whole input must fit the socket buffer
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  const int bufferSize = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  OxCommSocket reader(std::make_unique<OxTcpSocket>(fds[0], OxInetAddress()));
  OxCommSocket writer(std::make_unique<OxTcpSocket>(fds[1], OxInetAddress()));
  if (::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return;
  ::shutdown(fds[1], SHUT_WR);
  OxMessage message;
  size_t frames = 0;
  while (reader.ReadFrame(message) == 1) {
    if (++frames > bytes.size() / 4) std::abort();
    CheckRoundTrip(message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t selector = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  ReadAsStream(bytes);
  const uint32_t length = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
  if (length > OxMessage::kMaxFrameBytes) return 0;  // the reader drops such a connection
  OxMessage message;
  try {
    message = OxMessage::FromFrameBody(bytes.substr(4, length));
  } catch (const OxCommException&) {
    ExtractAll(OxCommStream(bytes), selector);
    return 0;
  }
  // A parsed frame writes back to exactly the bytes it came from.
  if (message.ToFrame().compare(4, std::string::npos, bytes, 4, length) != 0) std::abort();
  CheckRoundTrip(message);
  ExtractAll(message.body, selector);
  // The generic stub handling with a peer whose sends go nowhere.
  static OxEchoService service;
  static OxServiceStub<OxEchoBase> stub(&service);
  auto peer = std::make_shared<OxCommPeer>(std::make_shared<OxCommSocket>(std::make_unique<OxTcpSocket>()), 1);
  message.body.SetMaxFieldBytes(OxCommLimits::kMaxRequestFieldBytes);  // as a server reads requests
  OxMessage response = OxMessage::ResponseTo(message);
  try {
    stub.Receive(message, response, peer);
  } catch (const OxCommException&) {
  }
  stub.PeerClosed(peer.get());
  return 0;
}
