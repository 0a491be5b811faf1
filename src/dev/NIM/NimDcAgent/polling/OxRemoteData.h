#pragma once
// OxRemoteData: the session processor of one controller thread. Each pass takes the
// controller's sessions, resolves every client name to an address (workstation map,
// then DNS, then optionally NetBIOS), drops what the ignore list, the machine-account
// ("$") rules and the optional domain-membership rule reject, queues the rest, and
// commits the queue to the user map as DC entries with the entry time-out (jittered by
// OxNimAgent::AddUser).
//
// Process-wide collaborators, each optional (absent: that step is skipped or fails):
// OxWorkstationIpMap::Itself (cache), OxNimIgnoreList::Itself, OxDcDirService::Itself
// (membership), OxNimAgent::Itself (the user map). Trace lines carry names through
// OxPollingText::Safe, so a hostile name cannot start a line of its own.
//
// Threads: GetAllUsers, ProcessSessions and CommitEntries on the owning thread; Stop
// and PrintSelf from any thread (they touch only the flag and the domain).
// CommitEntries holds the user map's lock across the whole batch.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <vector>

#include "dev/NIM/NimDcAgent/polling/OxDcPollingParams.h"
#include "dev/NIM/NimDcAgent/polling/OxWin32Net.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"

class OxNimIgnoreList;

class OxRemoteData : public OxPrintSelf {
 public:
  // Result codes of GetOneUser.
  static constexpr uint32_t kUserFound = 201;
  static constexpr uint32_t kUserNotFound = 202;
  // A NetBIOS find-name reply: its header and up to 255 nodes.
  static constexpr size_t kNetBiosReplyBytes = 8419;

  // A queued session: its address and where its record lies (the records stay in the
  // enumeration result they came in, which the queue keeps until it is emptied).
  struct PendingEntry {
    uint32_t address;  // address key (host order)
    uint32_t batch;    // which ProcessSessions call
    uint32_t record;   // index in that call's sessions
  };

  OxRemoteData(OxWString domain, const OxDcPollingParams& params);
  ~OxRemoteData() override = default;
  OxRemoteData(const OxRemoteData&) = delete;
  OxRemoteData& operator=(const OxRemoteData&) = delete;

  // At level 3 and above: the domain and the calling thread's identifier.
  void PrintSelf(std::ostream& out, int level) override;
  // One pass: empties the queue, enumerates the server's sessions, ProcessSessions.
  virtual void GetAllUsers(const OxWString& server, const OxWString& domain);
  // Inserts the queued entries into the user map under its lock, then empties the
  // queue. Without a started agent the entries are dropped.
  virtual void CommitEntries();
  // Who is logged on at a workstation: 201 with user and domain, or 202. The base
  // knows no way to ask a workstation and answers 202; the workstation query derives
  // from this class and overrides it.
  virtual uint32_t GetOneUser(const OxWString& workstation, OxWString& user, OxWString& domain);
  // Registers the domain with the directory service when VerifyUserDomain is on.
  virtual void Init();
  // Makes a running pass return before its next session.
  virtual void Stop();

  // The per-session rules over sessions already enumerated (GetAllUsers' second half);
  // takes the vector (it is left empty) and queues the accepted sessions. Sets the last
  // pass end unless stopped.
  void ProcessSessions(std::vector<OxSessionRecord>&& sessions, const OxWString& server, const OxWString& domain);
  // Workstation map, DNS, then NetBIOS when on; stores a found address in the map.
  bool ResolveWorkstation(const OxWString& client, uint32_t& addressOut);
  // The membership rule: true when VerifyUserDomain is off or the directory service
  // answers 101 for (domain, user).
  bool AcceptsMember(const OxWString& domain, const OxWString& user) const;

  void SetEntryTimeout(uint32_t seconds) { entryTimeout_ = seconds; }
  uint32_t GetEntryTimeout() const { return entryTimeout_; }
  size_t GetPendingCount() const { return pending_.size(); }
  // The record and domain of queued session i (below GetPendingCount()).
  const OxSessionRecord& GetPendingSession(size_t i) const {
    return batches_[pending_[i].batch].sessions[pending_[i].record];
  }
  const OxWString& GetPendingDomain(size_t i) const { return batches_[pending_[i].batch].domain; }
  bool IsStopping() const { return stopping_.load(); }
  const OxWString& GetDomain() const { return domain_; }
  const OxDcPollingParams& GetParams() const { return params_; }

 protected:
  // Network look-ups, overridable for tests and other back-ends. The computer name a
  // workstation reports for itself: 0 with the name, or the system error code.
  virtual uint32_t AskComputerName(const OxWString& workstation, OxWString& computerName);
  // NetBIOS name query: true with the address key.
  virtual bool NetBiosLookup(const OxWString& name, uint32_t& addressOut);
  // The sessions of a server (EnumerateSessions with this object's stop test).
  virtual void Enumerate(const OxWString& server, const OxWString& domain, std::vector<OxSessionRecord>& sessions);

 private:
  // Sessions per workstation-map look-up in ProcessSessions.
  static constexpr size_t kLookupBlock = 256;
  // How many sessions or queued entries ahead a loop fetches the user name's characters.
  static constexpr size_t kPrefetchAhead = 8;
  // The rules for one session, queued at `place` (its address filled in) when they
  // accept it; cachedAddress: the workstation map's answer, or null (the name then goes
  // through ResolveWorkstation). A null list skips that step.
  void ProcessSession(OxSessionRecord& session, const uint32_t* cachedAddress, uint32_t now, const OxWString& server,
                      const OxWString& domain, const PendingEntry& place, const OxNimIgnoreList* ignoreUsers,
                      const OxNimIgnoreList* ignoreAddresses);
  void InsertSession(uint32_t address, const OxSessionRecord& session, const OxWString& domain);
  void ClearPending();
  bool RemoveDollarSign(const OxWString& client, const OxWString& user);

  uint32_t lastPassEnd_ = 0;
  const OxDcPollingParams params_;
  const bool processEverySession_;
  const OxWString domain_;
  std::atomic<bool> stopping_{false};
  uint32_t entryTimeout_ = 0;
  struct Batch {
    std::vector<OxSessionRecord> sessions;
    OxWString domain;
  };
  std::vector<PendingEntry> pending_;  // in queue order
  std::vector<Batch> batches_;         // one per ProcessSessions call since the queue was emptied
};
