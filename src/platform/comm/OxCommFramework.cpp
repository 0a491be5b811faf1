/*
 * Runs the server side of the comm framework. An accept thread gives each admitted socket its own
 * connection thread, which reads one request, has it answered by the directory code or by a
 * registered stub, and writes the answer before reading the next. Notifications take a separate
 * path, through a queue and a sender thread per peer, so a slow subscriber does not block the
 * thread that posts them. An open instance that is not the directory host also keeps a channel to
 * the policy server, over which it announces its stubs. Of the instance's four mutexes, mutex_ is
 * the innermost: none of the others is taken while it is held.
 */
#include "platform/comm/OxCommFramework.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>

#include "platform/comm/OxCommChannel.h"
#include "platform/comm/OxCommDiagnosticsHooks.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxCommThread.h"
#include "platform/foundation/OxClock.h"
#include "platform/log/OxLogger.h"

oxlm::diag::OxLogger& OxCommLogger() { return oxlm::diag::OxLogger::GetLogger("OxCommFramework"); }

OxCommPeer::OxCommPeer(std::shared_ptr<OxCommSocket> socket, uint64_t id) : socket_(std::move(socket)), id_(id) {}
OxCommPeer::~OxCommPeer() { Stop(); }
// Writes at once on the caller's thread and bypasses the queue, so a message sent here can
// overtake notifications posted earlier.
bool OxCommPeer::Send(const OxMessage& message) { return socket_->WriteFrame(message); }

void OxCommPeer::PostNotification(OxMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    // The count is tested before adding, so exactly 10,000 may wait. The byte test includes the
    // new body: with 8,388,000 bytes queued, a body of 608 just reaches the limit of 8,388,608 and
    // is accepted, while one of 609 ends the connection.
    if (queue_.size() >= kMaxQueuedNotifications ||
        queuedBytes_ + message.body.GetSize() > kMaxQueuedNotificationBytes) {
      queue_.clear();
      queuedBytes_ = 0;
      stop_ = true;  // nothing more for this connection; its owner joins the sender
      Disconnect("more notifications waiting than allowed");
      cv_.notify_all();
      return;
    }
    queuedBytes_ += message.body.GetSize();
    // The deadline is fixed here, at queuing, so time spent waiting behind earlier notifications
    // counts against it.
    queue_.emplace_back(OxClock::NowMillis() + kNotifyDeadlineMillis, std::move(message));
    // Peers that never get a notification cost no extra thread. The check is made under mutex_, so
    // two concurrent posters cannot both start a sender.
    if (!sender_) {
      sender_ = std::make_unique<OxCommThread>("comm notify", [this] { SendLoop(); });
      if (!sender_->Start()) {
        sender_.reset();
        queue_.clear();
        queuedBytes_ = 0;
        Disconnect("no notification thread");
        return;
      }
    }
  }
  cv_.notify_all();
}

void OxCommPeer::SendLoop() {
  for (;;) {
    std::pair<int64_t, OxMessage> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      // The entry is moved out so that the write below runs without mutex_; otherwise a slow peer
      // would block every PostNotification and Stop. The size must then be taken from next,
      // because the queue's copy has been emptied.
      next = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= next.second.body.GetSize();
    }
    // The write gets only what remains of the deadline. A notification queued at 1,000 ms expires
    // at 11,000; if its turn comes at 4,000, the write may take 7,000 ms.
    const int64_t left = next.first - OxClock::NowMillis();
    if (left <= 0 || !socket_->WriteFrame(next.second, left)) {
      Disconnect("a notification was not taken within its deadline");
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();
      queuedBytes_ = 0;
      return;
    }
  }
}

// Only shuts the socket down. Joining the sender and dropping the subscriptions is left to the
// connection thread, which does both at the end of ServeConnection.
void OxCommPeer::Disconnect(const char* why) {
  OX_LOG(OxCommLogger(), oxlm::diag::kLevelWarning,
         "closing the connection of subscriber " + OxCommFormatIp(GetPeerIp()) + ": " + why);
  socket_->Shutdown();
}

void OxCommPeer::Stop() {
  std::unique_ptr<OxThread> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    // The thread object is taken under the lock but joined outside it, because SendLoop needs
    // mutex_ to see stop_. A second call, such as the destructor's after ServeConnection, finds no
    // sender and returns.
    sender = std::move(sender_);
  }
  cv_.notify_all();
  if (sender) sender->WaitForThread();
}
uint32_t OxCommPeer::GetPeerIp() const { return socket_->PeerIp(); }
uint32_t OxCommPeer::GetLocalIp() const { return socket_->LocalIp(); }

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// One framework instance.
class OxCommFrameworkImpl : public OxCommFrameworkBase {
 public:
  ~OxCommFrameworkImpl() override { Close(); }

  // Open reads the port, so a change made while the instance is open counts only from the next
  // Open.
  void SetPort(uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
  }
  void SetListenAddress(uint32_t ip) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listenIp_ = ip;
    listenIpSet_ = true;
  }
  void SetConnectionSettings(const OxConnectionSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
  }
  OxConnectionSettings GetConnectionSettings() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }
  void SetDirectoryHost(bool host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    directoryHost_ = host;
  }

  uint32_t Open() override {
    std::lock_guard<std::mutex> openLock(openMutex_);
    uint32_t ip;
    uint16_t port;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (listener_) return 0;
      // An address given to SetListenAddress wins even when it is 0; without one, a non-zero
      // localAddress is used, and failing that 127.0.0.1.
      ip = listenIpSet_ ? listenIp_ : (settings_.localAddress != 0 ? settings_.localAddress : kLoopback);
      port = port_;
    }
    auto listener = OxCommSocket::Listen(ip, port, 64);
    if (!listener) return OxCommCode::kBindFailed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener_ = listener;
      boundIp_ = ip;
      // Read back from the socket because port_ may be 0, which asks for any free port.
      boundPort_ = listener->LocalPort();
      stopAccepting_ = false;
    }
    acceptThread_ = std::make_unique<OxCommThread>("comm accept", [this] { AcceptLoop(); });
    acceptThread_->Start();
    // Must follow the block that sets listener_ and boundPort_: UpdateAnnouncer does nothing
    // without a listener, and the announcement carries the port.
    UpdateAnnouncer();
    return 0;
  }

  // Registered stubs stay in stubs_, so a later Open serves and announces them again without new
  // registrations.
  void Close() override {
    std::lock_guard<std::mutex> openLock(openMutex_);
    std::unique_ptr<OxCommChannel> announcer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!listener_) return;
      stopAccepting_ = true;
      listener_->Shutdown();
    }
    {
      std::lock_guard<std::mutex> announceLock(announceMutex_);
      // The channel is moved out under the lock and destroyed after it is released. Its destructor
      // joins the dispatch thread, which may be in OnChannelConnected waiting for announceMutex_,
      // so destroying it under that lock could deadlock.
      announcer = std::move(announcer_);
    }
    announcer.reset();
    // The accept thread has to end before the list is swapped out, or it could still add a
    // connection that nobody would shut down and join.
    acceptThread_->WaitForThread();
    acceptThread_.reset();
    std::list<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
      listener_.reset();
      boundPort_ = 0;
    }
    // All sockets are shut down before the first join, so the threads wind down side by side.
    // mutex_ must be free here because each connection thread takes it in PeerGone.
    for (auto& c : connections) c->socket->Shutdown();
    for (auto& c : connections) c->thread->WaitForThread();
  }

  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_ != nullptr;
  }
  uint16_t GetBoundPort() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return boundPort_;
  }

  // May be called before Open. The address then has port 0 and Announce returns without an
  // announcer; Open announces the stub later.
  uint32_t RegisterService(const std::string& name, OxReceiver* stub, OxObjectAddress& address,
                           int32_t version) override {
    if (name.empty() || name.size() > 256 || stub == nullptr) return OxCommCode::kBadArgument;
    {
      std::unique_lock<std::shared_mutex> stubsLock(stubsMutex_);
      if (stubs_.count(name) != 0) return OxCommCode::kAlreadyRegistered;
      stubs_[name] = StubEntry{stub, version};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      address.ip = boundIp_;
      address.port = boundPort_;
      address.service = name;
    }
    Announce(name, version);
    return 0;
  }

  // Must not be called from a stub's Receive on the same instance: that thread already holds
  // stubsMutex_ shared, and the exclusive lock here would wait for it forever.
  uint32_t DeregisterService(const std::string& name) override {
    {
      std::unique_lock<std::shared_mutex> stubsLock(stubsMutex_);  // waits for calls in flight
      if (stubs_.erase(name) == 0) return OxCommCode::kNotRegistered;
    }
    std::lock_guard<std::mutex> openLock(announceMutex_);
    if (announcer_) {
      OxCommStream body, reply;
      body << name << GetBoundPort();
      // The outcome is ignored: the stub is already gone locally, so an unreachable directory does
      // not turn the result into a failure.
      announcer_->Call(OxMessageType::kDeregisterStub, body, reply);
    }
    return 0;
  }

  bool IsServiceRegistered(const std::string& name) override {
    std::shared_lock<std::shared_mutex> stubsLock(stubsMutex_);
    return stubs_.count(name) != 0;
  }

 private:
  struct StubEntry {
    OxReceiver* stub;
    int32_t version;
  };
  struct DirectoryEntry {
    std::string host;
    uint16_t port;
    int32_t version;
    // Id of the connection that made the entry. PeerGone uses it to remove what a closed
    // connection announced.
    uint64_t peer;
  };
  enum ConnectionState { kNew, kProven, kDisplaced };
  // The connection thread captures the socket, peer and state separately instead of this object.
  // This object owns the thread, so capturing it would form a reference cycle.
  struct Connection {
    std::shared_ptr<OxCommSocket> socket;
    std::shared_ptr<OxCommPeer> peer;
    uint32_t peerIp = 0;
    // kNew until the connection's thread read a first whole request (kProven).
    std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(kNew);
    std::unique_ptr<OxThread> thread;
  };

  void AcceptLoop() {
    for (;;) {
      std::shared_ptr<OxCommSocket> listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopAccepting_ || !listener_) return;
        listener = listener_;
      }
      // Called before mutex_ is taken, because it locks that mutex itself and std::mutex is not
      // recursive.
      ReapFinished();
      uint32_t peerIp = 0;
      auto socket = listener->Accept(200, &peerIp);
      if (!socket) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopAccepting_ || !MakeRoomLocked(peerIp)) {
        socket->Shutdown();  // refused: closing, or every slot is held by proven callers
        continue;
      }
      // A peer that stops in the middle of a request is given up, not waited for.
      socket->SetFrameTimeout(std::max<int64_t>(int64_t{settings_.methodTimeoutSeconds} * 1000, 1000));
      auto c = std::make_shared<Connection>();
      c->socket = socket;
      c->peer = std::make_shared<OxCommPeer>(socket, ++nextPeerId_);
      c->peerIp = peerIp;
      c->thread = std::make_unique<OxCommThread>(
          "comm connection", [this, socket, peer = c->peer, state = c->state] { ServeConnection(socket, peer, state); });
      // Listed only once the thread has started, and while mutex_ is still held, so ReapFinished
      // and Close do not meet a connection whose thread was never started. If the start fails, the
      // connection is simply let go.
      if (c->thread->Start()) connections_.push_back(c);
    }
  }

  // Slot rules, so that one peer cannot lock the others out: at most kMaxConnections
  // in all and kMaxConnectionsPerAddress from one address. When a limit is reached,
  // the oldest connection (of that address, for the address limit) that has not yet
  // completed a first request makes room; connections of proven callers are never
  // displaced. False when there is no room.
  bool MakeRoomLocked(uint32_t peerIp) {
    // A displaced connection stops counting at once, although its thread may still be ending; the
    // slot can be reused without waiting for it.
    const auto live = [](const std::shared_ptr<Connection>& c) {
      return c->state->load() != kDisplaced && c->thread->GetRunning();
    };
    // New connections are appended to connections_, so the first match is the oldest.
    const auto displaceOldestNew = [&](auto matches) {
      for (auto& c : connections_) {
        if (live(c) && c->state->load() == kNew && matches(c)) {
          c->state->store(kDisplaced);
          c->socket->Shutdown();
          return true;
        }
      }
      return false;
    };
    size_t total = 0, fromPeer = 0;
    for (auto& c : connections_) {
      if (!live(c)) continue;
      ++total;
      if (c->peerIp == peerIp) ++fromPeer;
    }
    // With 128 live connections from one address, the next one from there needs an unproven one of
    // the same address to give way. That swap leaves the total unchanged, so the overall limit
    // needs no separate check on this path.
    if (fromPeer >= kMaxConnectionsPerAddress) {
      return displaceOldestNew([&](const std::shared_ptr<Connection>& c) { return c->peerIp == peerIp; });
    }
    if (total >= kMaxConnections) return displaceOldestNew([](const std::shared_ptr<Connection>&) { return true; });
    return true;
  }

  // Finished connections are unlinked under mutex_ and joined after it is released, so the lock is
  // not held during the joins.
  void ReapFinished() {
    std::list<std::shared_ptr<Connection>> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (!(*it)->thread->GetRunning()) {
          finished.push_back(*it);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) c->thread->WaitForThread();
  }

  void ServeConnection(const std::shared_ptr<OxCommSocket>& socket, const std::shared_ptr<OxCommPeer>& peer,
                       const std::shared_ptr<std::atomic<int>>& state) {
    // A connection that never completes a first request is closed after a while.
    int64_t firstRequestDeadline = OxClock::NowMillis() + kFirstRequestMillis;
    for (;;) {
      OxMessage request;
      if (socket->ReadFrame(request, firstRequestDeadline, OxCommLimits::kMaxRequestFrameBytes) != 1) break;
      request.body.SetMaxFieldBytes(OxCommLimits::kMaxRequestFieldBytes);
      // The first-request limit applies only until one whole request has arrived; later reads are
      // not bound by it.
      firstRequestDeadline = 0;
      int expected = kNew;
      // The exchange succeeds only from kNew, so a connection already marked kDisplaced is not
      // turned back into a proven one and counted again.
      state->compare_exchange_strong(expected, kProven);
      OxMessage response = OxMessage::ResponseTo(request);
      try {
        Handle(request, response, peer);
      } catch (const OxException& e) {
        // Replacing the whole response discards whatever the handler had already written. Only
        // codes with 151 in bits 16 to 27 go out as they are: 0x3097010C passes, while 0x10980000
        // has 152 there and is answered as kProtocolError.
        response = ErrorAnswer(request, OxCommCode::IsFrameworkCode(e.GetCode()) ? e.GetCode()
                                                                                 : OxCommCode::kProtocolError);
      } catch (...) {
        response = ErrorAnswer(request, OxCommCode::kProtocolError);
      }
      if (response.body.GetSize() > OxMessage::kMaxFrameBytes - 1024) {
        response = ErrorAnswer(request, OxCommCode::kBadArgument);  // the answer would not fit a frame
      }
      if (!socket->WriteFrame(response)) break;
    }
    // The order matters: the shutdown comes first so that a sender busy writing to this socket is
    // not left waiting on the peer when Stop joins it. PeerGone comes last, and anything a stub
    // posts to this peer after Stop is dropped.
    socket->Shutdown();
    peer->Stop();
    PeerGone(peer.get());
  }

  static OxMessage ErrorAnswer(const OxMessage& request, uint32_t code) {
    OxMessage m = OxMessage::ResponseTo(request, OxMessageType::kError);
    m.body << code;
    return m;
  }

  // Directory requests report their status as the first body field of a normal response, whereas
  // an unknown service or message type gets a kError message. Exceptions thrown here are turned
  // into error answers by ServeConnection.
  void Handle(const OxMessage& request, OxMessage& response, const std::shared_ptr<OxCommPeer>& peer) {
    // Works on a copy because request is const and reading fields changes the stream.
    OxCommStream in = request.body;
    switch (static_cast<OxMessageType>(request.type)) {
      case OxMessageType::kLookup: {
        std::string name;
        in >> name;
        HandleLookup(name, response, peer.get());
        return;
      }
      case OxMessageType::kRegisterStub: {
        std::string name, host;
        uint16_t port = 0;
        int32_t version = 0;
        in >> name >> host >> port >> version;
        if (name.empty() || name.size() > OxCommLimits::kMaxServiceNameBytes || host.size() > OxCommLimits::kMaxHostBytes) {
          response.body << OxCommCode::kBadArgument;
          return;
        }
        // An instance listening on address 0 announces an empty host, since it has no single
        // address to name. The address its connection comes from is used instead.
        if (host.empty()) host = OxCommFormatIp(peer->GetPeerIp());
        std::lock_guard<std::mutex> lock(mutex_);
        // Every live registration is kept: an instance announcing again replaces its
        // own entry, another instance of the same name adds one.
        EraseDirectoryEntries(name, [&](const DirectoryEntry& e) { return e.host == host && e.port == port; });
        size_t mine = 0;
        for (auto& [n, e] : directory_) mine += e.peer == peer->GetId() ? 1 : 0;
        if (directory_.size() >= OxCommLimits::kMaxDirectoryEntries ||
            mine >= OxCommLimits::kMaxDirectoryEntriesPerPeer) {
          response.body << OxCommCode::kBadArgument;
          return;
        }
        directory_.emplace(name, DirectoryEntry{host, port, version, peer->GetId()});
        response.body << OxCommCode::kOk;
        return;
      }
      case OxMessageType::kDeregisterStub: {
        std::string name;
        uint16_t port = 0;
        in >> name >> port;
        const std::string peerHost = OxCommFormatIp(peer->GetPeerIp());
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the caller's own registration goes (it may have announced on an earlier
        // connection, from the same address).
        EraseDirectoryEntries(name, [&](const DirectoryEntry& e) {
          return e.port == port && (e.peer == peer->GetId() || e.host == peerHost);
        });
        response.body << OxCommCode::kOk;
        return;
      }
      case OxMessageType::kHello:
        response.body << OxCommCode::kOk;
        return;
      case OxMessageType::kCall:
      case OxMessageType::kVersion:
      case OxMessageType::kReload:
      case OxMessageType::kRegisterCallback:
      case OxMessageType::kDeregisterCallback: {
        // The shared lock is held through Receive, which lets calls from several peers run at once
        // while keeping the stub registered until they return.
        std::shared_lock<std::shared_mutex> stubsLock(stubsMutex_);
        auto it = stubs_.find(request.to.service);
        if (it == stubs_.end()) {
          response = ErrorAnswer(request, OxCommCode::kServiceNotFound);
          return;
        }
        it->second.stub->Receive(request, response, peer);
        return;
      }
      default:
        response = ErrorAnswer(request, OxCommCode::kProtocolError);
        return;
    }
  }

  // A stub registered on this instance takes precedence over directory entries of the same name.
  void HandleLookup(const std::string& name, OxMessage& response, OxCommPeer* peer) {
    {
      std::shared_lock<std::shared_mutex> stubsLock(stubsMutex_);
      auto it = stubs_.find(name);
      if (it != stubs_.end()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // When bound to address 0 there is no usable address to report, so the caller is given the
        // local address its own connection reached.
        const uint32_t ip = boundIp_ != 0 ? boundIp_ : peer->GetLocalIp();
        response.body << OxCommCode::kOk << OxCommFormatIp(ip) << boundPort_ << it->second.version;
        return;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = directory_.equal_range(name);
    if (first == last) {
      response.body << OxCommCode::kServiceNotFound;
      return;
    }
    // A multimap inserts equal keys at the end of their range, so the last entry is the newest.
    // The range is not empty here, which makes std::prev valid. If that entry's connection closes,
    // the one before it becomes the answer.
    const DirectoryEntry& newest = std::prev(last)->second;  // the latest live registration
    response.body << OxCommCode::kOk << newest.host << newest.port << newest.version;
  }

  template <class Matches>
  void EraseDirectoryEntries(const std::string& name, Matches matches) {
    // The caller holds mutex_. Erasing from a multimap invalidates only the erased iterator, so
    // last stays usable throughout the loop.
    auto [first, last] = directory_.equal_range(name);
    for (auto it = first; it != last;) it = matches(it->second) ? directory_.erase(it) : std::next(it);
  }

  // mutex_ is released before stubsMutex_ is taken. HandleLookup takes them in the order
  // stubsMutex_, then mutex_, so holding both here could deadlock.
  void PeerGone(OxCommPeer* peer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = directory_.begin(); it != directory_.end();) {
        it = it->second.peer == peer->GetId() ? directory_.erase(it) : std::next(it);
      }
    }
    std::shared_lock<std::shared_mutex> stubsLock(stubsMutex_);
    // Every registered stub is told, whether or not the peer ever called it, so PeerClosed must
    // cope with a peer the stub does not know.
    for (auto& [name, entry] : stubs_) entry.stub->PeerClosed(peer);
  }

  // Announcing local stubs to the policy server's directory.
  // Open returns once the stubs registered so far were announced (or could not be).
  void UpdateAnnouncer() {
    {
      std::lock_guard<std::mutex> announceLock(announceMutex_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // directoryHost_ is consulted only here, during Open, so SetDirectoryHost has to be called
        // before Open to prevent the announcing.
        if (directoryHost_ || !listener_ || announcer_) return;
      }
      announcer_ = std::make_unique<OxCommChannel>(*this, std::string(), &announcerEvents_);
      announcer_->SetPersistent(true);
    }
    // Runs after announceMutex_ is released, because Announce locks it again for each stub.
    AnnounceAll();
  }

  void AnnounceAll() {
    // Names and versions are copied so that stubsMutex_ is not held during the remote calls, which
    // can last as long as the method time-out.
    std::map<std::string, int32_t> stubs;
    {
      std::shared_lock<std::shared_mutex> stubsLock(stubsMutex_);
      for (auto& [name, entry] : stubs_) stubs[name] = entry.version;
    }
    for (auto& [name, version] : stubs) Announce(name, version);
  }

  void Announce(const std::string& name, int32_t version) {
    // Held for the whole call so that Close cannot destroy the announcer while it is in use; Close
    // waits here if a call is running.
    std::lock_guard<std::mutex> announceLock(announceMutex_);
    if (!announcer_) return;
    std::string host;
    uint16_t port;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      host = boundIp_ != 0 ? OxCommFormatIp(boundIp_) : std::string();
      port = boundPort_;
    }
    OxCommStream body, reply;
    // The field order must match what Handle reads for kRegisterStub: name, host, port, version.
    body << name << host << port << version;
    // A failed call is not reported: the channel is persistent, and AnnouncerEvents announces all
    // stubs again when it reconnects.
    announcer_->Call(OxMessageType::kRegisterStub, body, reply);
  }

  // Announces again whenever the announcer (re)connects, on its dispatch thread.
  class AnnouncerEvents : public OxCommChannelListener {
   public:
    explicit AnnouncerEvents(OxCommFrameworkImpl& f) : f_(f) {}
    // Needed after a reconnect because the directory drops a connection's entries when that
    // connection ends.
    void OnChannelConnected() override { f_.AnnounceAll(); }
   private:
    OxCommFrameworkImpl& f_;
  };

  std::mutex openMutex_;      // serialises Open and Close
  std::mutex announceMutex_;  // guards announcer_ use
  std::mutex mutex_;          // guards the members below
  uint16_t port_ = 0;
  uint32_t listenIp_ = 0;
  bool listenIpSet_ = false;
  OxConnectionSettings settings_;
  bool directoryHost_ = false;
  std::shared_ptr<OxCommSocket> listener_;
  uint32_t boundIp_ = 0;
  uint16_t boundPort_ = 0;
  bool stopAccepting_ = false;
  std::unique_ptr<OxCommThread> acceptThread_;
  std::list<std::shared_ptr<Connection>> connections_;
  uint64_t nextPeerId_ = 0;
  std::multimap<std::string, DirectoryEntry> directory_;  // in registration order per name
  // Declared before announcer_ so that it is destroyed after it; the channel keeps a pointer to
  // this listener.
  AnnouncerEvents announcerEvents_{*this};
  std::unique_ptr<OxCommChannel> announcer_;

  std::shared_mutex stubsMutex_;
  std::map<std::string, StubEntry> stubs_;
};

// Both instances are constructed on the first call, whichever is asked for, and live until the
// process exits.
OxCommFrameworkImpl& Instance(bool ca) {
  static OxCommFrameworkImpl main;
  static OxCommFrameworkImpl caInstance;
  return ca ? caInstance : main;
}

// The mutex and the location are function-local statics, built on first use, so they are ready
// even for a call made during another module's static initialisation.
std::mutex& LocationMutex() {
  static std::mutex m;
  return m;
}
std::string& Location() {
  static std::string location = OxConfigServiceProxy::kDefaultLocation;
  return location;
}

// Handles that share the process-wide instance without owning it.
std::shared_ptr<OxCommFrameworkBase> Handle(bool ca) {
  // The deleter does nothing because the instance is a static object; releasing the last handle
  // must not delete it.
  return std::shared_ptr<OxCommFrameworkBase>(&Instance(ca), [](OxCommFrameworkBase*) {});
}

}  // namespace

namespace OxCommFrameworks {
OxCommFrameworkBase& Get(bool ca) { return Instance(ca); }
}  // namespace OxCommFrameworks

std::shared_ptr<OxCommFrameworkBase> OxCommFrameworkFactory::GetProxy() { return Handle(false); }
std::shared_ptr<OxCommFrameworkBase> OxCACommFrameworkFactory::GetProxy() { return Handle(true); }
void OxCommFrameworkFactory::StartDiagnostics(uint16_t port) { OxCommDiagnostics::Start(port); }
void OxCommFrameworkFactory::StopDiagnostics() { OxCommDiagnostics::Stop(); }
void OxCommFrameworkFactory::SetDiagnosticsHooks(std::function<void(uint16_t)> start, std::function<void()> stop) {
  OxCommDiagnostics::SetHooks(std::move(start), std::move(stop));
}

void OxConfigServiceProxy::SetLocation(const std::string& location) {
  std::lock_guard<std::mutex> lock(LocationMutex());
  Location() = location;
}

std::string OxConfigServiceProxy::GetLocation() {
  std::lock_guard<std::mutex> lock(LocationMutex());
  // The returned copy is made while the lock is still held, so a concurrent SetLocation cannot
  // change the text halfway.
  return Location();
}
