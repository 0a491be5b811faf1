/*
 * Tests the domain user list and the directory service above it, with fakes in place of the
 * network reader and the User Service. The first two tests call Update directly, so no updater
 * thread runs and the fakes can be changed freely. The last one goes through the service, whose
 * updater waits on a manual clock that the test moves forward.
 */
#include "dev/NIM/NimDcAgent/polling/OxDomainUsers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <map>
#include <mutex>
#include <sstream>

#include "dev/NIM/NimDcAgent/polling/OxDcDirService.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"
#include "dev/NIM/NimDcAgent/polling/OxUserServiceDirectory.h"
#include "platform/comm/OxCommException.h"
#include "platform/foundation/OxClock.h"

namespace {

using oxpolltest::W;

// A controller's user lists by domain; a domain without a list fails.
class FakeUsers : public OxNTUsers {
 public:
  uint32_t GetUsers(const OxWString& domain, std::vector<OxWString>& paths) override {
    std::lock_guard<std::mutex> hold(lock);
    ++calls;
    auto it = lists.find(domain);
    if (it == lists.end()) return 53;
    for (const OxWString& user : it->second) paths.push_back(u"WinNT://" + domain + u"/" + user);
    return 0;
  }
  std::mutex lock;
  std::map<OxWString, std::vector<OxWString>> lists;
  int calls = 0;
};

// Knows one path only, which also proves how the caller builds it; other paths fail with
// kNotFound.
class FakeDirectory : public OxUserServiceDirectory {
 public:
  uint32_t GetMembers(const OxWString& path, std::vector<OxWString>& members) override {
    lastPath = path;
    if (path != u"WinNT://CORP") return OxCommCode::kNotFound;
    members = {u"WinNT://CORP/Anna"};
    return 0;
  }
  OxWString lastPath;
};

TEST(DomainUsers, MembersAreLowerCasedAndAFailedReadKeepsTheList) {
  auto reader = std::make_shared<FakeUsers>();
  reader->lists[W("CORP")] = {W("JSmith"), W("Jörg")};
  OxDomainUsers users(W("CORP"), false, reader, nullptr);
  EXPECT_EQ(users.Update(), 1);
  EXPECT_EQ(users.IsMember(W("jsmith")), OxDomainUsers::kMember);
  EXPECT_EQ(users.IsMember(W("jörg")), OxDomainUsers::kMember);
  EXPECT_EQ(users.IsMember(W("eve")), OxDomainUsers::kNotMember);
  reader->lists.clear();
  // With no list the fake adds no paths, so Update fails and marks the status, but users_ stays as
  // it was.
  EXPECT_NE(users.Update(), 1);
  EXPECT_EQ(users.IsMember(W("jsmith")), OxDomainUsers::kMember);  // the old list stays
  EXPECT_EQ(users.IsMember(W("eve")), OxDomainUsers::kUnreadable);
}

TEST(DomainUsers, UserServiceAndUnreadableDomain) {
  auto directory = std::make_shared<FakeDirectory>();
  OxDomainUsers corp(W("CORP"), true, nullptr, directory);
  EXPECT_EQ(corp.Update(), 1);
  EXPECT_EQ(directory->lastPath, W("WinNT://CORP"));
  EXPECT_EQ(corp.IsMember(W("anna")), OxDomainUsers::kMember);
  OxDomainUsers other(W("OTHER"), true, nullptr, directory);
  // Update passes the directory's code on unchanged, while IsMember reports its own code 103.
  EXPECT_EQ(other.Update(), static_cast<int>(OxCommCode::kNotFound));
  EXPECT_EQ(other.IsMember(W("anna")), OxDomainUsers::kUnreadable);
}

TEST(DcDirService, RegistersOnceAndAnswersUnregistered) {
  OxManualClockScope clock;
  auto reader = std::make_shared<FakeUsers>();
  reader->lists[W("CORP")] = {W("anna")};
  OxDcDirService service(false, reader, nullptr);
  EXPECT_EQ(service.IsMember(W("CORP"), W("anna")), OxDcDirService::kNotRegistered);
  EXPECT_EQ(service.AddDomain(W("CORP")), 0u);
  EXPECT_EQ(service.AddDomain(W("CORP")), 0u);  // a second controller of the domain
  EXPECT_EQ(service.GetDomainCount(), 1u);
  // The second AddDomain did not read the list again.
  EXPECT_EQ(reader->calls, 1);
  EXPECT_EQ(service.IsMember(W("CORP"), W("anna")), OxDomainUsers::kMember);
  EXPECT_EQ(service.IsMember(W("NOPE"), W("anna")), OxDcDirService::kNotRegistered);

  // The hourly updater reads the list again.
  {
    std::lock_guard<std::mutex> hold(reader->lock);
    reader->lists[W("CORP")] = {W("bob")};
  }
  // Advances an hour only when some thread waits on the clock, then gives the updater real time to
  // read and swap. The 100,000 rounds of at least 100 microseconds bound the wait to roughly ten
  // seconds or more, so a stuck updater fails the test and does not hang it.
  for (int i = 0; i < 100000 && service.IsMember(W("CORP"), W("bob")) != OxDomainUsers::kMember; ++i) {
    if (OxClock::TimedWaiters() > 0) OxClock::Advance(3600'000);
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // lets the other thread run
  }
  EXPECT_EQ(service.IsMember(W("CORP"), W("bob")), OxDomainUsers::kMember);

  std::ostringstream out;
  service.PrintSelf(out, 3);
  // rfind with position 0 tests for a prefix, so the counts and names that follow are not checked.
  EXPECT_EQ(out.str().rfind(std::string(40, '=') + "\nDC Agent Directory ServiceUsers: CORP\n", 0), 0u) << out.str();
  service.StopAll();  // stops the updater at once, without moving the clock
  EXPECT_EQ(service.GetDomainCount(), 0u);
}

}  // namespace
