#pragma once
// The User Service's directory listings as domain polling uses them: the domains
// under "WinNT://" and the users of "WinNT://DOMAIN". The proxy (found through the
// comm framework's proxy registry by the directory service's name) is created on first
// use; a failure to create it comes back as the framework's code (kNoFactory,
// kFactoryFailed, or kDirectoryUnreachable for anything else), never as an exception.
//
// Threads: any; calls are serialised by the object's lock. Tests and other back-ends
// derive from it and override the two listings.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/comm/OxServiceInterfaces.h"
#include "platform/foundation/OxString.h"

class OxUserServiceDirectory {
 public:
  virtual ~OxUserServiceDirectory() = default;
  // Children of a path ("WinNT://" lists "WinNT://DOMAIN" paths). 0 on success.
  virtual uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& children);
  // Members of a domain path ("WinNT://DOMAIN" lists "WinNT://DOMAIN/user"). 0 on success.
  virtual uint32_t GetMembers(const OxWString& path, std::vector<OxWString>& members);

 private:
  // Creates the proxy when there is none; 0 or the creation's code.
  uint32_t EnsureProxy();
  std::mutex lock_;
  OxProxyHandle<OxDirectoryServiceBase> proxy_;
};
