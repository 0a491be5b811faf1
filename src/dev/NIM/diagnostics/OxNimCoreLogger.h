#pragma once
// The identification service's trace logger. The host process that loads the service
// library creates it, calls setYourself and init, later shutdown, and deletes it.
// It publishes the logging trace as "Nim Core Logging", the tracing trace as
// "Nim Core Tracing" and the stream trace as "Nim Stream Tracing"; it has no file.
//
// Thread-safety: as OxNimLogger; itself() may be read from any thread.
#include <atomic>
#include <string>

#include "dev/NIM/diagnostics/OxNimLogger.h"

class OxNimCoreLogger : public OxNimLogger {
 public:
  static constexpr const char* kLoggingName = "Nim Core Logging";
  static constexpr const char* kTracingName = "Nim Core Tracing";

  OxNimCoreLogger();
  ~OxNimCoreLogger() override;

  int init() override;
  int shutdown() override;
  void setYourself() override;
  // True when the tracing trace runs.
  bool TracingOn() const;
  // TraceAt(text, file, line) when tracing is on.
  void Trace(const std::string& text, const char* file = "none", int line = 0);

  // The instance stored by setYourself, or null.
  static OxNimCoreLogger* itself();
  // "Nim Stream Tracing".
  static const std::string& getStreamName();

  static std::atomic<OxNimCoreLogger*> s_mySelf;
  static const std::string s_streamName;

 private:
  bool registered_ = false;
};
