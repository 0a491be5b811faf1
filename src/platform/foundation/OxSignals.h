#pragma once
// Stop requests by signal, for a program whose main thread waits for them, and the
// console's standard input for a program's own read loop.
//
// OxStopSignalSet blocks SIGINT and SIGTERM in the calling thread, and so in every
// thread it starts later: the signals no longer end the process but stay pending
// until Wait takes one. Create it on the main thread before other threads start. They
// stay blocked after its end too (a stop request that comes while the program shuts
// down changes nothing); the destructor only releases the descriptor. Wait and GetFd
// are for the thread that made it.
#include <cstddef>
#include <cstdint>

class OxStopSignalSet {
 public:
  OxStopSignalSet();
  ~OxStopSignalSet();
  OxStopSignalSet(const OxStopSignalSet&) = delete;
  OxStopSignalSet& operator=(const OxStopSignalSet&) = delete;

  // True when a stop signal arrived within `timeoutMillis` of real time (< 0: no
  // limit); that signal is taken. False on time-out.
  bool Wait(int64_t timeoutMillis = -1);
  // Polls readable while a stop signal is pending (for WaitForAny beside other
  // descriptors); the signal stays pending. -1 when no descriptor could be made.
  int GetFd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes to a closed pipe or socket then fail with EPIPE instead of ending the process.
void OxIgnoreBrokenPipe();

namespace OxConsole {
// Standard input's descriptor, for WaitForAny.
int InputFd();
// Reads up to `n` bytes from standard input, blocking until at least one is there;
// an interrupted read is retried. The bytes read, 0 at the end of input, -errno on
// failure.
int64_t ReadInput(void* buffer, size_t n);
}  // namespace OxConsole
