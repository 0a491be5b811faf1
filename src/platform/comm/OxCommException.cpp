/*
 * Turns a numeric result code into a short English phrase for logs and command-line tools. The
 * function is a plain lookup with no state, so it may be called from any thread. Codes that a
 * service defines for itself are not listed and take the default branch.
 */
#include "platform/comm/OxCommException.h"

#include "platform/foundation/OxString.h"

namespace OxCommCode {
std::string Describe(uint32_t code) {
  switch (code) {
    case kOk: return "success";
    case kNoFactory: return "No Factory found for the specified Service";
    case kFactoryFailed: return "Factory could not create proxy";
    case kUnknownMethod: return "unknown method";
    case kNotAvailableOnProxy: return "not available on a proxy";
    case kDirectoryUnreachable: return "directory cannot be reached";
    case kCallbackNotRegistered: return "callback not registered";
    case kTimeout: return "no answer within the method time-out";
    case kNotConnected: return "cannot connect to the service";
    case kProtocolError: return "malformed message";
    case kServiceNotFound: return "service not registered";
    case kBadAddress: return "address is not host:port";
    case kBindFailed: return "cannot open the framework port";
    case kNotOpen: return "framework not open";
    case kAlreadyRegistered: return "service already registered";
    case kNotRegistered: return "service not registered here";
    case kNotFound: return "not found";
    case kStoreError: return "configuration store failure";
    case kBadArgument: return "invalid argument";
    case kLocatorNotFound: return "no policy server answered";
    case kStopped: return "stopped";
    // The number itself is kept, padded to eight upper-case hex digits, so a service's own code
    // can still be searched for: 31 gives "error 0x0000001F".
    default: return OxString::Fmt("error 0x%08X", code);
  }
}
}  // namespace OxCommCode
