#pragma once
// OxDcDirService: the agent's registry of domains whose user lists are kept for the
// domain-membership rule. Session processors register their domain at Init; session
// processing and workstation queries ask IsMember.
//
// Codes: 101 member, 100 not a member, 103 the domain's list could not be read, 501
// the domain was never registered.
//
// Lifetime: one per agent build. The owner creates it, makes it the process-wide one
// (SetItself), registers it under kPrintSelfName, and at shutdown calls StopAll,
// SetItself(null), unregisters and deletes it. Threads: all operations from any
// thread; the service lock guards the table only. A domain's first read happens in
// AddDomain on the calling thread but outside the service lock, so a slow controller
// delays only its own registration, never other domains or membership tests.
#include <cstdint>
#include <memory>
#include <ostream>
#include <unordered_map>

#include "dev/NIM/NimDcAgent/polling/OxDomainUsers.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"

class OxUserServiceDirectory;

class OxDcDirService : public OxPrintSelf {
 public:
  static constexpr const char* kPrintSelfName = "DC Agent Directory Service";
  static constexpr uint32_t kNotRegistered = 501;

  // The readers the domains' lists come from (UseUserService picks one); null: the
  // Windows-network reader and the comm framework's User Service.
  OxDcDirService(bool useUserService, std::shared_ptr<OxNTUsers> reader,
                 std::shared_ptr<OxUserServiceDirectory> directory);
  ~OxDcDirService() override;

  // Registers the domain (reads its list once and starts its hourly updater) unless it
  // is registered already. Returns 0.
  uint32_t AddDomain(const OxWString& domain);
  uint32_t IsMember(const OxWString& domain, const OxWString& user);
  // Stops every domain's updater and destroys the domain entries.
  void StopAll();
  void PrintSelf(std::ostream& out, int level) override;
  size_t GetDomainCount();

  static OxDcDirService* Itself();
  static OxDcDirService* SetItself(OxDcDirService* service);

 private:
  const bool useUserService_;
  std::shared_ptr<OxNTUsers> reader_;
  std::shared_ptr<OxUserServiceDirectory> directory_;
  OxCriticalSection lock_;
  std::unordered_map<OxWString, std::shared_ptr<OxDomainUsers>, OxWStringHasher> table_;
  bool stopped_ = false;
};
