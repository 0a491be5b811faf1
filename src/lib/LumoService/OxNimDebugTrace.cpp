/*
 * Serves debugging tools over TCP, answering one request per connection with object
 * self-descriptions or the user at an address. Run accepts clients one at a time and passes each
 * to Serve, which has HandleRequest read the code and write the answer. A second thread closes a
 * connection that outlasts its deadline, which unblocks the serving thread. Stop may come from
 * another thread, so the listener is opened and closed under listenerLock_.
 */
#include "lib/LumoService/OxNimDebugTrace.h"

#include <condition_variable>
#include <iostream>
#include <sstream>

#include "lib/LumoService/OxLumoAgent.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxException.h"
#include "platform/net/OxUser.h"

OxNimDebugTrace* OxNimDebugTrace::m_myself = nullptr;

// Closes the connection being served once its deadline (OxClock) has passed.
class __attribute__((visibility("hidden"))) OxNimDebugTrace::Watch : public OxThread {
 public:
  void Arm(OxTcpSocket* client, int64_t deadlineMillis) {
    std::lock_guard<std::mutex> hold(mutex_);
    client_ = client;
    deadline_ = deadlineMillis;
    changed_.notify_all();
  }
  // Once it returns the watch no longer touches the socket.
  void Disarm() {
    std::lock_guard<std::mutex> hold(mutex_);
    client_ = nullptr;
    changed_.notify_all();
  }
  void Stop() override {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  void Run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (client_ == nullptr) {
        changed_.wait(lock, [this] { return stopping_ || client_ != nullptr; });
        continue;
      }
      OxTcpSocket* watched = client_;
      OxClock::WaitUntil(changed_, lock, deadline_, [&] { return stopping_ || client_ != watched; });
      // A new connection may sit at the same address as the last one, so client_ can equal watched
      // although deadline_ has moved on; the clock test keeps it from being closed early.
      if (!stopping_ && client_ == watched && OxClock::NowMillis() >= deadline_) {
        // Closed with mutex_ held, so Disarm waits for this and the socket cannot be destroyed
        // meanwhile.
        client_->Close();  // wakes the blocked read or write
        client_ = nullptr;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  OxTcpSocket* client_ = nullptr;
  int64_t deadline_ = 0;
  bool stopping_ = false;
};

OxNimDebugTrace::OxNimDebugTrace(uint16_t port, uint32_t bindAddress)
    : OxThread(nullptr, &OxThreadGroup::GetDefaultThreadGroup()),
      listener_(OxInetAddress(bindAddress, port)),
      port_(port),
      watch_(std::make_unique<Watch>()) {}

OxNimDebugTrace::~OxNimDebugTrace() {
  Stop();
  WaitForThread();
  // A later instance may have taken over the pointer; it is left alone.
  if (m_myself == this) m_myself = nullptr;
}

OxThread* OxNimDebugTrace::HostOpen(uint16_t port, uint32_t bindAddress, OxPrintSelf* const* objects,
                                           size_t count, uint16_t* boundPort) {
  auto trace = std::make_unique<OxNimDebugTrace>(port, bindAddress);
  for (size_t i = 0; i < count; ++i) trace->registerMeForPrintSelf(objects[i]);
  // Objects are registered by now because Run reads objects_ without a lock. On failure the
  // unique_ptr deletes the server and m_myself keeps its old value.
  if (!trace->Open() || !trace->Start()) return nullptr;
  if (boundPort != nullptr) *boundPort = trace->GetBoundPort();
  trace->setMyself();
  return trace.release();
}

void OxNimDebugTrace::Stop() {
  std::lock_guard<std::mutex> hold(listenerLock_);
  // Set under the same lock that connect() holds while testing it, so the listener cannot be
  // reopened after this close.
  stop_.Set();
  listener_.Close();
  retry_.Wakeup();
}

uint16_t OxNimDebugTrace::GetBoundPort() {
  std::lock_guard<std::mutex> hold(listenerLock_);
  return listener_.IsListening() ? listener_.GetLocalAddress().GetPort() : 0;
}

bool OxNimDebugTrace::connect() {
  std::lock_guard<std::mutex> hold(listenerLock_);
  if (stop_.IsSet()) return false;
  // Run reuses the socket that Open() already opened.
  if (listener_.IsListening()) return true;
  try {
    listener_.Listen(kBacklog);
    return true;
  } catch (const std::exception&) {
    listener_.Close();
    return false;
  }
}

void OxNimDebugTrace::CloseListener() {
  std::lock_guard<std::mutex> hold(listenerLock_);
  listener_.Close();
}

void OxNimDebugTrace::Run() {
  watch_->Start();
  while (!stop_.IsSet()) {
    if (!connect()) {
      if (!stop_.IsSet()) retry_.Sleep();  // the port is taken: try again later
      continue;
    }
    std::unique_ptr<OxTcpSocket> client;
    try {
      // Waits without listenerLock_; holding it would block Stop, whose close is what ends this
      // wait.
      client = listener_.Accept();
    } catch (const std::exception&) {
      if (stop_.IsSet()) break;
      CloseListener();  // reopened on the next round, after a pause
      retry_.Sleep();
      continue;
    }
    Serve(*client);
  }
  watch_->Stop();
  watch_->WaitForThread();
}

void OxNimDebugTrace::Serve(OxTcpSocket& client) {
  watch_->Arm(&client, OxClock::NowMillis() + deadlineMillis_);
  try {
    OxBStream stream(client);
    HandleRequest(stream);
  } catch (const std::exception&) {
    // A client that closed early or missed its deadline: only its connection ends.
  }
  // Needed after an exception too: Run destroys the client once Serve returns, and the watch must
  // not keep its pointer.
  watch_->Disarm();
  client.Close();
}

void OxNimDebugTrace::HandleRequest(OxBStream& stream) {
  const uint32_t code = stream.ReadUInt32();
  if (code >= 1 && code <= 4) {
    runPrintSelf(stream, static_cast<int>(code));
  } else if (code == 5) {
    getUsername(stream);
  }
}

namespace {

void WriteText(OxBStream& stream, const std::string& text) {
  stream.WriteUInt32(static_cast<uint32_t>(text.size()));
  stream.WriteBytes(text);
}

}  // namespace

bool OxNimDebugTrace::runPrintSelf(OxBStream& stream, int level) {
  try {
    for (OxPrintSelf* object : objects_) {
      // Built in memory first, because the length goes out ahead of the text.
      std::ostringstream text;
      object->PrintSelf(text, level);
      WriteText(stream, text.str());
      stream.Flush();
    }
    return true;
  } catch (const std::exception&) {
    std::cout << "exception writing printself response.\n" << std::flush;
    return false;
  }
}

bool OxNimDebugTrace::getUsername(OxBStream& stream) {
  try {
    const uint32_t address = stream.ReadUInt32();
    // Leaves the client with no bytes at all, unlike an address with no user, which gets two zero
    // lengths (8 bytes).
    if (OxLumoAgent::s_mySelf == nullptr) throw OxException("no identification agent");
    OxWString name;
    OxLumoAgent::itself().getUser(address, name, true);
    const OxUser user(name);
    WriteText(stream, makeString(user.getUsername()));
    WriteText(stream, makeString(user.getDomain()));
    stream.Flush();
    return true;
  } catch (const std::exception&) {
    std::cout << "exception write in get username.\n" << std::flush;
    return false;
  }
}

void OxNimDebugTrace::shortToBuffer(unsigned char* buffer, uint16_t value) {
  buffer[0] = static_cast<unsigned char>(value);
  buffer[1] = static_cast<unsigned char>(value >> 8);
}

// Least significant byte first: 0x0A010203 is stored as 03 02 01 0A.
void OxNimDebugTrace::ulongToBuffer(unsigned char* buffer, uint32_t value) {
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Most significant byte first: 0A 01 02 03 gives 0x0A010203.
uint32_t OxNimDebugTrace::bufferToUlong(const unsigned char* buffer) {
  return (uint32_t{buffer[0]} << 24) | (uint32_t{buffer[1]} << 16) | (uint32_t{buffer[2]} << 8) | buffer[3];
}
