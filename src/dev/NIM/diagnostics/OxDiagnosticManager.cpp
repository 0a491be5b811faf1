/*
 * Keeps two lists searched by name, one of tracers and one of self-description holders, and
 * answers datagrams that read or steer what is registered in them. A datagram is parsed in
 * HandleDatagram, matched to a row of the command table and run against the item it names; the
 * reply is the return value, while bulk content leaves through SendToPeer. Lookups copy a
 * shared_ptr under listLock_ and work with the item after that lock is released, so a slow action
 * does not block other lookups. An action on a named item runs inside an OxDiagPublished::Use, and
 * unregistering takes the item off its list before it calls Detach and Withdraw. Settings and the
 * port have their own locks.
 */
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"

#include <algorithm>
#include <iostream>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagFiles.h"
#include "dev/NIM/diagnostics/OxDiagPeerSends.h"
#include "dev/NIM/diagnostics/OxDiagnosticController.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxPrintSelfTaskManager.h"
#include "dev/NIM/diagnostics/OxTracer.h"
#include "platform/comm/OxCommDiagnosticsHooks.h"
#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxFile.h"

using namespace OxDiagProtocol;

namespace {

// The mutex is allocated once and not deleted, so Itself() can still lock it from code that runs
// during static destruction. Initialization of the local static is thread-safe, which covers two
// threads making the first call together.
std::mutex& InstanceLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Linear search for an exact name. The caller holds listLock_; the returned shared_ptr then keeps
// the item alive after the lock is released, even if the item is unregistered meanwhile.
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
  // Copied before the erase, which destroys the list's own reference.
  std::shared_ptr<T> item = *it;
  list.erase(it);
  return item;
}

// Registered names are cut like the names of requests, so a request can reach them.
std::string RegisteredName(const std::string& name) { return name.substr(0, kMaxName - 1); }

// Turns a trace mode into the status that travels in the reply. A mode without a status of its own
// is answered as kStatusFailed.
int32_t ModeStatus(int mode) {
  switch (mode) {
    case kOxTraceLinear: return kStatusLinear;
    case kOxTraceStreaming: return kStatusStreaming;
    case kOxTraceCircular: return kStatusCircular;
    default: return kStatusFailed;
  }
}

// Keeps the reason for a refused resize apart in the reply: too small, too large and still running
// each have a status, and any other result is kStatusFailed.
int32_t ResizeStatus(int status) {
  switch (status) {
    case kOxTraceResized: return kStatusOk;
    case kOxTraceSizeTooSmall: return kStatusSizeTooSmall;
    case kOxTraceSizeTooLarge: return kStatusSizeTooLarge;
    case kOxTraceRunning: return kStatusRunning;
    default: return kStatusFailed;
  }
}

}  // namespace

// The registry is returned whether or not the port opened; StartPort prints the reason to standard
// error when it cannot. A later call with another port number leaves the open port as it is.
OxRegistrationManager* OxRegistrationManager::Instance(uint16_t port) {
  OxDiagnosticManager* manager = OxDiagnosticManager::Itself();
  if (port != 0) manager->OpenPort(port);
  return manager;
}

// The test for null and the store happen under one lock, so threads racing to the first call get
// the same manager. The cast requires that whatever is stored in OxApplication's diagnostics
// pointer is an OxDiagnosticManager.
OxDiagnosticManager* OxDiagnosticManager::Itself() {
  std::lock_guard<std::mutex> g(InstanceLock());
  auto* manager = static_cast<OxDiagnosticManager*>(OxApplication::GetDiagnosticsPointer());
  if (manager == nullptr) {
    manager = new OxDiagnosticManager;  // lives as long as the process
    OxApplication::SetDiagnosticsPointer(manager);
  }
  return manager;
}

// The hooks look the registry up when they are called, so installing them does not create it. A
// start with port 0 creates the registry but opens nothing.
void OxDiagnosticManager::InstallCommHooks() {
  OxCommDiagnostics::SetHooks([](uint16_t port) { OxRegistrationManager::Instance(port); },
                              [] { OxDiagnosticManager::Itself()->ClosePort(); });
}

OxDiagnosticManager::OxDiagnosticManager() : peerSends_(std::make_unique<OxDiagPeerSends>()) {}

// The port is closed first, so that no request from its thread still uses the lists when they are
// emptied.
OxDiagnosticManager::~OxDiagnosticManager() {
  ClosePort();
  std::vector<std::shared_ptr<OxTracer>> tracers;
  std::vector<std::shared_ptr<OxPrintSelfTaskManager>> holders;
  {
    std::lock_guard<std::mutex> g(listLock_);
    // Swapped into locals so that Detach runs without listLock_ held.
    tracers.swap(tracers_);
    holders.swap(holders_);
  }
  for (auto& tracer : tracers) tracer->Detach();
  for (auto& holder : holders) holder->Detach();
}

// ---- registration ----

bool OxDiagnosticManager::RegisterTrace(const std::string& rawName, OxLineTrace* trace, OxDecode* decoder) {
  std::string name = RegisteredName(rawName);
  // Either a trace or a decoder is enough. An entry with only a decoder can still serve
  // kDecodeFile, while rows that need a trace answer it with kStatusNoTraceObject.
  if (name.empty() || (trace == nullptr && decoder == nullptr)) return false;
  // Read before listLock_ is taken, so that settingsLock_ and listLock_ are not held together. No
  // method here nests these two.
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
    // The name is cut as it was at registration, so a caller can pass the same long name to both
    // calls. Once the item is off the list no new request finds it; a request that already has it
    // is waited for by Withdraw.
    tracer = TakeFrom(tracers_, RegisteredName(rawName));
  }
  if (!tracer) return false;
  // Done without listLock_, because Withdraw can wait for a running request and other requests
  // need that lock for their lookups.
  tracer->Detach();
  tracer->Withdraw();  // a running request finishes first; streaming ends
  return true;
}

// Dumps only a trace that is running and not streaming, and leaves it stopped; in the other cases
// it returns without writing. The path is passed on as given, not joined to the diagnostics
// directory.
void OxDiagnosticManager::DumpTrace(const std::string& name, const std::string& filePath) {
  std::shared_ptr<OxTracer> tracer = FindTracer(name);
  if (!tracer) return;
  // While this use lasts, an UnregisterTrace on another thread waits. It tests false when the
  // tracer was withdrawn between the lookup and this line.
  OxDiagPublished::Use use(*tracer);
  OxLineTrace* trace = tracer->GetTrace();
  if (!use || trace == nullptr || trace->GetMode() == kOxTraceStreaming || !trace->IsRunning()) return;
  // Stopped before the snapshot is taken, so the file shows the trace as it stays afterwards.
  trace->Stop();
  OxFileSystem::WriteFileAtomically(filePath, *tracer->RawSnapshot());
}

// Null for an unknown name and also for an entry registered with a decoder only. The returned
// pointer does not hold off an unregistration.
OxLineTrace* OxDiagnosticManager::GetTrace(const std::string& name) {
  std::shared_ptr<OxTracer> tracer = FindTracer(name);
  return tracer ? tracer->GetTrace() : nullptr;
}

// Names are unique within one list only: a trace and an object may share a name, since the command
// decides which list is searched.
bool OxDiagnosticManager::RegisterPrintSelf(const std::string& rawName, OxPrintSelf* object) {
  std::string name = RegisteredName(rawName);
  if (name.empty() || object == nullptr) return false;
  std::lock_guard<std::mutex> g(listLock_);
  if (FindIn(holders_, name)) return false;
  holders_.push_back(std::make_shared<OxPrintSelfTaskManager>(name, object));
  return true;
}

// Follows the same order as UnregisterTrace. When it returns, no request is inside the object's
// PrintSelf any more, so the caller may delete the object.
bool OxDiagnosticManager::UnregisterPrintSelf(const std::string& rawName) {
  std::shared_ptr<OxPrintSelfTaskManager> holder;
  {
    std::lock_guard<std::mutex> g(listLock_);
    holder = TakeFrom(holders_, RegisteredName(rawName));
  }
  if (!holder) return false;
  holder->Detach();
  holder->Withdraw();
  return true;
}

// Names come in registration order, because registering appends and unregistering erases in place.
// They are copied under the lock, so the result is a snapshot.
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

std::vector<std::string> OxDiagnosticManager::GetStreamFileNames(const std::string& name) {
  std::shared_ptr<OxTracer> tracer = FindTracer(name);
  if (!tracer) return {};
  const std::string directory = GetDiagnosticsDirectory();
  return {OxDiagJoinPath(directory, tracer->GetRawFileName()), OxDiagJoinPath(directory, tracer->GetTextFileName())};
}

// The pointer keeps the tracer alive but does not delay its unregistration. Code that works with
// the tracer also needs an OxDiagPublished::Use and must check it.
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
    // Registered tracers were given the old directory, so each must be told of the new one.
    // Copying the list lets that happen without listLock_.
    tracers = tracers_;
  }
  // Reads the setting back instead of passing the argument on: an empty argument becomes ".", and
  // a newer value set by another thread is picked up.
  for (auto& tracer : tracers) tracer->SetStreamDirectory(GetDiagnosticsDirectory());
}

std::string OxDiagnosticManager::GetDiagnosticsDirectory() {
  std::lock_guard<std::mutex> g(settingsLock_);
  // An unset directory reads as ".", so callers need no case for an empty one.
  return directory_.empty() ? std::string(".") : directory_;
}

// Only stored here. A malformed address shows up when the port fails to open, and a port that is
// already open keeps the address it was bound to.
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

// portLock_ is held for the whole start, so two threads cannot both open a port. The controller
// becomes a member only after Open and Start succeeded; on a failure the local pointer destroys it
// and a later call can try again.
bool OxDiagnosticManager::StartPort(uint16_t port, bool ephemeral) {
  std::lock_guard<std::mutex> g(portLock_);
  if (controller_) return false;
  // The callback holds a bare `this`, so the controller must be stopped before the manager goes
  // away; the destructor does so through ClosePort.
  auto controller = std::make_unique<OxDiagnosticController>(
      [this](const void* data, size_t size, uint32_t sender) { return HandleDatagram(data, size, sender); });
  std::string error;
  if (!controller->Open(GetBindAddress(), ephemeral ? 0 : port, error)) {
    std::cerr << "Diagnostic port not opened: " << error << "\n";
    return false;
  }
  // An ephemeral open asks for port 0, so the number the system chose has to be read back. A fixed
  // port is recorded as given.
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
    // Taken out under the lock but stopped outside it: Stop waits for the port's thread, and a
    // request still running there may need portLock_, for example through GetPort.
    controller.swap(controller_);
    port_ = 0;
  }
  if (controller) controller->Stop();
  // Comes after the stop, so that no request from the port can start another send behind it. It
  // also runs when no port is open, because HandleDatagram can be called directly and start sends
  // too.
  peerSends_->CloseAll();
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

// The protocol: one row per command, with whom it addresses, what it answers and what
// it does. Actions run while the request uses the registration; content for a TCP
// peer is only rendered there and sent after the use ended.
struct OxDiagCommands {
  // Marks the rows whose answer is content for the TCP peer. Such a command still gets a datagram
  // when its name is unknown.
  static constexpr int32_t kNoReply = INT32_MIN;

  // Decides how Handle treats the request's name: the two list values ignore it and run without a
  // use, the other two look it up in their own list.
  enum class Addressee { kTraceList, kTrace, kObjectList, kObject };

  // The state of one request, shared by Handle and the action. A kTrace row has tracer set and a
  // kObject row has holder set; the pointers are borrowed from a shared_ptr in Handle. Only an
  // action whose row has needsTraceObject may use trace without a check.
  struct Work {
    // The directory and the limit are copied once, so a setting changed during the request does
    // not affect it halfway.
    Work(OxDiagnosticManager& m, const Request& r)
        : manager(m), request(r), directory(m.GetDiagnosticsDirectory()), decodedTextLimit(m.DecodedTextLimit()) {}
    OxDiagnosticManager& manager;
    const Request& request;
    std::string directory;
    size_t decodedTextLimit;
    OxTracer* tracer = nullptr;
    OxLineTrace* trace = nullptr;
    OxPrintSelfTaskManager* holder = nullptr;
    int32_t value = 0;
    std::vector<std::string> names;
    std::shared_ptr<const std::string> send;  // for the TCP peer
  };

  struct Row {
    int32_t command;
    Addressee addressee;
    int32_t replyCode;       // kNoReply: the command answers over TCP only
    bool needsTraceObject;   // a registration without a trace: status 14 (no answer without a reply)
    int32_t (*action)(Work&);  // returns the status
  };

  static int32_t OnOff(Work& w) {
    OxLineTrace& trace = *w.trace;
    switch (w.request.argument) {
      case 0:
        // Argument 0 restarts from empty: the trace is halted and the old streaming ended before
        // the buffer is reset. Invalidate then makes the tracer drop its earlier snapshot, or a
        // later send would return records from before the start.
        trace.Halt();
        w.tracer->StopStreaming();
        trace.Reset();
        w.tracer->Invalidate();
        trace.Start();
        if (trace.GetMode() == kOxTraceStreaming) w.tracer->StartStreaming(w.directory);
        return kStatusOk;
      case 1:
        // Stopped first, so that StopStreaming can write the last, partly filled block with
        // nothing more coming in.
        trace.Stop();
        w.tracer->StopStreaming();
        return kStatusOk;
      default:
        return kStatusFailed;
    }
  }
  static int32_t Query(Work& w) { return w.trace->IsRunning() ? kStatusRunning : kStatusStopped; }
  // A running trace keeps its mode and answers kStatusRunning. A mode the trace does not accept,
  // such as 99, gives kStatusFailed.
  static int32_t SetMode(Work& w) {
    if (w.trace->IsRunning()) return kStatusRunning;
    return w.trace->SetMode(w.request.argument) ? kStatusOk : kStatusFailed;
  }
  static int32_t GetMode(Work& w) { return ModeStatus(w.trace->GetMode()); }
  // The argument is signed on the wire and unsigned here: -1 becomes 4294967295 and is refused as
  // too large, not as too small.
  static int32_t Resize(Work& w) { return ResizeStatus(w.trace->Resize(static_cast<uint32_t>(w.request.argument))); }
  static int32_t GetSize(Work& w) {
    w.value = static_cast<int32_t>(w.trace->GetCapacity());
    return kStatusOk;
  }
  // The snapshot is shared, not copied, and stays valid after the registration is let go, which is
  // when it is sent.
  static int32_t SendRaw(Work& w) {
    w.send = w.tracer->RawSnapshot();
    return kStatusOk;
  }
  // pathValid is tested first, so a request whose path did not arrive whole opens no file.
  static int32_t WriteRaw(Work& w) {
    return w.request.pathValid && OxDiagFiles::WriteInside(w.directory, w.request.path, *w.tracer->RawSnapshot())
               ? kStatusOk
               : kStatusFailed;
  }
  // Text beyond the limit is cut, and a notice at its end says so.
  static int32_t SendDecoded(Work& w) {
    w.send = w.tracer->DecodedText(w.request.argument, w.decodedTextLimit);
    return kStatusOk;
  }
  // Takes no text limit, unlike SendDecoded: the whole text goes to the file.
  static int32_t WriteDecoded(Work& w) {
    return w.request.pathValid && w.tracer->WriteDecoded(w.directory, w.request.path, w.request.argument)
               ? kStatusOk
               : kStatusFailed;
  }
  static int32_t ListTraces(Work& w) {
    w.names = w.manager.GetTraceNames();
    w.value = static_cast<int32_t>(w.names.size());
    return kStatusOk;
  }
  // Works without a trace, since only the decoder is needed. A file whose text would pass the
  // limit is refused; otherwise the tracer keeps the text, and a following kWriteDecoded writes it
  // instead of decoding the live trace.
  static int32_t DecodeFile(Work& w) {
    std::string raw;
    if (!w.request.pathValid ||
        !OxDiagFiles::ReadInside(w.directory, w.request.path, raw, OxDiagnosticManager::kMaxRawFileBytes)) {
      return kStatusFailed;
    }
    return w.tracer->DecodeRaw(raw, w.request.argument, w.decodedTextLimit) ? kStatusOk : kStatusFailed;
  }
  static int32_t SendPrintSelf(Work& w) {
    w.send = w.holder->Render(w.request.argument);
    return kStatusOk;
  }
  // The file name comes from the holder, so a path in the request has no effect here.
  static int32_t WritePrintSelf(Work& w) {
    return OxDiagFiles::WriteInside(w.directory, w.holder->GetFileName(), *w.holder->Render(w.request.argument))
               ? kStatusOk
               : kStatusFailed;
  }
  static int32_t ListObjects(Work& w) {
    w.names = w.manager.GetPrintSelfNames();
    w.value = static_cast<int32_t>(w.names.size());
    return kStatusOk;
  }

  // Find scans for the command number, so the order of rows carries no meaning. A new command
  // needs a row and an action; Handle changes only if it addresses something new.
  static constexpr Row kRows[] = {
      {kTraceOnOff, Addressee::kTrace, 1, true, OnOff},
      {kTraceQuery, Addressee::kTrace, 3, true, Query},
      {kSetMode, Addressee::kTrace, 5, true, SetMode},
      {kGetMode, Addressee::kTrace, 7, true, GetMode},
      {kResize, Addressee::kTrace, 9, true, Resize},
      {kGetSize, Addressee::kTrace, 11, true, GetSize},
      {kSendRaw, Addressee::kTrace, kNoReply, true, SendRaw},
      {kWriteRaw, Addressee::kTrace, 15, true, WriteRaw},
      {kSendDecoded, Addressee::kTrace, kNoReply, true, SendDecoded},
      {kWriteDecoded, Addressee::kTrace, 19, true, WriteDecoded},
      {kListTraces, Addressee::kTraceList, kReplyListTraces, false, ListTraces},
      {kDecodeFile, Addressee::kTrace, kReplyDecodeFile, false, DecodeFile},
      {kSendPrintSelf, Addressee::kObject, kNoReply, false, SendPrintSelf},
      {kWritePrintSelf, Addressee::kObject, 26, false, WritePrintSelf},
      {kListObjects, Addressee::kObjectList, kReplyListObjects, false, ListObjects},
  };

  static const Row* Find(int32_t command) {
    for (const Row& row : kRows) {
      if (row.command == command) return &row;
    }
    return nullptr;
  }

  // Runs the row with its registration in use. False when the name is unknown (or
  // was withdrawn meanwhile).
  template <typename Item>
  static bool RunWith(const std::shared_ptr<Item>& item, const Row& row, Work& w, Reply& answer) {
    if (!item) return false;
    OxDiagPublished::Use use(*item);
    if (!use) return false;
    // The name is known here, so the reply keeps the row's own code and only the status tells of
    // the missing trace. For a row without a reply nothing is sent at all.
    if (row.needsTraceObject && w.trace == nullptr) {
      answer.status = kStatusNoTraceObject;
      return true;
    }
    answer.status = row.action(w);
    return true;
  }

  // The reply (empty for none); `send` gets the content for the TCP peer.
  static std::string Handle(OxDiagnosticManager& manager, const Request& request,
                            std::shared_ptr<const std::string>& send) {
    Reply answer;
    // Set before any branch, so that error replies also carry the id by which the requester
    // matches them.
    answer.requestId = request.requestId;
    const Row* row = Find(request.command);
    if (row == nullptr) {
      answer.code = kReplyUnknownCommand;
      answer.status = kStatusFailed;
      return EncodeReply(answer);
    }
    Work w(manager, request);
    bool known = true;
    switch (row->addressee) {
      case Addressee::kTraceList:
      case Addressee::kObjectList:
        // A list has no registration to hold; the action takes listLock_ itself while it copies
        // the names.
        answer.status = row->action(w);
        break;
      case Addressee::kTrace: {
        // Lives to the end of this block and so covers the raw pointers in w. After the block only
        // w's value, names and send are read.
        std::shared_ptr<OxTracer> tracer = manager.FindTracer(request.name);
        w.tracer = tracer.get();
        w.trace = tracer ? tracer->GetTrace() : nullptr;
        known = RunWith(tracer, *row, w, answer);
        if (!known) answer.status = kStatusUnknownTrace;
        break;
      }
      case Addressee::kObject: {
        std::shared_ptr<OxPrintSelfTaskManager> holder = manager.FindHolder(request.name);
        w.holder = holder.get();
        known = RunWith(holder, *row, w, answer);
        if (!known) answer.status = kStatusUnknownObject;
        break;
      }
    }
    // Answered for the send commands too, as their requester would otherwise wait for content that
    // does not come.
    if (!known) {
      answer.code = kReplyUnknownName;
      return EncodeReply(answer);
    }
    // Moved out ahead of the kNoReply return, which is the path the send commands take. It stays
    // null when the action produced no content.
    send = std::move(w.send);
    if (row->replyCode == kNoReply) return {};
    answer.code = row->replyCode;
    answer.value = w.value;
    answer.names = std::move(w.names);
    return EncodeReply(answer);
  }
};

std::string OxDiagnosticManager::HandleDatagram(const void* data, size_t size, uint32_t senderAddress) {
  Request request;
  if (!ParseRequest(data, size, request)) return {};
  std::shared_ptr<const std::string> send;
  std::string reply = OxDiagCommands::Handle(*this, request, send);
  // The registration is no longer in use here.
  if (send) SendToPeer(senderAddress, request.tcpPort, std::move(send));
  return reply;
}

void OxDiagnosticManager::SetPeerSender(PeerSender sender) {
  std::lock_guard<std::mutex> g(settingsLock_);
  peerSender_ = std::move(sender);
}

void OxDiagnosticManager::SetPeerSendTimeoutMillis(int64_t millis) {
  std::lock_guard<std::mutex> g(settingsLock_);
  // Zero and negative times are raised to 1 ms: -5 is stored as 1.
  peerSendTimeoutMillis_ = std::max<int64_t>(1, millis);
}

void OxDiagnosticManager::SetDecodedTextLimit(size_t bytes) {
  std::lock_guard<std::mutex> g(settingsLock_);
  decodedTextLimit_ = bytes;
}

size_t OxDiagnosticManager::DecodedTextLimit() {
  std::lock_guard<std::mutex> g(settingsLock_);
  return decodedTextLimit_;
}

size_t OxDiagnosticManager::RunningPeerSends() { return peerSends_->Running(); }

void OxDiagnosticManager::SendToPeer(uint32_t address, uint32_t port, std::shared_ptr<const std::string> content) {
  // The port is 32 bits wide in the request, so the range is checked before the cast: 65616 would
  // otherwise become port 80. Empty content opens no connection.
  if (!content || content->empty() || port == 0 || port > 0xFFFF) return;
  PeerSender sender;
  int64_t totalMillis = 0;
  {
    std::lock_guard<std::mutex> g(settingsLock_);
    // Copied so that the sender runs without settingsLock_ and may itself call the settings
    // methods.
    sender = peerSender_;
    totalMillis = peerSendTimeoutMillis_;
  }
  if (sender) {
    // A replacement sender runs on this thread, and the peer send time is not applied to it.
    sender(address, static_cast<uint16_t>(port), *content);
    return;
  }
  // Dropped, like an unreachable peer, while the most sends run already.
  peerSends_->Send(address, static_cast<uint16_t>(port), std::move(content), totalMillis);
}
