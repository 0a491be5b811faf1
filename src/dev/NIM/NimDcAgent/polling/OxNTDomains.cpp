#include "dev/NIM/NimDcAgent/polling/OxNTDomains.h"

uint32_t OxNTDomainsWinImpl::GetDomains(std::unordered_set<OxWString, OxWStringHasher>&) { return 0; }

uint32_t OxNTDomainsWinImpl::GetDcForDomain(const OxWString&, std::vector<OxWString>&) { return 0; }

uint32_t OxNTDomainsWinImpl::verifyDomainForDC(const OxWString&, OxWString&) { return 53; }
