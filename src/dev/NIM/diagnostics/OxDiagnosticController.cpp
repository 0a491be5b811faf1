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
  return true;
}

void OxDiagnosticController::Run() {
  std::vector<unsigned char> request(OxDiagProtocol::kMaxDatagram);
  while (!stop_.IsSet()) {
    OxInetAddress from;
    int64_t n = socket_.RecvFrom(request.data(), request.size(), from, -1);
    if (stop_.IsSet()) break;
    if (n == -2) {
      std::cerr << "diagnostic port: receiving failed (" << std::strerror(socket_.GetLastError())
                << "); the port closes\n";
      break;
    }
    if (n < 0) continue;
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
  stopped_.Post();
}

void OxDiagnosticController::Stop() {
  stop_.Set();
  socket_.Close();
  WaitForThread();
}
