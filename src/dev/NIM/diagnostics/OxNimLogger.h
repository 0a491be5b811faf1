#pragma once
// The trace logger family shared by the agent and the identification service.
//
// A logger owns (through the trace factory) three line traces and their decoders:
//   tracing trace (TEXT decoder) - free-form lines about what the program does;
//   logging trace (TEXT decoder) - a second, log-level trace;
//   stream trace  (HEX decoder)  - raw agent-link data.
// Subclasses publish them under their names in init and withdraw them in shutdown;
// a name the registry refused (another holder has it) is never withdrawn, so a
// refused logger leaves the other holder's publication alone. The traces and decoders
// are handed back to the factory when the logger is deleted.
//
// Thread-safety: any thread may trace. Writes to the tracing trace are serialised by
// the logger's trace lock; the traces lock themselves.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/OxSync.h"

class OxLineTrace;
class OxDecode;

class OxNimLogger {
 public:
  OxNimLogger();
  virtual ~OxNimLogger();
  OxNimLogger(const OxNimLogger&) = delete;
  OxNimLogger& operator=(const OxNimLogger&) = delete;

  // Publishes the traces; returns 0 on success.
  virtual int init() = 0;
  // Withdraws what init published; returns 0.
  virtual int shutdown() = 0;
  // Makes this logger the process-wide one of its kind.
  virtual void setYourself() = 0;
  // Writes one line to the logger's trace file; the base has none and does nothing.
  virtual void WriteLine(const std::string& text);
  void WriteLine(std::u16string_view wideText);

  // Publish a trace with its decoder in the registry under `name`; false when the
  // name was refused.
  bool RegisterLogging(const std::string& name);
  bool RegisterTracing(const std::string& name);
  bool RegisterStream(const std::string& name);
  // Withdraws every name these calls were granted (and only those).
  void WithdrawPublished();

  // When the tracing trace runs: writes "<text>:<file>:<line>\n" into it.
  void TraceAt(const std::string& text, const char* file, int line);

  OxLineTrace* GetTracingTrace() const { return tracingTrace_; }
  OxLineTrace* GetLoggingTrace() const { return loggingTrace_; }
  OxLineTrace* GetStreamTrace() const { return streamTrace_; }

 protected:
  OxLineTrace* tracingTrace_;
  OxLineTrace* loggingTrace_;
  OxLineTrace* streamTrace_;
  OxDecode* loggingDecoder_;
  OxDecode* tracingDecoder_;
  OxDecode* streamDecoder_;
  OxCriticalSection traceLock_;

 private:
  bool Publish(const std::string& name, OxLineTrace* trace, OxDecode* decoder);
  std::mutex publishedLock_;
  std::vector<std::string> published_;
};
