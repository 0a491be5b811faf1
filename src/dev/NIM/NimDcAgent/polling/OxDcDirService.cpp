/*
 * Keeps one user list per registered domain and answers membership questions from it. AddDomain
 * builds and fills an entry before publishing it in the table; IsMember and PrintSelf copy shared
 * pointers under the lock and work on them after releasing it. StopAll empties the table for good,
 * since stopped_ is never reset.
 */
#include "dev/NIM/NimDcAgent/polling/OxDcDirService.h"

#include "dev/NIM/NimDcAgent/polling/OxUserServiceDirectory.h"

#include <atomic>
#include <vector>

namespace {
std::atomic<OxDcDirService*> g_service{nullptr};
}  // namespace

OxDcDirService::OxDcDirService(bool useUserService, std::shared_ptr<OxNTUsers> reader,
                               std::shared_ptr<OxUserServiceDirectory> directory)
    : useUserService_(useUserService),
      reader_(reader ? std::move(reader) : std::make_shared<OxNTUsersWinImpl>()),
      directory_(directory ? std::move(directory) : std::make_shared<OxUserServiceDirectory>()) {}

OxDcDirService::~OxDcDirService() {
  StopAll();
  OxDcDirService* expected = this;
  // Clears the process-wide pointer only if it still names this object, so a successor set in the
  // meantime stays.
  g_service.compare_exchange_strong(expected, nullptr);
}

OxDcDirService* OxDcDirService::Itself() { return g_service.load(); }
OxDcDirService* OxDcDirService::SetItself(OxDcDirService* service) { return g_service.exchange(service); }

uint32_t OxDcDirService::AddDomain(const OxWString& domain) {
  {
    OxCriticalSectionLock hold(lock_);
    if (stopped_ || table_.count(domain) != 0) return 0;
  }
  auto users = std::make_shared<OxDomainUsers>(domain, useUserService_, reader_, directory_);
  users->Update();
  OxCriticalSectionLock hold(lock_);
  // Another thread may have registered the domain meanwhile; the first one stays.
  if (stopped_ || table_.count(domain) != 0) return 0;
  // Started under the lock, together with the insertion, so StopAll sees either no updater or one
  // it can find in the table. An entry that lost the race is dropped without having been started.
  users->StartUpdater();
  table_.emplace(domain, std::move(users));
  return 0;
}

uint32_t OxDcDirService::IsMember(const OxWString& domain, const OxWString& user) {
  std::shared_ptr<OxDomainUsers> users;
  {
    OxCriticalSectionLock hold(lock_);
    auto it = table_.find(domain);
    if (it == table_.end()) return kNotRegistered;
    // The copied pointer keeps the entry alive if StopAll empties the table during the query.
    users = it->second;
  }
  return users->IsMember(user);
}

void OxDcDirService::StopAll() {
  std::unordered_map<OxWString, std::shared_ptr<OxDomainUsers>, OxWStringHasher> taken;
  {
    OxCriticalSectionLock hold(lock_);
    stopped_ = true;
    // Swapping the table out lets the updaters be stopped without holding the lock. A second call
    // finds an empty table, so the destructor may follow an explicit StopAll.
    taken.swap(table_);
  }
  for (auto& [domain, users] : taken) users->StopUpdater();
}

size_t OxDcDirService::GetDomainCount() {
  OxCriticalSectionLock hold(lock_);
  return table_.size();
}

void OxDcDirService::PrintSelf(std::ostream& out, int level) {
  std::vector<std::shared_ptr<OxDomainUsers>> domains;
  {
    OxCriticalSectionLock hold(lock_);
    for (auto& [domain, users] : table_) domains.push_back(users);
  }
  out << std::string(40, '=') << "\n" << kPrintSelfName;
  for (auto& users : domains) users->PrintSelf(out, level);
}
