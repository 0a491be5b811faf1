/*
 * Keeps a lower-cased set of one domain's user names and answers membership from it. Start reads
 * the list on the calling thread, then starts the updater, which sleeps and calls Update again
 * until stopped. Update reads without usersLock_ and takes it only to swap the set or to mark a
 * failure, so readers see either the old list or the new one.
 */
#include "dev/NIM/NimDcAgent/polling/OxDomainUsers.h"

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/NimDcAgent/polling/OxUserServiceDirectory.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/net/OxUser.h"

OxDomainAttribute::~OxDomainAttribute() { StopUpdater(); }

void OxDomainAttribute::Updater::Run() {
  while (!stopping_.load()) {
    sleeper_.Sleep();
    if (stopping_.load()) break;
    try {
      owner_->Update();
    } catch (...) {
      OX_NIM_DC_TRACE("OxDomainAttribute::Updater: update threw an exception");
    }
  }
}

void OxDomainAttribute::Updater::Stop() {
  stopping_.store(true);
  sleeper_.Wakeup();
}

void OxDomainAttribute::StartUpdater() {
  if (updater_) return;
  updater_ = std::make_unique<Updater>(this);
  updater_->SetDestroySelfWhenFinished(false);
  // A thread that did not start is dropped, so a later StartUpdater can try again.
  if (!updater_->Start()) updater_.reset();
}

void OxDomainAttribute::StopUpdater() {
  if (!updater_) return;
  updater_->Stop();
  updater_->WaitForThread();
  updater_.reset();
}

OxDomainUsers::OxDomainUsers(OxWString domain, bool useUserService, std::shared_ptr<OxNTUsers> reader,
                             std::shared_ptr<OxUserServiceDirectory> directory)
    : domain_(std::move(domain)),
      useUserService_(useUserService),
      reader_(std::move(reader)),
      directory_(std::move(directory)) {}

// The updater has to end here and not in the base destructor: by then the members that Update uses
// are already destroyed.
OxDomainUsers::~OxDomainUsers() { StopUpdater(); }

void OxDomainUsers::Start() {
  Update();
  StartUpdater();
}

uint32_t OxDomainUsers::ReadList(std::vector<OxWString>& paths) {
  if (useUserService_) {
    if (!directory_) return kUnreadable;
    OxWString path(u"WinNT://");
    path += domain_;
    return directory_->GetMembers(path, paths);
  }
  // The reader's own code is not used: an empty result counts as unreadable, whatever the reason.
  if (reader_) reader_->GetUsers(domain_, paths);
  return paths.empty() ? kUnreadable : 0;
}

int OxDomainUsers::Update() {
  std::vector<OxWString> paths;
  const uint32_t code = ReadList(paths);
  if (code != 0) {
    {
      OxCriticalSectionLock hold(usersLock_);
      status_ = kUnreadable;
    }
    OX_NIM_DC_TRACE("OxDomainUsers: Unable to retrieve Users. Domain: " + OxPollingText::Safe(domain_));
    return static_cast<int>(code);
  }
  std::set<OxWString> fresh;
  for (OxWString& path : paths) {
    path.ToLower();
    OxWString user = OxDirectoryPath(path).GetLastName();
    if (!user.empty()) fresh.insert(std::move(user));
  }
  OX_NIM_DC_TRACE("OxDomainUsers: Successfully retrieved Users.Domain: " + OxPollingText::Safe(domain_));
  // Declared after fresh, so the lock is released before the old set, now in fresh, is freed.
  OxCriticalSectionLock hold(usersLock_);
  users_.swap(fresh);
  return 1;
}

uint32_t OxDomainUsers::IsMember(const OxWString& user) {
  OxCriticalSectionLock hold(usersLock_);
  if (status_ == kUnreadable && users_.empty()) return kUnreadable;
  if (users_.count(user) != 0) return kMember;
  // After a failed read, a name missing from the kept list is unknown, not a non-member.
  return status_ == kUnreadable ? kUnreadable : kNotMember;
}

size_t OxDomainUsers::GetUserCount() {
  OxCriticalSectionLock hold(usersLock_);
  return users_.size();
}

void OxDomainUsers::PrintSelf(std::ostream& out, int level) {
  OxCriticalSectionLock hold(usersLock_);
  out << "Users: " << OxPollingText::Safe(domain_) << "\n" << "\tNumber of users: " << users_.size() << "\n";
  if (level < 3) return;
  size_t number = 0;
  for (const OxWString& user : users_) out << "\t" << ++number << ".  " << OxPollingText::Safe(user) << "\n";
  out << "\n";
}
