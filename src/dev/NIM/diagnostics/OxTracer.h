#pragma once
// The diagnostic port's worker for one published trace: its raw and decoded
// snapshots, the streaming thread that appends handed-over blocks to the
// "<name>-T<time>.wtr" (raw) and "<name>-D<time>.txt" (decoded) files, and logger
// following (the trace runs while its attached logger's information level is on).
//
// Owned by the registry. Calls that read or change the trace are made with UseLock
// held (the registry's request handling and the logger notification do so); the
// destructor stops the streaming thread and stops listening to the logger.
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/OxThread.h"
#include "platform/log/OxLogger.h"

class OxLineTrace;
class OxDecode;

class OxTracer : public oxlm::diag::OxLoggerListener {
 public:
  static constexpr size_t kMaxName = 80;

  // Neither pointer is owned.
  OxTracer(const std::string& name, OxLineTrace* trace, OxDecode* decoder);
  ~OxTracer() override;
  OxTracer(const OxTracer&) = delete;
  OxTracer& operator=(const OxTracer&) = delete;

  const std::string& GetName() const { return name_; }
  OxLineTrace* GetTrace() const { return trace_; }
  OxDecode* GetDecoder() const { return decoder_; }
  std::mutex& UseLock() { return useLock_; }
  // Set (with UseLock held) when the tracer leaves the registry; a request that found it
  // before must then leave it alone.
  void MarkRemoved() { removed_ = true; }
  bool IsRemoved() const { return removed_; }

  // The trace's records, refreshed when the trace changed since the last call.
  const std::string& RawSnapshot();
  // The decoded text of the snapshot (or of a decoded file) for `option`.
  const std::string& DecodedText(int option);
  // Decodes a raw trace file's contents and keeps the text until the option changes or
  // the trace is cleared.
  void DecodeRaw(const std::string& raw, int option);
  // Forgets both snapshots (after the trace was cleared).
  void Invalidate();

  // Streaming thread writing into `directory`; Start does nothing when it runs already.
  void StartStreaming(const std::string& directory);
  // Where streaming started by logger following writes (takes UseLock).
  void SetStreamDirectory(const std::string& directory);
  void StopStreaming();
  bool IsStreaming() const;
  // The streaming files' names (without directory), fixed at construction.
  const std::string& GetRawFileName() const { return rawFileName_; }
  const std::string& GetTextFileName() const { return textFileName_; }

  // Stops listening to the attached logger (before destruction; idempotent).
  void Detach();
  void onLoggerChanged(oxlm::diag::OxLogger& logger) override;

 private:
  class StreamWorker;
  void FollowLogger(bool on);
  void KeepDecoded(const std::string& raw, int option, bool fromFile);

  std::string name_;
  OxLineTrace* trace_;
  OxDecode* decoder_;
  std::string rawFileName_;
  std::string textFileName_;
  std::string streamDirectory_;
  std::mutex useLock_;
  bool removed_ = false;
  std::string raw_;
  bool rawValid_ = false;
  uint64_t rawGeneration_ = 0;
  std::string decoded_;
  bool decodedValid_ = false;
  bool decodedFromFile_ = false;
  int decodedOption_ = 0;
  uint64_t decodedGeneration_ = 0;
  std::unique_ptr<StreamWorker> worker_;
  std::mutex listenLock_;
  oxlm::diag::OxLogger* followed_ = nullptr;
};
