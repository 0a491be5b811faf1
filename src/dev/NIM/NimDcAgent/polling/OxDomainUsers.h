#pragma once
// OxDomainUsers: the user names of one domain, for the domain-membership rule. Read
// at registration (Start) and then once an hour by the updater thread, from a
// controller of the domain (an OxNTUsers reader) or from the User Service.
//
// Membership codes: 101 member, 100 not a member, 103 no list could be read (the
// status turns 103 at the first failed read and stays so). A failed read keeps the
// previous list.
//
// Lifetime: owned by the directory service, which calls Start once, later StopUpdater,
// then deletes it (the destructor stops the updater too). Threads: Update on the
// registering thread, then on the updater; IsMember and PrintSelf from any thread. The
// users lock guards the set and the status; a new list is built outside it and swapped
// in, so a slow read never blocks membership tests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"

class OxUserServiceDirectory;

// Reads the users of a domain as "WinNT://DOMAIN/user" paths; returns a system error
// code (0 on success). May block on the network; may be called from any thread.
class OxNTUsers {
 public:
  virtual ~OxNTUsers() = default;
  virtual uint32_t GetUsers(const OxWString& domain, std::vector<OxWString>& paths) = 0;
};

// Reads a domain's normal accounts from one of its controllers (NetGetAnyDCName, then
// NetGetDCName, then the local computer when it is a controller of the domain) with
// NetUserEnum, at most kMaxPages pages. The first failure to find a controller and the
// first failure to read users in the life of the process are logged as warnings;
// later ones only reach the trace.
class OxNTUsersWinImpl : public OxNTUsers {
 public:
  static constexpr uint32_t kMaxPages = 10000;
  uint32_t GetUsers(const OxWString& domain, std::vector<OxWString>& paths) override;
  // A controller of the domain ("\\NAME"): 0 with the name, or the last code.
  static uint32_t FindController(const OxWString& domain, OxWString& controller);
  // Lets the once-per-process warnings be written again (tests).
  static void ResetReports();
};

// A value of a domain that an updater thread refreshes every hour.
class OxDomainAttribute {
 public:
  virtual ~OxDomainAttribute();
  virtual int Update() = 0;

  class Updater : public OxThread {
   public:
    static constexpr int64_t kPeriodMillis = 3600 * 1000;
    explicit Updater(OxDomainAttribute* owner) : owner_(owner), sleeper_(kPeriodMillis) {}
    // Until stopped: sleep an hour (a Stop wakes it), then the owner's Update.
    void Run() override;
    void Stop() override;

   private:
    OxDomainAttribute* owner_;
    OxSleep sleeper_;
    std::atomic<bool> stopping_{false};
  };

  // Starts the updater (not self-destroying). Once.
  void StartUpdater();
  // Stops the updater, waits for it and destroys it. Safe to call more than once.
  void StopUpdater();

 private:
  std::unique_ptr<Updater> updater_;
};

class OxDomainUsers : public OxDomainAttribute, public OxPrintSelf {
 public:
  static constexpr uint32_t kNotMember = 100;
  static constexpr uint32_t kMember = 101;
  static constexpr uint32_t kUnreadable = 103;

  // useUserService: read through `directory` (required then), else through `reader`.
  OxDomainUsers(OxWString domain, bool useUserService, std::shared_ptr<OxNTUsers> reader,
                std::shared_ptr<OxUserServiceDirectory> directory);
  ~OxDomainUsers() override;

  // Update once now, then start the hourly updater.
  void Start();
  // 1 after a successful read, else the failing code.
  int Update() override;
  // 101, 100 or 103 for a lower-case user name (exact comparison).
  uint32_t IsMember(const OxWString& user);
  void PrintSelf(std::ostream& out, int level) override;

  const OxWString& GetDomain() const { return domain_; }
  size_t GetUserCount();

 private:
  uint32_t ReadList(std::vector<OxWString>& paths);

  const OxWString domain_;
  const bool useUserService_;
  std::shared_ptr<OxNTUsers> reader_;
  std::shared_ptr<OxUserServiceDirectory> directory_;
  OxCriticalSection usersLock_;
  std::set<OxWString> users_;
  uint32_t status_ = 0;
};
