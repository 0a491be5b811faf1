#pragma once
// The session store: one SQLite row per context (identifier, owning user, kind, times,
// the key/value set as JSON). Contexts survive between requests; concurrent requests
// of one user each merge only their own changes into the row, inside one immediate
// transaction, so neither loses the other's keys.
//
// A context identifier is 128 random bits (32 hex digits from the OS generator) and
// belongs to the user that created it: Load refuses an identifier of another user, an
// unknown one or one idle for longer than 24 hours. At most 100 contexts are kept per
// user (the least recently used go first), at most 512 keys and 1 MiB per context.
//
// Errors of the database throw OxException. Not thread-safe; one manager per request
// (each process opens its own connection).
#include <cstdint>
#include <map>
#include <set>
#include <string>

struct sqlite3;

class OxSessionManager {
 public:
  ~OxSessionManager();
  // Opens (creating) the database file. Throws OxException.
  void Open(const std::string& file);
  bool IsOpen() const { return db_ != nullptr; }
  // Registers a new context of `user` (and drops that user's oldest and all expired
  // contexts).
  void AddContextId(const std::string& id, const std::string& user, const std::string& kind);
  // Contexts are written as they are added; kept for callers that flush after adding.
  bool Flush(bool) { return true; }
  sqlite3* Db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class OxDataManager {
 public:
  static constexpr size_t kMaxKeys = 512;
  static constexpr size_t kMaxBytes = 1024 * 1024;
  static constexpr int64_t kIdleSeconds = 24 * 3600;

  void Attach(OxSessionManager* manager, const std::string& user) {
    manager_ = manager;
    user_ = user;
  }
  // A fresh identifier and an empty key set (registered by AddContextId).
  void Create(std::string& id, const std::string& kind);
  // Loads the context when it exists, belongs to the attached user and is not idle too
  // long; otherwise leaves no context and returns false.
  bool Load(const std::string& id);
  bool Get(const std::string& key, std::string& value) const;
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
  void Delete(const std::string& key);
  // Writes this request's changes into the stored row. Throws OxException when the
  // context would exceed its limits or the database fails.
  void Flush(bool = false);
  const std::string& GetIdentifier() const { return id_; }
  const std::string& GetKind() const { return kind_; }
  // Re-reads the stored row (discarding unflushed changes) / flushes.
  void Begin();
  void End() { Flush(); }
  const std::map<std::string, std::string>& GetAll() const { return values_; }

 private:
  OxSessionManager* manager_ = nullptr;
  std::string user_;
  std::string id_;
  std::string kind_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> setKeys_;
  std::set<std::string> deletedKeys_;
};

// 32 hex digits of fresh random bits.
std::string OxCgiNewContextId();
