/*
 * Publishes three traces by name in init, withdraws them in shutdown, and keeps one process-wide
 * instance pointer for callers to trace through.
 */
#include "dev/NIM/diagnostics/OxNimCoreLogger.h"

#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"

std::atomic<OxNimCoreLogger*> OxNimCoreLogger::s_mySelf{nullptr};
const std::string OxNimCoreLogger::s_streamName = "Nim Stream Tracing";

OxNimCoreLogger::OxNimCoreLogger() = default;

OxNimCoreLogger::~OxNimCoreLogger() {
  // A failed exchange overwrites its first argument, so a local copy is passed. If another
  // instance has been set since, the pointer stays with that one.
  OxNimCoreLogger* self = this;
  s_mySelf.compare_exchange_strong(self, nullptr);
  // Skipped when shutdown has already run, so the traces are not withdrawn twice.
  if (registered_) shutdown();
}

int OxNimCoreLogger::init() {
  RegisterLogging(kLoggingName);
  RegisterTracing(kTracingName);
  RegisterStream(s_streamName);
  registered_ = true;
  return 0;
}

int OxNimCoreLogger::shutdown() {
  WithdrawPublished();
  registered_ = false;
  return 0;
}

void OxNimCoreLogger::setYourself() { s_mySelf.store(this); }

OxNimCoreLogger* OxNimCoreLogger::itself() { return s_mySelf.load(); }

const std::string& OxNimCoreLogger::getStreamName() { return s_streamName; }

bool OxNimCoreLogger::TracingOn() const { return tracingTrace_->IsRunning(); }

void OxNimCoreLogger::Trace(const std::string& text, const char* file, int line) {
  if (TracingOn()) TraceAt(text, file, line);
}
