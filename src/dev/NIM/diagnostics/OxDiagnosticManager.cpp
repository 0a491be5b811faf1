#include "dev/NIM/diagnostics/OxDiagnosticManager.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagFiles.h"
#include "dev/NIM/diagnostics/OxDiagnosticController.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxPrintSelfTaskManager.h"
#include "dev/NIM/diagnostics/OxTracer.h"
#include "platform/comm/OxCommDiagnosticsHooks.h"
#include "platform/foundation/OxApplication.h"
#include "platform/net/OxSocket.h"

using namespace OxDiagProtocol;

namespace {

std::mutex& InstanceLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

template <typename T>
std::shared_ptr<T> FindIn(const std::vector<std::shared_ptr<T>>& list, const std::string& name) {
  for (const auto& item : list) {
    if (item->GetName() == name) return item;
  }
  return nullptr;
}

// Removes the first item of that name from the list; null when there is none.
template <typename T>
std::shared_ptr<T> TakeFrom(std::vector<std::shared_ptr<T>>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item->GetName() == name; });
  if (it == list.end()) return nullptr;
  std::shared_ptr<T> item = *it;
  list.erase(it);
  return item;
}

// Registered names are cut like the names of requests, so a request can reach them.
std::string RegisteredName(const std::string& name) { return name.substr(0, kMaxName - 1); }

int32_t ModeStatus(int mode) {
  switch (mode) {
    case kOxTraceLinear: return kStatusLinear;
    case kOxTraceStreaming: return kStatusStreaming;
    case kOxTraceCircular: return kStatusCircular;
    default: return kStatusFailed;
  }
}

int32_t ResizeStatus(int status) {
  switch (status) {
    case kOxTraceResized: return kStatusOk;
    case kOxTraceSizeTooSmall: return kStatusSizeTooSmall;
    case kOxTraceSizeTooLarge: return kStatusSizeTooLarge;
    case kOxTraceRunning: return kStatusRunning;
    default: return kStatusFailed;
  }
}

Reply ListReply(int32_t code, std::vector<std::string> names) {
  Reply answer;
  answer.code = code;
  answer.value = static_cast<int32_t>(names.size());
  answer.names = std::move(names);
  return answer;
}

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sends all of `data`; false when the peer fails or takes nothing for `idleMillis`.
bool SendWithin(OxTcpSocket& socket, std::string_view data, int64_t idleMillis) {
  OxSocket::Use use(socket);
  if (use.fd() < 0) return false;
  int64_t deadline = SteadyMillis() + idleMillis;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(use.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      deadline = SteadyMillis() + idleMillis;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    int64_t left = deadline - SteadyMillis();
    if (left <= 0) return false;
    pollfd p{use.fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

Reply UnknownNameReply(int32_t status) {
  Reply answer;
  answer.code = kReplyUnknownName;
  answer.status = status;
  return answer;
}

}  // namespace

OxRegistrationManager* OxRegistrationManager::Instance(uint16_t port) {
  OxDiagnosticManager* manager = OxDiagnosticManager::Itself();
  if (port != 0) manager->OpenPort(port);
  return manager;
}

OxDiagnosticManager* OxDiagnosticManager::Itself() {
  std::lock_guard<std::mutex> g(InstanceLock());
  auto* manager = static_cast<OxDiagnosticManager*>(OxApplication::GetDiagnosticsPointer());
  if (manager == nullptr) {
    manager = new OxDiagnosticManager;  // lives as long as the process
    OxApplication::SetDiagnosticsPointer(manager);
  }
  return manager;
}

void OxDiagnosticManager::InstallCommHooks() {
  OxCommDiagnostics::SetHooks([](uint16_t port) { OxRegistrationManager::Instance(port); },
                              [] { OxDiagnosticManager::Itself()->ClosePort(); });
}

OxDiagnosticManager::OxDiagnosticManager() = default;

OxDiagnosticManager::~OxDiagnosticManager() {
  ClosePort();
  std::vector<std::shared_ptr<OxTracer>> tracers;
  std::vector<std::shared_ptr<OxPrintSelfTaskManager>> holders;
  {
    std::lock_guard<std::mutex> g(listLock_);
    tracers.swap(tracers_);
    holders.swap(holders_);
  }
  for (auto& tracer : tracers) tracer->Detach();
  for (auto& holder : holders) holder->Detach();
}

// ---- registration ----

bool OxDiagnosticManager::RegisterTrace(const std::string& rawName, OxLineTrace* trace, OxDecode* decoder) {
  std::string name = RegisteredName(rawName);
  if (name.empty() || (trace == nullptr && decoder == nullptr)) return false;
  const std::string directory = GetDiagnosticsDirectory();
  std::lock_guard<std::mutex> g(listLock_);
  // Checked before the tracer exists: making one attaches a logger to the trace.
  if (FindIn(tracers_, name)) return false;
  auto tracer = std::make_shared<OxTracer>(name, trace, decoder);
  tracer->SetStreamDirectory(directory);
  tracers_.push_back(std::move(tracer));
  return true;
}

bool OxDiagnosticManager::UnregisterTrace(const std::string& rawName) {
  std::shared_ptr<OxTracer> tracer;
  {
    std::lock_guard<std::mutex> g(listLock_);
    tracer = TakeFrom(tracers_, RegisteredName(rawName));
  }
  if (!tracer) return false;
  tracer->Detach();
  std::lock_guard<std::mutex> wait(tracer->UseLock());  // a running request finishes first
  tracer->MarkRemoved();
  tracer->StopStreaming();
  return true;
}

void OxDiagnosticManager::DumpTrace(const std::string& name, const std::string& filePath) {
  std::shared_ptr<OxTracer> tracer = FindTracer(name);
  if (!tracer) return;
  std::lock_guard<std::mutex> use(tracer->UseLock());
  OxLineTrace* trace = tracer->GetTrace();
  if (tracer->IsRemoved() || trace == nullptr || trace->GetMode() == kOxTraceStreaming || !trace->IsRunning()) return;
  trace->Stop();
  OxDiagFiles::WriteWholeFile(filePath, tracer->RawSnapshot());
}

OxLineTrace* OxDiagnosticManager::GetTrace(const std::string& name) {
  std::shared_ptr<OxTracer> tracer = FindTracer(name);
  return tracer ? tracer->GetTrace() : nullptr;
}

bool OxDiagnosticManager::RegisterPrintSelf(const std::string& rawName, OxPrintSelf* object) {
  std::string name = RegisteredName(rawName);
  if (name.empty() || object == nullptr) return false;
  std::lock_guard<std::mutex> g(listLock_);
  if (FindIn(holders_, name)) return false;
  holders_.push_back(std::make_shared<OxPrintSelfTaskManager>(name, object));
  return true;
}

bool OxDiagnosticManager::UnregisterPrintSelf(const std::string& rawName) {
  std::shared_ptr<OxPrintSelfTaskManager> holder;
  {
    std::lock_guard<std::mutex> g(listLock_);
    holder = TakeFrom(holders_, RegisteredName(rawName));
  }
  if (!holder) return false;
  holder->Detach();
  std::lock_guard<std::mutex> wait(holder->UseLock());
  holder->MarkRemoved();
  return true;
}

std::vector<std::string> OxDiagnosticManager::GetTraceNames() {
  std::lock_guard<std::mutex> g(listLock_);
  std::vector<std::string> names;
  for (const auto& tracer : tracers_) names.push_back(tracer->GetName());
  return names;
}

std::vector<std::string> OxDiagnosticManager::GetPrintSelfNames() {
  std::lock_guard<std::mutex> g(listLock_);
  std::vector<std::string> names;
  for (const auto& holder : holders_) names.push_back(holder->GetName());
  return names;
}

std::string OxDiagnosticManager::GetPrintSelfFileName(const std::string& name) {
  std::shared_ptr<OxPrintSelfTaskManager> holder = FindHolder(name);
  return holder ? OxDiagJoinPath(GetDiagnosticsDirectory(), holder->GetFileName()) : std::string();
}

std::shared_ptr<OxTracer> OxDiagnosticManager::FindTracer(const std::string& name) {
  std::lock_guard<std::mutex> g(listLock_);
  return FindIn(tracers_, name);
}

std::shared_ptr<OxPrintSelfTaskManager> OxDiagnosticManager::FindHolder(const std::string& name) {
  std::lock_guard<std::mutex> g(listLock_);
  return FindIn(holders_, name);
}

// ---- settings and port ----

void OxDiagnosticManager::SetDiagnosticsDirectory(const std::string& directory) {
  {
    std::lock_guard<std::mutex> g(settingsLock_);
    directory_ = directory;
  }
  std::vector<std::shared_ptr<OxTracer>> tracers;
  {
    std::lock_guard<std::mutex> g(listLock_);
    tracers = tracers_;
  }
  for (auto& tracer : tracers) tracer->SetStreamDirectory(GetDiagnosticsDirectory());
}

std::string OxDiagnosticManager::GetDiagnosticsDirectory() {
  std::lock_guard<std::mutex> g(settingsLock_);
  return directory_.empty() ? std::string(".") : directory_;
}

void OxDiagnosticManager::SetBindAddress(const std::string& dottedAddress) {
  std::lock_guard<std::mutex> g(settingsLock_);
  bindAddress_ = dottedAddress.empty() ? std::string(kDefaultBindAddress) : dottedAddress;
}

std::string OxDiagnosticManager::GetBindAddress() {
  std::lock_guard<std::mutex> g(settingsLock_);
  return bindAddress_;
}

bool OxDiagnosticManager::OpenPort(uint16_t port) { return port != 0 && StartPort(port, false); }

bool OxDiagnosticManager::OpenEphemeralPort() { return StartPort(0, true); }

bool OxDiagnosticManager::StartPort(uint16_t port, bool ephemeral) {
  std::lock_guard<std::mutex> g(portLock_);
  if (controller_) return false;
  auto controller = std::make_unique<OxDiagnosticController>(
      [this](const void* data, size_t size, uint32_t sender) { return HandleDatagram(data, size, sender); });
  std::string error;
  if (!controller->Open(GetBindAddress(), ephemeral ? 0 : port, error)) {
    std::cerr << "Diagnostic port not opened: " << error << "\n";
    return false;
  }
  port_ = ephemeral ? controller->GetBoundPort() : port;
  if (!controller->Start()) {
    std::cerr << "Diagnostic port not opened: the thread did not start\n";
    port_ = 0;
    return false;
  }
  controller_ = std::move(controller);
  return true;
}

void OxDiagnosticManager::ClosePort() {
  std::unique_ptr<OxDiagnosticController> controller;
  {
    std::lock_guard<std::mutex> g(portLock_);
    controller.swap(controller_);
    port_ = 0;
  }
  if (controller) controller->Stop();
}

uint16_t OxDiagnosticManager::GetPort() {
  std::lock_guard<std::mutex> g(portLock_);
  return port_;
}

uint16_t OxDiagnosticManager::GetBoundPort() {
  std::lock_guard<std::mutex> g(portLock_);
  return controller_ ? controller_->GetBoundPort() : 0;
}

// ---- requests ----

std::string OxDiagnosticManager::HandleDatagram(const void* data, size_t size, uint32_t senderAddress) {
  Request request;
  if (!ParseRequest(data, size, request)) return {};
  bool reply = true;
  Reply answer = request.command < kFirstPrintSelfCommand ? HandleTraceCommand(request, senderAddress, reply)
                                                          : HandlePrintSelfCommand(request, senderAddress, reply);
  if (!reply) return {};
  answer.requestId = request.requestId;
  return EncodeReply(answer);
}

Reply OxDiagnosticManager::HandleTraceCommand(const Request& request, uint32_t sender, bool& reply) {
  if (request.command == kListTraces) return ListReply(kReplyListTraces, GetTraceNames());
  std::shared_ptr<OxTracer> tracer = FindTracer(request.name);
  if (!tracer) return UnknownNameReply(kStatusUnknownTrace);
  std::lock_guard<std::mutex> use(tracer->UseLock());
  if (tracer->IsRemoved()) return UnknownNameReply(kStatusUnknownTrace);
  Reply answer;
  switch (request.command) {
    case kTraceOnOff: case kTraceQuery: case kSetMode: case kGetMode: case kResize: case kGetSize:
    case kWriteRaw: case kWriteDecoded:
      answer.code = request.command + 1;
      break;
    case kDecodeFile:
      answer.code = kReplyDecodeFile;
      break;
    case kSendRaw: case kSendDecoded:
      break;
    default:
      answer.code = kReplyUnknownCommand;
      answer.status = kStatusFailed;
      return answer;
  }
  answer.status = RunTraceCommand(*tracer, request, sender, answer.value, reply);
  return answer;
}

int32_t OxDiagnosticManager::RunTraceCommand(OxTracer& tracer, const Request& request, uint32_t sender,
                                             int32_t& value, bool& reply) {
  OxLineTrace* trace = tracer.GetTrace();
  const bool needsTrace = request.command != kDecodeFile;
  if (needsTrace && trace == nullptr) return kStatusNoTraceObject;
  switch (request.command) {
    case kTraceOnOff:
      if (request.argument == 0) {
        trace->Halt();
        tracer.StopStreaming();
        trace->Reset();
        tracer.Invalidate();
        trace->Start();
        if (trace->GetMode() == kOxTraceStreaming) tracer.StartStreaming(GetDiagnosticsDirectory());
        return kStatusOk;
      }
      if (request.argument == 1) {
        trace->Stop();
        tracer.StopStreaming();
        return kStatusOk;
      }
      return kStatusFailed;
    case kTraceQuery:
      return trace->IsRunning() ? kStatusRunning : kStatusStopped;
    case kSetMode:
      if (trace->IsRunning()) return kStatusRunning;
      return trace->SetMode(request.argument) ? kStatusOk : kStatusFailed;
    case kGetMode:
      return ModeStatus(trace->GetMode());
    case kResize:
      return ResizeStatus(trace->Resize(static_cast<uint32_t>(request.argument)));
    case kGetSize:
      value = static_cast<int32_t>(trace->GetCapacity());
      return kStatusOk;
    case kSendRaw:
      reply = false;
      SendToPeer(sender, request.tcpPort, tracer.RawSnapshot());
      return kStatusOk;
    case kSendDecoded:
      reply = false;
      SendToPeer(sender, request.tcpPort, tracer.DecodedText(request.argument));
      return kStatusOk;
    case kWriteRaw:
      return request.pathValid &&
                     OxDiagFiles::WriteInside(GetDiagnosticsDirectory(), request.path, tracer.RawSnapshot())
                 ? kStatusOk
                 : kStatusFailed;
    case kWriteDecoded:
      return request.pathValid && OxDiagFiles::WriteInside(GetDiagnosticsDirectory(), request.path,
                                                           tracer.DecodedText(request.argument))
                 ? kStatusOk
                 : kStatusFailed;
    case kDecodeFile: {
      std::string raw;
      if (!request.pathValid ||
          !OxDiagFiles::ReadInside(GetDiagnosticsDirectory(), request.path, raw, kMaxRawFileBytes)) {
        return kStatusFailed;
      }
      tracer.DecodeRaw(raw, request.argument);
      return kStatusOk;
    }
    default:
      return kStatusFailed;
  }
}

Reply OxDiagnosticManager::HandlePrintSelfCommand(const Request& request, uint32_t sender, bool& reply) {
  if (request.command == kListObjects) return ListReply(kReplyListObjects, GetPrintSelfNames());
  std::shared_ptr<OxPrintSelfTaskManager> holder = FindHolder(request.name);
  if (!holder) return UnknownNameReply(kStatusUnknownObject);
  std::lock_guard<std::mutex> use(holder->UseLock());
  if (holder->IsRemoved()) return UnknownNameReply(kStatusUnknownObject);
  Reply answer;
  switch (request.command) {
    case kSendPrintSelf:
      reply = false;
      SendToPeer(sender, request.tcpPort, holder->Render(request.argument));
      break;
    case kWritePrintSelf:
      answer.code = kWritePrintSelf + 1;
      answer.status = OxDiagFiles::WriteWholeFile(OxDiagJoinPath(GetDiagnosticsDirectory(), holder->GetFileName()),
                                                     holder->Render(request.argument))
                          ? kStatusOk
                          : kStatusFailed;
      break;
    default:
      answer.code = kReplyUnknownCommand;
      answer.status = kStatusFailed;
      break;
  }
  return answer;
}

void OxDiagnosticManager::SetPeerSender(PeerSender sender) {
  std::lock_guard<std::mutex> g(settingsLock_);
  peerSender_ = std::move(sender);
}

void OxDiagnosticManager::SetPeerSendTimeoutMillis(int64_t millis) {
  std::lock_guard<std::mutex> g(settingsLock_);
  peerSendTimeoutMillis_ = std::max<int64_t>(1, millis);
}

void OxDiagnosticManager::SendToPeer(uint32_t address, uint32_t port, std::string_view content) {
  if (content.empty() || port == 0 || port > 0xFFFF) return;
  PeerSender sender;
  int64_t idleMillis = 0;
  {
    std::lock_guard<std::mutex> g(settingsLock_);
    sender = peerSender_;
    idleMillis = peerSendTimeoutMillis_;
  }
  if (sender) {
    sender(address, static_cast<uint16_t>(port), content);
    return;
  }
  try {
    OxTcpSocket socket;
    socket.Connect(OxInetAddress(address, static_cast<uint16_t>(port)), kPeerConnectTimeoutMillis);
    std::string length;
    PutUInt32(length, static_cast<uint32_t>(content.size()));
    if (SendWithin(socket, length, idleMillis)) SendWithin(socket, content, idleMillis);
    socket.Close();
  } catch (const std::exception&) {
    // An unreachable or stalled peer: the command is dropped.
  }
}
