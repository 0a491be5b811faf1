/*
 * Keeps paths, names, roles, jobs and audit entries as rows and turns each public call into bound
 * SQL on one shared connection. A call takes the recursive mutex_, builds a Statement, binds,
 * steps and maps the SQLite result to 0 or an OxCommCode. Path calls first run NormalisePath, so
 * lookups and range scans compare keys in one form. Writes that need several statements go through
 * Begin, Commit and Rollback, whose depth_ lets them join an enclosing InTransaction. Changed
 * paths reach listeners through Notify, which is called after the commit and outside mutex_, or
 * which parks them in deferred_ while this thread's transaction is open.
 */
#include "tools/OxPolicyServer/OxPolicyStore.h"

#include <sqlite3.h>

#include <set>

#include "platform/comm/OxCommException.h"

namespace {
// Compared with the path as received, before trailing slashes go: 4097 bytes ending in "/" are
// refused although 4096 would remain.
constexpr size_t kMaxPathBytes = 4096;
// 1048576 bytes. Set refuses longer values, which also keeps the size well within the int that
// Bind passes to SQLite.
constexpr size_t kMaxValueBytes = 1u << 20;

// The upper end of the range of keys below `prefix` ("/A/B/" -> "/A/B0": '0' follows '/').
std::string RangeEnd(const std::string& base) { return base + "0"; }
}  // namespace

// A prepared statement with bound values; finalised on destruction.
class OxPolicyStore::Statement {
 public:
  // A failed prepare leaves stmt_ null instead of throwing. Bind then does nothing and Step
  // returns SQLITE_ERROR, so callers need only check the result of the step.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  // Parameter numbers start at 1, matching ?1 in the SQL. SQLITE_TRANSIENT makes SQLite copy the
  // bytes, so a temporary such as RangeEnd(base) may die before Step. Returning *this allows
  // chained calls.
  Statement& Bind(int i, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Valid only after Step returned SQLITE_ROW; columns count from 0, unlike Bind.
  // sqlite3_column_text must come before sqlite3_column_bytes, because the length then belongs to
  // the UTF-8 form just produced. A NULL column reads as an empty string.
  std::string Text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  // Runs a statement that returns no rows.
  uint32_t Run() { return Step() == SQLITE_DONE ? 0 : OxCommCode::kStoreError; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

OxPolicyStore::OxPolicyStore(const std::string& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message is read from it before it
    // is closed, since the text belongs to the connection. The destructor does not run for a
    // constructor that throws, so closing happens here.
    std::string message = "cannot open database " + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    throw OxException(message, OxCommCode::kStoreError);
  }
  // Waits up to 5000 ms for a lock held by another connection before reporting busy. It is set
  // before the schema runs so that those statements wait too.
  sqlite3_busy_timeout(db_, 5000);
  // Runs at each open, so every entry must be harmless on an existing database. config.path keeps
  // the default byte-wise collation, on which the range scans rely; a NOCASE path would break
  // them. Domain, user, qualified and role names use NOCASE, which folds ASCII letters only.
  const char* schema[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=FULL",
      "CREATE TABLE IF NOT EXISTS config(path TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS domains(name TEXT PRIMARY KEY COLLATE NOCASE)",
      "CREATE TABLE IF NOT EXISTS users(domain TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,"
      " PRIMARY KEY(domain, name))",
      "CREATE TABLE IF NOT EXISTS qualified(name TEXT PRIMARY KEY COLLATE NOCASE, qualified TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS roles(user TEXT PRIMARY KEY COLLATE NOCASE, role INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS jobs(name TEXT PRIMARY KEY, status INTEGER NOT NULL, start TEXT NOT NULL,"
      " finish TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
      " start TEXT NOT NULL, finish TEXT NOT NULL, status INTEGER NOT NULL, author TEXT NOT NULL)",
  };
  for (const char* sql : schema) {
    if (Exec(sql) != 0) {
      std::string message = std::string("cannot prepare database ") + file + ": " + sqlite3_errmsg(db_);
      sqlite3_close(db_);
      db_ = nullptr;
      throw OxException(message, OxCommCode::kStoreError);
    }
  }
}

OxPolicyStore::~OxPolicyStore() { sqlite3_close(db_); }

// Drops the detailed error; the constructor fetches it with sqlite3_errmsg right after a failure.
uint32_t OxPolicyStore::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : OxCommCode::kStoreError;
}

// Writes normal only on success. Trailing slashes go first, so "/A///" gives "/A", while "/A//B"
// still holds "//" and is refused. The size test keeps the first "/", so "/" and "//" both end as
// the root.
bool OxPolicyStore::NormalisePath(const std::string& path, std::string& normal) {
  if (path.empty() || path[0] != '/' || path.size() > kMaxPathBytes) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.find("//") != std::string::npos) return false;
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // With an empty root, base + "/" is "/" and RangeEnd(base) is "0". Stored keys begin with "/",
  // so that range covers the whole tree and the root needs no special query.
  normal = p == "/" ? std::string() : p;  // the root is the empty prefix
  return true;
}

void OxPolicyStore::AddChangeListener(ChangeListener listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.push_back(std::move(listener));
}

// The caller must hold mutex_, which guards depth_. BEGIN IMMEDIATE takes the write lock at once,
// so a competing writer is met here and not halfway through the work. On failure depth_ stays 0
// and there is nothing to roll back.
uint32_t OxPolicyStore::Begin() {
  if (depth_ > 0) {
    ++depth_;
    return 0;
  }
  if (Exec("BEGIN IMMEDIATE") != 0) return OxCommCode::kStoreError;
  depth_ = 1;
  return 0;
}

// An inner level only counts down and cannot fail. When the real COMMIT fails, depth_ stays 1, so
// the caller must still call Rollback to end the transaction.
uint32_t OxPolicyStore::Commit() {
  if (depth_ > 1) {
    --depth_;
    return 0;
  }
  if (Exec("COMMIT") != 0) return OxCommCode::kStoreError;
  depth_ = 0;
  return 0;
}

// An inner level cannot undo only its own rows, because SQLite sees one transaction. It sets
// innerFailed_ and leaves the undoing to InTransaction.
void OxPolicyStore::Rollback() {
  if (depth_ > 1) {
    --depth_;
    innerFailed_ = true;  // the enclosing transaction must not commit
    return;
  }
  Exec("ROLLBACK");
  depth_ = 0;
}

uint32_t OxPolicyStore::InTransaction(const std::function<uint32_t()>& work) {
  std::vector<std::string> changed;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // mutex_ is recursive, so only the thread that owns the open transaction can get here with
    // depth_ above 0.
    if (depth_ > 0) return work();  // already inside one: part of it
    if (Begin() != 0) return OxCommCode::kStoreError;
    transactionThread_ = std::this_thread::get_id();
    innerFailed_ = false;
    uint32_t r;
    // An exception must not escape with the transaction open and depth_ at 1, so it becomes
    // kStoreError and is rolled back below.
    try {
      r = work();
    } catch (...) {
      r = OxCommCode::kStoreError;
    }
    // Catches work that ignored a failed operation. If Set with create false writes "/X" and then
    // misses "/Y", the row for "/X" is still pending after the inner Rollback; committing would
    // keep half of that call.
    if (r == 0 && innerFailed_) r = OxCommCode::kStoreError;
    if (r == 0 && Commit() != 0) r = OxCommCode::kStoreError;
    if (r != 0) Rollback();
    // Must be cleared before Notify below, which would otherwise put the paths back into
    // deferred_.
    transactionThread_ = std::thread::id();
    // Empties deferred_ under the lock whatever the outcome. After a failure the paths are dropped
    // with changed, so the next transaction does not report them.
    changed.swap(deferred_);
    if (r != 0) return r;
  }
  Notify(changed);
  return 0;
}

void OxPolicyStore::Notify(const std::vector<std::string>& changed) {
  if (changed.empty()) return;
  // Read without mutex_, hence the atomic. Another thread's transaction has a different id, and
  // the default id matches no running thread, so only the owner of a transaction defers.
  if (transactionThread_ == std::this_thread::get_id()) {
    // Inside a transaction (its lock is held): told once it committed.
    deferred_.insert(deferred_.end(), changed.begin(), changed.end());
    return;
  }
  // Listeners run on a copy, with listenersMutex_ released, so one may call AddChangeListener
  // without deadlocking on that non-recursive mutex.
  std::vector<ChangeListener> listeners;
  {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners = listeners_;
  }
  for (auto& l : listeners) l(changed);
}

// The value is left alone unless a row is found. Asking for the root gives kNotFound, since Set
// never stores the empty key.
uint32_t OxPolicyStore::Get(const std::string& path, std::string& value) {
  std::string key;
  if (!NormalisePath(path, key)) return OxCommCode::kBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT value FROM config WHERE path = ?1");
  s.Bind(1, key);
  const int r = s.Step();
  if (r == SQLITE_ROW) {
    value = s.Text(0);
    return 0;
  }
  return r == SQLITE_DONE ? OxCommCode::kNotFound : OxCommCode::kStoreError;
}

// All paths and sizes are checked before the transaction opens, so a bad last entry costs no
// writes. The root cannot hold a value. If two entries normalise to the same key, such as "/A" and
// "/A/", the later one wins and the key is reported twice.
uint32_t OxPolicyStore::Set(const Values& values, bool create) {
  std::vector<std::pair<std::string, std::string>> normal;
  for (const auto& [path, value] : values) {
    std::string key;
    if (!NormalisePath(path, key) || key.empty() || value.size() > kMaxValueBytes) return OxCommCode::kBadArgument;
    normal.emplace_back(std::move(key), value);
  }
  std::vector<std::string> changed;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (Begin() != 0) return OxCommCode::kStoreError;
    uint32_t r = 0;
    for (const auto& [key, value] : normal) {
      // Checked within the same transaction as the write, so the row cannot vanish in between.
      if (!create) {
        Statement exists(db_, "SELECT 1 FROM config WHERE path = ?1");
        exists.Bind(1, key);
        if (exists.Step() != SQLITE_ROW) {
          r = OxCommCode::kNotFound;
          break;
        }
      }
      Statement put(db_, "INSERT INTO config(path, value) VALUES(?1, ?2) "
                         "ON CONFLICT(path) DO UPDATE SET value = excluded.value");
      put.Bind(1, key).Bind(2, value);
      if ((r = put.Run()) != 0) break;
      changed.push_back(key);
    }
    if (r != 0) {
      Rollback();
      return r;
    }
    // In a nested call this only lowers depth_, and the Notify below defers the paths until the
    // outermost commit.
    if (Commit() != 0) {
      Rollback();
      return OxCommCode::kStoreError;
    }
  }
  Notify(changed);
  return 0;
}

// Lists the first part below the path for each stored key, so a node without a value of its own
// still appears: under "/J", "/J/b.y/z" yields "b.y". A path with nothing below it gives an empty
// list and 0.
uint32_t OxPolicyStore::Children(const std::string& path, std::vector<std::string>& names) {
  std::string base;
  if (!NormalisePath(path, base)) return OxCommCode::kBadArgument;
  const std::string prefix = base + "/";
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT path FROM config WHERE path > ?1 AND path < ?2 ORDER BY path");
  s.Bind(1, prefix).Bind(2, RangeEnd(base));
  // Keys sort by bytes, so a sibling such as "b-x" can fall between "b" and "b/c":
  // collect the names in a set rather than trusting neighbours.
  std::set<std::string> out;
  int r;
  while ((r = s.Step()) == SQLITE_ROW) {
    const std::string key = s.Text(0);
    const std::string rest = key.substr(prefix.size());
    // Without a further "/" find returns npos and substr takes the whole rest: "b" and "b/c" both
    // give "b".
    out.insert(rest.substr(0, rest.find('/')));
  }
  if (r != SQLITE_DONE) return OxCommCode::kStoreError;
  names.assign(out.begin(), out.end());
  return 0;
}

// Keys of the result are relative: Tree of "/A/B" returns "/A/B/C" as "C". The value at the path
// itself is left out because the scan starts after "/A/B/".
uint32_t OxPolicyStore::Tree(const std::string& path, std::map<std::string, std::string>& values) {
  std::string base;
  if (!NormalisePath(path, base)) return OxCommCode::kBadArgument;
  const std::string prefix = base + "/";
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT path, value FROM config WHERE path > ?1 AND path < ?2");
  s.Bind(1, prefix).Bind(2, RangeEnd(base));
  std::map<std::string, std::string> out;
  int r;
  while ((r = s.Step()) == SQLITE_ROW) out[s.Text(0).substr(prefix.size())] = s.Text(1);
  if (r != SQLITE_DONE) return OxCommCode::kStoreError;
  values = std::move(out);
  return 0;
}

// Unlike Tree, this includes the node itself. Both range bounds are exclusive, so deleting "/A"
// leaves "/A0", which equals the upper bound. Matching nothing is a success and notifies nobody.
uint32_t OxPolicyStore::DeleteTree(const std::string& path) {
  std::string base;
  if (!NormalisePath(path, base)) return OxCommCode::kBadArgument;
  std::vector<std::string> changed;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (Begin() != 0) return OxCommCode::kStoreError;
    // The paths are collected before the delete, as they could not be read afterwards.
    Statement find(db_, "SELECT path FROM config WHERE path = ?1 OR (path > ?2 AND path < ?3)");
    find.Bind(1, base).Bind(2, base + "/").Bind(3, RangeEnd(base));
    int r;
    while ((r = find.Step()) == SQLITE_ROW) changed.push_back(find.Text(0));
    Statement del(db_, "DELETE FROM config WHERE path = ?1 OR (path > ?2 AND path < ?3)");
    del.Bind(1, base).Bind(2, base + "/").Bind(3, RangeEnd(base));
    if (r != SQLITE_DONE || del.Run() != 0 || Commit() != 0) {
      Rollback();
      return OxCommCode::kStoreError;
    }
  }
  Notify(changed);
  return 0;
}

bool OxPolicyStore::IsEmpty() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT 1 FROM config LIMIT 1");
  return s.Step() != SQLITE_ROW;
}

uint32_t OxPolicyStore::AddDomain(const std::string& domain) {
  if (domain.empty() || domain.find_first_of("/\\") != std::string::npos) return OxCommCode::kBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A name already present, in whatever ASCII case, is a success and keeps its first spelling.
  Statement s(db_, "INSERT OR IGNORE INTO domains(name) VALUES(?1)");
  return s.Bind(1, domain).Run();
}

uint32_t OxPolicyStore::RemoveDomain(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Begin() != 0) return OxCommCode::kStoreError;
  Statement users(db_, "DELETE FROM users WHERE domain = ?1");
  Statement dom(db_, "DELETE FROM domains WHERE name = ?1");
  if (users.Bind(1, domain).Run() != 0 || dom.Bind(1, domain).Run() != 0) {
    Rollback();
    return OxCommCode::kStoreError;
  }
  // sqlite3_changes reports the latest completed delete, so the domains statement has to run last;
  // otherwise this would count users.
  const bool removed = sqlite3_changes(db_) > 0;
  if (Commit() != 0) {
    Rollback();
    return OxCommCode::kStoreError;
  }
  return removed ? 0 : OxCommCode::kNotFound;
}

uint32_t OxPolicyStore::AddUser(const std::string& domain, const std::string& user) {
  if (user.empty() || user.find_first_of("/\\") != std::string::npos) return OxCommCode::kBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Tells an unknown domain from a failed insert, as the schema has no foreign key from users to
  // domains. The lookup and the insert share one hold of mutex_.
  Statement known(db_, "SELECT 1 FROM domains WHERE name = ?1");
  if (known.Bind(1, domain).Step() != SQLITE_ROW) return OxCommCode::kNotFound;
  Statement s(db_, "INSERT OR IGNORE INTO users(domain, name) VALUES(?1, ?2)");
  return s.Bind(1, domain).Bind(2, user).Run();
}

uint32_t OxPolicyStore::RemoveUser(const std::string& domain, const std::string& user) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "DELETE FROM users WHERE domain = ?1 AND name = ?2");
  if (s.Bind(1, domain).Bind(2, user).Run() != 0) return OxCommCode::kStoreError;
  // Read under the same lock as the delete, so no other thread's statement can replace the count.
  return sqlite3_changes(db_) > 0 ? 0 : OxCommCode::kNotFound;
}

uint32_t OxPolicyStore::Domains(std::vector<std::string>& domains) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT name FROM domains ORDER BY name");
  std::vector<std::string> out;
  int r;
  while ((r = s.Step()) == SQLITE_ROW) out.push_back(s.Text(0));
  if (r != SQLITE_DONE) return OxCommCode::kStoreError;
  domains = std::move(out);
  return 0;
}

uint32_t OxPolicyStore::Users(const std::string& domain, std::vector<std::string>& users) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Separates an unknown domain (kNotFound) from one without users (0 and an empty list).
  Statement known(db_, "SELECT name FROM domains WHERE name = ?1");
  if (known.Bind(1, domain).Step() != SQLITE_ROW) return OxCommCode::kNotFound;
  Statement s(db_, "SELECT name FROM users WHERE domain = ?1 ORDER BY name");
  s.Bind(1, domain);
  std::vector<std::string> out;
  int r;
  while ((r = s.Step()) == SQLITE_ROW) out.push_back(s.Text(0));
  if (r != SQLITE_DONE) return OxCommCode::kStoreError;
  users = std::move(out);
  return 0;
}

uint32_t OxPolicyStore::SetQualifiedName(const std::string& name, const std::string& qualified) {
  if (name.empty()) return OxCommCode::kBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Removing a name that has no entry also returns 0.
  if (qualified.empty()) {
    Statement s(db_, "DELETE FROM qualified WHERE name = ?1");
    return s.Bind(1, name).Run();
  }
  Statement s(db_, "INSERT INTO qualified(name, qualified) VALUES(?1, ?2) "
                   "ON CONFLICT(name) DO UPDATE SET qualified = excluded.qualified");
  return s.Bind(1, name).Bind(2, qualified).Run();
}

uint32_t OxPolicyStore::GetQualifiedName(const std::string& name, std::string& qualified) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT qualified FROM qualified WHERE name = ?1");
  const int r = s.Bind(1, name).Step();
  if (r == SQLITE_ROW) {
    qualified = s.Text(0);
    return 0;
  }
  return r == SQLITE_DONE ? OxCommCode::kNotFound : OxCommCode::kStoreError;
}

uint32_t OxPolicyStore::SetRole(const std::string& user, int32_t role) {
  if (user.empty()) return OxCommCode::kBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "INSERT INTO roles(user, role) VALUES(?1, ?2) ON CONFLICT(user) DO UPDATE SET role = excluded.role");
  return s.Bind(1, user).Bind(2, int64_t{role}).Run();
}

uint32_t OxPolicyStore::GetRole(const std::string& user, int32_t& role) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT role FROM roles WHERE user = ?1");
  const int r = s.Bind(1, user).Step();
  if (r == SQLITE_ROW) {
    role = static_cast<int32_t>(s.Int(0));
    return 0;
  }
  // Role 0 is written for an unknown user and on a store error alike, so only the return code
  // tells them apart.
  role = 0;
  return r == SQLITE_DONE ? 0 : OxCommCode::kStoreError;
}

// Inserts or replaces by name. Job names compare by exact case, unlike domain and user names.
uint32_t OxPolicyStore::PutJob(const Job& job) {
  if (job.name.empty()) return OxCommCode::kBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "INSERT INTO jobs(name, status, start, finish) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(name) DO UPDATE SET status = excluded.status, start = excluded.start, "
                   "finish = excluded.finish");
  return s.Bind(1, job.name).Bind(2, int64_t{job.status}).Bind(3, job.start).Bind(4, job.end).Run();
}

uint32_t OxPolicyStore::DeleteJob(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "DELETE FROM jobs WHERE name = ?1");
  if (s.Bind(1, name).Run() != 0) return OxCommCode::kStoreError;
  return sqlite3_changes(db_) > 0 ? 0 : OxCommCode::kNotFound;
}

uint32_t OxPolicyStore::Jobs(std::vector<Job>& jobs) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "SELECT name, status, start, finish FROM jobs ORDER BY name");
  std::vector<Job> out;
  int r;
  while ((r = s.Step()) == SQLITE_ROW) {
    // Follows the member order of Job, where the three strings precede status, so the columns are
    // taken as 0, 2, 3, 1.
    out.push_back(Job{s.Text(0), s.Text(2), s.Text(3), static_cast<int32_t>(s.Int(1))});
  }
  if (r != SQLITE_DONE) return OxCommCode::kStoreError;
  jobs = std::move(out);
  return 0;
}

uint32_t OxPolicyStore::AddAudit(const Audit& entry) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Statement s(db_, "INSERT INTO audit(name, start, finish, status, author) VALUES(?1, ?2, ?3, ?4, ?5)");
  return s.Bind(1, entry.name).Bind(2, entry.start).Bind(3, entry.end).Bind(4, int64_t{entry.status})
      .Bind(5, entry.author).Run();
}

uint32_t OxPolicyStore::AuditLog(std::vector<Audit>& log) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The ids grow with each insert, so this is the order in which entries were added, whatever
  // their start texts say.
  Statement s(db_, "SELECT name, start, finish, status, author FROM audit ORDER BY id");
  std::vector<Audit> out;
  int r;
  while ((r = s.Step()) == SQLITE_ROW) {
    // author is declared before status in Audit but selected after it, hence column 4 before 3.
    out.push_back(Audit{s.Text(0), s.Text(1), s.Text(2), s.Text(4), static_cast<int32_t>(s.Int(3))});
  }
  if (r != SQLITE_DONE) return OxCommCode::kStoreError;
  log = std::move(out);
  return 0;
}

// The author must match in exact case, and clearing an author without entries still returns 0.
uint32_t OxPolicyStore::ClearAudit(const std::string& author) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (author.empty()) {
    Statement s(db_, "DELETE FROM audit");
    return s.Run();
  }
  Statement s(db_, "DELETE FROM audit WHERE author = ?1");
  return s.Bind(1, author).Run();
}
