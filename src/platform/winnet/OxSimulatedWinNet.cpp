// The simulated back-end: answers from the network file's model, reloads it when the file
// changes, applies its faults.
#include "platform/winnet/OxSimulatedWinNet.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxException.h"
#include "platform/log/OxLogger.h"
#include "platform/net/OxDnsCache.h"
#include "platform/winnet/OxNetBuffer.h"
#include "platform/winnet/OxNetworkFile.h"
#include "platform/winnet/OxWinApi.h"

namespace oxwin {
namespace {

using Model = std::shared_ptr<const OxNetworkModel>;

oxlm::diag::OxLogger& Log() { return oxlm::diag::OxLogger::GetLogger("winnet"); }

// Removes all leading backslashes, so "\\PC1" and "PC1" compare equal. A string of backslashes
// alone becomes empty, which the callers take as the local computer or as no filter.
OxWString Strip(const OxWString& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == u'\\') ++i;
  return s.substr(i);
}

bool IsController(const OxSimHost& h) { return h.type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL); }

SERVER_INFO_101 ServerInfo(const OxSimHost& h) {
  SERVER_INFO_101 r;
  r.sv101_name = h.name;
  r.sv101_version_major = h.versionMajor;
  r.sv101_version_minor = h.versionMinor;
  r.sv101_type = h.type;
  r.sv101_comment = h.comment;
  return r;
}

// Records [start, start + n) of `all` where n honours the page size and the preferred
// length (at least one record per call, so paging always advances).
template <class T>
NET_API_STATUS Page(std::vector<T>&& all, uint32_t pageSize, DWORD prefMaxLen, std::vector<T>& out,
                    DWORD& totalEntries, DWORD* resumeHandle) {
  // The handle is an index into `all`, cut to its size, so a stale one gives an empty page. With
  // 250 records and a page size of 100, the calls return 100, 100 and 50 records, leave the handle
  // at 100, 200 and 0, and report totals of 250, 150 and 50, the number left from the start
  // position.
  size_t start = resumeHandle ? std::min<size_t>(*resumeHandle, all.size()) : 0;
  totalEntries = static_cast<DWORD>(all.size() - start);
  size_t end = start;
  uint64_t bytes = 0;
  while (end < all.size()) {
    if (pageSize && end - start >= pageSize) break;
    bytes += OxRecordBytes(all[end]);
    // The limit applies only once a record has been taken. With a limit of 100 and records of 60
    // bytes, the first fits, the second would make 120, and the page ends with one record.
    if (prefMaxLen != MAX_PREFERRED_LENGTH && bytes > prefMaxLen && end > start) break;
    ++end;
  }
  out.assign(std::make_move_iterator(all.begin() + start), std::make_move_iterator(all.begin() + end));
  bool more = end < all.size();
  // 0 after the last page lets the same handle start a new enumeration. Without a handle the
  // caller still learns that data is left, but can't go on from there.
  if (resumeHandle) *resumeHandle = more ? static_cast<DWORD>(end) : 0;
  return more ? ERROR_MORE_DATA : NERR_Success;
}

// ---- Neighbourhood, registry and WMI objects over a copy of the model's data ----------

class ListKey : public OxRegKey {
 public:
  // The key owns its list, so an enumeration in progress is not disturbed when the file is loaded
  // again.
  explicit ListKey(std::vector<OxWString> names) : names_(std::move(names)) {}
  LONG EnumKey(DWORD index, OxWString& name) override {
    if (index >= names_.size()) return ERROR_NO_MORE_ITEMS;
    name = names_[index];
    return 0;
  }

 private:
  std::vector<OxWString> names_;
};

// The values one WMI connection sees. They are copied from the services object to the set and on
// to the object, so a query answers with the state at the time of the connect even if the file has
// changed since.
struct ComputerSystem {
  OxWString name, domain;
  // Kept apart from userName so that a null user can be told from an empty one.
  bool userNull = true;
  OxWString userName;
};

class ComputerSystemObject : public OxWbemObject {
 public:
  explicit ComputerSystemObject(ComputerSystem cs) : cs_(std::move(cs)) {}
  HRESULT Get(const OxWString& property, OxWbemValue& value) override {
    // The old content is dropped first, so an unknown property leaves an empty value and not the
    // previous property's.
    value = OxWbemValue{};
    if (property.ICompare(u"UserName") == 0) {
      value.isNull = cs_.userNull;
      value.text = cs_.userName;
    } else if (property.ICompare(u"Name") == 0) {
      value = {false, cs_.name};
    } else if (property.ICompare(u"Domain") == 0) {
      value = {false, cs_.domain};
    } else {
      return WBEM_E_NOT_FOUND;
    }
    return S_OK;
  }

 private:
  ComputerSystem cs_;
};

class ComputerSystemSet : public OxWbemObjectSet {
 public:
  explicit ComputerSystemSet(ComputerSystem cs) : cs_(std::move(cs)) {}
  LONG Count() override { return 1; }
  HRESULT Item(const OxWString& objectPath, std::unique_ptr<OxWbemObject>& out) override {
    out.reset();
    const OxWString prefix = u"Win32_ComputerSystem=\"";
    // The path must be the prefix, a key and a closing quote. The prefix has 22 characters, so at
    // least 23 are needed, which keeps the unsigned subtraction below from wrapping and the
    // opening quote from passing as the closing one. A path for "PC1" has 26 characters, and 26 -
    // 22 - 1 leaves the 3 of the key.
    if (objectPath.size() < prefix.size() + 1 || OxWString(objectPath.substr(0, prefix.size())).ICompare(prefix) != 0 ||
        objectPath.back() != u'"')
      return WBEM_E_NOT_FOUND;
    OxWString key = objectPath.substr(prefix.size(), objectPath.size() - prefix.size() - 1);
    if (key.ICompare(cs_.name) != 0) return WBEM_E_NOT_FOUND;
    out = std::make_unique<ComputerSystemObject>(cs_);
    return S_OK;
  }

 private:
  ComputerSystem cs_;
};

class CimServices : public OxWbemServices {
 public:
  explicit CimServices(ComputerSystem cs) : cs_(std::move(cs)) {}
  HRESULT SetProxyBlanket(DWORD, DWORD, DWORD, DWORD) override { return S_OK; }
  HRESULT ExecQuery(const OxWString& query, const OxWString& language, LONG,
                    std::unique_ptr<OxWbemObjectSet>& out) override {
    out.reset();
    if (language.ICompare(u"WQL") != 0) return WBEM_E_INVALID_QUERY_TYPE;
    // Words of the query, blanks collapsed.
    std::istringstream words(query.ToUtf8());
    std::string word, normal;
    while (words >> word) normal += (normal.empty() ? "" : " ") + word;
    // The whole text is compared, without regard to case, so a query with a WHERE clause or a list
    // of properties is refused as invalid.
    if (OxString(normal).ICompare("Select * from Win32_ComputerSystem") != 0) return WBEM_E_INVALID_QUERY;
    out = std::make_unique<ComputerSystemSet>(cs_);
    return S_OK;
  }

 private:
  ComputerSystem cs_;
};

// Answers DNS lookups from the current model. The back-end owns its resolver, so the way back is a
// weak pointer: a shared one would keep both alive for good. Once the back-end is gone, lookups
// simply fail.
class ModelResolver : public OxResolver {
 public:
  explicit ModelResolver(std::weak_ptr<OxSimulatedWinNet> net) : net_(std::move(net)) {}
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override {
    auto net = net_.lock();
    if (!net) return false;
    Model model = net->Snapshot();
    return model && model->Resolve(name, out);
  }

 private:
  std::weak_ptr<OxSimulatedWinNet> net_;
};

}  // namespace

// ---- Loading -------------------------------------------------------------------------------

OxSimulatedWinNet::OxSimulatedWinNet(const std::string& networkFile) : file_(networkFile) {
  // A first load that fails ends the construction. Later failures leave the old model in place, so
  // model_ is never null in a finished object.
  if (!Reload()) throw OxException("simulated Windows network: " + LastLoadError());
}

OxSimulatedWinNet::~OxSimulatedWinNet() = default;

OxSimulatedWinNet::FileStamp OxSimulatedWinNet::Stamp(const std::string& file) {
  struct stat st {};
  FileStamp stamp;
  if (::stat(file.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<uint64_t>(st.st_size);
  // Times are kept in nanoseconds so that two writes within one second can differ. The change time
  // and the inode also catch a rewrite that restores the modification time and a file replaced by
  // renaming.
  stamp.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.changedNanos = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return stamp;
}

bool OxSimulatedWinNet::Reload() {
  // reloadMutex_ allows one load at a time and is taken before stateMutex_, which guards the
  // results and is held briefly. Keep this order: Snapshot uses the same one, and the reverse
  // could deadlock.
  std::lock_guard reload(reloadMutex_);
  FileStamp stamp = Stamp(file_);
  {
    std::lock_guard lock(stateMutex_);
    // An unchanged file counts as success without being read. Content that failed before is tried
    // again here, whereas Snapshot skips it.
    if (model_ && stamp == stamp_) return true;
  }
  return LoadLocked(stamp);
}

// The caller must hold reloadMutex_ and must not hold stateMutex_. The stamp was taken before the
// read, so a file that changes in the meantime no longer matches it and is loaded again at the
// next call. An empty `error` means success throughout.
bool OxSimulatedWinNet::LoadLocked(const FileStamp& stamp) {
  std::string error;
  auto model = std::make_shared<OxNetworkModel>();
  if (!stamp.exists) {
    error = file_ + ": cannot be read (no such file)";
  } else if (stamp.size > OxNetworkLimits::kMaxFileBytes) {
    error = file_ + ": file of " + std::to_string(stamp.size) + " bytes is larger than the limit of " +
            std::to_string(OxNetworkLimits::kMaxFileBytes) + " bytes";
  } else {
    std::ifstream in(file_, std::ios::binary);
    std::string text;
    if (in) {
      // Room for one byte more than the limit bounds the read even if the file has grown since its
      // size was checked. The text is then cut to the bytes that arrived.
      text.resize(OxNetworkLimits::kMaxFileBytes + 1);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
    }
    // Reading to the end of a shorter file sets both the fail and the end flag, so a failed stream
    // alone is normal. Only a failure without end of file, such as a file that can't be opened, is
    // an error.
    if (!in && !in.eof()) error = file_ + ": cannot be read";
    else OxParseNetworkFile(text, file_, OxClock::NowMillis(), *model, error);
  }
  if (!error.empty()) {
    bool report;
    {
      std::lock_guard lock(stateMutex_);
      // The same failure on the same content is logged only once, however often a reload is asked
      // for.
      report = !(stamp == failedStamp_) || error_ != error;
      failedStamp_ = stamp;
      error_ = error;
    }
    // There is no model yet only while the constructor runs, and that failure is reported by its
    // exception.
    if (report && model_) {
      OX_LOG(Log(), oxlm::diag::kLevelError,
             error << "; the network read before stays in force");
    }
    return false;
  }
  std::unique_lock lock(stateMutex_);
  // A session that stays in the file keeps its age.
  if (model_) {
    // Sessions are matched by host, client and user in upper case, so a change of case in the file
    // does not restart a session's age. If several share a key, emplace keeps the first one's
    // time.
    std::map<std::u16string, int64_t> opened;
    for (const OxSimHost& h : model_->hosts)
      for (const OxSimSession& s : h.sessions)
        opened.emplace(OxWString(h.name + u"|" + s.client + u"|" + s.user).ToUpper(), s.openedMillis);
    for (OxSimHost& h : model->hosts)
      for (OxSimSession& s : h.sessions) {
        auto it = opened.find(OxWString(h.name + u"|" + s.client + u"|" + s.user).ToUpper());
        if (it != opened.end()) s.openedMillis = it->second;
      }
  }
  // Noted before the new model replaces the old one. After the first load there are no addresses
  // of an older file to drop.
  bool reloaded = model_ != nullptr;
  model_ = std::move(model);
  stamp_ = stamp;
  failedStamp_ = {};
  error_.clear();
  ++generation_;
  // Released before waitMutex_ is taken and the DNS cache is called, so no foreign code runs under
  // the state lock.
  lock.unlock();
  // Addresses the DNS cache holds from the old file are dropped when the file is its resolver.
  std::shared_ptr<OxResolver> mine;
  {
    std::lock_guard wait(waitMutex_);
    mine = resolver_;
  }
  // The cache is cleared only when this object's resolver feeds it. Entries that came from another
  // resolver have nothing to do with the file.
  if (reloaded && mine && OxDnsCache::GetResolver() == mine) OxDnsCache::Instance().Clear();
  return true;
}

std::string OxSimulatedWinNet::LastLoadError() const {
  std::lock_guard lock(stateMutex_);
  return error_;
}

// Each API call begins here, so an edited file takes effect at the next call without a watcher.
// The returned pointer keeps its model alive: callers hold raw pointers to hosts and domains in
// it, which stay valid while another thread swaps in a new one.
std::shared_ptr<const OxNetworkModel> OxSimulatedWinNet::Snapshot() {
  FileStamp stamp = Stamp(file_);
  {
    std::lock_guard lock(stateMutex_);
    // Content that failed to load is remembered too, so a broken file is not parsed again on each
    // call. Until it changes, the last good model answers.
    if (stamp == stamp_ || stamp == failedStamp_) return model_;
  }
  std::lock_guard reload(reloadMutex_);
  {
    // Another thread may have loaded this content meanwhile.
    std::lock_guard lock(stateMutex_);
    if (stamp == stamp_ || stamp == failedStamp_) return model_;
  }
  LoadLocked(stamp);
  // Locked only now because LoadLocked takes this mutex itself and it is not recursive. A failed
  // load still returns the old model.
  std::lock_guard lock(stateMutex_);
  return model_;
}

void OxSimulatedWinNet::CancelWaits() {
  std::lock_guard lock(waitMutex_);
  // The flag is set under the mutex that the waiters use, so a thread about to wait can't miss it.
  // It stays set for delays that begin later.
  cancelled_ = true;
  waitCv_.notify_all();
}

// Returns true when the full delay has passed and false when it was cut short. Zero and negative
// delays return before the lock is taken.
bool OxSimulatedWinNet::Delay(int64_t millis) {
  if (millis <= 0) return true;
  std::unique_lock lock(waitMutex_);
  return !OxClock::WaitFor(waitCv_, lock, millis, [this] { return cancelled_; });
}

std::shared_ptr<OxResolver> OxSimulatedWinNet::GetResolver() {
  std::lock_guard lock(waitMutex_);
  // Made on first use and not in the constructor, where weak_from_this has no owner to refer to
  // yet. The same object is returned afterwards, which the pointer comparison in LoadLocked relies
  // on.
  if (!resolver_) resolver_ = std::make_shared<ModelResolver>(weak_from_this());
  return resolver_;
}

// ---- Faults ----------------------------------------------------------------------------------

namespace {

// The fault of `call` on `faults`: waits its delay; true with `code` set when the call is
// to fail with the file's error.
template <class DelayFn>
bool Fault(const OxSimFaults& faults, const std::string& call, DelayFn delay, uint32_t& code) {
  // The delay is waited out before the error is looked at, so a fault can be slow, failing or
  // both. With a delay alone the caller waits and then goes on as usual.
  const OxSimFault* f = faults.For(call);
  if (!f) return false;
  delay(f->delayMillis);
  if (!f->hasError) return false;
  code = f->error;
  return true;
}

// A reachable host by name (empty = local computer), with its faults for `call` applied.
// Returns null with `code` set when the call fails at this host.
template <class DelayFn>
const OxSimHost* Reach(const OxNetworkModel& model, const OxWString& server, const std::string& call,
                       uint32_t unreachableCode, uint32_t& code, DelayFn delay) {
  const OxSimHost* h = model.FindHost(server);
  if (!h) {
    code = unreachableCode;
    return nullptr;
  }
  // Faults come before the unreachable flag. An unreachable host with an error of its own returns
  // that error, and one with only a delay waits first and then gives the unreachable code, like a
  // real time-out.
  if (Fault(h->faults, call, delay, code)) return nullptr;
  if (h->unreachable) {
    code = unreachableCode;
    return nullptr;
  }
  return h;
}

}  // namespace

// Supplies the delay function that Reach needs. Its result is dropped, so a cancelled delay ends
// early and the call still finishes. The returned host points into `model`, which must stay in
// scope while it is used.
#define OX_SIM_HOST(model, server, call, unreachableCode, code) \
  Reach(*(model), server, call, static_cast<uint32_t>(unreachableCode), code, [this](int64_t ms) { Delay(ms); })

NET_API_STATUS OxSimulatedWinNet::SessionEnum(const OxWString& server, const OxWString& clientFilter,
                                              const OxWString& userFilter, DWORD prefMaxLen,
                                              std::vector<SESSION_INFO_10>& out, DWORD& totalEntries,
                                              DWORD* resumeHandle) {
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* host = OX_SIM_HOST(model, server, "NetSessionEnum", ERROR_BAD_NETPATH, code);
  if (!host) return code;
  // Leading backslashes are removed on both sides, so a filter matches with or without them.
  OxWString client = Strip(clientFilter);
  int64_t now = OxClock::NowMillis();
  std::vector<SESSION_INFO_10> all;
  for (const OxSimSession& s : host->sessions) {
    if (!client.empty() && Strip(s.client).ICompare(client) != 0) continue;
    if (!userFilter.empty() && s.user.ICompare(userFilter) != 0) continue;
    SESSION_INFO_10 r;
    r.sesi10_cname = s.client;
    r.sesi10_username = s.user;
    // Milliseconds become whole seconds: a session opened 90,500 ms ago shows 90. An opening time
    // later than the present gives 0 instead of wrapping to a huge unsigned number.
    r.sesi10_time = static_cast<DWORD>(std::clamp<int64_t>((now - s.openedMillis) / 1000, 0, 0xFFFFFFFFll));
    r.sesi10_idle_time = s.idleSeconds;
    all.push_back(std::move(r));
  }
  // The client is judged first, so with both filters set and nothing found the answer is the
  // client code. An empty list without filters is a success.
  if (all.empty() && !client.empty()) return NERR_ClientNameNotFound;
  if (all.empty() && !userFilter.empty()) return NERR_UserNotFound;
  // The list is built and filtered anew at each call, and the handle counts within the filtered
  // list. A caller must therefore pass the same filters for every page.
  return Page(std::move(all), host->sessionPage, prefMaxLen, out, totalEntries, resumeHandle);
}

NET_API_STATUS OxSimulatedWinNet::ServerEnum(const OxWString& server, DWORD level, DWORD prefMaxLen,
                                             DWORD serverType, const OxWString& domainName,
                                             std::vector<SERVER_INFO_101>& out, DWORD& totalEntries,
                                             DWORD* resumeHandle) {
  // The level is checked before the model is fetched, so a bad one costs no simulated delay.
  if (level != 100 && level != 101) return ERROR_INVALID_LEVEL;
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* asked = nullptr;
  // An unnamed server is allowed even when the model has no local computer. Then `asked` stays
  // null and no host faults apply.
  if (!Strip(server).empty() || model->FindHost(server)) {
    asked = OX_SIM_HOST(model, server, "NetServerEnum", ERROR_BAD_NETPATH, code);
    if (!asked) return code;
  }
  std::vector<SERVER_INFO_101> all;
  uint32_t limit = 0;
  // SV_TYPE_ALL has every bit set, the domain bit included, so it is excluded by name and lists
  // servers.
  if (serverType != SV_TYPE_ALL && (serverType & SV_TYPE_DOMAIN_ENUM)) {
    for (const OxSimDomain& d : model->domains) {
      SERVER_INFO_101 r;
      r.sv101_name = d.name;
      r.sv101_type = SV_TYPE_DOMAIN_ENUM;
      all.push_back(std::move(r));
    }
  } else {
    // Without a domain name, the asked computer's own domain is listed.
    OxWString name = domainName.empty() && asked ? asked->domain : domainName;
    const OxSimDomain* domain = model->FindDomain(name);
    if (!domain) return ERROR_NO_BROWSER_SERVERS_FOUND;
    if (Fault(domain->faults, "NetServerEnum", [this](int64_t ms) { Delay(ms); }, code)) return code;
    for (const OxSimHost& h : model->hosts)
      if (model->FindDomain(h.domain) == domain && (h.type & serverType)) all.push_back(ServerInfo(h));
    // Only server lists are cut by this limit. For the list of domains it stays 0, which Page
    // takes as no limit.
    limit = domain->serverEnumLimit;
  }
  if (level == 100)
    for (auto& r : all) r = SERVER_INFO_101{r.sv101_platform_id, r.sv101_name, 0, 0, 0, {}};
  // The browser list has no resume position: a cut list stays cut.
  DWORD total = static_cast<DWORD>(all.size());
  // With a limit of 50 and 80 servers the caller gets 50 records, a total of 80 and
  // ERROR_MORE_DATA. The handle is set to 0, so a second call would return the same 50.
  NET_API_STATUS status = Page(std::move(all), limit, prefMaxLen, out, totalEntries, nullptr);
  totalEntries = total;
  if (resumeHandle) *resumeHandle = 0;
  return status;
}

NET_API_STATUS OxSimulatedWinNet::WkstaGetInfo(const OxWString& server, DWORD level, WKSTA_INFO_102& out) {
  if (level != 100 && level != 101 && level != 102) return ERROR_INVALID_LEVEL;
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* host = OX_SIM_HOST(model, server, "NetWkstaGetInfo", ERROR_BAD_NETPATH, code);
  if (!host) return code;
  // The widest record is used for all three levels. Fields above the requested level keep their
  // defaults.
  out = WKSTA_INFO_102{};
  out.wki102_computername = host->name;
  out.wki102_langroup = host->domain;
  out.wki102_ver_major = host->versionMajor;
  out.wki102_ver_minor = host->versionMinor;
  if (level >= 101) out.wki102_lanroot = host->lanroot;
  if (level == 102) out.wki102_logged_on_users = host->loggedOnUsers;
  return NERR_Success;
}

NET_API_STATUS OxSimulatedWinNet::ServerGetInfo(const OxWString& server, DWORD level, SERVER_INFO_101& out) {
  if (level != 100 && level != 101) return ERROR_INVALID_LEVEL;
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* host = OX_SIM_HOST(model, server, "NetServerGetInfo", ERROR_BAD_NETPATH, code);
  if (!host) return code;
  out = ServerInfo(*host);
  return NERR_Success;
}

NET_API_STATUS OxSimulatedWinNet::GetDCName(const OxWString& server, const OxWString& domainName, OxWString& dcName) {
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* asked = nullptr;
  if (!Strip(server).empty() || model->FindHost(server)) {
    asked = OX_SIM_HOST(model, server, "NetGetDCName", ERROR_BAD_NETPATH, code);
    if (!asked) return code;
  }
  // An empty domain name means the domain of the asked computer.
  const OxSimDomain* domain = model->FindDomain(domainName.empty() && asked ? asked->domain : domainName);
  if (!domain || domain->workgroup) return NERR_DCNotFound;
  // The domain's fault is applied after that of the asked host, so if both carry a delay the two
  // add up.
  if (Fault(domain->faults, "NetGetDCName", [this](int64_t ms) { Delay(ms); }, code)) return code;
  // A controller named in the file wins and is returned as written, without a check that such a
  // host exists or can be reached.
  if (!domain->dcName.empty()) {
    dcName = domain->dcName;
    return NERR_Success;
  }
  for (const OxSimHost& h : model->hosts) {
    // Domains are compared by the address of their entry in the model, so a host may name its
    // domain in whatever form FindDomain accepts.
    if (h.primary && model->FindDomain(h.domain) == domain && !h.unreachable) {
      dcName = u"\\\\" + h.name;
      return NERR_Success;
    }
  }
  return NERR_DCNotFound;
}

// Works like GetDCName, but takes any reachable controller, primary or backup, and returns the
// first in the model's order. Its error codes differ as well: ERROR_NO_SUCH_DOMAIN and
// ERROR_NO_LOGON_SERVERS.
NET_API_STATUS OxSimulatedWinNet::GetAnyDCName(const OxWString& server, const OxWString& domainName,
                                               OxWString& dcName) {
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* asked = nullptr;
  if (!Strip(server).empty() || model->FindHost(server)) {
    asked = OX_SIM_HOST(model, server, "NetGetAnyDCName", ERROR_BAD_NETPATH, code);
    if (!asked) return code;
  }
  const OxSimDomain* domain = model->FindDomain(domainName.empty() && asked ? asked->domain : domainName);
  if (!domain || domain->workgroup) return ERROR_NO_SUCH_DOMAIN;
  if (Fault(domain->faults, "NetGetAnyDCName", [this](int64_t ms) { Delay(ms); }, code)) return code;
  if (!domain->anyDcName.empty()) {
    dcName = domain->anyDcName;
    return NERR_Success;
  }
  for (const OxSimHost& h : model->hosts) {
    if (IsController(h) && model->FindDomain(h.domain) == domain && !h.unreachable) {
      dcName = u"\\\\" + h.name;
      return NERR_Success;
    }
  }
  return ERROR_NO_LOGON_SERVERS;
}

NET_API_STATUS OxSimulatedWinNet::UserEnum(const OxWString& server, DWORD filter, DWORD prefMaxLen,
                                           std::vector<USER_INFO_0>& out, DWORD& totalEntries, DWORD* resumeHandle) {
  constexpr DWORD kKnownFilters = 0x01 | 0x02 | 0x08 | 0x10 | 0x20;
  // Any bit outside the known set is refused. Known filters without the normal-account bit pass
  // and give an empty list.
  if (filter & ~kKnownFilters) return ERROR_INVALID_PARAMETER;
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* host = OX_SIM_HOST(model, server, "NetUserEnum", ERROR_BAD_NETPATH, code);
  if (!host) return code;
  std::vector<USER_INFO_0> all;
  uint32_t page = 0;
  bool normal = filter == 0 || (filter & FILTER_NORMAL_ACCOUNT);
  // A controller lists its domain's users with the domain's page size. Other hosts list their own
  // accounts, without a page limit.
  const OxSimDomain* domain = IsController(*host) ? model->FindDomain(host->domain) : nullptr;
  if (domain) {
    page = domain->userPage;
    if (normal)
      for (const OxWString& u : domain->users) all.push_back({u});
  } else if (normal) {
    for (const auto& [sid, account] : host->accounts)
      if (account.use == SidTypeUser) all.push_back({account.name});
  }
  return Page(std::move(all), page, prefMaxLen, out, totalEntries, resumeHandle);
}

UCHAR OxSimulatedWinNet::NetbiosReset(UCHAR lana, UCHAR, UCHAR) {
  if (lana != 0) return NRC_BRIDGE;
  Model model = Snapshot();
  uint32_t code = 0;
  // The fault is read from the local computer's entry. If the model has none, the reset succeeds.
  if (const OxSimHost* local = model->FindHost({}))
    if (Fault(local->faults, "Netbios", [this](int64_t ms) { Delay(ms); }, code)) return static_cast<UCHAR>(code);
  return NRC_GOODRET;
}

UCHAR OxSimulatedWinNet::NetbiosFindName(UCHAR lana, const UCHAR (&name)[NCBNAMSZ], std::vector<OxNetbiosNode>& nodes,
                                         bool& group) {
  if (lana != 0) return NRC_BRIDGE;
  Model model = Snapshot();
  nodes.clear();
  group = false;
  for (const OxSimHost& h : model->hosts) {
    // All 16 bytes must be equal, suffix included, so one name with two suffixes counts as two
    // names.
    auto held = std::find_if(h.netbios.begin(), h.netbios.end(),
                             [&](const OxSimNetbiosName& n) { return std::equal(n.name.begin(), n.name.end(), name); });
    // A holder that is unreachable or has no address stays silent, as it would on a real network.
    if (held == h.netbios.end() || h.unreachable || h.addresses.empty()) continue;
    uint32_t code = 0;
    if (Fault(h.faults, "Netbios", [this](int64_t ms) { Delay(ms); }, code)) return static_cast<UCHAR>(code);
    // One holder with the name as a group name makes the whole answer a group. Each answering host
    // adds one node, with its first address.
    group = group || held->group;
    nodes.push_back({h.addresses.front()});
  }
  // Nobody answering looks like a time-out to the caller, since no server is there to say that the
  // name is unknown.
  return nodes.empty() ? NRC_CMDTMO : NRC_GOODRET;
}

DWORD OxSimulatedWinNet::OpenNeighbourhood(DWORD scope, DWORD, DWORD, const NETRESOURCEW* container,
                                           std::unique_ptr<OxWNetEnumeration>& out) {
  Model model = Snapshot();
  uint32_t code = 0;
  if (const OxSimHost* local = model->FindHost({}))
    if (Fault(local->faults, "WNetOpenEnumW", [this](int64_t ms) { Delay(ms); }, code)) return code;
  std::vector<NETRESOURCEW> items;
  // Other scopes give an empty enumeration. Here each call opens one level of the tree: no
  // container gives the provider, the provider its domains, and a domain its servers.
  if (scope == RESOURCE_GLOBALNET) {
    if (!container) {
      items.push_back(OxWNetContainer(RESOURCEDISPLAYTYPE_NETWORK, model->provider, model->provider));
    } else if (!(container->dwUsage & RESOURCEUSAGE_CONTAINER)) {
      return ERROR_NOT_CONTAINER;
    } else if (container->lpRemoteName.ICompare(model->provider) == 0) {
      for (const OxSimDomain& d : model->domains)
        if (d.inNeighbourhood) items.push_back(OxWNetContainer(RESOURCEDISPLAYTYPE_DOMAIN, d.name, model->provider));
    } else if (const OxSimDomain* d = model->FindDomain(container->lpRemoteName)) {
      for (const OxSimHost& h : model->hosts)
        if (model->FindDomain(h.domain) == d)
          items.push_back(OxWNetContainer(RESOURCEDISPLAYTYPE_SERVER, u"\\\\" + h.name, model->provider, h.comment));
    } else if (!model->FindHost(container->lpRemoteName)) {
      return ERROR_BAD_NETPATH;
    }
  }
  // A known computer used as a container also ends here and gives an empty list, so it opens
  // without error and shows nothing below it.
  out = std::make_unique<OxWNetListEnumeration>(std::move(items));
  return 0;
}

HRESULT OxSimulatedWinNet::WmiConnectServer(const OxWString& server, const OxWString& ns, const OxWString&,
                                            const OxWString&, std::unique_ptr<OxWbemServices>& out) {
  Model model = Snapshot();
  uint32_t code = 0;
  // A dot means the local computer, which the model looks up by the empty name.
  const OxWString name = server == u"." ? OxWString() : server;
  const OxSimHost* host = OX_SIM_HOST(model, name, "WMI", static_cast<uint32_t>(HRESULT_RPC_S_SERVER_UNAVAILABLE), code);
  if (!host) {
    // The description is set for the caller to fetch after the failure, as COM does with its error
    // object.
    SetComErrorDescription(FormatSystemMessage(code));
    return static_cast<HRESULT>(code);
  }
  if (ns.ICompare(u"root\\cimv2") != 0) return WBEM_E_INVALID_NAMESPACE;
  const OxSimDomain* domain = model->FindDomain(host->domain);
  // The DNS name of the domain is preferred, and the host's own domain text is used when the
  // domain is unknown or has none.
  ComputerSystem cs{host->name, domain && !domain->dnsName.empty() ? domain->dnsName : host->domain,
                    host->consoleUserNull, host->consoleUser};
  out = std::make_unique<CimServices>(std::move(cs));
  return S_OK;
}

LONG OxSimulatedWinNet::RegConnectRegistry(const OxWString& machine, OxRootKey root, HKEY& out) {
  if (root != HKEY_USERS && root != HKEY_LOCAL_MACHINE) return ERROR_INVALID_PARAMETER;
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* host = OX_SIM_HOST(model, machine, "RegConnectRegistryW", ERROR_BAD_NETPATH, code);
  if (!host) return static_cast<LONG>(code);
  // HKEY_LOCAL_MACHINE opens as a key without subkeys, so a caller can test the connection but
  // finds nothing to list.
  out = std::make_unique<ListKey>(root == HKEY_USERS ? host->hku : std::vector<OxWString>{});
  return 0;
}

DWORD OxSimulatedWinNet::LookupAccountSid(const OxWString& system, const SID& sid, OxWString& name, OxWString& domain,
                                          SID_NAME_USE& use) {
  Model model = Snapshot();
  uint32_t code = 0;
  const OxSimHost* host = OX_SIM_HOST(model, system, "LookupAccountSidW", RPC_S_SERVER_UNAVAILABLE, code);
  if (!host) return code;
  OxWString text;
  if (!ConvertSidToStringSidW(&sid, &text)) return ERROR_INVALID_PARAMETER;
  // The lookups below compare exactly, so the text is brought to one case first.
  text.ToUpper();
  static const std::map<std::u16string, OxSimAccount> kWellKnown = {
      {u"S-1-5-18", {u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup}},
      {u"S-1-5-19", {u"LOCAL SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup}},
      {u"S-1-5-20", {u"NETWORK SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup}},
      {u"S-1-1-0", {u"Everyone", u"", SidTypeWellKnownGroup}},
  };
  // The order decides when a SID appears more than once: the well-known ones first, then the
  // host's own accounts, then the domains as they stand in the model. The first match wins.
  const OxSimAccount* found = nullptr;
  if (auto it = kWellKnown.find(text); it != kWellKnown.end()) found = &it->second;
  if (!found)
    if (auto it = host->accounts.find(text); it != host->accounts.end()) found = &it->second;
  // Every domain of the file trusts every other.
  for (size_t i = 0; !found && i < model->domains.size(); ++i)
    if (auto it = model->domains[i].accounts.find(text); it != model->domains[i].accounts.end()) found = &it->second;
  if (!found) return ERROR_NONE_MAPPED;
  name = found->name;
  domain = found->domain;
  use = found->use;
  return 0;
}

#undef OX_SIM_HOST

}  // namespace oxwin
