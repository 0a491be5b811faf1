#pragma once
// OxNimUserMap: which user was last seen at which IPv4 address, by which kind of
// source, and until when. Shared by the agent (persistence on: ignore list, persist
// file, save thread) and the identification service (persistence off).
//
// Addresses are keys: the IPv4 address as a host-order 32-bit number, first octet
// most significant (10.1.2.3 is 0x0A010203). Operations taking an OxInetAddress use
// its GetIpAddress(); the key overloads do the same work.
//
// One address holds at most one entry per type. InsertEntry applies the insert rules
// (an expired entry is rejected before any lock; an older time stamp is rejected; an
// empty WKSPOLLING user is rejected when a WKSPOLLING entry exists; the same DC user
// is refreshed only once a quarter of its lifetime has passed), keeps the time-out
// index, expires timed-out entries, lets a DC entry remove the address's WKSPOLLING
// entry, and tells the listeners. A rejection is silent (trace only) and changes
// nothing. No operation throws on bad input.
//
// Threads: every operation is thread-safe. Two recursive locks: the map lock (entries,
// time-out index, stopped flag, snapshots) and the callback lock (listener list and
// listener calls). Order: map lock, then callback lock, then a listener's own lock.
// InsertEntry/RemoveEntry release the map lock before calling listeners, so listeners
// run with the map lock held only when the caller holds it (callers may hold it across
// several calls through GetMapLock()).
//
// "Now" is always OxClock::NowSeconds().
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dev/NIM/common/OxNimAgentType.h"
#include "dev/NIM/common/OxNimUserEntry.h"
#include "dev/NIM/common/OxNimUserMapCallback.h"
#include "platform/foundation/OxBStream.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"

class OxInetAddress;
class OxLineTrace;
class OxNimIgnoreList;
class OxNimUserMapTracer;

class OxNimUserMap : public OxPrintSelf {
 public:
  // (address key, entry) pairs, as handed out by snapshots.
  using Entries = std::vector<std::pair<uint32_t, OxNimUserEntry>>;

  // baseName: the persist file is baseName + ".bak" (written through baseName +
  // ".bak.tmp"). persist: switches persistence on. Registers the self-description
  // under "NIM User Map" and the trace under "Nim User Map". Starts stopped and empty.
  OxNimUserMap(std::string baseName, bool persist);
  // Traces, withdraws the registrations and calls Stop.
  ~OxNimUserMap() override;
  OxNimUserMap(const OxNimUserMap&) = delete;
  OxNimUserMap& operator=(const OxNimUserMap&) = delete;

  // Entries in ascending address order, with the snapshot time; printed from a
  // snapshot, without the map lock. The level is not used.
  void PrintSelf(std::ostream& out, int level) override;

  // Empties the map and clears the stopped flag; with persistence also loads the
  // ignore list (which becomes the process-wide list), reloads the persist file and
  // starts the save thread. A Start on a started map does nothing.
  virtual void Start();
  // Sets the stopped flag; with persistence waits for the save thread, saves a final
  // time and releases the ignore list (the process-wide reference then no longer
  // leads to it). A Stop on a stopped map does nothing.
  virtual void Stop();

  // Inserts (user, type) observed now, expiring after timeToLive seconds (0: never).
  virtual void InsertEntry(const OxInetAddress& address, const OxWString& user, OxNimAgentType type,
                           uint32_t timeToLive, bool writeToJournal);
  // Copies the entry of exactly that address and type; false when there is none.
  virtual bool GetEntry(OxNimUserEntry& entryOut, const OxInetAddress& address, OxNimAgentType type);
  // Removes the entry of that address and type and tells the listeners; with
  // writeToJournal also runs expiry (even when nothing was removed). True if removed.
  virtual bool RemoveEntry(const OxInetAddress& address, OxNimAgentType type, bool writeToJournal);
  // Adds the listener unless present / removes it if present. Not owned: a listener
  // must be removed before it is destroyed.
  virtual void AddCallback(OxNimUserMapCallback* listener);
  virtual void RemoveCallback(OxNimUserMapCallback* listener);
  // The user Lookup chooses, or empty.
  virtual OxWString GetUser(const OxInetAddress& address);
  // Chooses one entry of the address: LOGON, RADIUS, NDS, then WKSPOLLING (with a
  // non-empty user; with an empty user the DC entry answers as DC when there is one),
  // then DC answering DC_UNCONFIRMED; None when nothing applies. userOut is cleared
  // first; the time outputs are written only when an entry answers.
  virtual OxNimAgentType Lookup(const OxInetAddress& address, OxWString& userOut, int32_t& timeoutOut,
                                int32_t& timestampOut);
  virtual OxNimAgentType Lookup(const OxInetAddress& address, OxWString& userOut, int32_t& timeoutOut);

  // Inserts a complete entry with its own timeout and timestamp (persist load, agent
  // link). writeToJournal marks a live change; it has no effect on inserts.
  void InsertEntry(const OxInetAddress& address, const OxNimUserEntry& entry, bool writeToJournal);
  // Inserts every entry of `entries` in order, as InsertEntry does, holding the map
  // lock and the callback lock throughout and reading the clock once (the full
  // transfer's batches). The entries' users are moved into the map: `entries` is left
  // with unspecified users.
  void InsertEntries(Entries&& entries, bool writeToJournal);
  // Makes room for `entries` more entries without rehashing (a hint; callers bound it).
  void Reserve(size_t entries);

  // The same operations by address key.
  void InsertEntry(uint32_t addressKey, const OxNimUserEntry& entry, bool writeToJournal);
  void InsertEntry(uint32_t addressKey, const OxWString& user, OxNimAgentType type, uint32_t timeToLive,
                   bool writeToJournal);
  bool GetEntry(OxNimUserEntry& entryOut, uint32_t addressKey, OxNimAgentType type);
  bool RemoveEntry(uint32_t addressKey, OxNimAgentType type, bool writeToJournal);
  OxWString GetUser(uint32_t addressKey);
  OxNimAgentType Lookup(uint32_t addressKey, OxWString& userOut, int32_t& timeoutOut, int32_t& timestampOut);

  // Erases every entry whose timeout is earlier than now (an entry timing out at now
  // is still valid); entries with timeout 0 stay. Tells no listener. Takes the map
  // lock itself (callers may already hold it).
  void RemoveTimedoutEntries();

  // A copy of every entry, taken under the map lock, in the map's internal order.
  Entries GetSnapshot() const;
  size_t GetEntryCount() const;
  // Counts the changes that listeners hear of (accepted inserts and removals; expiry
  // is not counted). A listener that reads it after AddCallback hears of every later
  // change, and every transfer snapshot taken at this value or later holds the
  // earlier ones.
  uint64_t GetChangeSequence() const;

  // ---- the agent link's full transfer (wire format in OxNimLinkProtocol.h)

  // The map encoded for the full transfer: the pairs (address, entry) in the map's
  // internal order, and where each batch of 50 ends. Entries whose user does not fit
  // the 16-bit length are left out (and not counted). Immutable once taken, so
  // transfers share it.
  struct TransferSnapshot {
    uint32_t count = 0;
    std::string pairs;
    std::vector<size_t> batchEnds;  // offset in `pairs` after each batch
    uint64_t sequence = 0;          // GetChangeSequence() when it was taken
    size_t GetBytes() const { return pairs.capacity() + batchEnds.capacity() * sizeof(size_t); }
  };
  // Encodes every entry under the map lock (no copy of the entries is made).
  std::shared_ptr<TransferSnapshot> TakeTransferSnapshot() const;
  // Agent side: sends a fresh snapshot of the map, as below.
  bool WriteUserDataToNetwork(OxBStream& stream);
  // Agent side: sends the count, then batch by batch, each after the previous
  // acknowledgement, then awaits the final one. `progress`, when given, is called
  // before the count and before each batch is written (a deadline for its
  // acknowledgement is armed there). False
  // when an acknowledgement is missing or -1, or the stream breaks; never throws.
  static bool WriteUserDataToNetwork(const TransferSnapshot& snapshot, OxBStream& stream,
                                     const std::function<void()>& progress = {});
  // Service side: reads the count and acknowledges it, then reads batch by batch,
  // acknowledging each batch before applying it with InsertEntries (entries keep the
  // agent's times; writeToJournal false). A batch count of 0, over 50 or over what
  // remains, or an entry that cannot be read, is answered with "ACK:" -1 and fails the
  // transfer; the entries of the batch read before the damage are applied. The count
  // sizes no allocation beyond a bounded reservation. False on failure or a broken
  // stream; never throws.
  bool ReadUserDataFromNetwork(OxBStream& stream);

  // The two recursive locks, for callers that hold them across several calls (session
  // processing's batches, the agent link's full transfer). Take the map lock first.
  OxCriticalSection& GetMapLock() const { return mapLock_; }
  OxCriticalSection& GetCallbackLock() const { return callbackLock_; }

  // Binary form of an entry (see OxNimUserEntry.h). WriteEntry fails, writing nothing,
  // for a user longer than 65535 code units. Both return false when the stream
  // throws; ReadEntry starts from a default entry, which is incomplete after a failure.
  static bool WriteEntry(OxBStream& stream, const OxNimUserEntry& entry);
  static bool ReadEntry(OxBStream& stream, OxNimUserEntry& entry);

  // Persistence. SaveToPersistFile writes the whole map to the persist file (durably:
  // temporary file, flush, rename over the previous file, directory sync) or deletes
  // the file when the map is empty; with persistence off it succeeds without touching
  // any file. On failure the previous persist file is left as it was. Holds the map
  // lock throughout.
  bool SaveToPersistFile();
  // The persist file's bytes (count, then address and entry per entry; entries whose
  // user does not fit are left out) written to `stream`. Stops at the first entry that
  // cannot be written and returns false. Takes the map lock.
  bool WritePersistData(OxBStream& stream) const;
  // Loads entries in the persist file format (32-bit count, then address and entry per
  // entry) from an untrusted stream: entries ignored by the map's ignore list are
  // skipped, the others inserted with the entry-taking InsertEntry (expired ones are
  // rejected there). Returns false when the data ends early, an entry cannot be read,
  // or bytes follow the last entry; the entries before the damage stay. The count
  // never sizes an allocation.
  bool InsertUserData(OxBStream& stream);

  std::string GetPersistFileName() const { return baseName_ + ".bak"; }
  std::string GetTempFileName() const { return baseName_ + ".bak.tmp"; }
  bool IsPersistent() const { return persist_; }
  bool IsStopped() const { return stopped_.IsSet(); }

  // The ignore list file read at Start with persistence ("ignore.txt" by default,
  // relative to the working directory). Set before Start.
  void SetIgnoreListFileName(std::string fileName) { ignoreFileName_ = std::move(fileName); }
  // The map's own ignore list while started with persistence, else null.
  std::shared_ptr<const OxNimIgnoreList> GetIgnoreList() const;

  // Number of SaveToPersistFile calls that finished (successful or not), and a wait
  // until at least `count` have (false when `realTimeoutMillis` of real time passed).
  // For tests and diagnostics of the save thread.
  uint64_t GetSaveCount() const;
  bool WaitForSaveCount(uint64_t count, int64_t realTimeoutMillis) const;
  // Timed waits the save thread has begun so far (it waits in slices of at most 5
  // seconds); a test that moves the clock waits until this moves and the thread is
  // back in its wait before it looks at the save count.
  uint64_t GetSaveThreadWaits() const { return saveThreadWaits_.load(); }

  // The map's own trace buffer (published as "Nim User Map"); lines are written only
  // while it runs.
  OxLineTrace& GetTrace();

  // Checks the internal invariants: at most one entry per address and type, and the
  // time-out index holding exactly one item per entry with a non-zero timeout. For
  // tests and fuzzing.
  bool CheckConsistency() const;

  // Save loop: first save 60 s after start, then every 600 s; notices a stop at once.
  class OxNimSaveThread : public OxThread {
   public:
    explicit OxNimSaveThread(OxNimUserMap* map) : map_(map) {}
    void Run() override;

   private:
    // Sleeps in slices of at most 5 s, counting each; true when the map stopped.
    bool SleepWhileNotStopped(uint32_t seconds);
    OxNimUserMap* map_;
  };

  static constexpr uint32_t kFirstSaveDelaySeconds = 60;
  static constexpr uint32_t kSaveIntervalSeconds = 600;

 private:
  // The time-out index: a binary min-heap of (timeout, insertion sequence) items, so
  // equal timeouts come out in insertion order. An entry knows the sequence of its
  // live item; an item whose entry has gone or changed its timeout is stale and is
  // dropped when it reaches the top, or when stale items outnumber the live ones.
  struct TimeoutItem {
    int32_t timeout;
    uint32_t address;
    OxNimAgentType type;
    uint64_t sequence;
  };
  struct Slot {
    explicit Slot(const OxNimUserEntry& e) : entry(e) {}
    explicit Slot(OxNimUserEntry&& e) : entry(std::move(e)) {}
    OxNimUserEntry entry;
    uint64_t timeoutSequence = 0;  // of its live item; 0 when the timeout is 0
  };
  struct KeyHash {
    size_t operator()(uint32_t key) const { return key; }
  };
  using IpMap = std::unordered_multimap<uint32_t, Slot, KeyHash>;

  IpMap::iterator FindLocked(uint32_t address, OxNimAgentType type);
  void EraseLocked(IpMap::iterator it);
  void LinkTimeout(uint32_t address, Slot& slot);
  void UnlinkTimeout(Slot& slot);
  bool IsLive(const TimeoutItem& item);
  void CompactTimeouts();
  void RemoveTimedoutEntriesLocked(int32_t now);
  void InsertEntryAt(int32_t now, uint32_t address, const OxNimUserEntry& entry);
  // The insert rules under the map lock: the stored entry, or nullptr when the entry
  // was rejected. `entry` is copied or moved as it is passed.
  template <typename Entry>
  const OxNimUserEntry* InsertLocked(int32_t now, uint32_t address, Entry&& entry);
  // RemoveEntry with `now` for its expiry run (read by the caller; unused without
  // writeToJournal).
  bool RemoveEntryAt(int32_t now, uint32_t address, OxNimAgentType type, bool writeToJournal);
  void NotifyAdd(uint32_t address, const OxNimUserEntry& entry);
  void NotifyRemove(uint32_t address, OxNimAgentType type);
  void StartPersistence();
  void StopPersistence();
  void LoadPersistFile();
  void Trace(std::string_view line) const;
  bool TraceOn() const;
  void CountSave();

  const std::string baseName_;
  const bool persist_;
  std::string ignoreFileName_ = "ignore.txt";

  mutable OxCriticalSection mapLock_;
  mutable OxCriticalSection callbackLock_;
  IpMap ipMap_;
  std::vector<TimeoutItem> timeoutHeap_;
  uint64_t nextTimeoutSequence_ = 1;
  size_t timedEntries_ = 0;  // entries whose timeout is not 0 = live heap items
  std::vector<OxNimUserMapCallback*> listeners_;
  std::atomic<bool> hasListeners_{false};
  uint64_t changeSequence_ = 0;  // guarded by mapLock_
  mutable std::atomic<size_t> snapshotBytesPerEntry_{40};  // of the last transfer snapshot
  OxStopFlag stopped_;

  std::unique_ptr<OxNimSaveThread> saveThread_;
  std::shared_ptr<OxNimIgnoreList> ignoreList_;
  std::weak_ptr<const OxNimIgnoreList> previousProcessList_;  // restored at Stop
  std::unique_ptr<OxNimUserMapTracer> tracer_;

  mutable std::mutex saveCountMutex_;
  mutable std::condition_variable saveCountChanged_;
  uint64_t saveCount_ = 0;
  std::atomic<uint64_t> saveThreadWaits_{0};
};
