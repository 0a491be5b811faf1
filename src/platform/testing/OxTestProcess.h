#pragma once
// A program run by a test in a process of its own, its standard input and output on
// pipes. For tests only (ox_test_support).
//
// Every wait here is bounded in real time: waiting for another process is not a time
// rule of the system, and the bound only keeps a broken program from hanging the test.
// A read or wait that reaches its bound returns what it has and reports it; nothing
// throws. The destructor kills (SIGKILL) and reaps a child that still runs, so none
// outlives its object. One thread uses an object at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class OxSignal { kTerminate, kInterrupt, kKill };

// How a child ended.
struct OxExitStatus {
  enum class Kind { kExited, kSignalled, kRunning, kNotStarted };
  Kind kind = Kind::kNotStarted;
  int code = -1;   // the exit code, when kExited
  int signal = 0;  // the signal's number, when kSignalled

  bool Exited(int expected) const { return kind == Kind::kExited && code == expected; }
  bool KilledBy(OxSignal s) const;
  // The shell's number: the exit code, 128 + the signal, or -1 while running or when
  // never started.
  int ShellCode() const;
  std::string ToString() const;  // "exit 3", "signal 9", "running", "not started"
};

class OxTestProcess {
 public:
  static constexpr int64_t kDefaultLimitMillis = 60'000;

  // Where standard error goes: the test's own (default), the output pipe beside
  // standard output, or a pipe of its own (ErrorOutput).
  enum class Errors { kInherit, kMerge, kSeparate };
  struct Options {
    std::string directory;                 // working directory; empty: the test's
    std::vector<std::string> environment;  // "NAME=value", over the inherited ones
    Errors errors = Errors::kInherit;
  };

  // Starts argv[0] (a path; no PATH search) with `argv`. When it cannot be started,
  // Started() is false, every read returns at once and Wait gives kNotStarted.
  explicit OxTestProcess(const std::vector<std::string>& argv);
  OxTestProcess(const std::vector<std::string>& argv, const Options& options);
  // Runs `body` in a forked copy of this process, which exits with 0 when it returns
  // (127 when it throws); no pipes. For code that must die in a process of its own.
  static std::unique_ptr<OxTestProcess> Fork(const std::function<void()>& body);
  ~OxTestProcess();
  OxTestProcess(const OxTestProcess&) = delete;
  OxTestProcess& operator=(const OxTestProcess&) = delete;

  bool Started() const { return started_; }

  // Standard input. False when not all of `text` was taken within the limit (the
  // child closed its input, ended, or does not read).
  bool Write(const std::string& text, int64_t limitMillis = kDefaultLimitMillis);
  void CloseInput();

  // Standard output. Output() is all read so far; the reads below consume it in order.
  // The next line without its "\n": false at the end of output (a last piece without
  // "\n" stays unread) or when the limit passes.
  bool ReadLine(std::string& line, int64_t limitMillis = kDefaultLimitMillis);
  // Skips lines up to the first that starts with `prefix` and gives it whole; false
  // when the output ends or the limit passes first.
  bool ReadLineStartingWith(const std::string& prefix, std::string& line, int64_t limitMillis = kDefaultLimitMillis);
  // Reads until `text` arrives after what was consumed (true; consumed up to its end),
  // or the output ends or the limit passes (false).
  bool WaitForOutput(const std::string& text, int64_t limitMillis = kDefaultLimitMillis);
  // Everything not yet consumed, up to the end of output or the limit.
  std::string ReadAll(int64_t limitMillis = kDefaultLimitMillis);
  const std::string& Output() const { return output_.text; }
  // What arrived on standard error so far (Errors::kSeparate).
  const std::string& ErrorOutput() const { return errors_.text; }

  // False when the child is not running (already reaped) or the signal cannot be sent.
  bool Signal(OxSignal s);
  // Waits for the child's end, reading its output meanwhile so that it never blocks
  // on a full pipe; after the end, what it wrote is in Output(). kRunning when the
  // limit passed first. Once ended, every later call gives the same status.
  OxExitStatus Wait(int64_t limitMillis = kDefaultLimitMillis);
  // SIGKILL and Wait.
  OxExitStatus Kill();

 private:
  struct Pipe {
    int fd = -1;
    std::string text;
    bool ended() const { return fd < 0; }
  };
  OxTestProcess() = default;
  void Start(const std::vector<std::string>& argv, const Options& options);
  // Waits until standard output has new bytes (true) or ends or `deadline` passes
  // (false), reading standard error meanwhile.
  bool ReadMore(int64_t deadline);
  // One read from a pipe that poll found ready; closes it at its end.
  void ReadChunk(Pipe& pipe);
  // Everything the pipe holds now, without waiting.
  void Drain(Pipe& pipe);
  bool Reap(bool block);

  bool started_ = false;
  int pid_ = -1;
  int pidFd_ = -1;  // readable once the child ended; -1 when the kernel has none
  int input_ = -1;
  Pipe output_;
  Pipe errors_;
  size_t consumed_ = 0;
  OxExitStatus status_;
};
