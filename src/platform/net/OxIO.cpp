/*
 * Wraps the socket classes for callers that want result codes: Read loops over partial reads and
 * turns exceptions into negative numbers, while the datagram calls pass straight through.
 */
#include "platform/net/OxIO.h"

#include "platform/net/OxSocket.h"

namespace OxIO {

int64_t Read(OxTcpSocket& socket, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  size_t got = 0;
  try {
    while (got < n) {
      size_t r = socket.Read(p + got, n - got);
      if (r == 0) break;
      got += r;
    }
  } catch (const OxException& e) {
    int code = static_cast<int>(e.GetCode());
    // Forced below zero, so a failure cannot look like 0, the peer closing early.
    return -(code > 0 ? code : 1);
  }
  return static_cast<int64_t>(got);
}

bool SendTo(OxUdpSocket& socket, const void* data, size_t n, const OxInetAddress& to) {
  return socket.SendTo(data, n, to);
}

int64_t RecvFrom(OxUdpSocket& socket, void* buffer, size_t n, OxInetAddress& from, int64_t timeoutMillis) {
  return socket.RecvFrom(buffer, n, from, timeoutMillis);
}

}  // namespace OxIO
