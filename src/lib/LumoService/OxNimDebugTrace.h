#pragma once
// OxNimDebugTrace: a small TCP server thread for the host's tools. A client connects,
// sends one request code (32-bit, most significant byte first) and gets one answer,
// then the connection is closed; connections are served one at a time.
//   1..4  the self-description of every registered object at that level, in
//         registration order, each as a 32-bit length and that many bytes;
//   5     followed by a 32-bit address: the user the identification agent answers
//         there (qualified; a full look-up that may trigger polling) as the bare user
//         name and then its domain, each as length and bytes (length 0: nobody);
//   other no answer.
//
// The port answers who is at any address to whoever connects, so it listens on
// 127.0.0.1 unless the host names another address. Each connection has a deadline
// (OxClock; default 5 s) after which it is closed whatever it is doing, so a client
// that sends nothing, stops half-way or never reads holds the port only that long.
// A listening socket that cannot be opened is retried once a second.
//
// Lifetime: the host constructs it, registers its objects (before Start), Starts it,
// later calls Stop and WaitForThread, then deletes it. The registered objects are not
// owned and must outlive the thread. OxLumoAgent::itself must exist for code 5 (a
// request without it is closed unanswered).
// Threads: Run on its own thread; Stop from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/LumoService/OxLumoExport.h"
#include "platform/foundation/OxBStream.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"
#include "platform/net/OxSocket.h"

class OX_LUMO_EXPORT OxNimDebugTrace : public OxThread {
 public:
  static constexpr uint32_t kLoopback = 0x7F000001;
  static constexpr int64_t kDefaultConnectionDeadlineMillis = 5'000;
  static constexpr int kBacklog = 5;
  static constexpr int64_t kRetryMillis = 1'000;

  explicit OxNimDebugTrace(uint16_t port, uint32_t bindAddress = kLoopback);
  ~OxNimDebugTrace() override;
  OxNimDebugTrace(const OxNimDebugTrace&) = delete;
  OxNimDebugTrace& operator=(const OxNimDebugTrace&) = delete;

  void Run() override;
  // Sets the stop flag and closes the listening socket (a pending accept returns).
  void Stop() override;

  void setMyself() { m_myself = this; }
  static OxNimDebugTrace* itself() { return m_myself; }
  // Appends the object (a second registration adds a second entry). Before Start only.
  void registerMeForPrintSelf(OxPrintSelf* object) { objects_.push_back(object); }
  void deRegisterMeForPrintSelf(const char*) {}

  // Opens the listening socket now instead of in Run, so the host learns at once
  // whether the port can be opened; false when it cannot.
  bool Open() { return connect(); }
  // The bound port (0 while no socket is open).
  uint16_t GetBoundPort();
  void SetConnectionDeadlineMillis(int64_t millis) { deadlineMillis_ = millis; }

  // For a host that loads the library by path (plain symbol name): constructs the
  // server for `port` at `bindAddress`, makes it itself(), registers `count` objects,
  // opens the socket and starts the thread. Null (nothing left behind) when the port
  // cannot be opened; else *boundPort tells the port. The host stops, waits for and
  // deletes it as the thread it is (no type of this library needed).
  static OxThread* HostOpen(uint16_t port, uint32_t bindAddress, OxPrintSelf* const* objects, size_t count,
                                   uint16_t* boundPort) asm("OxNimDebugTrace_HostOpen");

  static OxNimDebugTrace* m_myself;

 protected:
  // Code 5: reads the address and writes the two names.
  virtual bool getUsername(OxBStream& stream);
  bool connect();
  // Reads one request from `stream` and writes its answer (Serve's work, without the
  // connection). Throws when the request ends early.
  void HandleRequest(OxBStream& stream);
  bool runPrintSelf(OxBStream& stream, int level);
  static void shortToBuffer(unsigned char* buffer, uint16_t value);
  static void ulongToBuffer(unsigned char* buffer, uint32_t value);
  static uint32_t bufferToUlong(const unsigned char* buffer);

 private:
  class Watch;
  void Serve(OxTcpSocket& client);
  void CloseListener();

  OxTcpSocket listener_;
  const uint16_t port_;
  std::vector<OxPrintSelf*> objects_;
  OxStopFlag stop_;
  std::mutex listenerLock_;  // Stop against the (re)opening of the listener
  OxSleep retry_{kRetryMillis};
  int64_t deadlineMillis_ = kDefaultConnectionDeadlineMillis;
  std::unique_ptr<Watch> watch_;
};
