#pragma once
// Domain discovery: the domains visible in the network neighbourhood and the
// controllers of one domain. OxNTDomainsWinImpl is the implementation on the Windows
// networking calls; the controller list owns one.
//
// Threads: any; every call may block on the network.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "platform/foundation/OxString.h"

class OxNTDomains {
 public:
  virtual ~OxNTDomains() = default;
  // Adds the domain names it finds to `domains`; returns a code (0 success).
  virtual uint32_t GetDomains(std::unordered_set<OxWString, OxWStringHasher>& domains) = 0;
  // Appends the controllers of `domain` to `controllers`; returns a code.
  virtual uint32_t GetDcForDomain(const OxWString& domain, std::vector<OxWString>& controllers) = 0;
};

class OxNTDomainsWinImpl : public OxNTDomains {
 public:
  static constexpr uint32_t kServerTypeControllers = 0x18;  // primary | backup controller
  static constexpr uint32_t kEntrySize = 28;                 // one SERVER_INFO_101 and its terminators
  static constexpr size_t kNeighbourhoodBuffer = 0x20000;

  // Walks the neighbourhood two levels deep (providers, then their domains). Returns 0;
  // an empty result logs one application-log error.
  uint32_t GetDomains(std::unordered_set<OxWString, OxWStringHasher>& domains) override;
  // The primary and backup controllers of the domain that do not report another
  // domain. Returns 0, or -1 after an exception while verifying (names appended before
  // stay).
  uint32_t GetDcForDomain(const OxWString& domain, std::vector<OxWString>& controllers) override;
  // Asks a controller which domain it belongs to: 0 with the domain, or the code.
  uint32_t verifyDomainForDC(const OxWString& controller, OxWString& domainOut);
};
