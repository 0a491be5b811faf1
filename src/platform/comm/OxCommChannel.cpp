#include "platform/comm/OxCommChannel.h"

#include <algorithm>

#include "platform/foundation/OxClock.h"
#include "platform/log/OxLogger.h"

OxCommChannel::OxCommChannel(OxCommFrameworkBase& framework, std::string service, OxCommChannelListener* listener)
    : framework_(framework),
      service_(std::move(service)),
      listener_(listener),
      reader_("comm channel reader", [this] { ReadLoop(); }),
      dispatcher_("comm channel dispatch", [this] { DispatchLoop(); }) {
  reader_.Start();
  dispatcher_.Start();
}

OxCommChannel::~OxCommChannel() {
  std::shared_ptr<OxCommSocket> socket;
  std::shared_ptr<OxCommSocket> lookup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    socket = socket_;
    lookup = lookup_;
    for (auto& [id, p] : pending_) {
      p->done = true;
      p->status = OxCommCode::kStopped;
    }
  }
  if (socket) socket->Shutdown();
  if (lookup) lookup->Shutdown();
  cv_.notify_all();
  reader_.WaitForThread();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueStop_ = true;
  }
  queueCv_.notify_all();
  dispatcher_.WaitForThread();
}

bool OxCommChannel::IsConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return socket_ != nullptr;
}

void OxCommChannel::SetPersistent(bool persistent) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    persistent_ = persistent;
  }
  cv_.notify_all();
}

uint32_t OxCommChannel::Resolve(uint32_t& ip, uint16_t& port) {
  const std::string location = OxConfigServiceProxy::GetLocation();
  if (!OxCommParseHostPort(location, ip, port)) return OxCommCode::kBadAddress;
  if (service_.empty()) return 0;
  // Ask the directory at the location where the service runs: a short exchange on a
  // socket of its own, bounded in real time by the method time-out.
  const OxConnectionSettings settings = framework_.GetConnectionSettings();
  auto socket = OxCommSocket::Connect(ip, port, settings.connectionTimeoutMillis);
  if (!socket) return OxCommCode::kNotConnected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return OxCommCode::kStopped;
    lookup_ = socket;  // the destructor shuts it down to end a pending read
  }
  struct ClearLookup {
    OxCommChannel& c;
    ~ClearLookup() {
      std::lock_guard<std::mutex> lock(c.mutex_);
      c.lookup_.reset();
    }
  } clearLookup{*this};
  // A method time-out of 0 would mean no bound at all on this read.
  const int64_t bound = std::max<int64_t>(int64_t{settings.methodTimeoutSeconds} * 1000, 1);
  socket->SetFrameTimeout(bound);
  OxMessage request;
  request.id = 1;
  request.type = static_cast<uint32_t>(OxMessageType::kLookup);
  request.body << service_;
  if (!socket->WriteFrame(request)) return OxCommCode::kNotConnected;
  OxMessage reply;
  // A directory that took the connection but does not answer is silent, not down.
  const int read = socket->ReadFrame(reply, OxClock::NowMillis() + bound);
  if (read == -2) return OxCommCode::kTimeout;
  if (read != 1) return OxCommCode::kNotConnected;
  try {
    uint32_t code = 0;
    reply.body >> code;
    if (reply.type == static_cast<uint32_t>(OxMessageType::kError)) return code;
    if (code != 0) return code;
    std::string host;
    uint16_t servicePort = 0;
    reply.body >> host >> servicePort;
    uint16_t ignored = 0;
    if (!OxCommParseHostPort(host + ":0", ip, ignored)) return OxCommCode::kBadAddress;
    port = servicePort;
  } catch (const OxCommException& e) {
    return e.GetCode();
  }
  return 0;
}

uint32_t OxCommChannel::EnsureConnected() {
  std::lock_guard<std::mutex> connectLock(connectMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return OxCommCode::kStopped;
    if (socket_) return 0;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  const uint32_t r = Resolve(ip, port);
  if (r != 0) return r;
  auto socket = OxCommSocket::Connect(ip, port, framework_.GetConnectionSettings().connectionTimeoutMillis);
  if (!socket) return OxCommCode::kNotConnected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
      socket->Shutdown();
      return OxCommCode::kStopped;
    }
    socket_ = socket;
  }
  // A connection that does not complete a first request soon is closed by the server:
  // say hello at once, so that a persistent connection with nothing to ask yet stays.
  // The answer (id 0) matches no call and is ignored.
  OxMessage hello;
  hello.type = static_cast<uint32_t>(OxMessageType::kHello);
  hello.to.service = service_;
  if (!socket->WriteFrame(hello)) {
    Drop(socket);
    return OxCommCode::kNotConnected;
  }
  cv_.notify_all();
  Enqueue(Event{Event::kConnected, {}, {}});
  return 0;
}

void OxCommChannel::Drop(const std::shared_ptr<OxCommSocket>& socket) {
  socket->Shutdown();
  bool wasCurrent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ == socket) {
      socket_.reset();
      wasCurrent = true;
      for (auto& [id, p] : pending_) {
        p->done = true;
        p->status = OxCommCode::kNotConnected;
      }
    }
  }
  if (wasCurrent) {
    cv_.notify_all();
    Enqueue(Event{Event::kDisconnected, {}, {}});
  }
}

uint32_t OxCommChannel::Call(OxMessageType type, const OxCommStream& body, OxCommStream& reply) {
  uint32_t r = EnsureConnected();
  if (r != 0) return r;
  {
    // A service that restarted since the last call left a closed connection behind:
    // make a fresh one instead of failing this call on the old one.
    std::shared_ptr<OxCommSocket> current;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = socket_;
    }
    if (current && current->PeerHasClosed()) {
      Drop(current);
      if ((r = EnsureConnected()) != 0) return r;
    }
  }
  auto pending = std::make_shared<Pending>();
  OxMessage request;
  request.type = static_cast<uint32_t>(type);
  request.to.service = service_;
  request.body = body;
  std::shared_ptr<OxCommSocket> socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor completes only the calls registered before it set stop_.
    if (stop_) return OxCommCode::kStopped;
    if (!socket_) return OxCommCode::kNotConnected;
    socket = socket_;
    request.id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    pending_[request.id] = pending;
  }
  if (!socket->WriteFrame(request)) {
    Drop(socket);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(request.id);
    return OxCommCode::kNotConnected;
  }
  const int64_t timeout = int64_t{framework_.GetConnectionSettings().methodTimeoutSeconds} * 1000;
  std::unique_lock<std::mutex> lock(mutex_);
  OxClock::WaitFor(cv_, lock, timeout, [&] { return pending->done; });
  pending_.erase(request.id);
  if (!pending->done) return OxCommCode::kTimeout;
  if (pending->status != 0) return pending->status;
  if (pending->reply.type == static_cast<uint32_t>(OxMessageType::kError)) {
    uint32_t code = OxCommCode::kProtocolError;
    try {
      pending->reply.body >> code;
    } catch (const OxCommException&) {
      code = OxCommCode::kProtocolError;
    }
    return code;
  }
  reply = std::move(pending->reply.body);
  return 0;
}

void OxCommChannel::ReadLoop() {
  for (;;) {
    std::shared_ptr<OxCommSocket> socket;
    bool tryConnect = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) return;
      if (!socket_) {
        if (persistent_) {
          tryConnect = true;
        } else {
          cv_.wait(lock, [&] { return stop_ || socket_ || persistent_; });
          continue;
        }
      }
      socket = socket_;
    }
    if (tryConnect) {
      if (EnsureConnected() != 0) {
        const int64_t retry = framework_.GetConnectionSettings().statusCheckFrequencyMillis;
        std::unique_lock<std::mutex> lock(mutex_);
        OxClock::WaitFor(cv_, lock, retry, [&] { return stop_ || socket_ != nullptr || !persistent_; });
      }
      continue;
    }
    OxMessage message;
    if (socket->ReadFrame(message) != 1) {
      Drop(socket);
      continue;
    }
    const auto type = static_cast<OxMessageType>(message.type);
    if (type == OxMessageType::kResponse || type == OxMessageType::kError) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(message.id);
      if (it != pending_.end() && !it->second->done) {
        it->second->done = true;
        it->second->reply = std::move(message);
      }
      cv_.notify_all();
    } else if (type == OxMessageType::kNotify) {
      Enqueue(Event{Event::kNotify, std::move(message), {}});
    }
    // Anything else from a service is ignored.
  }
}

void OxCommChannel::Enqueue(Event event) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // A flood of notifications must not grow without bound; a dropped one is made good
    // by OnChannelMissedNotifications.
    if (event.kind == Event::kNotify && (queue_.size() >= kMaxQueuedNotifications || dropped_ > 0)) {
      if (dropped_++ == 0) {
        OX_LOG(OxCommLogger(), oxlm::diag::kLevelWarning,
               "notifications of service \"" << service_ << "\" are dropped: "
                                              << kMaxQueuedNotifications << " wait for delivery");
      }
      return;
    }
    queue_.push_back(std::move(event));
  }
  queueCv_.notify_all();
}

void OxCommChannel::Post(std::function<void()> task) {
  Event event{Event::kTask, {}, std::move(task)};
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(event));
  }
  queueCv_.notify_all();
}

void OxCommChannel::DispatchLoop() {
  for (;;) {
    Event event{Event::kNotify, {}, {}};
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueCv_.wait(lock, [&] { return queueStop_ || !queue_.empty(); });
      if (queueStop_) return;  // undelivered events die with the channel
      event = std::move(queue_.front());
      queue_.pop_front();
      // Once there is room again, the listener hears of what it missed, after everything
      // that was kept. Until then every notification is dropped, so none overtakes it.
      if (dropped_ > 0 && queue_.size() < kMaxQueuedNotifications / 2) {
        OX_LOG(OxCommLogger(), oxlm::diag::kLevelWarning,
               dropped_ << " notifications of service \"" << service_ << "\" were dropped");
        dropped_ = 0;
        queue_.push_back(Event{Event::kMissed, {}, {}});
      }
    }
    if (listener_ == nullptr && event.kind != Event::kTask) continue;
    try {
      switch (event.kind) {
        case Event::kConnected: listener_->OnChannelConnected(); break;
        case Event::kDisconnected: listener_->OnChannelDisconnected(); break;
        case Event::kNotify: listener_->OnChannelNotify(event.message); break;
        case Event::kTask: event.task(); break;
        case Event::kMissed: listener_->OnChannelMissedNotifications(); break;
      }
    } catch (...) {
      // A callback's failure must not end the delivery of later notifications.
    }
  }
}
