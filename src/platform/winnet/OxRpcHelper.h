#pragma once
// The helper process of the "rpc" back-end: a Python program on impacket's MS-RPC
// clients (rpc/oxwinrpc.py) that speaks one JSON object per line over its standard
// input and output. This class starts it, hands it the polling account on its first
// line (never on the command line, never in a log), sends calls and matches answers
// by id, and restarts it when it has died.
//
// Every call has a deadline: a server that does not answer costs its caller at most
// the time-out, and the helper keeps serving other calls meanwhile (it runs each call
// on a thread of its own). When the helper dies or writes something that is not an
// answer, the calls in flight fail with RPC_S_SERVER_UNAVAILABLE (1722) and the next
// call starts a new helper (at most one start a second by OxClock).
//
// The helper runs with a cleared environment, no core dumps, at most 1 GiB of address
// space and 256 descriptors, and answers of at most kMaxAnswerBytes.
//
// Thread-safe: any thread may Call; the reader thread is owned by this object and
// ended by the destructor, which also ends the helper.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace oxwin {

struct OxRpcAccount {
  std::string user;
  std::string password;
  std::string domain;
  uint16_t port = 445;          // SMB port of the servers
  uint32_t timeoutSeconds = 10; // per call
};

// Reads "key=value" lines (user, password, domain, port, timeout) from a file that
// only its owner may read. False with `error` set when the file cannot be read, is
// readable or writable by group or others, or names no user.
bool OxReadRpcAccount(const std::string& path, OxRpcAccount& account, std::string& error);

class OxRpcHelper {
 public:
  static constexpr size_t kMaxAnswerBytes = 16u << 20;

  // `python` and `script` name the interpreter and the helper program.
  OxRpcHelper(std::string python, std::string script, OxRpcAccount account);
  ~OxRpcHelper();
  OxRpcHelper(const OxRpcHelper&) = delete;
  OxRpcHelper& operator=(const OxRpcHelper&) = delete;

  // Sends `request` (its "id" is set here) and waits for the answer until the account's
  // time-out. Returns the answer, or {"status": 1722} when the helper cannot be started,
  // dies, or does not answer in time.
  nlohmann::json Call(nlohmann::json request);
  // How many helpers were started (1 after the first call; more after restarts).
  uint64_t StartCount();
  // Ends the running helper at once (tests of the supervision).
  void KillForTest();

 private:
  struct Pending {
    bool done = false;
    nlohmann::json answer;
  };
  bool EnsureRunningLocked();
  void StopLocked();
  void ReadLoop(int fd, uint64_t generation);
  void FailAllLocked();

  const std::string python_;
  const std::string script_;
  const OxRpcAccount account_;

  std::mutex mutex_;
  std::condition_variable cv_;
  int pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  uint64_t generation_ = 0;
  uint64_t starts_ = 0;
  int64_t lastStartMillis_ = 0;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::vector<std::thread> readers_;
  std::mutex writeMutex_;
};

}  // namespace oxwin
