/*
 * Turns SIGINT and SIGTERM into readable descriptors, so an ordinary thread handles them instead
 * of a signal handler. The watcher polls the signalfd and the destructor's eventfd; after a signal
 * it writes the wake eventfd, which the waiting side polls together with standard input. Both
 * signals must stay blocked, since an unblocked one would take its default action instead.
 */
#include "platform/service/OxStopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// The old mask is kept as raw bytes in a 128-byte member; a larger sigset_t would make the memcpy
// overrun it.
static_assert(sizeof(sigset_t) <= 128, "signal mask buffer too small");

OxStopSignals::OxStopSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) == 0) {
    std::memcpy(oldMask_, &old, sizeof old);
    restoreMask_ = true;
  }
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ >= 0 && wakeFd_ >= 0 && stopFd_ >= 0) watcher_ = std::thread([this] { Watch(); });
}

OxStopSignals::~OxStopSignals() {
  if (watcher_.joinable()) {
    // An eventfd takes 8-byte writes, and a nonzero count ends the watcher's poll. The join comes
    // before the closes, so the watcher never polls a closed descriptor.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  for (int fd : {signalFd_, wakeFd_, stopFd_}) {
    if (fd >= 0) ::close(fd);
  }
  if (restoreMask_) {
    sigset_t old;
    std::memcpy(&old, oldMask_, sizeof old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

void OxStopSignals::Watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      arrived_ = true;
      if (onSignal_) onSignal_(static_cast<int>(info.ssi_signo));
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
  }
}

OxStopSignals::Reason OxStopSignals::WaitForQuit() {
  if (arrived_) return Reason::kSignal;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Reason::kError;
    }
    if (fds[1].revents != 0) return Reason::kSignal;
    // POLLNVAL means descriptor 0 is not open at all; a read would fail and be reported as kError.
    if (fds[0].revents & POLLNVAL) return Reason::kEndOfInput;
    if (fds[0].revents != 0) {
      char byte = 0;
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n > 0) return Reason::kInput;
      if (n == 0) return Reason::kEndOfInput;
      if (errno != EINTR && errno != EAGAIN) return Reason::kError;
    }
  }
}
