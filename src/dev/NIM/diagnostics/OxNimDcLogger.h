#pragma once
// The agent's trace logger: the in-memory traces of OxNimLogger plus the trace file
// "nim_trace.txt" in the working directory.
//
// One logger per build of the agent's objects. The owner creates it, calls
// setYourself and init, later shutdown, then deletes it; deleting clears the
// process-wide pointer when it points to this logger.
//
// With the file-trace flag set every trace line goes to the file, time-stamped:
//   Thu Dec 17 10:41:29:7: <text>
// and nothing goes to the in-memory trace; otherwise trace lines go to the tracing
// trace (published as "Nim DC Tracing"), which the diagnostic port switches on and off.
// A file that cannot be opened makes WriteLine do nothing.
//
// Thread-safety: any thread may trace, write lines and read TracingOn (no lock).
// Writes to the file are serialised by the file lock.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "dev/NIM/diagnostics/OxNimLogger.h"
#include "platform/foundation/OxString.h"

class OxNimDcLogger : public OxNimLogger {
 public:
  static constexpr const char* kTraceFileName = "nim_trace.txt";
  static constexpr const char* kTracingName = "Nim DC Tracing";
  static constexpr const char* kStreamTracingName = "Nim DC Stream Tracing";
  static constexpr size_t kLastLineSize = 1024;

  // `diagnosticPort` is kept for the record only. `traceFilePath` defaults to the
  // trace file in the working directory.
  OxNimDcLogger(uint16_t diagnosticPort, bool useFileTrace,
                std::string traceFilePath = kTraceFileName);
  ~OxNimDcLogger() override;

  // Opens the trace file for appending and publishes the tracing and stream traces.
  int init() override;
  // Withdraws the traces it was granted and closes the file.
  int shutdown() override;
  void setYourself() override;
  // Appends "<time stamp>: <text>\n" to the file and flushes it.
  void WriteLine(const std::string& text) override;
  using OxNimLogger::WriteLine;
  virtual bool TracingOnAgain();
  // True with the file-trace flag; otherwise whether the tracing trace runs.
  virtual bool TracingOn();
  // Trace(text, "none", 0).
  virtual void Trace(const std::string& text);
  // File trace: WriteLine(text) (file and line dropped); else TraceAt.
  void Trace(const std::string& text, const char* file, int line);
  void Trace(std::u16string_view wideText) { Trace(makeString(wideText)); }

  // The last line written to the file (at most kLastLineSize - 1 bytes).
  std::string GetLastLine();
  bool IsFileOpen();
  bool UsesFileTrace() const { return useFileTrace_; }

  // The process-wide agent logger, or null before the first build.
  static OxNimDcLogger* itself();

  // "Thu Dec 17 10:41:29:7" for a time in milliseconds since 1970 (local time).
  static std::string FormatTimeStamp(int64_t millis);

 private:
  std::ofstream file_;
  OxCriticalSection fileLock_;
  char lastLine_[kLastLineSize] = {};
  const bool useFileTrace_;
  const uint16_t diagnosticPort_;
  const std::string traceFilePath_;
  bool registered_ = false;
};

// Traces through the agent's logger only when it exists and tracing is on; the text
// expression is evaluated only then.
#define OX_NIM_DC_TRACE(textExpr)                                         \
  do {                                                                     \
    if (OxNimDcLogger* oxTraceLogger_ = OxNimDcLogger::itself();           \
        oxTraceLogger_ != nullptr && oxTraceLogger_->TracingOn()) {        \
      oxTraceLogger_->Trace((textExpr), __FILE__, __LINE__);               \
    }                                                                      \
  } while (0)
