#pragma once
// Raw socket operations with result codes instead of exceptions, for callers that must
// tell "peer closed" from "failed" (the agent link's polling requests, the diagnostic
// port's datagrams).
#include <cstddef>
#include <cstdint>

#include "platform/net/OxInetAddress.h"

class OxTcpSocket;
class OxUdpSocket;

namespace OxIO {
// Reads exactly `n` bytes unless the peer closes first. Returns the bytes read (n on
// success, fewer when the peer closed: 0 when it closed before the first byte), or
// -errno on failure.
int64_t Read(OxTcpSocket& socket, void* buffer, size_t n);
// See OxUdpSocket::SendTo / RecvFrom.
bool SendTo(OxUdpSocket& socket, const void* data, size_t n, const OxInetAddress& to);
int64_t RecvFrom(OxUdpSocket& socket, void* buffer, size_t n, OxInetAddress& from, int64_t timeoutMillis);
}  // namespace OxIO
