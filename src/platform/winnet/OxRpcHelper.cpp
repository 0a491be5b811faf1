/*
 * Runs a Python helper process and exchanges one JSON object per line with it over a pair of
 * sockets. A caller registers a pending entry under a fresh id, writes its request and sleeps on
 * the condition variable until a reader thread fills that entry in or the deadline passes. mutex_
 * guards the process state and the pending map, while writeMutex_ only keeps request lines whole.
 * A generation number, raised at each start and stop, tells a reader or a failed writer whether
 * the helper it knew is still the current one. The account comes from a key=value file that is
 * checked before it is parsed.
 */
#include "platform/winnet/OxRpcHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/foundation/OxClock.h"

namespace oxwin {
namespace {

constexpr uint32_t kUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Over a socket, so that a helper that has died gives an error, never SIGPIPE.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Has the same shape as a helper's answer, so callers read a local failure through the same
// "status" field.
nlohmann::json Unavailable() { return nlohmann::json{{"status", kUnavailable}}; }

}  // namespace

bool OxReadRpcAccount(const std::string& path, OxRpcAccount& account, std::string& error) {
  account = OxRpcAccount{};
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type check below then
  // refuses. O_NOFOLLOW fails on a symbolic link as the last path component. The later checks use
  // the descriptor, so they concern the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "credentials file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "credentials file " + path + ": not a regular file";
    return false;
  }
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    error = "credentials file " + path + ": readable or writable by others than its owner (chmod 600)";
    return false;
  }
  if (st.st_size > 64 * 1024) {
    ::close(fd);
    error = "credentials file " + path + ": too large";
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) {
    error = "credentials file " + path + ": cannot be read";
    return false;
  }
  // Keeps only the bytes really read, in case the file shrank after fstat.
  text.resize(static_cast<size_t>(n));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so "password=a=b" gives the value "a=b". Blanks around key and
    // value are trimmed, so a password cannot begin or end with one.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (key == "user") account.user = value;
    else if (key == "password") account.password = value;
    else if (key == "domain") account.domain = value;
    else if (key == "port") {
      long port = std::strtol(value.c_str(), nullptr, 10);
      // An out-of-range number leaves the default in place: "port=70000" keeps 445, and
      // "timeout=0" below keeps 10.
      if (port > 0 && port < 65536) account.port = static_cast<uint16_t>(port);
    } else if (key == "timeout") {
      long seconds = std::strtol(value.c_str(), nullptr, 10);
      if (seconds >= 1 && seconds <= 300) account.timeoutSeconds = static_cast<uint32_t>(seconds);
    }
  }
  if (account.user.empty()) {
    error = "credentials file " + path + ": no user";
    return false;
  }
  return true;
}

OxRpcHelper::OxRpcHelper(std::string python, std::string script, OxRpcAccount account)
    : python_(std::move(python)), script_(std::move(script)), account_(std::move(account)) {}

// The readers are moved out under the lock but joined without it, because ReadLoop takes mutex_
// before it ends and would otherwise deadlock with the join.
OxRpcHelper::~OxRpcHelper() {
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mutex_);
    StopLocked();
    readers.swap(readers_);
  }
  for (auto& reader : readers) reader.join();
}

uint64_t OxRpcHelper::StartCount() {
  std::lock_guard lock(mutex_);
  return starts_;
}

// pid_ stays set: the reader sees the end of input and calls StopLocked, which reaps the process
// and fails the calls in flight.
void OxRpcHelper::KillForTest() {
  std::lock_guard lock(mutex_);
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// Needs mutex_ held. It does not join the reader, since the reader itself may be the caller. With
// pid_ at -1 the next Call tries a new start.
void OxRpcHelper::StopLocked() {
  if (toHelper_ >= 0) ::close(toHelper_);
  toHelper_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  ++generation_;  // the reader of the old helper ends at its end of input
  FailAllLocked();
}

// Each waiting Call holds its own shared_ptr to its entry, so clearing the map does not take the
// answer away from it.
void OxRpcHelper::FailAllLocked() {
  for (auto& [id, pending] : pending_) {
    pending->done = true;
    pending->answer = Unavailable();
  }
  pending_.clear();
  cv_.notify_all();
}

bool OxRpcHelper::EnsureRunningLocked() {
  if (pid_ > 0) return true;
  int64_t now = OxClock::NowMillis();
  // With a start at 5000 ms, a call at 5600 fails at once and one at 6000 may start again. The
  // starts_ test lets the first start through whatever the clock reads.
  if (starts_ > 0 && now - lastStartMillis_ < 1000) return false;
  lastStartMillis_ = now;
  // in carries requests (child reads in[0], parent writes in[1]) and out carries answers (child
  // writes out[1], parent reads out[0]). The parent must close its copy of out[1], or its reader
  // would never see the end of input when the child dies.
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls run.
  std::vector<std::string> args = {python_, "-I", "-B", script_};  // no bytecode beside the program
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin", lang = "LANG=C.UTF-8";
  char* envp[] = {path.data(), lang.data(), nullptr};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (devnull >= 0) ::dup2(devnull, 2);
    struct rlimit core = {0, 0}, memory = {1ul << 30, 1ul << 30}, files = {256, 256};
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_AS, &memory);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  pid_ = pid;
  toHelper_ = in[1];
  ++starts_;
  uint64_t generation = ++generation_;
  nlohmann::json hello = {{"user", account_.user},         {"password", account_.password},
                          {"domain", account_.domain},     {"port", account_.port},
                          {"timeout", account_.timeoutSeconds}};
  // No reader owns out[0] yet, so it is closed here on failure; afterwards ReadLoop closes it.
  if (!WriteAll(toHelper_, hello.dump() + "\n")) {
    StopLocked();
    ::close(out[0]);
    return false;
  }
  // Readers of earlier helpers end at their helper's end of input and never touch this
  // helper's state (generations differ); the destructor joins them all.
  readers_.emplace_back([this, fd = out[0], generation] { ReadLoop(fd, generation); });
  return true;
}

void OxRpcHelper::ReadLoop(int fd, uint64_t generation) {
  std::string buffer;
  char chunk[65536];
  bool broken = false;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t newline;
    // One read may bring several lines or part of one; an unfinished line stays in buffer for the
    // next read.
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
      if (answer.is_discarded() || !answer.is_object() || !answer.contains("id") ||
          !answer["id"].is_number_unsigned()) {
        broken = true;
        break;
      }
      std::lock_guard lock(mutex_);
      if (generation != generation_) continue;
      auto it = pending_.find(answer["id"].get<uint64_t>());
      if (it == pending_.end()) continue;  // a call that gave up waiting
      it->second->done = true;
      it->second->answer = std::move(answer);
      pending_.erase(it);
      cv_.notify_all();
    }
    // Measured after whole lines are taken out, so this limits the unfinished rest to 16 MiB.
    if (broken || buffer.size() > kMaxAnswerBytes) break;
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (generation == generation_) StopLocked();  // died or spoke garbage: calls in flight fail
}

nlohmann::json OxRpcHelper::Call(nlohmann::json request) {
  std::unique_lock lock(mutex_);
  if (!EnsureRunningLocked()) return Unavailable();
  uint64_t id = nextId_++;
  request["id"] = id;
  auto pending = std::make_shared<Pending>();
  // Registered before the request is written; otherwise a quick answer would find no entry and be
  // dropped.
  pending_[id] = pending;
  int fd = toHelper_;
  uint64_t generation = generation_;
  lock.unlock();
  bool written;
  {
    // Keeps lines of concurrent calls from mixing. mutex_ is free meanwhile, so the reader can go
    // on delivering answers while a write blocks.
    std::lock_guard write(writeMutex_);
    written = WriteAll(fd, request.dump() + "\n");
  }
  lock.lock();
  if (!written) {
    pending_.erase(id);
    // Another thread may already have replaced the helper; the check spares the new one.
    if (generation == generation_) StopLocked();
    return Unavailable();
  }
  // Beyond the helper's own network time-out, a little for its start and answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(account_.timeoutSeconds + 2);
  // notify_all wakes every waiter, so each tests its own entry. A time-out (12 s with the default
  // of 10) drops only this call and leaves the helper running.
  if (!cv_.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending_.erase(id);
    return Unavailable();
  }
  return pending->answer;
}

}  // namespace oxwin
