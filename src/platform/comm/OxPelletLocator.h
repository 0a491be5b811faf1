#pragma once
// Finding the policy server by UDP broadcast. Locate sends one query datagram to the
// broadcast address and port and waits, at most the response time-out (measured by
// OxClock), for a policy server's unicast answer naming its "host:port". A policy
// server answers through an OxPelletLocatorResponder.
//
// Settings are process-wide and thread-safe. Port 0 means kDefaultPort.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/comm/OxCommThread.h"
#include "platform/foundation/OxString.h"
#include "platform/net/OxSocket.h"

class OxPelletLocator {
 public:
  static constexpr uint16_t kDefaultPort = 55807;
  static constexpr uint32_t kDefaultResponseTimeoutSeconds = 10;
  static constexpr const char* kQuery = "OXPELLET-LOCATE/1";
  static constexpr const char* kAnswerPrefix = "OXPELLET-HERE/1 ";

  static void SetBroadcastPort(uint16_t port);
  static void SetResponseTimeout(uint32_t seconds);  // 0: the default
  // Host-order IPv4 address queries go to (default 255.255.255.255).
  static void SetBroadcastAddress(uint32_t ip);

  // 0 and the answering server's "host:port", or OxCommCode::kLocatorNotFound.
  static uint32_t Locate(std::string& location);
  static uint32_t Locate(OxWString& location);
};

// Answers locator queries on a UDP port with `location` ("host:port"; a host of
// 0.0.0.0 or none tells the querier to use the address the answer came from).
// Start binds and starts its thread; Stop (also by the destructor) ends it.
class OxPelletLocatorResponder {
 public:
  OxPelletLocatorResponder(uint32_t bindIp, uint16_t port, std::string location);
  ~OxPelletLocatorResponder();
  OxPelletLocatorResponder(const OxPelletLocatorResponder&) = delete;
  OxPelletLocatorResponder& operator=(const OxPelletLocatorResponder&) = delete;
  // False when the port cannot be bound.
  bool Start();
  void Stop();
  uint16_t GetBoundPort() const { return boundPort_; }

 private:
  void Serve();
  uint32_t bindIp_;
  uint16_t port_;
  uint16_t boundPort_ = 0;
  std::string location_;
  OxUdpSocket socket_;  // Stop closes it, which ends the worker's wait
  bool started_ = false;
  OxCommThread worker_;
};
