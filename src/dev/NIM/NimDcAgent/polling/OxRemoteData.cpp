/*
 * Turns the sessions a domain controller reports into address-to-user entries of the agent's user
 * map, in two stages. A pass empties the queue, enumerates the sessions, resolves and filters
 * them, and queues the positions of the accepted ones. CommitEntries then applies the "$" rules
 * and inserts what is left, so the pending count can exceed the number of entries that reach the
 * map. The queue holds indices into the kept batches, so both are filled and emptied together. A
 * stop flag, polled during enumeration and before each session, ends a pass early.
 */
#include "dev/NIM/NimDcAgent/polling/OxRemoteData.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <mutex>

#include "dev/NIM/NimDcAgent/polling/OxDcDirService.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/NimDcAgent/polling/OxWorkstationIpMap.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxThread.h"
#include "platform/net/OxDnsCache.h"
#include "platform/net/OxInetAddress.h"
#include "platform/winnet/OxWinApi.h"

using OxPollingText::Safe;
using OxPollingText::Tid;

namespace {
// The stop test is a plain function with an untyped argument, so self must be the OxRemoteData
// that Enumerate passes along with it.
bool StopTestOf(void* self) { return static_cast<OxRemoteData*>(self)->IsStopping(); }

// Traces " Wks: <client> is ignored as <why>" with the thread prefix.
void TraceIgnored(const OxWString& client, const char* why) {
  OX_NIM_DC_TRACE(Tid() + " Wks: " + Safe(client) + " is ignored as " + why);
}
}  // namespace

// IgnoreRepeats works the other way round from what its name suggests: when on, every session is
// processed in each pass; when off, ProcessSession skips the ones an earlier pass has seen.
OxRemoteData::OxRemoteData(OxWString domain, const OxDcPollingParams& params)
    : params_(params), processEverySession_(params.IgnoreRepeats), domain_(std::move(domain)) {}

void OxRemoteData::PrintSelf(std::ostream& out, int level) {
  if (level < 3) return;
  out << "\n" << "\t\tDomain: " << Safe(domain_) << " Thread Id: " << OxThread::ThisThreadId() << "\n";
}

// With VerifyUserDomain on and no directory service, nothing is registered here, and AcceptsMember
// then rejects every user.
void OxRemoteData::Init() {
  if (!params_.VerifyUserDomain) return;
  if (OxDcDirService* directory = OxDcDirService::Itself()) directory->AddDomain(domain_);
}

// Nothing in this class clears the flag again, so a stopped object stays stopped: a later pass
// returns before its first session.
void OxRemoteData::Stop() { stopping_.store(true); }

uint32_t OxRemoteData::GetOneUser(const OxWString&, OxWString&, OxWString&) { return kUserNotFound; }

void OxRemoteData::Enumerate(const OxWString& server, const OxWString& domain, std::vector<OxSessionRecord>& sessions) {
  EnumerateSessions(server, domain, sessions, &StopTestOf, this);
}

void OxRemoteData::GetAllUsers(const OxWString& server, const OxWString& domain) {
  OX_NIM_DC_TRACE(Tid() + " OxRemoteData::GetAllUsers (" + Safe(server) + ", " + Safe(domain) + ")");
  // Entries of an earlier pass that was never committed are dropped here, so two passes in a row
  // do not queue a session twice.
  ClearPending();
  std::vector<OxSessionRecord> sessions;
  Enumerate(server, domain, sessions);
  OX_NIM_DC_TRACE(Tid() + " Number of entries: " + std::to_string(sessions.size()) + " OxRemoteData::GetAllUsers");
  ProcessSessions(std::move(sessions), server, domain);
}

bool OxRemoteData::AcceptsMember(const OxWString& domain, const OxWString& user) const {
  if (!params_.VerifyUserDomain) return true;
  OxDcDirService* directory = OxDcDirService::Itself();
  // Only a definite membership answer accepts the user. A missing service, or a domain whose user
  // list cannot be read, rejects.
  return directory != nullptr && directory->IsMember(domain, user) == OxDomainUsers::kMember;
}

void OxRemoteData::ProcessSessions(std::vector<OxSessionRecord>&& sessions, const OxWString& server,
                                   const OxWString& domain) {
  // This reference keeps the list alive for the whole pass, so the raw pointers handed to
  // ProcessSession stay valid even if another list is installed meanwhile.
  const std::shared_ptr<const OxNimIgnoreList> ignore = OxNimIgnoreList::Itself();
  // An empty list ignores nothing: its look-ups are skipped.
  const bool ignoresUsers = ignore && ignore->GetUserCount() != 0;
  const bool ignoresAddresses = ignore && ignore->GetIgnoredAddressCount() != 0;
  // Read once, so that all sessions of the pass are measured against the same moment.
  const uint32_t now = OxClock::NowSeconds();
  OxWorkstationIpMap* cache = OxWorkstationIpMap::Itself();
  pending_.reserve(pending_.size() + sessions.size());
  // The records stay where they are: the queue holds their places (no string is copied
  // or moved per session) and the batch keeps them and the domain until it is emptied.
  const uint32_t batchIndex = static_cast<uint32_t>(batches_.size());
  batches_.push_back(Batch{std::move(sessions), domain});
  // Bound only after push_back, which may move the batches. Nothing in the loop adds a batch, so
  // the reference holds until the end.
  std::vector<OxSessionRecord>& records = batches_.back().sessions;
  // The sessions go block by block: the workstation map answers a block's names in one
  // look-up (one lock, overlapping memory accesses); a name it lacks goes through
  // ResolveWorkstation when its session comes, so a name resolved earlier in the pass
  // is found there as before.
  std::array<uint32_t, kLookupBlock> cached;
  std::bitset<kLookupBlock> inCache;
  for (size_t start = 0; start < records.size(); start += kLookupBlock) {
    // The last block may be short: 702 sessions give blocks of 256, 256 and 190.
    const size_t count = std::min(kLookupBlock, records.size() - start);
    inCache.reset();
    if (cache != nullptr) {
      cache->FindAddresses(
          count, [&](size_t i) -> const OxWString& { return records[start + i].client; },
          [&](size_t i, uint32_t address) {
            cached[i] = address;
            // The bit, not the address, says that the map knew the name: cached[i] is unset until
            // then, and a stored address may itself be 0.
            inCache.set(i);
          });
    }
    for (size_t i = 0; i < count; ++i) {
      // Sessions queued before the stop remain queued, and a later CommitEntries still inserts
      // them.
      if (stopping_.load()) return;
      // The user's characters are read by the ignore list's hash a few sessions on.
      if (i + kPrefetchAhead < count) __builtin_prefetch(records[start + i + kPrefetchAhead].user.data());
      const PendingEntry place{0, batchIndex, static_cast<uint32_t>(start + i)};
      ProcessSession(records[start + i], inCache.test(i) ? &cached[i] : nullptr, now, server, domain, place,
                     ignoresUsers ? ignore.get() : nullptr, ignoresAddresses ? ignore.get() : nullptr);
    }
  }
  OX_NIM_DC_TRACE(Tid() + " Leave OxRemoteData::GetAllUsers");
  lastPassEnd_ = OxClock::NowSeconds();
}

void OxRemoteData::ProcessSession(OxSessionRecord& session, const uint32_t* cachedAddress, uint32_t now,
                                  const OxWString& server, const OxWString& domain, const PendingEntry& place,
                                  const OxNimIgnoreList* ignoreUsers, const OxNimIgnoreList* ignoreAddresses) {
  // With IgnoreRepeats off, a session already open when the previous pass ended was
  // seen then.
  if (!processEverySession_ &&
      static_cast<int64_t>(lastPassEnd_) + static_cast<int64_t>(session.activeTime) > static_cast<int64_t>(now)) {
    // The session opened at now - activeTime and is skipped if that lies before the last pass end.
    // With a pass end of 1000 and now 1060, an activeTime of 100 gives 1100 > 1060 and is skipped,
    // while 30 gives 1030 and goes on. The 64-bit sum cannot wrap. Before the first completed pass
    // lastPassEnd_ is 0, which lets through any session not older than the clock's own count.
    return;
  }
  uint32_t address = cachedAddress != nullptr ? *cachedAddress : 0;
  if (cachedAddress == nullptr && !ResolveWorkstation(session.client, address)) {
    TraceIgnored(session.client, "IP for this could not be found");
    return;
  }
  // Zero is tested apart from a failed look-up because the workstation map can hold a name with
  // address 0.
  if (address == 0) {
    TraceIgnored(session.client, "IP is 0");
    return;
  }
  if (ignoreAddresses != nullptr && ignoreAddresses->IsIgnoredAddress(address)) {
    TraceIgnored(session.client, "IP is in Ignore list");
    return;
  }
  if (session.user.empty()) {
    TraceIgnored(session.client, "username is empty");
    return;
  }
  OX_NIM_DC_TRACE(Tid() + " wk: " + Safe(session.client) + " ip: " + OxInetAddress(address).ToString() +
                  " user: " + Safe(session.user) + " domain: " + Safe(domain) + " server " + Safe(server));
  if (ignoreUsers != nullptr && ignoreUsers->IsIgnored(session.user, session.client)) {
    TraceIgnored(session.client, "username or wks & username is in Ignore list");
    return;
  }
  // Membership is asked for domain_, the name Init registered, while the domain argument serves
  // the trace and the queued batch.
  if (!AcceptsMember(domain_, session.user)) {
    OX_NIM_DC_TRACE(Tid() + " User Not Domain Member.  User: " + Safe(session.user) + " Domain: " + Safe(domain) +
                    " Server: " + Safe(server));
    return;
  }
  pending_.push_back(PendingEntry{address, place.batch, place.record});
}

void OxRemoteData::CommitEntries() {
  OxNimAgent* agent = OxNimAgent::Itself();
  // Without a collector there is no map to insert into or lock to take, so the queue is emptied
  // instead of being kept for a later commit.
  if (agent == nullptr || agent->GetCollector() == nullptr) {
    if (!pending_.empty()) {
      OX_NIM_DC_TRACE(Tid() + " OxRemoteData::CommitEntries: no user map, " + std::to_string(pending_.size()) +
                      " entries dropped");
    }
    ClearPending();
    return;
  }
  {
    // The inner scope releases the lock before ClearPending frees the records and their strings.
    OxCriticalSectionLock hold(agent->GetMapLock());
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (i + kPrefetchAhead < pending_.size()) __builtin_prefetch(GetPendingSession(i + kPrefetchAhead).user.data());
      InsertSession(pending_[i].address, GetPendingSession(i), GetPendingDomain(i));
    }
  }
  ClearPending();
}

// Both go together: an entry left behind would index into a batch that no longer exists.
void OxRemoteData::ClearPending() {
  pending_.clear();
  batches_.clear();
}

void OxRemoteData::InsertSession(uint32_t address, const OxSessionRecord& session, const OxWString& domain) {
  // A "$" anywhere in the name counts, not just one at the end. AllDollarSign is tested first and
  // drops the session without asking the workstation, so IgnoreDollarSign matters only when it is
  // off.
  if (session.user.find(u'$') != OxWString::npos) {
    OX_NIM_DC_TRACE(Tid() + " Special Chars Found");
    if (params_.AllDollarSign) {
      OX_NIM_DC_TRACE(Tid() + " All Dollar Sign wkstn: " + Safe(session.client) + ", username: " + Safe(session.user) +
                      ", domain: " + Safe(domain));
      return;
    }
    if (RemoveDollarSign(session.client, session.user)) return;
  } else {
    OX_NIM_DC_TRACE(Tid() + " New Entry");
  }
  if (OxNimAgent* agent = OxNimAgent::Itself()) {
    agent->AddUser(address, session.user, domain, OxNimAgentType::DC, entryTimeout_);
  }
}

// True means the session is to be dropped, because the account is the workstation's own. Each
// failure answers false and so keeps the session.
bool OxRemoteData::RemoveDollarSign(const OxWString& client, const OxWString& user) {
  if (!params_.IgnoreDollarSign) return false;
  // The caller has found a "$", so the name is not empty and size() - 1 cannot wrap. For "wks1$"
  // the candidate is "wks1", which matches a reported "WKS1" because case is ignored.
  const OxWString candidate = user.substr(0, user.size() - 1);
  OxWString computerName;
  const uint32_t code = AskComputerName(client, computerName);
  const std::string tid = "tid " + std::to_string(OxThread::ThisThreadId());
  if (code != 0) {
    OX_NIM_DC_TRACE(tid + " OxRemoteData::RemoveDollarSign : error, NetWkstaGetInfo ecode: " + std::to_string(code));
    return false;
  }
  const bool match = computerName.ICompare(candidate) == 0;
  OX_NIM_DC_TRACE(tid + " OxRemoteData::RemoveDollarSign : wksta: " + Safe(computerName) + " user: " +
                  Safe(candidate) + " success: " + (match ? "1" : "0"));
  return match;
}

bool OxRemoteData::ResolveWorkstation(const OxWString& client, uint32_t& addressOut) {
  OxWorkstationIpMap* cache = OxWorkstationIpMap::Itself();
  if (cache != nullptr && cache->FindAddress(client, addressOut)) return true;
  std::string name = makeString(client);
  const size_t first = name.find_first_not_of('\\');
  // Only leading backslashes go: "\\WKS1" becomes "WKS1", and a name made of nothing else becomes
  // empty.
  name.erase(0, first == std::string::npos ? name.size() : first);
  uint32_t address = OxDnsCache::Instance().GetOneIP(name);
  if (address == 0) {
    OX_NIM_DC_TRACE(Tid() + " OxRemoteData::GetIpByDNS : wksta " + Safe(name) + ": DNS failed");
    const size_t slash = name.find('\\');
    // If no backslash is left inside the name, the index is printed as the largest size_t value,
    // not as -1.
    OX_NIM_DC_TRACE(Tid() + "  DNS Failed: workstation: " + Safe(name) + " index " +
                    std::to_string(slash == std::string::npos ? static_cast<size_t>(-1) : slash));
    if (!params_.UseNetBIOS) return false;
    // An exception from the look-up costs this one session its address; the pass goes on with the
    // next.
    try {
      // A NetBIOS name has no backslashes: the name without the leading ones, as DNS
      // was asked.
      if (!NetBiosLookup(makeWideString(name), address)) {
        OX_NIM_DC_TRACE(Tid() + " NetBIOS failed: workstation" + Safe(name));
        return false;
      }
    } catch (...) {
      if (OxNimDcLogger* logger = OxNimDcLogger::itself()) {
        logger->WriteLine(Tid() + " NetBIOS threw an unknown exception: workstation:" + Safe(name));
      }
      return false;
    }
  }
  // Stored under the name as reported, backslashes included, because FindAddress is asked with
  // that form. Failed look-ups have returned by now and are not stored.
  if (cache != nullptr) cache->StoreAddress(address, client);
  addressOut = address;
  return true;
}

uint32_t OxRemoteData::AskComputerName(const OxWString& workstation, OxWString& computerName) {
  oxwin::OxNetBuffer<oxwin::WKSTA_INFO_100> info;
  const uint32_t code = oxwin::NetWkstaGetInfo(workstation.c_str(), 100, &info);
  // The name is taken out before the buffer that holds it is freed. If the call fails,
  // computerName keeps its former value.
  if (code == 0 && info) computerName = info->wki100_computername;
  oxwin::NetApiBufferFree(info);
  return code;
}

bool OxRemoteData::NetBiosLookup(const OxWString& name, uint32_t& addressOut) {
  using namespace oxwin;
  NCB reset{};
  reset.ncb_command = NCBRESET;
  // Both commands use adapter 0, since the reset prepares only the adapter it names for the query
  // that follows.
  reset.ncb_lana_num = 0;
  reset.ncb_callname[0] = 20;  // sessions
  reset.ncb_callname[2] = 30;  // names
  reset.ncb_lsn = 0;
  if (Netbios(&reset) != NRC_GOODRET) return false;

  std::vector<UCHAR> reply(kNetBiosReplyBytes);
  NCB find{};
  find.ncb_command = NCBFINDNAME;
  find.ncb_lana_num = 0;
  find.ncb_buffer = reply.data();
  find.ncb_length = static_cast<WORD>(reply.size());
  // The first 16 bytes of the name, padded with blanks; no case change.
  const std::string utf8 = makeString(name);
  for (size_t i = 0; i < NCBNAMSZ; ++i) find.ncb_callname[i] = i < utf8.size() ? static_cast<UCHAR>(utf8[i]) : ' ';
  if (Netbios(&find) != NRC_GOODRET) return false;

  FIND_NAME_HEADER header;
  // Copying into a local structure avoids reading the byte buffer through a pointer of another
  // type.
  std::memcpy(&header, reply.data(), sizeof header);
  // The name must be answered by exactly one node; with none or several there is no single address
  // to return.
  if (header.node_count != 1) return false;
  FIND_NAME_BUFFER node;
  std::memcpy(&node, reply.data() + sizeof header, sizeof node);
  if (node.source_addr[0] != 0 || node.source_addr[1] != 0) return false;
  // The last four of the six bytes form the address, first byte highest: 0, 0, 10, 0, 0, 77 gives
  // 0x0A00004D, or 10.0.0.77. The casts come before the shifts because a byte of 128 or more
  // shifted by 24 would overflow a signed int.
  addressOut = (static_cast<uint32_t>(node.source_addr[2]) << 24) | (static_cast<uint32_t>(node.source_addr[3]) << 16) |
               (static_cast<uint32_t>(node.source_addr[4]) << 8) | node.source_addr[5];
  return true;
}
