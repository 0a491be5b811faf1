/*
 * Finds a server by sending one UDP query and reading the answers, and supplies the other side, a
 * thread that answers such queries. Locate copies the process-wide settings, sends the query and
 * polls until a usable answer arrives or the deadline passes. The responder binds its socket in
 * Start, serves on its own thread, and ends when Stop closes the socket.
 */
#include "platform/comm/OxPelletLocator.h"

#include <cstring>
#include <mutex>

#include "platform/comm/OxCommException.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/foundation/OxClock.h"

namespace {
std::mutex& SettingsMutex() {
  static std::mutex m;
  return m;
}
struct Settings {
  uint16_t port = OxPelletLocator::kDefaultPort;
  uint32_t timeoutSeconds = OxPelletLocator::kDefaultResponseTimeoutSeconds;
  uint32_t broadcastIp = 0xFFFFFFFF;
};
Settings& TheSettings() {
  static Settings s;
  return s;
}

}  // namespace

void OxPelletLocator::SetBroadcastPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  TheSettings().port = port == 0 ? kDefaultPort : port;
}

void OxPelletLocator::SetResponseTimeout(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  TheSettings().timeoutSeconds = seconds == 0 ? kDefaultResponseTimeoutSeconds : seconds;
}

void OxPelletLocator::SetBroadcastAddress(uint32_t ip) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  TheSettings().broadcastIp = ip;
}

uint32_t OxPelletLocator::Locate(OxWString& location) {
  std::string narrow;
  const uint32_t r = Locate(narrow);
  if (r == 0) location = makeWideString(narrow);
  return r;
}

uint32_t OxPelletLocator::Locate(std::string& location) {
  Settings s;
  {
    // Copied so that the lock is not held during the wait; a setter called meanwhile takes effect
    // at the next Locate.
    std::lock_guard<std::mutex> lock(SettingsMutex());
    s = TheSettings();
  }
  OxUdpSocket socket;
  try {
    socket.Open();
  } catch (const OxNetworkException&) {
    return OxCommCode::kLocatorNotFound;
  }
  // Without this option the system refuses to send to a broadcast address.
  socket.SetBroadcast(true);
  if (!socket.SendTo(kQuery, std::strlen(kQuery), OxInetAddress(s.broadcastIp, s.port))) {
    return OxCommCode::kLocatorNotFound;
  }
  // Widened to 64 bits before multiplying, since from 4294968 seconds up the product no longer
  // fits in 32 bits.
  const int64_t deadline = OxClock::NowMillis() + int64_t{s.timeoutSeconds} * 1000;
  const std::string prefix = kAnswerPrefix;
  while (OxClock::NowMillis() < deadline) {
    char buffer[512];
    OxInetAddress from;
    const int64_t n = socket.RecvFrom(buffer, sizeof buffer, from, 50);  // short slices: the deadline follows the clock
    if (n == -2) return OxCommCode::kLocatorNotFound;
    if (n <= 0) continue;
    const std::string answer(buffer, static_cast<size_t>(n));
    if (answer.compare(0, prefix.size(), prefix) != 0) continue;  // not ours
    std::string text = answer.substr(prefix.size());
    if (text.rfind("0.0.0.0:", 0) == 0) text = text.substr(7);
    if (!text.empty() && text[0] == ':') text = OxCommFormatIp(from.GetIpAddress()) + text;
    uint32_t ip = 0;
    uint16_t port = 0;
    // An unusable answer does not end the search; another server may still answer before the
    // deadline.
    if (!OxCommParseHostPort(text, ip, port) || port == 0) continue;
    location = text;
    return 0;
  }
  return OxCommCode::kLocatorNotFound;
}

OxPelletLocatorResponder::OxPelletLocatorResponder(uint32_t bindIp, uint16_t port, std::string location)
    : bindIp_(bindIp), port_(port), location_(std::move(location)), worker_("locator responder", [this] { Serve(); }) {}

// The worker uses the socket and the location text, so it must have ended before the members are
// destroyed.
OxPelletLocatorResponder::~OxPelletLocatorResponder() { Stop(); }

bool OxPelletLocatorResponder::Start() {
  if (started_) return true;
  if (!socket_.Bind(OxInetAddress(bindIp_, port_))) return false;
  // Read back because port 0 lets the system choose one.
  boundPort_ = socket_.GetLocalAddress().GetPort();
  started_ = worker_.Start();
  return started_;
}

void OxPelletLocatorResponder::Stop() {
  // Closed before waiting: Serve receives without a time-out, so the thread would otherwise never
  // finish.
  socket_.Close();
  if (worker_.GetRunning()) worker_.WaitForThread();
}

void OxPelletLocatorResponder::Serve() {
  const std::string answer = std::string(OxPelletLocator::kAnswerPrefix) + location_;
  const std::string query = OxPelletLocator::kQuery;
  for (;;) {
    char buffer[512];
    OxInetAddress from;
    const int64_t n = socket_.RecvFrom(buffer, sizeof buffer, from, -1);
    if (n == -2) return;  // closed by Stop, or failed
    // Length and content must both match, so a longer datagram that merely begins with the query
    // gets no answer.
    if (n != static_cast<int64_t>(query.size()) || query.compare(0, query.size(), buffer, n) != 0) continue;
    socket_.SendTo(answer.data(), answer.size(), from);
  }
}
