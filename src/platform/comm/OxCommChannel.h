#pragma once
// The client side of one remote proxy: one persistent connection to the framework
// instance that runs a named service, found through the directory at the policy
// server's location (or, with an empty service name, to the location itself).
//
// Call sends a request and waits for the response with the request's id, at most the
// method time-out (measured by OxClock); a peer that is down gives kNotConnected, a
// silent one kTimeout. A lost connection is re-made by the next call, and, when the
// channel is persistent, by its own thread every status-check interval.
//
// Threads: a reader thread and a dispatch thread, both owned; the listener's functions
// run on the dispatch thread, one at a time, in arrival order. Call is thread-safe.
// At most kMaxQueuedNotifications wait for the dispatch thread; beyond that they are
// dropped (logged), and once there is room again OnChannelMissedNotifications says so.
// The destructor stops and joins both threads; it must not run on the dispatch thread
// nor while another thread is still inside Call.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/comm/OxCommFramework.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxCommStream.h"
#include "platform/comm/OxCommThread.h"

class OxCommChannelListener {
 public:
  virtual ~OxCommChannelListener() = default;
  virtual void OnChannelConnected() {}
  virtual void OnChannelDisconnected() {}
  virtual void OnChannelNotify(const OxMessage& message) { (void)message; }
  // Notifications were dropped because too many waited for delivery; called after the
  // ones that were kept, so the listener can read again what it follows.
  virtual void OnChannelMissedNotifications() {}
};

class OxCommChannel {
 public:
  static constexpr size_t kMaxQueuedNotifications = 10'000;

  OxCommChannel(OxCommFrameworkBase& framework, std::string service, OxCommChannelListener* listener);
  ~OxCommChannel();
  OxCommChannel(const OxCommChannel&) = delete;
  OxCommChannel& operator=(const OxCommChannel&) = delete;

  // 0 and the response body in `reply`, or a framework code. A kError answer gives its
  // code. The message goes to the channel's service.
  uint32_t Call(OxMessageType type, const OxCommStream& body, OxCommStream& reply);
  bool IsConnected();
  // Keep reconnecting in the background (for subscriptions and connection callbacks).
  void SetPersistent(bool persistent);
  const std::string& GetService() const { return service_; }
  // Runs `task` on the dispatch thread after the events queued before it; dropped when
  // the channel stops first.
  void Post(std::function<void()> task);

 private:
  struct Pending {
    bool done = false;
    uint32_t status = 0;
    OxMessage reply;
  };
  struct Event {
    enum Kind { kConnected, kDisconnected, kNotify, kTask, kMissed } kind;
    OxMessage message;
    std::function<void()> task;
  };

  uint32_t EnsureConnected();
  uint32_t Resolve(uint32_t& ip, uint16_t& port);
  void Drop(const std::shared_ptr<OxCommSocket>& socket);
  void ReadLoop();
  void DispatchLoop();
  void Enqueue(Event event);

  OxCommFrameworkBase& framework_;
  const std::string service_;
  OxCommChannelListener* listener_;

  std::mutex connectMutex_;  // serialises connection attempts
  std::mutex mutex_;         // guards everything below
  std::condition_variable_any cv_;
  std::shared_ptr<OxCommSocket> socket_;
  std::shared_ptr<OxCommSocket> lookup_;  // directory look-up in progress
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  uint32_t nextId_ = 1;
  bool stop_ = false;
  bool persistent_ = false;

  std::mutex queueMutex_;
  std::condition_variable_any queueCv_;
  std::deque<Event> queue_;
  bool queueStop_ = false;
  uint64_t dropped_ = 0;  // notifications dropped since the last kMissed was queued

  OxCommThread reader_;
  OxCommThread dispatcher_;
};
