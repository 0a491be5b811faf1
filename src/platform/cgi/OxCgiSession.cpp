/*
 * Keeps per-user key/value contexts in a SQLite table so that they outlast one request. The
 * manager owns the connection, creates the table and adds rows; the data manager works on one row
 * through that connection, which must stay open meanwhile. For a new context, Attach and Create
 * come first, then AddContextId with the new identifier, since Flush needs an existing row. Set
 * and Delete change only memory and note what changed; Flush merges those notes into the stored
 * row.
 */
#include "platform/cgi/OxCgiSession.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxException.h"

namespace {

[[noreturn]] void Fail(sqlite3* db, const char* what) {
  throw OxException(std::string("session store: ") + what + ": " + (db ? sqlite3_errmsg(db) : "no database"), 0);
}

// Owns one prepared statement and finalizes it when it goes out of scope, also during an
// exception. Bind returns the object, so a statement can be prepared, bound and stepped in one
// expression.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail(db, "prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& Bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be bound.
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  bool Step() {
    const int r = sqlite3_step(stmt_);
    if (r == SQLITE_ROW) return true;
    if (r == SQLITE_DONE) return false;
    Fail(db_, "step");
  }
  std::string Text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The byte count is asked for after the text call, as it then refers to the converted text; a
    // NULL column becomes an empty string.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, sql);
}

int64_t Now() { return static_cast<int64_t>(OxClock::NowSeconds()); }

std::map<std::string, std::string> Decode(const std::string& text) {
  std::map<std::string, std::string> out;
  // With exceptions off, broken JSON gives a discarded value that is no object, so the result is
  // an empty set. Values that are not strings are skipped.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace

// Sixteen bytes give 32 lower-case hex digits, the exact form Load insists on.
std::string OxCgiNewContextId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw OxException("no random bytes for a context identifier", 0);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

OxSessionManager::~OxSessionManager() {
  if (db_ != nullptr) sqlite3_close(db_);
}

void OxSessionManager::Open(const std::string& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. SQLite usually hands
    // back a handle even when opening fails, and it must still be closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw OxException("session store: cannot open: " + message, 0);
  }
  // Set before the first statement, so that a lock held by another process is waited for, up to
  // ten seconds, instead of failing at once.
  sqlite3_busy_timeout(db_, 10000);
  Exec(db_, "PRAGMA journal_mode=WAL");
  Exec(db_,
       "CREATE TABLE IF NOT EXISTS contexts (id TEXT PRIMARY KEY, user TEXT NOT NULL, kind TEXT NOT NULL, "
       "created INTEGER NOT NULL, touched INTEGER NOT NULL, data TEXT NOT NULL)");
}

void OxSessionManager::AddContextId(const std::string& id, const std::string& user, const std::string& kind) {
  if (db_ == nullptr) throw OxException("session store: not open", 0);
  // Takes the write lock at the start, so the clean-up and the insert form one step for other
  // connections.
  Exec(db_, "BEGIN IMMEDIATE");
  try {
    Statement(db_, "DELETE FROM contexts WHERE touched < ?1").Bind(1, Now() - OxDataManager::kIdleSeconds).Step();
    // Keeps the 99 most recently touched rows, which with the new one makes 100. Times are whole
    // seconds, so rowid settles ties in favour of the later row.
    Statement(db_,
              "DELETE FROM contexts WHERE user = ?1 AND id NOT IN "
              "(SELECT id FROM contexts WHERE user = ?1 ORDER BY touched DESC, rowid DESC LIMIT 99)")
        .Bind(1, user)
        .Step();
    Statement(db_, "INSERT INTO contexts (id, user, kind, created, touched, data) VALUES (?1, ?2, ?3, ?4, ?4, '{}')")
        .Bind(1, id)
        .Bind(2, user)
        .Bind(3, kind)
        .Bind(4, Now())
        .Step();
    Exec(db_, "COMMIT");
  } catch (...) {
    // Calls SQLite directly rather than Exec, so a failing rollback cannot replace the exception
    // being passed on.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void OxDataManager::Create(std::string& id, const std::string& kind) {
  id = OxCgiNewContextId();
  id_ = id;
  kind_ = kind;
  values_.clear();
  setKeys_.clear();
  deletedKeys_.clear();
}

bool OxDataManager::Load(const std::string& id) {
  id_.clear();
  values_.clear();
  setKeys_.clear();
  deletedKeys_.clear();
  // The form of the identifier is checked before the database is asked. The state was cleared
  // above, so each refusal leaves id_ empty and Flush then does nothing.
  if (manager_ == nullptr || manager_->Db() == nullptr || id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  Statement s(manager_->Db(), "SELECT user, kind, touched, data FROM contexts WHERE id = ?1");
  s.Bind(1, id);
  if (!s.Step()) return false;
  // Loading does not renew the touched time; Flush does, even when no key has changed.
  if (s.Text(0) != user_ || s.Int(2) < Now() - kIdleSeconds) return false;
  id_ = id;
  kind_ = s.Text(1);
  values_ = Decode(s.Text(3));
  return true;
}

bool OxDataManager::Get(const std::string& key, std::string& value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

std::string OxDataManager::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

// Records the change as well as applying it. A key is in setKeys_ or deletedKeys_, never in both,
// so the last call for a key decides what Flush writes.
void OxDataManager::Set(const std::string& key, const std::string& value) {
  values_[key] = value;
  setKeys_[key] = value;
  deletedKeys_.erase(key);
}

void OxDataManager::Delete(const std::string& key) {
  values_.erase(key);
  setKeys_.erase(key);
  deletedKeys_.insert(key);
}

void OxDataManager::Begin() {
  if (!id_.empty()) {
    // The copy is needed: Load takes a reference and clears id_ first, so passing id_ itself would
    // look up an empty identifier.
    const std::string id = id_;
    Load(id);
  }
}

void OxDataManager::Flush(bool) {
  if (id_.empty() || manager_ == nullptr || manager_->Db() == nullptr) return;
  sqlite3* db = manager_->Db();
  // The lock is taken before the read. Otherwise two requests could both read the old row, and the
  // later write would drop the earlier one's keys.
  Exec(db, "BEGIN IMMEDIATE");
  try {
    Statement read(db, "SELECT data FROM contexts WHERE id = ?1 AND user = ?2");
    read.Bind(1, id_).Bind(2, user_);
    if (!read.Step()) throw OxException("session store: the context is gone", 0);
    std::map<std::string, std::string> stored = Decode(read.Text(0));
    // Only this request's changes are applied to the fresh row: if it set "a" while another
    // request stored "b", the row ends with both.
    for (const auto& k : deletedKeys_) stored.erase(k);
    for (const auto& [k, v] : setKeys_) stored[k] = v;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : stored) j[k] = v;
    // Invalid UTF-8 in a value is written as the replacement character; the default handler would
    // throw.
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The limits apply to the merged set, so keys stored by other requests count as well. The
    // throw undoes the transaction and keeps the pending changes in memory.
    if (stored.size() > kMaxKeys || text.size() > kMaxBytes) throw OxException("session store: context too large", 0);
    Statement(db, "UPDATE contexts SET data = ?1, touched = ?2 WHERE id = ?3")
        .Bind(1, text)
        .Bind(2, Now())
        .Bind(3, id_)
        .Step();
    Exec(db, "COMMIT");
    // Memory is updated only after the commit. values_ then also holds keys that other requests
    // stored in the meantime.
    values_ = std::move(stored);
    setKeys_.clear();
    deletedKeys_.clear();
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}
