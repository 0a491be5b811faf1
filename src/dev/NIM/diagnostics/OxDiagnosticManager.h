#pragma once
// The registry of traces and self-descriptions, and the diagnostic port that reads
// them (see OxRegistrationManager for the registration contract).
//
// The process-wide instance (OxRegistrationManager::Instance / Itself) lives as long
// as the process. Tests and tools may create their own instances; deleting one stops
// its port and drops its registrations.
//
// Safety settings (set before the port opens):
//  - the diagnostics directory (default: the working directory): every file the port
//    opens lies inside it and is opened as OxDiagFiles says (absolute paths, "..",
//    links and anything but a regular file are refused, with status 1 for a request);
//    dump, streaming and self-description files go there too;
//  - the bind address (default 127.0.0.1): the UDP port listens only there.
// Requests that send to a TCP peer send only to the address the request came from,
// at the port the request names. The content is rendered while the request uses the
// registration and sent after it let go, on a thread of its own (OxDiagPeerSends), so a
// slow or silent peer never holds the port, a registration or the program's stop: each
// send must be done within the peer send time (measured by OxClock from its start),
// and closing the port closes every running send at once.
// Decoded text that a request has the port hold is cut at the decoded-text limit.
//
// Every command is one row of the command table in OxDiagnosticManager.cpp: whom it
// addresses, its reply code (or none) and its action.
//
// Thread-safe: registrations, settings and requests may come from any thread; the
// lists are guarded by one lock, and each tracer and holder by its own use protocol
// (OxDiagPublished) while a request or an unregistration works with it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dev/NIM/diagnostics/OxDiagProtocol.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"

class OxDiagnosticController;
class OxTracer;
class OxPrintSelfTaskManager;
class OxDiagPeerSends;

class OxDiagnosticManager : public OxRegistrationManager {
 public:
  static constexpr const char* kDefaultBindAddress = "127.0.0.1";
  // A send to a TCP peer is given up when it is not done within this time.
  static constexpr int64_t kDefaultPeerSendTimeoutMillis = 10'000;
  // Largest raw trace file a decode request reads.
  static constexpr size_t kMaxRawFileBytes = 64u << 20;
  // Most decoded text the port holds for one trace.
  static constexpr size_t kDefaultDecodedTextLimit = 64u << 20;

  OxDiagnosticManager();
  ~OxDiagnosticManager() override;
  OxDiagnosticManager(const OxDiagnosticManager&) = delete;
  OxDiagnosticManager& operator=(const OxDiagnosticManager&) = delete;

  // The process-wide registry (created when needed), as Instance(0).
  static OxDiagnosticManager* Itself();
  // Routes the comm framework's StartDiagnostics(port) / StopDiagnostics() to the
  // process-wide registry's OpenPort / ClosePort.
  static void InstallCommHooks();

  bool RegisterTrace(const std::string& name, OxLineTrace* trace, OxDecode* decoder) override;
  bool UnregisterTrace(const std::string& name) override;
  void DumpTrace(const std::string& name, const std::string& filePath) override;
  OxLineTrace* GetTrace(const std::string& name) override;
  bool RegisterPrintSelf(const std::string& name, OxPrintSelf* object) override;
  bool UnregisterPrintSelf(const std::string& name) override;

  std::vector<std::string> GetTraceNames();
  std::vector<std::string> GetPrintSelfNames();
  // The dump file (with the diagnostics directory) of a registered self-description,
  // or empty.
  std::string GetPrintSelfFileName(const std::string& name);
  // The streaming files (raw, then decoded; with the diagnostics directory) of a
  // registered trace, or empty.
  std::vector<std::string> GetStreamFileNames(const std::string& name);

  void SetDiagnosticsDirectory(const std::string& directory);
  std::string GetDiagnosticsDirectory();
  void SetBindAddress(const std::string& dottedAddress);
  std::string GetBindAddress();

  // Opens the port the first time a non-zero port is given; later calls change
  // nothing. False when the port cannot be opened (the message goes to standard
  // error).
  bool OpenPort(uint16_t port);
  // Opens the port on an ephemeral port (tests and tools); false when already open.
  bool OpenEphemeralPort();
  // Closes the port and every running send to a TCP peer, and waits for their
  // threads; registrations stay.
  void ClosePort();
  // The port given to OpenPort (0 until one was opened).
  uint16_t GetPort();
  // The port actually bound (0 when none is open).
  uint16_t GetBoundPort();

  // Replaces how the send commands deliver their message (address and port in host
  // order; called on the request's thread after the registration was let go); an empty
  // function restores the TCP connection. For tests and fuzzing.
  using PeerSender = std::function<void(uint32_t address, uint16_t port, std::string_view content)>;
  void SetPeerSender(PeerSender sender);
  // How long one send to a TCP peer may take in all (OxClock time).
  void SetPeerSendTimeoutMillis(int64_t millis);
  // The most decoded text held for a trace (send and decode-file commands).
  void SetDecodedTextLimit(size_t bytes);
  // Sends to TCP peers started and not yet finished.
  size_t RunningPeerSends();

  // Handles one datagram from `senderAddress` (host order); returns the reply bytes,
  // empty when there is none (send commands, refused datagrams).
  std::string HandleDatagram(const void* data, size_t size, uint32_t senderAddress);

 private:
  friend struct OxDiagCommands;  // the command table
  std::shared_ptr<OxTracer> FindTracer(const std::string& name);
  std::shared_ptr<OxPrintSelfTaskManager> FindHolder(const std::string& name);
  bool StartPort(uint16_t port, bool ephemeral);
  void SendToPeer(uint32_t address, uint32_t port, std::shared_ptr<const std::string> content);
  size_t DecodedTextLimit();

  std::mutex listLock_;
  std::vector<std::shared_ptr<OxTracer>> tracers_;
  std::vector<std::shared_ptr<OxPrintSelfTaskManager>> holders_;
  std::mutex settingsLock_;
  std::string directory_;
  std::string bindAddress_ = kDefaultBindAddress;
  PeerSender peerSender_;
  int64_t peerSendTimeoutMillis_ = kDefaultPeerSendTimeoutMillis;
  size_t decodedTextLimit_ = kDefaultDecodedTextLimit;
  std::mutex portLock_;
  uint16_t port_ = 0;
  std::unique_ptr<OxDiagnosticController> controller_;
  std::unique_ptr<OxDiagPeerSends> peerSends_;
};
