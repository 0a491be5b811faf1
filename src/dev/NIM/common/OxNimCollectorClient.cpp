/*
 * Runs the service's end of the link as a loop of RunOnce passes: connect, hand-shake, full load,
 * then Follow until the link ends. A pass returns Again to start over, after a pause where a step
 * failed, and Exit once it sees the stop flag. connected_ is set after a finished load, which
 * opens the window in which TriggerWksPolling may write to the socket. While following, a socket
 * found closed means that this side ended the link, so nothing is reported.
 */
#include "dev/NIM/common/OxNimCollectorClient.h"

#include <algorithm>
#include <cstring>

#include "dev/NIM/common/OxNimLinkProtocol.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/log/OxEventLog.h"

namespace {

constexpr std::string_view kConnectedText =
    "Lumo Agent: Connected to the NIM agent at this location. [server: %1] [port: %2]";
constexpr std::string_view kProtocolMismatchText =
    "Lumo Agent: Protocol mismatch with the NIM agent at this location. [server: %1] [port: %2]";
constexpr std::string_view kAuthenticationFailedText =
    "Lumo Agent: authentication failed. Verify passwords in Manager settings. [server: %1] [port: %2]";
constexpr std::string_view kLoadFailedText =
    "Lumo Agent: Failed initial load from NIM agent at this location. [server: %1] [port: %2]";
constexpr std::string_view kDisconnectedText =
    "Lumo Agent: Disconnected from NIM agent at this location. [server: %1] [port: %2]";
constexpr std::string_view kUnknownDisconnectedText =
    "Lumo Agent: Unknown Error: Disconnected from NIM agent at this location. [server: %1] [port: %2]";
constexpr std::string_view kTriggerFailureText =
    "Lumo Agent: Workstation Polling trigger failure on NIM agent at this location. [server: %1] [port: %2]";
constexpr std::string_view kTriggerUnknownText =
    "Lumo Agent: Workstation Polling unknown failure on NIM agent at this location. [server: %1] [port: %2]";

// Socket reads take up to this much at once: a full transfer's batches are decoded
// from the stream's buffer with few system calls.
constexpr size_t kReadAheadBytes = 64 * 1024;

constexpr int32_t kTypeInformation = 1;
constexpr int32_t kTypeWarning = 2;
constexpr int32_t kTypeError = 4;

}  // namespace

// ---- OxNimCollectorClient

OxNimCollectorClient::OxNimCollectorClient(OxNimUserMap* map, const OxWString& server, uint16_t port,
                                           const OxPELLETPassword& password)
    : map_(map), server_(server), port_(port), password_(password) {
  stream_.SetReadAhead(kReadAheadBytes);
}

OxNimCollectorClient::~OxNimCollectorClient() {
  // The thread uses this object's members and its virtual Run, so it has to end before they are
  // destroyed.
  Stop();
  WaitForThread();
}

// Makes one pass over the text: "[port: %2]" with 8080 gives "[port: 8080]", any other % is
// copied, and a %1 inside the server's name is not expanded again.
std::string OxNimCollectorClient::FormatEvent(std::string_view text, const OxWString& server, uint16_t port) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
      out += text[i + 1] == '1' ? makeString(server) : std::to_string(port);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void OxNimCollectorClient::Event(int32_t type, std::string_view text) {
  OxServiceApp::Log(kEventMessageId, kEventCategory, __FILE__, __LINE__, type)
      << FormatEvent(text, server_, port_) << std::ends;
}

void OxNimCollectorClient::SetConnected(bool connected) {
  OxCriticalSectionLock hold(sendLock_);
  connected_ = connected;
}

void OxNimCollectorClient::CloseSocket() {
  OxCriticalSectionLock hold(sendLock_);
  socket_.Close();
}

void OxNimCollectorClient::Stop() {
  // The flag goes first, so that a thread woken by the close finds it set and does not reconnect.
  stop_.Set();
  // Closed once before the send lock is taken: a polling request blocked in its write
  // (an agent that stopped reading) holds that lock, and the close is what ends it.
  socket_.Close();
  {
    OxCriticalSectionLock hold(sendLock_);
    socket_.Close();
  }
  if (map_ != nullptr) map_->Stop();
}

void OxNimCollectorClient::TriggerWksPolling(uint32_t address) {
  OxCriticalSectionLock hold(sendLock_);
  // After Stop, connected_ can stay true until the thread notices, so the stop flag is tested as
  // well.
  if (!connected_ || stop_.IsSet()) return;
  try {
    OxStringDevice bytes;
    OxBStream request(bytes);
    OxNimLink::WritePollRequest(request, address);
    request.Flush();
    socket_.Write(bytes.GetData().data(), bytes.GetData().size());
  } catch (const OxException&) {
    // sendLock_ is already held, so the flag and the socket are changed directly, not through
    // SetConnected and CloseSocket, which take it. The close also ends the thread's blocked read,
    // and Follow then returns without a pause.
    connected_ = false;
    socket_.Close();
    Event(kTypeWarning, kTriggerFailureText);
  } catch (...) {
    connected_ = false;
    socket_.Close();
    Event(kTypeWarning, kTriggerUnknownText);
  }
}

// The interval grows after the sleep, so meanwhile GetReconnectInterval tells the wait in
// progress: 1 is followed by 2, and 256 doubles to 512, which is held at 300.
void OxNimCollectorClient::WaitAndGrow() {
  const uint32_t interval = interval_.load();
  SleepWhileNotStopped(interval, stop_);
  interval_ = std::min(interval * 2, kMaxIntervalSeconds);
}

bool OxNimCollectorClient::Connect() {
  ++connectAttempts_;
  OxInetAddress address;
  if (!address.GetOneAddress(std::u16string_view(server_))) return false;
  address.SetPort(port_);
  // The stream serves every connection and reads ahead, so it is reset before the new link's first
  // byte.
  stream_.Reset();
  try {
    socket_.Connect(address, kConnectTimeoutMillis);
  } catch (...) {
    return false;
  }
  socket_.SetSendTimeout(kSendTimeoutMillis);
  // A Stop that came while connecting closed the previous descriptor, not this one.
  if (stop_.IsSet()) {
    CloseSocket();
    return false;
  }
  return true;
}

void OxNimCollectorClient::Follow() {
  try {
    while (!stop_.IsSet()) {
      if (!socket_.IsOpen()) {  // closed on this side: reconnect at once
        interval_ = 1;
        return;
      }
      OxNimLink::ApplyRecord(*map_, OxNimLink::ReadRecord(stream_));
    }
  } catch (const OxException&) {
    // A read ended by a close on this side (Stop, a failed polling request) is that
    // same case, not a lost link: no event, no pause.
    if (!socket_.IsOpen()) {
      interval_ = 1;
      return;
    }
    // Cleared before the event and the pause, so polling requests made meanwhile are dropped, not
    // written to the broken link.
    SetConnected(false);
    Event(kTypeWarning, kDisconnectedText);
    SleepWhileNotStopped(1, stop_);
  } catch (...) {
    SetConnected(false);
    Event(kTypeWarning, kUnknownDisconnectedText);
    SleepWhileNotStopped(1, stop_);
  }
}

OxNimCollectorClient::Step OxNimCollectorClient::RunOnce() {
  if (stop_.IsSet()) return Step::Exit;
  // Keeps polling requests off the socket while the hand-shake and the load write to it.
  SetConnected(false);
  if (!Connect()) {
    CloseSocket();
    WaitAndGrow();
    return Step::Again;
  }

  OxNimLink::HandShakeResult result = OxNimLink::HandShakeResult::VersionMismatch;
  try {
    result = OxNimLink::ClientHandShake(stream_, password_.GetEncryptedPassword(), wksPolling_);
  } catch (const std::exception&) {
    result = OxNimLink::HandShakeResult::VersionMismatch;  // no authentication event
  }
  if (result != OxNimLink::HandShakeResult::Ok) {
    CloseSocket();
    if (stop_.IsSet()) return Step::Exit;  // closed on this side: no event
    // The flag is not set again, so the first refusal writes two events, this error and the
    // mismatch below, and later ones the mismatch alone.
    if (result == OxNimLink::HandShakeResult::AuthFailed && reportAuthenticationFailure_) {
      reportAuthenticationFailure_ = false;
      Event(kTypeError, kAuthenticationFailedText);
    }
    Event(kTypeInformation, kProtocolMismatchText);
    WaitAndGrow();
    return Step::Again;
  }
  Event(kTypeInformation, kConnectedText);

  socket_.SetReadSpin(OxNimLink::kTransferReadSpinMicros);
  // A null map counts as a failed load.
  const bool loaded = socket_.IsOpen() && map_ != nullptr && map_->ReadUserDataFromNetwork(stream_);
  socket_.SetReadSpin(0);
  if (!loaded) {
    SetConnected(false);
    CloseSocket();
    if (stop_.IsSet()) return Step::Exit;  // closed on this side: no event
    Event(kTypeWarning, kLoadFailedText);
    SleepWhileNotStopped(1, stop_);
    // Set after the fixed 1 s pause: if the next connect fails it waits 2 s, and the one after
    // that 4 s.
    interval_ = 2;
    return Step::Again;
  }
  interval_ = 1;
  ++loads_;
  SetConnected(true);
  Follow();
  // Again even after a Stop: the next pass tests the flag first and exits.
  return Step::Again;
}

void OxNimCollectorClient::Run() {
  try {
    while (RunOnce() == Step::Again) {
    }
  } catch (...) {
    // Nothing leaves the thread; the link is closed below.
  }
  SetConnected(false);
  CloseSocket();
}
