/*
 * Accepts TCP connections on one thread and runs each of them on a thread of its own. Start binds
 * the listener and launches the accept loop, whose rounds wait for a client or a wake-up, clear
 * away finished connections and accept at most one new one. A slot ties a connection to its thread
 * and wakes the loop when the connection ends, so that it can be joined and deleted. mutex_ guards
 * the slot list and the settings. Stop closes the live connections, waits for the accept thread
 * and then joins the rest.
 */
#include "platform/net/OxTcpServer.h"

#include <cerrno>
#include <ostream>

#include "platform/log/OxLogger.h"

namespace {

oxlm::diag::OxLogger& ServerLog() { return oxlm::diag::OxLogger::GetLogger("OxTcpServer"); }

// Out of descriptors or memory: the listener stays readable, so pause before retrying.
bool IsResourceShortage(uint32_t e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }
constexpr int64_t kShortagePauseMillis = 100;

}  // namespace

// ---- OxTcpConnection

OxTcpConnection::OxTcpConnection(std::unique_ptr<OxTcpSocket> socket) : socket_(std::move(socket)) {
  // Kept separately so that logs and PrintSelf can still name the peer after the socket has
  // closed.
  if (socket_) peer_ = socket_->GetPeerAddress();
}

OxTcpConnection::~OxTcpConnection() = default;

void OxTcpConnection::Stop() {
  // Only closes the socket; the connection's thread ends when its Run notices, and the object
  // lives until its slot is reaped.
  if (socket_) socket_->Close();
}

void OxTcpConnection::PrintSelf(std::ostream& out, int level) {
  (void)level;
  out << "connection from " << peer_.ToStringWithPort() << ((socket_ && socket_->IsOpen()) ? " open" : " closed")
      << "\n";
}

// ---- OxTcpServer

struct OxTcpServer::Slot : OxRunnable {
  Slot(OxTcpServer& s, std::unique_ptr<OxTcpConnection> c) : server(s), connection(std::move(c)), thread(this) {}
  void Run() override {
    // Nothing thrown by a connection may skip the two lines at the end, or its slot would count as
    // live for good.
    try {
      connection->Run();
    } catch (const std::exception& e) {
      OX_LOG(ServerLog(), oxlm::diag::kLevelError,
             "connection from " << connection->GetPeerAddress().ToStringWithPort() << " ended by exception: "
                                << e.what());
    } catch (...) {
      OX_LOG(ServerLog(), oxlm::diag::kLevelError,
             "connection from " << connection->GetPeerAddress().ToStringWithPort() << " ended by unknown exception");
    }
    // Set before the signal: the accept thread could otherwise wake, see the slot as unfinished
    // and go back to waiting without reaping it.
    finished = true;
    server.wake_.Signal();
  }
  OxTcpServer& server;
  std::unique_ptr<OxTcpConnection> connection;
  OxThread thread;
  std::atomic<bool> finished{false};
};

OxTcpServer::OxTcpServer(uint16_t port, int backlog, ConnectionFactory factory)
    : requestedPort_(port), backlog_(backlog), factory_(std::move(factory)) {
  SetName("OxTcpServer");
}

// Slots hold a reference to the server, so their threads must be joined before its members go
// away.
OxTcpServer::~OxTcpServer() { Stop(); }

void OxTcpServer::SetBindAddress(const OxInetAddress& address) {
  std::lock_guard<std::mutex> g(mutex_);
  // Keeps the IP address only, as the port comes from the constructor. A change after a successful
  // Bind has no effect on the listener.
  bindAddress_ = OxInetAddress(address.GetIpAddress());
}

void OxTcpServer::SetMaxConnections(size_t n) {
  std::lock_guard<std::mutex> g(mutex_);
  maxConnections_ = n;
}

size_t OxTcpServer::GetMaxConnections() const {
  std::lock_guard<std::mutex> g(mutex_);
  return maxConnections_;
}

bool OxTcpServer::Bind() {
  std::lock_guard<std::mutex> g(mutex_);
  // Lets a caller Bind first, for example to learn the port, and call Start later.
  if (bound_) return true;
  if (stopping_) {
    lastError_ = "the server is stopped";
    return false;
  }
  OxInetAddress local(bindAddress_.GetIpAddress(), requestedPort_);
  listener_.SetLocalAddress(local);
  try {
    listener_.Listen(backlog_);
    // A client can vanish between the poll and the accept; a blocking accept would then hang this
    // thread, deaf to wake_.
    listener_.SetBlocking(false);
  } catch (const OxNetworkException& e) {
    lastError_ = e.what();
    OX_LOG(ServerLog(), oxlm::diag::kLevelError, lastError_);
    return false;
  }
  boundPort_ = listener_.GetLocalAddress().GetPort();
  bound_ = true;
  return true;
}

bool OxTcpServer::Start() {
  if (!Bind()) return false;
  return OxThread::Start();
}

uint16_t OxTcpServer::GetPort() const { return boundPort_.load(); }

std::string OxTcpServer::GetLastError() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lastError_;
}

void OxTcpServer::Run() {
  while (DoWork()) {
  }
}

bool OxTcpServer::DoWork() {
  if (stopping_ || !bound_) return false;
  std::vector<OxPollItem> items(2);
  items[0].fd = listener_.GetFd();
  items[1].fd = wake_.GetFd();
  if (items[0].fd < 0) return false;
  int r = WaitForAny(items, -1);
  if (r < 0) {
    OX_LOG(ServerLog(), oxlm::diag::kLevelError, "wait for connections failed, error " << -r);
    return false;
  }
  // Reset comes before the scan and the stop check. A signal arriving after it wakes the next
  // round, and one before it is covered by the steps below.
  if (items[1].Fired()) wake_.Reset();
  ReapFinished(false);
  if (stopping_) return false;
  if (items[0].Fired()) Accept();
  return !stopping_;
}

void OxTcpServer::Accept() {
  std::unique_ptr<OxTcpSocket> socket;
  try {
    socket = listener_.Accept();
  } catch (const OxNetworkException& e) {
    if (stopping_ || e.GetCode() == EAGAIN || e.GetCode() == EWOULDBLOCK || e.GetCode() == ECONNABORTED) return;
    OX_LOG(ServerLog(), oxlm::diag::kLevelError, e.what());
    if (IsResourceShortage(e.GetCode())) {
      // Waits on wake_ alone, because the listener would end the wait at once. A Stop or a
      // finishing connection cuts the pause short.
      std::vector<OxPollItem> items(1);
      items[0].fd = wake_.GetFd();
      WaitForAny(items, kShortagePauseMillis);
    }
    return;
  }
  ++accepted_;
  // An early refusal that saves creating a connection; the binding check is made under the lock in
  // AddConnection.
  if (GetConnectionCount() >= GetMaxConnections()) {
    ++rejected_;
    OX_LOG(ServerLog(), oxlm::diag::kLevelWarning,
           "connection from " << socket->GetPeerAddress().ToStringWithPort() << " refused: "
                              << GetMaxConnections() << " connections are live");
    return;  // the socket closes here
  }
  std::unique_ptr<OxTcpConnection> connection;
  try {
    connection = CreateConnection(std::move(socket));
  } catch (const std::exception& e) {
    OX_LOG(ServerLog(), oxlm::diag::kLevelError, "creating a connection failed: " << e.what());
  }
  if (!connection) {
    ++rejected_;
    return;
  }
  AddConnection(std::move(connection));
}

std::unique_ptr<OxTcpConnection> OxTcpServer::CreateConnection(std::unique_ptr<OxTcpSocket> socket) {
  return factory_ ? factory_(std::move(socket)) : nullptr;
}

bool OxTcpServer::AddConnection(std::unique_ptr<OxTcpConnection> connection) {
  if (!connection) return false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Stop sets stopping_ before it takes mutex_, so a new slot is either refused here or already
    // in the list when Stop walks it.
    if (!stopping_ && slots_.size() < maxConnections_) {
      slots_.push_back(std::make_unique<Slot>(*this, std::move(connection)));
      Slot& slot = *slots_.back();
      slot.thread.SetName("connection " + slot.connection->GetPeerAddress().ToStringWithPort());
      if (slot.thread.Start()) return true;
      // Takes the connection back before the slot is removed, so that its destructor does not run
      // under mutex_.
      connection = std::move(slot.connection);
      slots_.pop_back();
    }
  }
  ++rejected_;
  return false;  // `connection` is deleted here, outside the lock
}

bool OxTcpServer::CloseConnection(const OxTcpConnection* connection) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& slot : slots_) {
    if (slot->connection.get() == connection && !slot->finished) {
      // Runs with mutex_ held, which keeps the connection from being reaped meanwhile; its Stop
      // must not call server methods that lock mutex_.
      slot->connection->Stop();
      return true;
    }
  }
  return false;
}

bool OxTcpServer::ValidConnection(const OxTcpConnection* connection) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& slot : slots_) {
    // The pointer is only compared, not followed, so one to a connection already deleted may be
    // passed.
    if (slot->connection.get() == connection) return !slot->finished;
  }
  return false;
}

size_t OxTcpServer::GetConnectionCount() {
  std::lock_guard<std::mutex> g(mutex_);
  size_t n = 0;
  for (auto& slot : slots_) n += slot->finished ? 0 : 1;
  return n;
}

// With `all` set it also takes slots still running and waits for their threads, so they must have
// been told to stop first. It repeats until the list is found empty.
void OxTcpServer::ReapFinished(bool all) {
  for (;;) {
    std::list<std::unique_ptr<Slot>> done;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        auto next = std::next(it);
        // Splicing moves the list node and leaves the Slot where it is; `next` is taken beforehand
        // because the node then belongs to `done`.
        if (all || (*it)->finished) done.splice(done.end(), slots_, it);
        it = next;
      }
    }
    // Joined and deleted outside the lock: a connection's destructor may take other locks.
    for (auto& slot : done) slot->thread.WaitForThread();
    done.clear();
    if (!all) return;
    std::lock_guard<std::mutex> g(mutex_);
    if (slots_.empty()) return;
  }
}

void OxTcpServer::Stop() {
  // A second caller waits here until the first has finished, so Stop returns only when everything
  // is down. A connection must not call it from its own Run, as that thread is joined below.
  std::lock_guard<std::mutex> serialise(stopMutex_);
  stopping_ = true;
  wake_.Signal();
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& slot : slots_) {
      if (!slot->finished) slot->connection->Stop();
    }
  }
  // Called without mutex_, which the accept thread may still need to finish its round.
  WaitForThread();
  // Closed only once the accept thread is gone, so its poll never sees a reused number.
  listener_.Close();
  ReapFinished(true);
}

void OxTcpServer::PrintSelf(std::ostream& out, int level) {
  std::lock_guard<std::mutex> g(mutex_);
  // Counted here because GetConnectionCount would lock mutex_ a second time, which std::mutex does
  // not allow.
  size_t live = 0;
  for (auto& slot : slots_) live += slot->finished ? 0 : 1;
  out << "OxTcpServer on " << bindAddress_.ToString() << ":" << boundPort_.load()
      << (stopping_ ? " (stopped)" : "") << "\n"
      << "  live connections: " << live << " of at most " << maxConnections_ << "\n"
      << "  accepted: " << accepted_.load() << ", refused: " << rejected_.load() << "\n";
  if (level >= 3) {
    for (auto& slot : slots_) {
      if (slot->finished) continue;
      out << "  ";
      slot->connection->PrintSelf(out, level);
    }
  }
}
