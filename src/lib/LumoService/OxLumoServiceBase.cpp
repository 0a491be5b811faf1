/*
 * Carries the three look-ups between processes. The proxy sends a method name and the address;
 * DispatchMethod on the other side finds the name in a table, calls the operation and writes back
 * the result code and the string. Names and field order must agree on both sides.
 */
#include "lib/LumoService/OxLumoServiceBase.h"

namespace {

using Operation = uint32_t (OxLumoServiceBase::*)(const unsigned int&, OxWString&);

struct RemoteMethod {
  const char* name;
  Operation operation;
};

// These names are the wire format and must equal the ones the proxy methods below send.
constexpr RemoteMethod kMethods[] = {
    {"GetUser1", &OxLumoServiceBase::GetUser},
    {"GetUserWithoutQualified1", &OxLumoServiceBase::GetUserWithoutQualified},
    {"GetWkStation1", &OxLumoServiceBase::GetWkStation},
};

uint32_t CallRemote(OxLumoServiceProxy& proxy, const char* method, unsigned int address, OxWString& output) {
  return proxy.CallMethod(
      method, [&](OxCommStream& s) { s << static_cast<uint32_t>(address); },
      [&](OxCommStream& s) { s >> output; });
}

}  // namespace

// Names are compared whole and case-sensitively. An unknown one returns false with nothing read
// from `in` or written to `out`.
bool OxLumoServiceBase::DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
  for (const RemoteMethod& m : kMethods) {
    if (method != m.name) continue;
    uint32_t address = 0;
    in >> address;
    const unsigned int key = address;
    // Always starts empty: the caller's text is not sent, so an operation that leaves its output
    // alone answers an empty string.
    OxWString output;
    const uint32_t result = (this->*m.operation)(key, output);
    out << result << output;
    return true;
  }
  return false;
}

uint32_t OxLumoServiceProxy::GetUser(const unsigned int& address, OxWString& user) {
  return CallRemote(*this, "GetUser1", address, user);
}

uint32_t OxLumoServiceProxy::GetUserWithoutQualified(const unsigned int& address, OxWString& user) {
  return CallRemote(*this, "GetUserWithoutQualified1", address, user);
}

uint32_t OxLumoServiceProxy::GetWkStation(const unsigned int& address, OxWString& workstation) {
  return CallRemote(*this, "GetWkStation1", address, workstation);
}
