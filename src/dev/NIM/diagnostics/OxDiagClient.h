#pragma once
// The operator's side of the diagnostic port: sends a request datagram and waits for
// the reply with the same request id; for the commands that answer over TCP it
// listens on an ephemeral port of its own (loopback when the server is on this
// computer), puts that port in the request and reads the one message that arrives.
//
// Every wait is bounded by the time-out given at construction (real time). Used by one
// thread at a time.
#include <cstdint>
#include <ostream>
#include <string>

#include "dev/NIM/diagnostics/OxDiagProtocol.h"
#include "platform/net/OxInetAddress.h"

class OxDiagClient {
 public:
  // Largest message accepted from the server.
  static constexpr uint64_t kMaxMessageBytes = 1ull << 30;

  explicit OxDiagClient(const OxInetAddress& server, int64_t timeoutMillis = 5000);

  // Sends `request` (with the path fields when `withPath`) and waits for its reply.
  // False with `error` set on a send failure or time-out.
  bool Call(OxDiagProtocol::Request request, bool withPath, OxDiagProtocol::Reply& reply, std::string& error);

  enum class FetchResult {
    kContent,  // the message arrived and was written to `out`
    kReply,    // the server answered with a datagram instead (an unknown name)
    kNothing,  // nothing arrived within the time-out (empty content or no server)
    kError,    // a socket failure; `error` tells it
  };
  // For the send commands (12, 16, 23).
  FetchResult Fetch(OxDiagProtocol::Request request, std::ostream& out, OxDiagProtocol::Reply& reply,
                    std::string& error);

 private:
  int32_t NextId();
  OxInetAddress server_;
  int64_t timeoutMillis_;
  int32_t nextId_;
};
