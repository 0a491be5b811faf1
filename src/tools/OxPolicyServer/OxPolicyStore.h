#pragma once
// The policy server's durable store: the configuration tree, the directory (domains,
// users, qualified names), roles, scheduled jobs and the audit log, in one SQLite
// database (WAL journal, full sync: a change that returned success survives a crash of
// the process). Every statement binds its values; paths are data, never SQL.
//
// Paths are UTF-8 texts beginning with "/"; a trailing "/" is dropped, so "/A/B/" and
// "/A/B" name the same node. Every function is thread-safe (one connection, one lock)
// and returns 0 or an OxCommCode; a failing write changes nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;

class OxPolicyStore {
 public:
  using Values = std::vector<std::pair<std::string, std::string>>;
  // Called after each committed change with the paths whose values changed.
  using ChangeListener = std::function<void(const std::vector<std::string>& changedPaths)>;

  // Opens (creating when needed) the database; throws OxException when it cannot.
  explicit OxPolicyStore(const std::string& file);
  ~OxPolicyStore();
  OxPolicyStore(const OxPolicyStore&) = delete;
  OxPolicyStore& operator=(const OxPolicyStore&) = delete;

  // Normalised form of a path; false when it is not one (empty, no leading "/", an
  // empty part, a control character or longer than 4096 bytes).
  static bool NormalisePath(const std::string& path, std::string& normal);

  void AddChangeListener(ChangeListener listener);

  uint32_t Get(const std::string& path, std::string& value);
  // One transaction. With create false every path must already hold a value.
  uint32_t Set(const Values& values, bool create);
  uint32_t Children(const std::string& path, std::vector<std::string>& names);
  uint32_t Tree(const std::string& path, std::map<std::string, std::string>& values);
  uint32_t DeleteTree(const std::string& path);
  // True when the configuration tree holds no value at all.
  bool IsEmpty();
  // Runs `work`, which calls this store's operations, as one transaction: committed
  // when it returns 0, else (or when an operation inside failed) rolled back, so a
  // crash or a failure leaves nothing of it behind. Change listeners hear of its
  // changes after the commit. Other threads wait meanwhile. Returns work's result, or
  // kStoreError when the transaction itself fails.
  uint32_t InTransaction(const std::function<uint32_t()>& work);

  // Directory.
  uint32_t AddDomain(const std::string& domain);
  uint32_t RemoveDomain(const std::string& domain);  // with its users
  uint32_t AddUser(const std::string& domain, const std::string& user);
  uint32_t RemoveUser(const std::string& domain, const std::string& user);
  uint32_t Domains(std::vector<std::string>& domains);
  uint32_t Users(const std::string& domain, std::vector<std::string>& users);  // kNotFound: no domain
  uint32_t SetQualifiedName(const std::string& name, const std::string& qualified);  // empty removes
  uint32_t GetQualifiedName(const std::string& name, std::string& qualified);        // kNotFound

  // Roles (1 administrator). An unknown user has role 0.
  uint32_t SetRole(const std::string& user, int32_t role);
  uint32_t GetRole(const std::string& user, int32_t& role);

  // Scheduled jobs and the audit log.
  struct Job {
    std::string name, start, end;
    int32_t status = 0;
  };
  struct Audit {
    std::string name, start, end, author;
    int32_t status = 0;
  };
  uint32_t PutJob(const Job& job);
  uint32_t DeleteJob(const std::string& name);  // kNotFound
  uint32_t Jobs(std::vector<Job>& jobs);
  uint32_t AddAudit(const Audit& entry);
  uint32_t AuditLog(std::vector<Audit>& log);
  uint32_t ClearAudit(const std::string& author);  // empty: all

 private:
  class Statement;
  uint32_t Exec(const char* sql);
  void Notify(const std::vector<std::string>& changed);

  // Transactions nest: only the outermost begins and commits.
  uint32_t Begin();
  uint32_t Commit();
  void Rollback();

  std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  int depth_ = 0;
  bool innerFailed_ = false;
  std::atomic<std::thread::id> transactionThread_{};
  std::vector<std::string> deferred_;  // changes of the transaction in progress
  std::mutex listenersMutex_;
  std::vector<ChangeListener> listeners_;
};
