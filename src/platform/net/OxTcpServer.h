#pragma once
// A TCP server that runs every accepted connection on a thread of its own.
//
// Ownership: the server owns every connection it accepts or is given (AddConnection)
// and deletes it on its accept thread soon after the connection's Run has returned (its
// thread is joined first). Stop closes the listener, calls Stop on every live
// connection and returns only when the accept thread and every connection thread have
// ended and every connection is deleted. A stopped server cannot be started again.
// A subclass whose connections use its members calls Stop in its own destructor (the
// base destructor's Stop runs after those members are gone).
//
// Threads: Bind, Start and Stop come from the owner; AddConnection, CloseConnection,
// ValidConnection, GetConnectionCount and PrintSelf from any thread. The server lock is
// held while a connection's Stop is called, so a connection's Stop must not block and
// must not call back into the server.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxThread.h"
#include "platform/net/OxInetAddress.h"
#include "platform/net/OxSelect.h"
#include "platform/net/OxSocket.h"

// One accepted link. Owns its socket. Subclasses implement Run (the link's life) and
// may extend Stop (keep calling the base, which closes the socket so that a blocked
// read returns).
class OxTcpConnection : public OxRunnable, public OxPrintSelf {
 public:
  explicit OxTcpConnection(std::unique_ptr<OxTcpSocket> socket);
  ~OxTcpConnection() override;
  OxTcpConnection(const OxTcpConnection&) = delete;
  OxTcpConnection& operator=(const OxTcpConnection&) = delete;

  void Run() override = 0;
  // Closes the socket (any thread; blocked reads return 0). Must not block.
  void Stop() override;
  OxTcpSocket* GetSocket() const { return socket_.get(); }
  OxInetAddress GetPeerAddress() const { return peer_; }
  void PrintSelf(std::ostream& out, int level) override;

 protected:
  std::unique_ptr<OxTcpSocket> socket_;

 private:
  OxInetAddress peer_;
};

class OxTcpServer : public OxThread, public OxPrintSelf {
 public:
  using ConnectionFactory =
      std::function<std::unique_ptr<OxTcpConnection>(std::unique_ptr<OxTcpSocket>)>;
  static constexpr size_t kDefaultMaxConnections = 256;

  // Listens on `port` (0 = ephemeral) with `backlog`; the bind address is 0.0.0.0
  // unless SetBindAddress says otherwise. `factory` builds connections unless a
  // subclass overrides CreateConnection.
  OxTcpServer(uint16_t port, int backlog = 5, ConnectionFactory factory = nullptr);
  ~OxTcpServer() override;  // stops the server if it still runs

  void SetBindAddress(const OxInetAddress& address);  // before Bind; the port is ignored
  void SetMaxConnections(size_t n);
  size_t GetMaxConnections() const;

  // Opens the listening socket. False on failure, with GetLastError telling why.
  // Calling it again after success does nothing and returns true.
  bool Bind();
  // Binds when not yet bound, then starts the accept thread. False when binding fails
  // or the thread cannot start.
  bool Start() override;
  // The bound port (0 before Bind; kept after Stop).
  uint16_t GetPort() const;
  std::string GetLastError() const;

  // The accept loop: DoWork until the server stops.
  void Run() override;
  void Stop() override;
  bool IsStopped() const { return stopping_.load(); }

  // Builds the connection for an accepted socket; null drops (closes) the socket.
  // The default uses the factory given at construction.
  virtual std::unique_ptr<OxTcpConnection> CreateConnection(std::unique_ptr<OxTcpSocket> socket);

  // Takes `connection` and runs it on a new thread. False, connection deleted, when the
  // server is stopping, full (GetMaxConnections) or the thread cannot start.
  bool AddConnection(std::unique_ptr<OxTcpConnection> connection);
  // Stops a live connection; it is deleted once its Run has returned. False when it
  // is not (or no longer) live.
  bool CloseConnection(const OxTcpConnection* connection);
  // True while `connection` is live (its Run has not returned).
  bool ValidConnection(const OxTcpConnection* connection);
  size_t GetConnectionCount();
  uint64_t GetAcceptedCount() const { return accepted_.load(); }
  uint64_t GetRejectedCount() const { return rejected_.load(); }

  // One pass of the accept loop: waits for a connection or a finished connection,
  // releases finished connections and accepts at most one. False once the server is
  // stopping or the listener failed.
  virtual bool DoWork();

  void PrintSelf(std::ostream& out, int level) override;

 private:
  struct Slot;
  void ReapFinished(bool all);
  void Accept();

  const uint16_t requestedPort_;
  const int backlog_;
  ConnectionFactory factory_;
  OxTcpSocket listener_;
  OxPollEvent wake_;  // signalled by Stop and by finishing connections
  std::atomic<bool> stopping_{false};
  std::atomic<bool> bound_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> rejected_{0};

  mutable std::mutex mutex_;  // guards everything below
  OxInetAddress bindAddress_;
  size_t maxConnections_ = kDefaultMaxConnections;
  std::string lastError_;
  std::list<std::unique_ptr<Slot>> slots_;
  std::mutex stopMutex_;  // serialises Stop
};
