#pragma once
// The diagnostic port's worker for one published trace: its raw snapshot and decoded
// text, the streaming thread that appends handed-over blocks to the
// "<name>-T<time>.wtr" (raw) and "<name>-D<time>.txt" (decoded) files in the
// diagnostics directory, and logger following (the trace runs while its attached
// logger's information level is on).
//
// Owned by the registry. Every call that reads or changes the trace is made while
// holding an OxDiagPublished::Use of the tracer (the registry's request handling and
// the logger notification do so); withdrawing the tracer stops its streaming thread.
// Decoded text is held only up to the limit the caller gives; writing decoded text to
// a file streams it out without holding it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dev/NIM/diagnostics/OxDiagPublished.h"
#include "platform/foundation/OxThread.h"
#include "platform/log/OxLogger.h"

class OxLineTrace;
class OxDecode;

class OxTracer : public OxDiagPublished, public oxlm::diag::OxLoggerListener {
 public:
  static constexpr size_t kMaxName = 80;
  // What ends decoded text cut at its limit.
  static constexpr const char* kCutNotice = "\n[decoded text cut: it exceeds the port's limit]\n";
  // Blocks the streaming thread still takes when it stops; a writer that keeps
  // tracing cannot keep it (or whoever stops it) going.
  static constexpr int kFinalBlocks = 2;

  using Text = std::shared_ptr<const std::string>;

  // Neither pointer is owned.
  OxTracer(const std::string& name, OxLineTrace* trace, OxDecode* decoder);
  ~OxTracer() override;

  const std::string& GetName() const { return name_; }
  OxLineTrace* GetTrace() const { return trace_; }
  OxDecode* GetDecoder() const { return decoder_; }

  // The trace's records, refreshed when the trace changed since the last call.
  Text RawSnapshot();
  // The decoded text of the snapshot (or of a decoded file) for `option`, cut to
  // `limit` bytes and ended by kCutNotice when longer.
  Text DecodedText(int option, size_t limit);
  // Writes the decoded text to the file `path` inside `directory`, streamed record by
  // record; false when the file cannot be written.
  bool WriteDecoded(const std::string& directory, const std::string& path, int option);
  // Decodes a raw trace file's contents and keeps the text until the option changes or
  // the trace is cleared. False (nothing kept) when the text would exceed `limit`.
  bool DecodeRaw(const std::string& raw, int option, size_t limit);
  // Forgets both snapshots (after the trace was cleared).
  void Invalidate();

  // Streaming thread writing into `directory`; does nothing when it runs already.
  void StartStreaming(const std::string& directory);
  // Where streaming started by logger following writes.
  void SetStreamDirectory(const std::string& directory);
  void StopStreaming();
  bool IsStreaming() const;
  // The streaming files' names (without directory), fixed at construction.
  const std::string& GetRawFileName() const { return rawFileName_; }
  const std::string& GetTextFileName() const { return textFileName_; }

  // Stops listening to the attached logger (before destruction; idempotent).
  void Detach();
  void onLoggerChanged(oxlm::diag::OxLogger& logger) override;

 protected:
  void OnWithdrawn() override { StopStreaming(); }

 private:
  class StreamWorker;
  void FollowLogger(bool on);

  std::string name_;
  OxLineTrace* trace_;
  OxDecode* decoder_;
  std::string rawFileName_;
  std::string textFileName_;
  std::string streamDirectory_;
  Text raw_;
  uint64_t rawGeneration_ = 0;
  Text decoded_;
  bool decodedFromFile_ = false;
  int decodedOption_ = 0;
  size_t decodedLimit_ = 0;
  uint64_t decodedGeneration_ = 0;
  std::unique_ptr<StreamWorker> worker_;
  std::mutex listenLock_;
  oxlm::diag::OxLogger* followed_ = nullptr;
};
