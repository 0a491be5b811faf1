/*
 * Serves a UDP port from one thread: Run receives a datagram, passes it to the handler and returns
 * the reply to the sender. Open must succeed before the thread starts, since it binds the socket
 * and records the address that Reopen uses after a receive failure. Stop and Run share the stop
 * flag and the socket; setting the flag before closing lets Run tell a stop from a failure.
 */
#include "dev/NIM/diagnostics/OxDiagnosticController.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "dev/NIM/diagnostics/OxDiagProtocol.h"

OxDiagnosticController::OxDiagnosticController(Handler handler) : handler_(std::move(handler)) {
  SetName("OxDiagnosticController");
}

OxDiagnosticController::~OxDiagnosticController() { Stop(); }

bool OxDiagnosticController::Open(const std::string& bindAddress, uint16_t port, std::string& error) {
  OxInetAddress local;
  if (!local.SetIpAddress(bindAddress)) {
    error = "not an IPv4 address: \"" + bindAddress + "\"";
    return false;
  }
  local.SetPort(port);
  if (!socket_.Bind(local)) {
    error = "cannot bind " + local.ToStringWithPort() + ": " + std::strerror(socket_.GetLastError());
    return false;
  }
  boundPort_.store(socket_.GetLocalAddress().GetPort());
  local_ = local;
  // Keeps the port actually bound, so that after a request for port 0 a reopen returns to the same
  // port instead of a new ephemeral one.
  local_.SetPort(boundPort_.load());
  return true;
}

int64_t OxDiagnosticController::Receive(OxUdpSocket& socket, void* buffer, size_t size, OxInetAddress& from) {
  return socket.RecvFrom(buffer, size, from, -1);
}

bool OxDiagnosticController::Reopen() {
  // Stop closes the socket only under the stop flag, so a bind here cannot undo it.
  if (stop_.IsSet() || !socket_.Bind(local_)) return false;
  // A stop may come between the first check and the bind, and its close may already be over; the
  // new socket is then closed here, or the next receive could wait forever.
  if (stop_.IsSet()) {
    socket_.Close();
    return false;
  }
  reopens_.fetch_add(1);
  return true;
}

void OxDiagnosticController::Run() {
  std::vector<unsigned char> request(OxDiagProtocol::kMaxDatagram);
  int failuresInARow = 0;
  while (!stop_.IsSet()) {
    OxInetAddress from;
    int64_t n = Receive(socket_, request.data(), request.size(), from);
    if (stop_.IsSet()) break;
    if (n == -2) {
      std::cerr << "diagnostic port: receiving failed (" << std::strerror(socket_.GetLastError())
                << "); the port is opened again\n";
      // At once the first time; a socket that keeps failing is retried at a pace.
      bool pause = ++failuresInARow > 1;
      while (!(pause && stop_.SleepUnlessSet(kReopenMillis)) && !Reopen()) pause = true;
      continue;
    }
    if (n < 0) continue;
    // Only a received datagram ends the run of failures; a successful bind alone does not, so a
    // socket that binds but cannot receive is still paced.
    failuresInARow = 0;
    try {
      std::string reply = handler_(request.data(), static_cast<size_t>(n), from.GetIpAddress());
      if (!reply.empty()) socket_.SendTo(reply.data(), reply.size(), from);
    } catch (const std::exception& e) {
      std::cerr << "diagnostic port: request failed: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "diagnostic port: request failed\n";
    }
  }
  socket_.Close();
}

void OxDiagnosticController::Stop() {
  stop_.Set();
  socket_.Close();
  WaitForThread();
}
