#pragma once
// Result codes and the exception of the comm framework.
//
// A framework code carries 151 in bits 16 to 27 (0x3097xxxx for errors,
// 0x2097xxxx for "not available" answers); every other code is a service's own and
// passes through the framework unchanged.
#include <cstdint>
#include <string>

#include "platform/foundation/OxException.h"

namespace OxCommCode {
constexpr uint32_t kOk = 0;
// Registry.
constexpr uint32_t kNoFactory = 0x309701F8;          // "No Factory found for the specified Service"
constexpr uint32_t kFactoryFailed = 0x309701F9;      // "Factory could not create proxy"
// Generic stub handling: the method name is not known to the stub.
constexpr uint32_t kUnknownMethod = 0x309701F6;
// An operation that a proxy does not offer (Install, Open, ... on a proxy).
constexpr uint32_t kNotAvailableOnProxy = 0x209701F4;
// The directory behind the directory service cannot be reached.
constexpr uint32_t kDirectoryUnreachable = 0x3097012C;
// DeregisterCallback of a pair that is not registered.
constexpr uint32_t kCallbackNotRegistered = 0x10980000;

// Transport and service failures of this framework.
constexpr uint32_t kTimeout = 0x30970101;            // no answer within the method time-out
constexpr uint32_t kNotConnected = 0x30970102;       // peer down, refused or connection lost
constexpr uint32_t kProtocolError = 0x30970103;      // malformed frame or body
constexpr uint32_t kServiceNotFound = 0x30970104;    // no stub registered under the name
constexpr uint32_t kBadAddress = 0x30970105;         // location text is not "host:port"
constexpr uint32_t kBindFailed = 0x30970106;         // the framework port cannot be opened
constexpr uint32_t kNotOpen = 0x30970107;            // the framework instance is not open
constexpr uint32_t kAlreadyRegistered = 0x30970108;  // a stub of that name is registered
constexpr uint32_t kNotRegistered = 0x30970109;      // no stub of that name to deregister
constexpr uint32_t kNotFound = 0x3097010A;           // no value at the path / no such record
constexpr uint32_t kStoreError = 0x3097010B;         // the configuration store failed
constexpr uint32_t kBadArgument = 0x3097010C;        // an argument the service cannot take
constexpr uint32_t kLocatorNotFound = 0x3097010D;    // no policy server answered the broadcast
constexpr uint32_t kStopped = 0x3097010E;            // the proxy is being destroyed

// True when `code` is one of the comm framework's own codes.
constexpr bool IsFrameworkCode(uint32_t code) { return ((code >> 16) & 0xFFF) == 151; }
// A short English description of a code (for command-line tools and logs).
std::string Describe(uint32_t code);
}  // namespace OxCommCode

class OxCommException : public OxException {
 public:
  explicit OxCommException(const std::string& message, uint32_t code = 0) : OxException(message, code) {}
};
