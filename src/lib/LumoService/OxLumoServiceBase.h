#pragma once
// The identification service's interface, "OxLumoService" version 3: who is at an
// IPv4 address (qualified by the directory service, or as stored) and which
// workstation it is.
//
// Addresses are the 32-bit key with the first octet most significant (10.1.2.3 is
// 0x0A010203). Every operation returns a comm framework result code, 0 on success; an
// empty user means nobody is known there.
//
// Remote form: a call carries the method name ("GetUser1", "GetUserWithoutQualified1",
// "GetWkStation1") and the address (unsigned 32-bit); the answer carries the result
// code and the output string (wide). The stub passes a fresh empty output string.
// Other method names are answered 0x309701F6 by the generic stub handling.
//
// Threads: implementations and the proxy may be called from any thread.
#include <cstdint>

#include "platform/comm/OxService.h"

class OxLumoServiceBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxLumoService"; }
  static constexpr int kVersion = 3;

  virtual uint32_t GetUser(const unsigned int& address, OxWString& user) = 0;
  virtual uint32_t GetUserWithoutQualified(const unsigned int& address, OxWString& user) = 0;
  virtual uint32_t GetWkStation(const unsigned int& address, OxWString& workstation) = 0;

  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

// The marshalling proxy: reaches the service in another process through the comm
// framework. Returns the transport code when the call did not complete.
class OxLumoServiceProxy : public OxServiceProxy<OxLumoServiceBase> {
 public:
  uint32_t GetUser(const unsigned int& address, OxWString& user) override;
  uint32_t GetUserWithoutQualified(const unsigned int& address, OxWString& user) override;
  uint32_t GetWkStation(const unsigned int& address, OxWString& workstation) override;
};
