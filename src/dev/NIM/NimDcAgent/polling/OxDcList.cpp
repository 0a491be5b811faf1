/*
 * Keeps a map of domain controllers, fed from a file and from repeated discovery, and a polling
 * thread for each enabled one. Both sources put their records in the map and, when enabled, in the
 * pending list, and StartPendingThreads alone turns pending records into running threads. It
 * starts them with lock_ held and after a look at stopping_, while Stop sets that flag before it
 * takes the same lock, so no thread can start once Stop has emptied the list. Calls to the
 * network, the User Service and the disk are made without the lock, on local copies.
 */
#include "dev/NIM/NimDcAgent/polling/OxDcList.h"

#include "dev/NIM/NimDcAgent/polling/OxDcConfigFile.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/NimDcAgent/polling/OxUserServiceDirectory.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "platform/comm/OxCommException.h"
#include "platform/foundation/OxFile.h"

#include <cstdio>
#include "platform/net/OxUser.h"

using OxPollingText::Safe;

// DiscoverInterval is widened to 64 bits before it becomes milliseconds: 86400 gives 86,400,000,
// but in 32 bits the product would wrap from 4,294,968 seconds on.
OxDcList::OxDcList(const OxDcAgentSettings& settings, std::string fileName, const OxDcPollingParams& params,
                   std::unique_ptr<OxNTDomains> domains, std::shared_ptr<OxUserServiceDirectory> directory)
    : sleeper_(static_cast<int64_t>(params.DiscoverInterval) * 1000),
      fileName_(std::move(fileName)),
      settings_(settings),
      params_(params),
      domains_(domains ? std::move(domains) : std::make_unique<OxNTDomainsWinImpl>()),
      directory_(directory ? std::move(directory) : std::make_shared<OxUserServiceDirectory>()) {
  domainSet_.reserve(100);
  stopEvent_.Reset();
}

OxDcList::~OxDcList() {
  Stop();
  // Run works on the members of this object, so its thread must have ended before they are
  // destroyed.
  WaitForThread();
}

std::unique_ptr<OxDcThread> OxDcList::CreateThread(const OxDcObject& record) {
  return std::make_unique<OxDcThread>(record, settings_, params_);
}

void OxDcList::Load() {
  ReadConfigFile();
  StartPendingThreads();
}

void OxDcList::Run() {
  try {
    Load();
    while (!stopping_.load()) {
      DiscoverControllers();
      if (stopping_.load()) break;
      // A failed write leaves the previous file; changed stays set and the next pass
      // writes again.
      if (changed_.load() && WriteConfigFile()) changed_.store(false);
      // Counted after the write attempt, so whoever sees the count rise can already look at the
      // file. A pass cut short by Stop is neither written nor counted.
      discoveries_.fetch_add(1);
      sleeper_.Sleep();
    }
  } catch (const std::exception& e) {
    // An exception ends discovery for good; controller threads started earlier are left running
    // until Stop.
    OxNimLogEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                  std::string("Domain controller discovery ended: ") + Safe(std::string_view(e.what())));
  }
}

void OxDcList::Stop() {
  // The flag comes before the event and the lock, so that whichever wait or lock Run leaves next,
  // it finds the flag set and starts nothing more.
  stopping_.store(true);
  if (!stopEvent_.Posted()) stopEvent_.Post();
  {
    OxCriticalSectionLock hold(lock_);
    // All threads are told to stop before the first join, so their endings overlap instead of
    // adding up.
    for (auto& thread : threads_) thread->Stop();
    for (auto& thread : threads_) thread->WaitForThread();
    threads_.clear();
  }
  sleeper_.Wakeup();
}

bool OxDcList::ReadConfigFile() {
  FILE* file = std::fopen(fileName_.c_str(), "rb");
  if (file == nullptr) {
    OX_NIM_DC_TRACE("The file '" + Safe(fileName_) + "' was not opened\n");
    return true;
  }
  // One bounded read: a file that grows or changes meanwhile is taken as far as read.
  std::string text(OxDcConfigFile::kMaxFileBytes, '\0');
  const size_t got = std::fread(text.data(), 1, text.size(), file);
  text.resize(got);
  // Reading one byte more tells a file of exactly kMaxFileBytes, which is complete, from a longer
  // one. ferror comes after this so that it covers both reads, and before fclose, which ends the
  // use of the stream.
  const bool truncated = got == OxDcConfigFile::kMaxFileBytes && std::fgetc(file) != EOF;
  const bool readFailed = std::ferror(file) != 0;
  const bool closed = std::fclose(file) == 0;

  const OxDcConfigFile::ParseResult parsed = OxDcConfigFile::Parse(text);
  auto logError = [&](const std::string& what) {
    OxNimLogEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                  "Error reading Config File: " + Safe(fileName_) + what);
  };
  for (const std::string& line : parsed.erroneous) logError(" Erroneous Entry: " + Safe(line));
  if (parsed.tooManyRecords) {
    logError(" more than " + std::to_string(OxDcConfigFile::kMaxRecords) + " controllers; the rest is ignored");
  }
  if (truncated) logError(" larger than " + std::to_string(OxDcConfigFile::kMaxFileBytes) + " bytes; the rest is ignored");
  if (readFailed) logError(" read failed; the rest is ignored");
  {
    OxCriticalSectionLock hold(lock_);
    for (const OxDcObject& record : parsed.records) {
      // Keyed by name in a multimap, so a controller listed under two domains keeps both records.
      // Disabled ones go into the map too, where discovery finds them and leaves them off.
      controllers_.emplace(record.GetController(), record);
      if (record.IsEnabled()) pending_.push_back(record);
    }
  }
  if (!closed) {
    OX_NIM_DC_TRACE("The file '" + Safe(fileName_) + "' was not closed\n");
    return false;
  }
  return true;
}

bool OxDcList::WriteConfigFile() {
  // Works on a copy, so the lock is free during the disk write. Records skipped by Format stay in
  // the map and keep their threads.
  const std::vector<OxDcObject> records = GetRecords();
  size_t skipped = 0;
  const std::string text = OxDcConfigFile::Format(records, &skipped);
  if (skipped != 0) {
    OX_NIM_DC_TRACE("WriteConfigFile: " + std::to_string(skipped) +
                    " controllers with names the file cannot hold are not written\n");
  }
  if (!OxFileSystem::WriteFileAtomically(fileName_, text)) {
    OX_NIM_DC_TRACE("Error on write file: " + Safe(fileName_) + " text: " + std::to_string(records.size()) +
                    " controllers\n");
    return false;
  }
  return true;
}

void OxDcList::ListDomainsThroughUserService() {
  uint32_t result = 0;
  std::vector<OxWString> children;
  do {
    // False on the first round, since result starts at 0; only an unreachable service leads to the
    // wait. Stop posts the event to end that wait early, and the check below then returns before
    // another call.
    if (result == OxCommCode::kDirectoryUnreachable) {
      OX_NIM_DC_TRACE("Could not connect to User Service");
      stopEvent_.Wait(kUserServiceRetryMillis);
    }
    if (stopping_.load()) return;
    children.clear();
    result = directory_->GetChildren(u"WinNT://", children);
  } while (result == OxCommCode::kDirectoryUnreachable);
  if (stopping_.load()) return;
  // Any other error is not retried here: the domain set stays empty for this pass and the next
  // discovery asks again.
  if (result != 0) {
    OxNimLogEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                  "Error Retrieving Domains.  Error Code: " + std::to_string(result) + "\n");
    return;
  }
  OxCriticalSectionLock hold(lock_);
  for (const OxWString& child : children) {
    OxWString domain = OxDirectoryPath(child).GetLastName();
    if (!domain.empty()) domainSet_.insert(std::move(domain));
  }
}

void OxDcList::DiscoverControllers() {
  {
    OxCriticalSectionLock hold(lock_);
    // Emptied first, so a listing that fails does not leave the domains of the previous pass to be
    // searched again.
    domainSet_.clear();
  }
  if (!params_.UseUserService) {
    std::unordered_set<OxWString, OxWStringHasher> found;
    // Fills a local set because the enumeration runs without the lock, then moves it in under the
    // lock.
    domains_->GetDomains(found);
    OxCriticalSectionLock hold(lock_);
    domainSet_ = std::move(found);
  } else {
    ListDomainsThroughUserService();
  }
  if (stopping_.load()) return;
  std::vector<OxWString> domainNames;
  {
    OxCriticalSectionLock hold(lock_);
    // The names are copied so that the controller lookups below, which go through domains_ in both
    // modes, do not hold up PrintSelf or Stop on the lock.
    domainNames.assign(domainSet_.begin(), domainSet_.end());
  }
  for (const OxWString& domain : domainNames) {
    if (stopping_.load()) break;
    std::vector<OxWString> controllers;
    domains_->GetDcForDomain(domain, controllers);
    for (const OxWString& controller : controllers) AddDiscoveredController(controller, domain);
  }
  StartPendingThreads();
}

void OxDcList::AddDiscoveredController(const OxWString& controller, const OxWString& domain) {
  OxDcObject record(controller, domain);
  OxCriticalSectionLock hold(lock_);
  // Looks at every record of that name, since the domain decides too. With (B, D) known as off,
  // finding (B, D) again changes nothing, while (B, F) is added as a new enabled record.
  auto [first, last] = controllers_.equal_range(controller);
  for (auto it = first; it != last; ++it) {
    if (it->second == record) return;  // a disabled record keeps the controller disabled
  }
  controllers_.emplace(controller, record);
  pending_.push_back(record);
  changed_.store(true);
}

void OxDcList::StartPendingThreads() {
  OxCriticalSectionLock hold(lock_);
  size_t started = 0;
  for (; started < pending_.size(); ++started) {
    if (stopping_.load()) break;
    auto thread = CreateThread(pending_[started]);
    // The list owns the thread through a unique_ptr and joins it in Stop, so the thread must not
    // delete itself.
    thread->SetDestroySelfWhenFinished(false);
    thread->Start();
    threads_.push_back(std::move(thread));
  }
  // Removes just the records whose threads were started, so a later call does not start them
  // twice; those passed over because of a stop remain.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(started));
}

std::vector<OxDcObject> OxDcList::GetRecords() {
  OxCriticalSectionLock hold(lock_);
  std::vector<OxDcObject> records;
  records.reserve(controllers_.size());
  for (const auto& [name, record] : controllers_) records.push_back(record);
  return records;
}

size_t OxDcList::GetThreadCount() {
  OxCriticalSectionLock hold(lock_);
  return threads_.size();
}

std::vector<uint64_t> OxDcList::GetPassCounts() {
  OxCriticalSectionLock hold(lock_);
  std::vector<uint64_t> counts;
  for (auto& thread : threads_) counts.push_back(thread->GetPassCount());
  return counts;
}

// Level 0 prints the heading only, levels 1 and 2 add the counts and the controllers, and level 3
// adds the enabled flags, the domains and each thread's own output.
void OxDcList::PrintSelf(std::ostream& out, int level) {
  out << "OxDcList:\n";
  if (level < 1) return;
  OxCriticalSectionLock hold(lock_);
  out << "\tDc Map Number of Entries: " << controllers_.size() << "\n"
      << "\tDc Threads Number of Entries: " << threads_.size() << "\n"
      << "\tDomain list Number of Entries: " << domainSet_.size() << "\n\n"
      << "Dc Map:\n";
  for (const auto& [name, record] : controllers_) {
    out << "\tDC: " << Safe(record.GetController()) << "\tDomain: " << Safe(record.GetDomain());
    if (level >= 3) out << (record.IsEnabled() ? "\t enabled" : "\t disabled");
    out << "\n";
  }
  out << "\n";
  if (level < 3) return;
  out << "Domain list:\n";
  for (const OxWString& domain : domainSet_) out << "\t" << Safe(domain) << "\n";
  out << "\n" << "DC Threads:\n";
  for (auto& thread : threads_) thread->PrintSelf(out, level);
  out << "\n";
}
