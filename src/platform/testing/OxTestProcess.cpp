/*
 * Runs a child process for a test and talks to it over pipes under time limits. Start spawns a
 * program and Fork copies this process; both set pid_, which stays set until Reap collects the end
 * into status_ and puts it back to -1. The reads and Wait gather bytes into output_.text through
 * ReadChunk, while consumed_ marks how far the searches have got, so output collected during Wait
 * can still be read line by line afterwards. Each timed call turns its limit into one deadline,
 * which its inner loops share.
 */
#include "platform/testing/OxTestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

extern char** environ;

namespace {

// The steady clock keeps a change of the system time from stretching or cutting a wait.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A negative limit counts as 0: -5 gives a deadline of now, which still allows one look without
// waiting.
int64_t DeadlineAfter(int64_t limitMillis) { return NowMillis() + (limitMillis > 0 ? limitMillis : 0); }

int MillisUntil(int64_t deadline) {
  const int64_t left = deadline - NowMillis();
  // The cap keeps the value within the int that poll takes.
  return left <= 0 ? 0 : static_cast<int>(left > 1'000'000 ? 1'000'000 : left);
}

int SignalNumber(OxSignal s) {
  switch (s) {
    case OxSignal::kTerminate: return SIGTERM;
    case OxSignal::kInterrupt: return SIGINT;
    case OxSignal::kKill: return SIGKILL;
  }
  return SIGKILL;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Setting -1 makes a second close harmless; the kernel may have given the old number to another
  // file by then.
  fd = -1;
}

// The inherited environment under `overrides` ("NAME=value"): an override replaces
// the inherited entry of its name.
std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env = overrides;
  std::set<std::string> names;
  // With "HOME=/elsewhere" the set holds "HOME", so an inherited "HOME=/root" is skipped below.
  for (const std::string& e : overrides) names.insert(e.substr(0, e.find('=')));
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (names.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  return env;
}

// While it lives, a write to a closed pipe fails with EPIPE in this thread instead of
// ending the test; a SIGPIPE raised meanwhile is taken.
class BrokenPipeScope {
 public:
  BrokenPipeScope() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before this scope belongs to someone else and must be left in place by the
    // destructor.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~BrokenPipeScope() {
    if (raised_ && !wasPending_) {
      const timespec zero{0, 0};
      // The zero timeout takes the pending signal without waiting. This has to come before the old
      // mask returns, or the signal would be delivered at that moment.
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

bool OxExitStatus::KilledBy(OxSignal s) const { return kind == Kind::kSignalled && signal == SignalNumber(s); }

int OxExitStatus::ShellCode() const {
  if (kind == Kind::kExited) return code;
  // A child ended by SIGKILL (9) gives 137.
  if (kind == Kind::kSignalled) return 128 + signal;
  return -1;
}

std::string OxExitStatus::ToString() const {
  switch (kind) {
    case Kind::kExited: return "exit " + std::to_string(code);
    case Kind::kSignalled: return "signal " + std::to_string(signal);
    case Kind::kRunning: return "running";
    case Kind::kNotStarted: return "not started";
  }
  return "?";
}

OxTestProcess::OxTestProcess(const std::vector<std::string>& argv) { Start(argv, Options{}); }

OxTestProcess::OxTestProcess(const std::vector<std::string>& argv, const Options& options) { Start(argv, options); }

void OxTestProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const bool separate = options.errors == Errors::kSeparate;
  // Close-on-exec keeps this process's pipe ends out of the child; holding the write end of its
  // own input, it would never see that input end. Pairs not opened stay at -1, which CloseFd
  // skips.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || (separate && ::pipe2(err, O_CLOEXEC) != 0)) {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so they survive the exec while the
  // originals vanish.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.errors == Errors::kMerge) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  if (separate) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  // The child starts with no blocked signals and the default stop and pipe actions,
  // whatever this test process changed.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Exec resets caught signals by itself but keeps ignored ones ignored, so the defaults are asked
  // for by name.
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Copies, because the argument arrays need writable char pointers. Neither vector may change
  // between taking the pointers and the spawn.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(options.environment);
  std::vector<char*> argp, envp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies now. Were out[1] left open here, reading the output would never
  // reach its end.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (pid <= 0) {
    CloseFd(in[1]);
    CloseFd(out[0]);
    CloseFd(err[0]);
    return;
  }
  pid_ = pid;
  started_ = true;
  // Opened before any reap, so the number still means this child. On failure it is -1 and Wait
  // polls in short slices.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  input_ = in[1];
  output_.fd = out[0];
  errors_.fd = err[0];
  // Non-blocking ends let a large Write return after a part and let Drain stop at an empty pipe.
  // The child's ends keep their own mode.
  for (int fd : {input_, output_.fd, errors_.fd}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

std::unique_ptr<OxTestProcess> OxTestProcess::Fork(const std::function<void()>& body) {
  std::unique_ptr<OxTestProcess> process(new OxTestProcess());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An exception must not unwind into the copied test runner, and _Exit skips the exit handlers
    // and stream flushing that belong to the parent.
    try {
      body();
    } catch (...) {
      std::_Exit(127);
    }
    std::_Exit(0);
  }
  if (pid > 0) {
    process->pid_ = pid;
    process->started_ = true;
    process->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  return process;
}

OxTestProcess::~OxTestProcess() {
  CloseInput();
  // After a reap pid_ is -1, so a process that was since given the same number is not killed.
  // SIGKILL cannot be caught or ignored, so the child's handlers cannot hold up the blocking reap.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  CloseFd(output_.fd);
  CloseFd(errors_.fd);
  CloseFd(pidFd_);
}

bool OxTestProcess::Write(const std::string& text, int64_t limitMillis) {
  const int64_t deadline = DeadlineAfter(limitMillis);
  BrokenPipeScope noSignal;
  size_t sent = 0;
  while (sent < text.size()) {
    if (input_ < 0) return false;
    pollfd p{input_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means that the deadline passed with the pipe still full.
    if (ready <= 0) return false;
    const ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EPIPE) {
      noSignal.Raised();
      // EAGAIN and EINTR fall through to the next poll, with `sent` unchanged.
      return false;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void OxTestProcess::CloseInput() { CloseFd(input_); }

void OxTestProcess::ReadChunk(Pipe& pipe) {
  char chunk[65536];
  const ssize_t n = ::read(pipe.fd, chunk, sizeof chunk);
  if (n > 0) {
    pipe.text.append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    CloseFd(pipe.fd);
  }
}

void OxTestProcess::Drain(Pipe& pipe) {
  // Bounded: a descendant that still writes cannot keep this going.
  for (int i = 0; i < 1024 && !pipe.ended(); ++i) {
    const size_t before = pipe.text.size();
    ReadChunk(pipe);
    // No growth means the pipe is empty or ended. The loop takes at most 1024 reads of 65536
    // bytes, 64 MiB.
    if (pipe.text.size() == before) return;
  }
}

bool OxTestProcess::ReadMore(int64_t deadline) {
  // The first pass polls even with no time left, so a limit of 0 still picks up bytes that are
  // already there.
  for (bool first = true;; first = false) {
    if (output_.ended()) return false;
    const int left = MillisUntil(deadline);
    if (left == 0 && !first) return false;  // also while standard error keeps coming
    pollfd fds[2] = {{output_.fd, POLLIN, 0}, {errors_.fd, POLLIN, 0}};
    const int ready = ::poll(fds, errors_.ended() ? 1 : 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Standard error is emptied too, since a child stuck on that full pipe would write no more
    // output.
    if (!errors_.ended() && fds[1].revents != 0) ReadChunk(errors_);
    // A hang-up also sets revents; ReadChunk then closes the pipe and the next pass returns false.
    if (fds[0].revents != 0) {
      const size_t before = output_.text.size();
      ReadChunk(output_);
      if (output_.text.size() > before) return true;
    }
  }
}

bool OxTestProcess::ReadLine(std::string& line, int64_t limitMillis) {
  const int64_t deadline = DeadlineAfter(limitMillis);
  for (;;) {
    // Buffered text is searched before any read. For "one\ntwo\n" with consumed_ 0, the newline is
    // at 3, the line is "one" and consumed_ becomes 4.
    const size_t nl = output_.text.find('\n', consumed_);
    if (nl != std::string::npos) {
      line = output_.text.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      return true;
    }
    if (!ReadMore(deadline)) return false;
  }
}

bool OxTestProcess::ReadLineStartingWith(const std::string& prefix, std::string& line, int64_t limitMillis) {
  const int64_t deadline = DeadlineAfter(limitMillis);
  // Each call gets only the time that remains. Skipped lines are consumed, and after a failure
  // `line` may hold the last of them.
  while (ReadLine(line, MillisUntil(deadline))) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool OxTestProcess::WaitForOutput(const std::string& text, int64_t limitMillis) {
  const int64_t deadline = DeadlineAfter(limitMillis);
  for (;;) {
    // The search restarts at consumed_ after each read, so a match split between two reads is
    // found.
    const size_t at = output_.text.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    if (!ReadMore(deadline)) return false;
  }
}

std::string OxTestProcess::ReadAll(int64_t limitMillis) {
  const int64_t deadline = DeadlineAfter(limitMillis);
  while (ReadMore(deadline)) {
  }
  std::string rest = output_.text.substr(consumed_);
  consumed_ = output_.text.size();
  return rest;
}

// The check on pid_ matters: kill with -1 would signal every process this one may signal.
bool OxTestProcess::Signal(OxSignal s) { return pid_ > 0 && ::kill(pid_, SignalNumber(s)) == 0; }

bool OxTestProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child still runs.
  if (got == 0) return false;
  if (got == pid_ && WIFEXITED(status)) {
    status_ = {OxExitStatus::Kind::kExited, WEXITSTATUS(status), 0};
  } else if (got == pid_ && WIFSIGNALED(status)) {
    status_ = {OxExitStatus::Kind::kSignalled, -1, WTERMSIG(status)};
  } else {
    status_ = {OxExitStatus::Kind::kExited, -1, 0};  // not ours to wait for any more
  }
  // Once reaped, the number may be reused, so it is forgotten here; status_ keeps the result for
  // later calls.
  pid_ = -1;
  CloseFd(pidFd_);
  return true;
}

OxExitStatus OxTestProcess::Wait(int64_t limitMillis) {
  if (!started_) return status_;
  const int64_t deadline = DeadlineAfter(limitMillis);
  for (bool first = true; !Reap(false); first = false) {
    const int left = MillisUntil(deadline);
    if (left == 0 && !first) return {OxExitStatus::Kind::kRunning, -1, 0};  // also while output keeps coming
    // Without a process descriptor the end is looked for every few milliseconds.
    const int slice = pidFd_ >= 0 ? left : std::min(left, 10);
    // poll ignores negative descriptors and leaves their revents at 0, so ended pipes and a
    // missing pidFd_ need no special case.
    pollfd fds[3] = {{pidFd_, POLLIN, 0}, {output_.fd, POLLIN, 0}, {errors_.fd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, slice);
    if (ready < 0 && errno != EINTR) return {OxExitStatus::Kind::kRunning, -1, 0};
    if (fds[1].revents != 0) ReadChunk(output_);
    if (fds[2].revents != 0) ReadChunk(errors_);
  }
  // Bytes written just before the end may still sit in the pipes. Waiting for end of file instead
  // could hang on a descendant that keeps them open.
  Drain(output_);
  Drain(errors_);
  return status_;
}

OxExitStatus OxTestProcess::Kill() {
  // The result is ignored: for a child already reaped, Wait returns the status it ended with.
  Signal(OxSignal::kKill);
  return Wait();
}
