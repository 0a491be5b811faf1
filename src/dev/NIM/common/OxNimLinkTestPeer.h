#pragma once
// Test helpers for the agent link: byte spellings of the wire format written out by
// hand (independent of the code under test), a raw peer over a loopback socket that
// writes and checks exact bytes, and a bounded wait for another thread's progress.
// Header-only; for tests and benchmarks.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/OxSelect.h"
#include "platform/net/OxSocket.h"

namespace OxNimLinkTest {

inline std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// 0 when fewer than four bytes are there.
inline uint32_t ToU32(const std::string& b, size_t at = 0) {
  if (b.size() < at + 4) return 0;
  auto u = [&b](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
}
inline std::string Ack(int32_t v) { return "ACK:" + U32(static_cast<uint32_t>(v)); }
inline std::string Wide(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += U16(c);
  return out;
}
inline std::string EntryBytes(const std::u16string& user, uint16_t type, int32_t timeout, int32_t timestamp) {
  return U16(static_cast<uint16_t>(user.size())) + Wide(user) + U16(type) + U32(static_cast<uint32_t>(timeout)) +
         U32(static_cast<uint32_t>(timestamp));
}
inline std::string AddRecordBytes(uint32_t address, const std::u16string& user, uint16_t type, int32_t timeout,
                                  int32_t timestamp) {
  return U16(2) + U32(address) + EntryBytes(user, type, timeout, timestamp);
}
inline std::string RemoveRecordBytes(uint32_t address, uint16_t type) { return U16(1) + U32(address) + U16(type); }
inline std::string PollRequestBytes(uint32_t address, uint32_t opcode = 0x2004) { return U32(opcode) + U32(address); }

// Waits (real time, bounded) until `done` holds; for progress of other threads, not for
// time rules.
inline bool WaitUntil(const std::function<bool()>& done, int64_t limitMillis = 10'000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One end of a link, spoken byte by byte. Reads wait at most `kReadLimitMillis` of
// real time so that a faulty peer fails the test instead of hanging it.
class RawPeer {
 public:
  static constexpr int64_t kReadLimitMillis = 10'000;

  explicit RawPeer(std::unique_ptr<OxTcpSocket> socket) : socket_(std::move(socket)) {}
  // Connects to 127.0.0.1:port.
  static std::unique_ptr<RawPeer> Connect(uint16_t port) {
    auto socket = std::make_unique<OxTcpSocket>();
    socket->Connect(OxInetAddress(0x7F000001, port), 5000);
    return std::make_unique<RawPeer>(std::move(socket));
  }
  // Both ends of a connected local stream pair: the first adopted by `a`, the second
  // by `b`.
  static void Pair(std::unique_ptr<OxTcpSocket>& a, std::unique_ptr<OxTcpSocket>& b) { OxTcpSocket::CreatePair(a, b); }

  void Send(const std::string& bytes) { socket_->Write(bytes.data(), bytes.size()); }
  // Exactly n bytes; fewer when the link closes or the limit passes.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (OxSelect::IsReadable(*socket_, kReadLimitMillis) <= 0) break;
      char buffer[65536];
      size_t got = 0;
      try {
        got = socket_->Read(buffer, std::min(sizeof buffer, n - out.size()));
      } catch (const std::exception&) {
        break;
      }
      if (got == 0) break;
      out.append(buffer, got);
    }
    return out;
  }
  // True when nothing arrives within `millis` (and the link is still open).
  bool Quiet(int64_t millis) { return OxSelect::IsReadable(*socket_, millis) == 0; }
  // True when the other end closed (nothing more to read).
  bool Closed() {
    char b;
    if (OxSelect::IsReadable(*socket_, kReadLimitMillis) <= 0) return false;
    try {
      return socket_->Read(&b, 1) == 0;
    } catch (const std::exception&) {
      return true;
    }
  }
  void Close() { socket_->Close(); }
  OxTcpSocket& Socket() { return *socket_; }

  // The service's hand-shake; returns the agent's answer (status, auth) as raw bytes.
  std::string HandShake(const std::string& passwordBytes) {
    Send("2\r\n");
    std::string answer = Read(8);
    Send(passwordBytes);
    return answer + Read(4);
  }
  // Reads a full transfer, acknowledging as a service does; returns the entries'
  // bytes (address and entry per pair) and the number of entries.
  std::string ReadTransfer(size_t& count) {
    const std::string total = Read(4);
    count = total.size() == 4 ? ToU32(total) : 0;
    Send(Ack(static_cast<int32_t>(count)));
    std::string pairs;
    size_t read = 0;
    while (read < count) {
      const uint32_t batch = ToU32(Read(4));
      for (uint32_t i = 0; i < batch; ++i) {
        std::string head = Read(6);
        if (head.size() < 6) return pairs;
        const uint16_t len = static_cast<uint16_t>((static_cast<unsigned char>(head[4]) << 8) |
                                                   static_cast<unsigned char>(head[5]));
        pairs += head + Read(len * 2u + 10u);
      }
      read += batch;
      Send(Ack(static_cast<int32_t>(batch)));
    }
    return pairs;
  }

 private:
  std::unique_ptr<OxTcpSocket> socket_;
};

}  // namespace OxNimLinkTest
