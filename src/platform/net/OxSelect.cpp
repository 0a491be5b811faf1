/*
 * Wraps poll for one descriptor or for many, and adds an eventfd that one thread can raise to end
 * another's wait. The single tests share one helper that yields 1, 0 or a negative errno, while
 * WaitForAny translates the kernel's bits into flags on each item.
 */
#include "platform/net/OxSelect.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/foundation/OxException.h"
#include "platform/net/OxSocket.h"

namespace {

int ToPollTimeout(int64_t millis) {
  // poll takes an int: negative values become -1, and long waits are clamped, since a plain cast
  // could turn them negative and so endless.
  if (millis < 0) return -1;
  return static_cast<int>(std::min<int64_t>(millis, std::numeric_limits<int>::max()));
}

int PollOne(int fd, short events, int64_t timeoutMillis) {
  // poll skips negative descriptors, so without this check the call would sit out its time-out
  // instead of failing.
  if (fd < 0) return -EBADF;
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ToPollTimeout(timeoutMillis));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return -EBADF;
    return 1;
  }
}

}  // namespace

int OxSelect::IsReadable(int fd, int64_t timeoutMillis) { return PollOne(fd, POLLIN, timeoutMillis); }

int OxSelect::IsReadable(const OxSocket& socket, int64_t timeoutMillis) {
  // Keeps the descriptor number from being released during the poll if another thread closes the
  // socket.
  OxSocket::Use use(const_cast<OxSocket&>(socket));
  if (use.fd() < 0) return -EBADF;
  return PollOne(use.fd(), POLLIN, timeoutMillis);
}

int OxSelect::IsWritable(int fd, int64_t timeoutMillis) { return PollOne(fd, POLLOUT, timeoutMillis); }

// ---- OxPollEvent

OxPollEvent::OxPollEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    int e = errno;
    throw OxNetworkException(std::string("cannot create an event: ") + std::strerror(e), static_cast<uint32_t>(e));
  }
}

OxPollEvent::~OxPollEvent() { ::close(fd_); }

void OxPollEvent::Signal() {
  // The counter only needs to be non-zero; a full counter (EAGAIN) is already signalled.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
}

void OxPollEvent::Reset() {
  uint64_t v;
  // One read returns the whole counter and zeroes it, undoing any number of Signals; when nothing
  // is set it returns at once, as the descriptor is non-blocking.
  [[maybe_unused]] ssize_t r = ::read(fd_, &v, sizeof v);
}

bool OxPollEvent::IsSignalled() const { return OxSelect::IsReadable(fd_, 0) == 1; }

// ---- WaitForAny

int WaitForAny(std::vector<OxPollItem>& items, int64_t timeoutMillis) {
  std::vector<pollfd> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // An item with a negative fd, the default, is skipped by poll and ends with result 0.
    fds[i] = {items[i].fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    items[i].result = 0;
  }
  int r;
  for (;;) {
    r = ::poll(fds.data(), fds.size(), ToPollTimeout(timeoutMillis));
    if (r >= 0) break;
    if (errno != EINTR) return -errno;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    short e = fds[i].revents;
    uint32_t flags = 0;
    if (e & POLLIN) flags |= OxPollItem::kReadable;
    if (e & (POLLRDHUP | POLLHUP)) flags |= OxPollItem::kHangUp;
    if (e & POLLERR) flags |= OxPollItem::kError;
    if (e & POLLNVAL) flags |= OxPollItem::kInvalid;
    items[i].result = flags;
  }
  return r;
}
