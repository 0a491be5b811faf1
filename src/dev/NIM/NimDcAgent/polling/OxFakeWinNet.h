/*
 * Answers network calls from in-memory tables, so that pollers can run against servers that are
 * healthy, failing, slow or endless. Calls look their server or domain up under mutex_, and those
 * without a table return a fixed error. SessionEnum is the one call that obeys every field of a
 * Fault; its delay waits on OxClock with mutex_ released, so one slow server does not hold up the
 * others.
 */
#pragma once
// A Windows-network back-end for the polling tests: sessions, controllers and users
// from tables, and faults per server (an error code, a clock delay per call, a resume
// handle that never ends). Delays are waits on OxClock, so tests move a manual clock.
// Thread-safe.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/foundation/OxClock.h"
#include "platform/winnet/OxWinNet.h"

namespace oxpolltest {

class FakeWinNet : public oxwin::OxWinNet {
 public:
  struct Fault {
    oxwin::DWORD code = 0;      // returned instead of an answer
    int64_t delayMillis = 0;    // clock time every call takes
    bool endlessPaging = false; // 234 with one record, for ever
  };
  struct Workstation {
    OxWString computerName;
    OxWString langroup;
  };

  // Tables, keyed by names without leading backslashes. Set before the calls start,
  // or under Lock().
  std::map<OxWString, std::vector<oxwin::SESSION_INFO_10>> sessions;
  // Read by SessionEnum under the bare server name and by ServerEnum under "ServerEnum:" plus the
  // domain; the other calls ignore it.
  std::map<OxWString, Fault> faults;
  std::map<OxWString, Workstation> workstations;               // NetWkstaGetInfo
  std::map<OxWString, std::vector<oxwin::SERVER_INFO_101>> controllers;  // by domain
  std::map<OxWString, std::vector<OxWString>> neighbourhood;   // provider -> domains
  std::map<OxWString, std::vector<OxWString>> users;           // by controller
  std::map<OxWString, OxWString> anyDcName;                    // domain -> "\\DC"
  // Sessions per SessionEnum page. It is read outside the lock, so set it before calls start, and
  // keep it above 0: with 0 a page would be empty and still report more data.
  size_t pageSize = 1000;
  std::shared_ptr<OxResolver> resolver;

  // The mutex is not recursive: a test that holds it must not call Calls or a locking network call
  // on the same thread.
  std::mutex& Lock() { return mutex_; }
  // Takes the key as stored: a server name without backslashes for SessionEnum, "ServerEnum:CORP"
  // for ServerEnum. Other calls are not counted, and an unknown key gives 0.
  int Calls(const OxWString& server) {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_[server];
  }

  std::string GetBackendName() const override { return "fake"; }
  std::shared_ptr<OxResolver> GetResolver() override { return resolver; }

  oxwin::NET_API_STATUS SessionEnum(const OxWString& server, const OxWString&, const OxWString&, oxwin::DWORD,
                                    std::vector<oxwin::SESSION_INFO_10>& out, oxwin::DWORD& total,
                                    oxwin::DWORD* resume) override {
    const OxWString name = Strip(server);
    Fault fault;
    std::vector<oxwin::SESSION_INFO_10> all;
    {
      // Fault and sessions are copied here so that the delay and the paging run without the lock.
      // The call is counted before the delay, so Calls includes one still in progress.
      std::lock_guard<std::mutex> hold(mutex_);
      ++calls_[name];
      if (auto f = faults.find(name); f != faults.end()) fault = f->second;
      if (auto s = sessions.find(name); s != sessions.end()) all = s->second;
    }
    Delay(fault.delayMillis);
    // Checked after the delay, so a server can be both slow and failing.
    if (fault.code != 0) return fault.code;
    if (fault.endlessPaging) {
      // The resume handle picks the letter: 0 gives WKSA, 25 gives WKSZ and 26 gives WKSA again.
      // This branch needs a resume handle from the caller.
      out.push_back({u"WKS" + OxWString(std::u16string(1, u'A' + (*resume % 26))), u"user", 0, 0});
      ++*resume;
      total = 1000000;
      return oxwin::ERROR_MORE_DATA;
    }
    // The resume handle is the index of the next session. With 2,500 sessions and pages of 1,000,
    // the calls start at 0, 1,000 and 2,000, report totals of 2,500, 1,500 and 500, and the third
    // returns 0. Without a handle the call gives the first page.
    const size_t start = resume ? *resume : 0;
    const size_t end = std::min(all.size(), start + pageSize);
    for (size_t i = start; i < end; ++i) out.push_back(all[i]);
    // What is left from start on, not the whole count. The inner min keeps a handle past the end
    // from wrapping the unsigned subtraction; the total is then 0.
    total = static_cast<oxwin::DWORD>(all.size() - std::min(start, all.size()));
    if (resume) *resume = static_cast<oxwin::DWORD>(end);
    return end < all.size() ? oxwin::ERROR_MORE_DATA : 0;
  }

  oxwin::NET_API_STATUS ServerEnum(const OxWString&, oxwin::DWORD, oxwin::DWORD, oxwin::DWORD,
                                   const OxWString& domain, std::vector<oxwin::SERVER_INFO_101>& out,
                                   oxwin::DWORD& total, oxwin::DWORD*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++calls_[u"ServerEnum:" + domain];
    // An entry here ends the call with its code at once; its delay and endless paging have no
    // effect.
    if (auto f = faults.find(u"ServerEnum:" + domain); f != faults.end()) return f->second.code;
    auto it = controllers.find(domain);
    if (it == controllers.end()) return oxwin::ERROR_NO_BROWSER_SERVERS_FOUND;
    out = it->second;
    total = static_cast<oxwin::DWORD>(out.size());
    return 0;
  }

  oxwin::NET_API_STATUS WkstaGetInfo(const OxWString& server, oxwin::DWORD, oxwin::WKSTA_INFO_102& out) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = workstations.find(Strip(server));
    if (it == workstations.end()) return oxwin::ERROR_BAD_NETPATH;
    out.wki102_computername = it->second.computerName;
    out.wki102_langroup = it->second.langroup;
    return 0;
  }

  oxwin::NET_API_STATUS ServerGetInfo(const OxWString&, oxwin::DWORD, oxwin::SERVER_INFO_101&) override {
    return oxwin::ERROR_BAD_NETPATH;
  }
  // Finds no controller for any domain, so callers have to get one from GetAnyDCName or
  // ServerEnum.
  oxwin::NET_API_STATUS GetDCName(const OxWString&, const OxWString&, OxWString&) override {
    return oxwin::NERR_DCNotFound;
  }
  oxwin::NET_API_STATUS GetAnyDCName(const OxWString&, const OxWString& domain, OxWString& dcName) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = anyDcName.find(domain);
    if (it == anyDcName.end()) return oxwin::ERROR_NO_SUCH_DOMAIN;
    // Handed out as stored, backslashes included; UserEnum strips them, so "\\DC" finds the users
    // stored under "DC".
    dcName = it->second;
    return 0;
  }
  oxwin::NET_API_STATUS UserEnum(const OxWString& server, oxwin::DWORD, oxwin::DWORD,
                                 std::vector<oxwin::USER_INFO_0>& out, oxwin::DWORD& total,
                                 oxwin::DWORD* resume) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = users.find(Strip(server));
    if (it == users.end()) return oxwin::ERROR_ACCESS_DENIED;
    // One user per page, to exercise the paging.
    const size_t at = resume ? *resume : 0;
    // With three users, handles 0 and 1 return one name each and ERROR_MORE_DATA; handle 2 returns
    // the last name and 0. An empty list gives 0 at once without a name.
    if (at < it->second.size()) out.push_back({it->second[at]});
    if (resume) ++*resume;
    // The full count on each page, unlike SessionEnum, which reports what remains.
    total = static_cast<oxwin::DWORD>(it->second.size());
    return at + 1 < it->second.size() ? oxwin::ERROR_MORE_DATA : 0;
  }
  oxwin::UCHAR NetbiosReset(oxwin::UCHAR, oxwin::UCHAR, oxwin::UCHAR) override { return oxwin::NRC_GOODRET; }
  // The field has a fixed length and no terminator, so the string is built with an explicit size
  // and the comparison covers the padding too.
  oxwin::UCHAR NetbiosFindName(oxwin::UCHAR, const oxwin::UCHAR (&name)[oxwin::NCBNAMSZ],
                               std::vector<oxwin::OxNetbiosNode>& nodes, bool&) override {
    // "NBWKS" padded with blanks answers 10.9.9.9.
    if (std::string(reinterpret_cast<const char*>(name), oxwin::NCBNAMSZ) != "NBWKS           ") {
      return oxwin::NRC_NOWILD;
    }
    nodes.push_back({0x0A090909});
    return oxwin::NRC_GOODRET;
  }

  // Hands out its entries in one batch, whatever count is asked for, then reports
  // ERROR_NO_MORE_ITEMS. An empty enumeration also succeeds once before it ends.
  class Enumeration : public oxwin::OxWNetEnumeration {
   public:
    explicit Enumeration(std::vector<oxwin::NETRESOURCEW> entries) : entries_(std::move(entries)) {}
    oxwin::DWORD Next(oxwin::DWORD, oxwin::DWORD, std::vector<oxwin::NETRESOURCEW>& out, oxwin::DWORD&) override {
      if (done_) return oxwin::ERROR_NO_MORE_ITEMS;
      done_ = true;
      out = entries_;
      return 0;
    }

   private:
    std::vector<oxwin::NETRESOURCEW> entries_;
    bool done_ = false;
  };
  // Without a container it lists the providers; with one, the domains of the provider named in
  // lpRemoteName. An unknown provider still opens, with nothing in it. The entries are copied into
  // the enumeration, so Next needs no lock.
  oxwin::DWORD OpenNeighbourhood(oxwin::DWORD, oxwin::DWORD, oxwin::DWORD, const oxwin::NETRESOURCEW* container,
                                 std::unique_ptr<oxwin::OxWNetEnumeration>& out) override {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<oxwin::NETRESOURCEW> entries;
    if (container == nullptr) {
      for (const auto& [provider, domains] : neighbourhood) {
        oxwin::NETRESOURCEW r;
        r.lpRemoteName = provider;
        entries.push_back(r);
      }
      entries.emplace_back();  // an entry without a name is skipped
    } else if (auto it = neighbourhood.find(container->lpRemoteName); it != neighbourhood.end()) {
      for (const OxWString& domain : it->second) {
        oxwin::NETRESOURCEW r;
        r.lpRemoteName = domain;
        entries.push_back(r);
      }
    }
    out = std::make_unique<Enumeration>(std::move(entries));
    return 0;
  }
  oxwin::HRESULT WmiConnectServer(const OxWString&, const OxWString&, const OxWString&, const OxWString&,
                                  std::unique_ptr<oxwin::OxWbemServices>&) override {
    return oxwin::HRESULT_RPC_S_SERVER_UNAVAILABLE;
  }
  oxwin::LONG RegConnectRegistry(const OxWString&, oxwin::OxRootKey, oxwin::HKEY&) override {
    return oxwin::ERROR_BAD_NETPATH;
  }
  oxwin::DWORD LookupAccountSid(const OxWString&, const oxwin::SID&, OxWString&, OxWString&,
                                oxwin::SID_NAME_USE&) override {
    return oxwin::ERROR_NONE_MAPPED;
  }

 private:
  // Removes leading backslashes only, so "\\DC1" and "DC1" share one key; a name of nothing but
  // backslashes becomes empty.
  static OxWString Strip(const OxWString& name) {
    const size_t first = name.find_first_not_of(u'\\');
    return first == OxWString::npos ? OxWString() : OxWString(name.substr(first));
  }
  void Delay(int64_t millis) {
    if (millis <= 0) return;
    std::unique_lock<std::mutex> hold(delayMutex_);
    // The predicate never holds, so only the clock reaching the time ends the wait. A test with a
    // manual clock has to advance it, or the caller stays here.
    OxClock::WaitFor(delayCv_, hold, millis, [] { return false; });
  }

  std::mutex mutex_;
  std::map<OxWString, int> calls_;
  // Kept apart from mutex_ so that a delayed call leaves the tables and counters open to other
  // threads.
  std::mutex delayMutex_;
  std::condition_variable_any delayCv_;
};

}  // namespace oxpolltest
