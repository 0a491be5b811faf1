#pragma once
// Who is logged on at a workstation: the console user that WMI reports, and when WMI
// names nobody, the users whose profiles are loaded in the workstation's registry
// (HKEY_USERS), each looked up by its security identifier. The ignore list, the
// optional name normalisation (StripNonSpaceCharacters), IgnoreLocalLogins and the
// optional domain-membership rule (VerifyUserDomain) apply.
//
// Threads: any thread that has called CoInitializeEx; every call makes its own WMI
// and registry handles. Every call may block for as long as the workstation takes.
// Names from the workstation pass through OxPollingText::Safe before they reach a
// trace line.
#include <cstdint>
#include <vector>

#include "dev/NIM/NimDcAgent/polling/OxRemoteData.h"
#include "platform/foundation/OxString.h"

// One user found in a workstation's registry.
struct OxRegistryUser {
  OxWString user;    // lower case
  OxWString domain;
};

namespace oxlm {
namespace WMI {
// The console user of `workstation` from Win32_ComputerSystem.UserName: 0 with user
// and domain (domain upper-cased; the workstation's name when the value has no
// backslash; both empty when nobody is at the console), else a non-zero COM code.
int32_t GetConsoleUser(const OxWString& workstation, OxWString& user, OxWString& domain);
}  // namespace WMI

namespace RemoteRegistry {
// The users of the profiles loaded on `workstation`, in key order; ".default", the
// "..._Classes" keys, the machine's own service accounts (S-1-5-x other than the
// S-1-5-21 accounts) and names that are not identifiers are skipped. The first
// identifier whose account cannot be looked up ends the query (users found before it
// stay). `ignoreLocalLogins` drops accounts local to the workstation.
void GetUsersFromSID(const OxWString& workstation, std::vector<OxRegistryUser>& list, bool ignoreLocalLogins);
}  // namespace RemoteRegistry
}  // namespace oxlm

// The filter that appends one registry user (lower-cased) unless it is a local account
// and local logins are ignored, empty, or ignored at this workstation.
void AddSidUser(const OxWString& user, const OxWString& domain, const OxWString& workstation,
                std::vector<OxRegistryUser>& list, bool ignoreLocalLogins);

// The session processor as the workstation poller's workers use it: GetOneUser asks the
// workstation itself.
class OxWorkstationUserQuery : public OxRemoteData {
 public:
  // Result codes of GetUserFromMachine besides 0 and the COM codes.
  static constexpr uint32_t kInvalidData = 13;
  static constexpr uint32_t kEmptyName = 53;
  static constexpr uint32_t kIgnoredUser = 501;
  // Registry keys looked at per query at most, so a hostile registry cannot keep a
  // worker for ever.
  static constexpr uint32_t kMaxRegistryKeys = 10000;

  OxWorkstationUserQuery();  // empty domain, the process-wide tuning values

  // 201 with a user and domain accepted by the rules, else 202.
  uint32_t GetOneUser(const OxWString& workstation, OxWString& user, OxWString& domain) override;
  // 0 console user found and not ignored; 13 WMI named nobody; 53 empty name; 501 the
  // user is ignored at this workstation; another code when WMI failed.
  uint32_t GetUserFromMachine(const OxWString& workstation, OxWString& user, OxWString& domain);
  void GetUsersFromSID(const OxWString& workstation, std::vector<OxRegistryUser>& list);

  // The normalisation of StripNonSpaceCharacters: diacritics removed, then lower case,
  // katakana and half width, each step into 1024 characters; a name the steps cannot
  // map (longer than that) stays as it is.
  static OxWString NormaliseName(const OxWString& name);

 private:
  const bool ignoreLocalLogins_;
  const bool stripNonSpaceCharacters_;
};
