/*
 * Turns SIGINT and SIGTERM into something a thread can wait for, and wraps reads of standard
 * input. The constructor blocks both signals before it makes the descriptor, since a signal that
 * is not blocked is delivered the usual way instead of staying pending.
 */
#include "platform/foundation/OxSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

OxStopSignalSet::OxStopSignalSet() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

OxStopSignalSet::~OxStopSignalSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool OxStopSignalSet::Wait(int64_t timeoutMillis) {
  const sigset_t set = StopSet();
  // Fixed once, so a retry after EINTR waits only for the time left and does not start the
  // time-out again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    int got = 0;
    if (timeoutMillis < 0) {
      got = sigwaitinfo(&set, nullptr);
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      // Zero still polls once, so a signal already pending is taken even when the time is up.
      const int64_t nanos = left.count() > 0 ? left.count() : 0;
      const timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
      got = sigtimedwait(&set, nullptr, &wait);
    }
    if (got > 0) return true;
    if (errno != EINTR) return false;
  }
}

void OxIgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

int OxConsole::InputFd() { return STDIN_FILENO; }

int64_t OxConsole::ReadInput(void* buffer, size_t n) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, n);
    if (got >= 0) return got;
    if (errno != EINTR) return -errno;
  }
}
