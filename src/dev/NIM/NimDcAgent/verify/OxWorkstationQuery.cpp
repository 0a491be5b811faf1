#include "dev/NIM/NimDcAgent/verify/OxVerifyWorker.h"

// Filled in with the Windows-network layer: until then no workstation answers.
uint32_t OxVerifyWorker::QueryWorkstation(uint32_t address, OxWString& user, OxWString& domain) {
  (void)address;
  user.clear();
  domain.clear();
  return kNotFound;
}
