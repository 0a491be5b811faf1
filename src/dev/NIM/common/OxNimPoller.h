#pragma once
// The agent's workstation poller as the agent link sees it: a connection hands every
// workstation-polling request it reads to Poll, which only queues the address and
// returns at once. Poll is called from connection threads, so implementations are
// thread-safe.
#include <cstdint>

class OxNimPoller {
 public:
  virtual ~OxNimPoller() = default;
  // `address` is the IPv4 address key in host order (10.1.2.3 is 0x0A010203).
  virtual void Poll(uint32_t address) = 0;
  // The same request, naming who asked (the connection it came on), so that a poller
  // can share its work fairly between requesters. The default ignores the requester.
  virtual void PollFrom(uint32_t address, const void* requester) {
    (void)requester;
    Poll(address);
  }
};
