/*
 * Sends diagnostic requests over UDP and collects the answers. Call expects a single UDP reply,
 * while Fetch also opens a TCP listener and puts its port in the request, so that the answer can
 * come either as a UDP reply or as a TCP connection carrying a 4-byte length and then the content.
 * Both draw a new request id and accept only a reply that repeats it. Waits are measured against
 * deadlines on a steady clock.
 */
#include "dev/NIM/diagnostics/OxDiagClient.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/net/OxSelect.h"
#include "platform/net/OxSocket.h"

using namespace OxDiagProtocol;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Steady time, so a change of the system clock can't stretch or shorten a wait; only differences
// between values mean anything.
int64_t RealNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Matches the whole 127.x.x.x range, not just kLoopback.
bool IsLoopback(uint32_t address) { return (address >> 24) == 127; }

// Waits for the reply to `requestId` on `socket` until `deadline`; other datagrams are
// skipped.
bool AwaitReply(OxUdpSocket& socket, int32_t requestId, int64_t deadline, Reply& reply) {
  std::vector<unsigned char> buffer(kMaxDatagram);
  for (;;) {
    // Worked out anew on each pass, so skipped datagrams don't prolong the wait.
    int64_t left = deadline - RealNowMillis();
    if (left <= 0) return false;
    OxInetAddress from;
    int64_t n = socket.RecvFrom(buffer.data(), buffer.size(), from, left);
    if (n < 0) return false;
    Reply candidate;
    // Parsing into candidate leaves the caller's reply untouched until the id matches.
    if (ParseReply(buffer.data(), static_cast<size_t>(n), candidate) && candidate.requestId == requestId) {
      reply = std::move(candidate);
      return true;
    }
  }
}

// Collects n bytes over as many reads as it takes, for example 3 and then 1 for a 4-byte length.
// On false, whether from the deadline or from a read of 0 bytes, the buffer may be partly filled.
bool ReadExactly(OxTcpSocket& socket, void* buffer, size_t n, int64_t deadline) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    int64_t left = deadline - RealNowMillis();
    if (left <= 0 || OxSelect::IsReadable(socket, left) != 1) return false;
    size_t got = socket.Read(p + done, n - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

// The mask keeps the first id within 0 to 1073741823, which leaves over a billion increments
// before an int32_t would overflow.
OxDiagClient::OxDiagClient(const OxInetAddress& server, int64_t timeoutMillis)
    : server_(server),
      timeoutMillis_(timeoutMillis),
      nextId_(static_cast<int32_t>(RealNowMillis() & 0x3FFFFFFF)) {}

int32_t OxDiagClient::NextId() { return nextId_++; }

bool OxDiagClient::Call(Request request, bool withPath, Reply& reply, std::string& error) {
  OxUdpSocket socket;
  // Port 0 lets the system choose a free port; a loopback server is contacted from a socket bound
  // to loopback only.
  if (!socket.Bind(OxInetAddress(IsLoopback(server_.GetIpAddress()) ? kLoopback : 0, 0))) {
    error = std::string("cannot open a UDP socket: ") + std::strerror(socket.GetLastError());
    return false;
  }
  request.requestId = NextId();
  std::string datagram = EncodeRequest(request, withPath);
  if (!socket.SendTo(datagram.data(), datagram.size(), server_)) {
    error = "cannot send to " + server_.ToStringWithPort() + ": " + std::strerror(socket.GetLastError());
    return false;
  }
  if (!AwaitReply(socket, request.requestId, RealNowMillis() + timeoutMillis_, reply)) {
    error = "no reply from " + server_.ToStringWithPort() + " within " + std::to_string(timeoutMillis_) + " ms";
    return false;
  }
  return true;
}

OxDiagClient::FetchResult OxDiagClient::Fetch(Request request, std::ostream& out, Reply& reply,
                                              std::string& error) {
  const bool local = IsLoopback(server_.GetIpAddress());
  const uint32_t listenAddress = local ? kLoopback : 0;
  OxUdpSocket udp;
  OxTcpSocket listener(OxInetAddress(listenAddress, 0));
  try {
    if (!udp.Bind(OxInetAddress(listenAddress, 0))) {
      error = std::string("cannot open a UDP socket: ") + std::strerror(udp.GetLastError());
      return FetchResult::kError;
    }
    // Must come before the request is sent: the peer may connect at once, and the request needs
    // the port the system chose.
    listener.Listen(1);
  } catch (const std::exception& e) {
    error = std::string("cannot listen for the answer: ") + e.what();
    return FetchResult::kError;
  }
  request.requestId = NextId();
  request.tcpPort = listener.GetLocalAddress().GetPort();
  request.address = listenAddress;
  std::string datagram = EncodeRequest(request, false);
  if (!udp.SendTo(datagram.data(), datagram.size(), server_)) {
    error = "cannot send to " + server_.ToStringWithPort() + ": " + std::strerror(udp.GetLastError());
    return FetchResult::kError;
  }
  const int64_t deadline = RealNowMillis() + timeoutMillis_;
  for (;;) {
    std::vector<OxPollItem> items(2);
    items[0].fd = udp.GetFd();
    items[1].fd = listener.GetFd();
    int64_t left = deadline - RealNowMillis();
    // A wait that ends without an event gives kNothing and leaves error unset, unlike the kError
    // paths.
    if (left <= 0 || WaitForAny(items, left) <= 0) return FetchResult::kNothing;
    // A datagram is already waiting, so 1 ms is enough to read it. If it isn't our reply, the wait
    // goes on under the same deadline.
    if (items[0].Fired() && AwaitReply(udp, request.requestId, RealNowMillis() + 1, reply)) {
      return FetchResult::kReply;
    }
    if (!items[1].Fired()) continue;
    try {
      std::unique_ptr<OxTcpSocket> peer = listener.Accept();
      unsigned char lengthBytes[4];
      if (!ReadExactly(*peer, lengthBytes, sizeof(lengthBytes), deadline)) {
        error = "the answer broke off before its length";
        return FetchResult::kError;
      }
      uint64_t length = GetUInt32(lengthBytes);
      // Checked before any content is read, so an oversized answer writes nothing to out.
      if (length > kMaxMessageBytes) {
        error = "the answer announces " + std::to_string(length) + " bytes, more than accepted";
        return FetchResult::kError;
      }
      std::vector<char> chunk(64 * 1024);
      while (length > 0) {
        // A length of 150000 is read as 65536, 65536 and 18928 bytes, so memory use stays at one
        // chunk whatever the length.
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
        // Each chunk gets the whole time-out again: large answers are not cut short.
        if (!ReadExactly(*peer, chunk.data(), n, RealNowMillis() + timeoutMillis_)) {
          error = "the answer broke off with " + std::to_string(length) + " bytes missing";
          return FetchResult::kError;
        }
        // Content is passed on as it arrives, so after a later kError out may already hold the
        // first part of the answer.
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        length -= n;
      }
      // An announced length of 0 also ends here, as content with nothing written.
      return FetchResult::kContent;
    } catch (const std::exception& e) {
      error = std::string("reading the answer failed: ") + e.what();
      return FetchResult::kError;
    }
  }
}
