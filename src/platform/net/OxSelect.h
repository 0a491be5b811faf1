#pragma once
// Readiness tests and multi-descriptor waits (poll). Time-outs here are real time:
// they bound kernel waits, they are not time rules of the system.
#include <cstdint>
#include <vector>

class OxSocket;

class OxSelect {
 public:
  // 1 when a read will not block (data, peer closed or an error is pending), 0 when
  // not within `timeoutMillis` (0 = just test, < 0 = no limit), negative (-errno) on
  // error, -EBADF for a closed socket.
  static int IsReadable(int fd, int64_t timeoutMillis);
  static int IsReadable(const OxSocket& socket, int64_t timeoutMillis);
  static int IsWritable(int fd, int64_t timeoutMillis);
};

// A manual-reset event on an eventfd: Signal sets it (poll sees it readable) until
// Reset. Thread-safe; the descriptor lives as long as the object.
class OxPollEvent {
 public:
  OxPollEvent();  // throws OxNetworkException when no eventfd can be made
  ~OxPollEvent();
  OxPollEvent(const OxPollEvent&) = delete;
  OxPollEvent& operator=(const OxPollEvent&) = delete;
  void Signal();
  void Reset();
  bool IsSignalled() const;
  int GetFd() const { return fd_; }

 private:
  int fd_;
};

// One descriptor to wait on and, after the wait, what happened to it.
struct OxPollItem {
  enum Flags : uint32_t {
    kReadable = 1,  // data to read (or an event is signalled)
    kHangUp = 2,    // the peer closed or the connection broke (reads then return 0)
    kError = 4,     // an error is pending on the descriptor
    kInvalid = 8,   // not an open descriptor
  };
  int fd = -1;
  uint32_t result = 0;
  bool Readable() const { return result & kReadable; }
  bool HungUp() const { return result & kHangUp; }
  bool Fired() const { return result != 0; }
};

// Waits until at least one item fires or `timeoutMillis` passes (< 0 = no limit).
// Returns the number of items that fired (their `result` set, the others 0), 0 on
// time-out, -errno on error. A peer that closes shows as kReadable | kHangUp.
int WaitForAny(std::vector<OxPollItem>& items, int64_t timeoutMillis);
