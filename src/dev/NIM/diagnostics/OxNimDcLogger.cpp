/*
 * Sends trace text either to a local file or to the in-memory tracing trace, as fixed at
 * construction. init opens the file and publishes the tracing and stream traces; shutdown
 * withdraws them before closing the file. File access and the copy of the last line share
 * fileLock_. Trace does not test TracingOn itself, so callers have to ask first.
 */
#include "dev/NIM/diagnostics/OxNimDcLogger.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxString.h"

namespace {
std::atomic<OxNimDcLogger*> g_dcLogger{nullptr};
}

OxNimDcLogger::OxNimDcLogger(uint16_t diagnosticPort, bool useFileTrace, std::string traceFilePath)
    : useFileTrace_(useFileTrace), diagnosticPort_(diagnosticPort), traceFilePath_(std::move(traceFilePath)) {}

OxNimDcLogger::~OxNimDcLogger() {
  OxNimDcLogger* self = this;
  g_dcLogger.compare_exchange_strong(self, nullptr);
  if (registered_) shutdown();
}

int OxNimDcLogger::init() {
  {
    // The inner block releases the file lock before the traces are registered.
    OxCriticalSectionLock g(fileLock_);
    if (!file_.is_open()) file_.open(traceFilePath_, std::ios::out | std::ios::app | std::ios::binary);
  }
  RegisterTracing(kTracingName);
  RegisterStream(kStreamTracingName);
  registered_ = true;
  return 0;
}

int OxNimDcLogger::shutdown() {
  WithdrawPublished();
  registered_ = false;
  OxCriticalSectionLock g(fileLock_);
  if (file_.is_open()) file_.close();
  return 0;
}

void OxNimDcLogger::setYourself() { g_dcLogger.store(this); }

OxNimDcLogger* OxNimDcLogger::itself() { return g_dcLogger.load(); }

// In UTC, 1'700'000'123'456 becomes "Tue Nov 14 22:15:23:456": asctime_r gives 25 characters, and
// cutting 6 leaves 19.
std::string OxNimDcLogger::FormatTimeStamp(int64_t millis) {
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local {};
  char text[32] = {};
  if (localtime_r(&seconds, &local) == nullptr || asctime_r(&local, text) == nullptr) return "?";
  // asctime's text without the blank, the year and the newline.
  size_t length = std::strlen(text);
  std::string stamp(text, length >= 6 ? length - 6 : 0);
  return stamp + ":" + std::to_string(millis % 1000);
}

void OxNimDcLogger::WriteLine(const std::string& text) {
  OxCriticalSectionLock g(fileLock_);
  // Before init and after shutdown the text is dropped and the last line stays as it was.
  if (!file_.is_open()) return;
  std::string line = FormatTimeStamp(OxClock::NowMillis()) + ": " + text + "\n";
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
  // Clearing first and copying at most size - 1 bytes keeps the buffer null-terminated, which
  // GetLastLine relies on; longer lines are cut.
  std::memset(lastLine_, 0, sizeof(lastLine_));
  std::memcpy(lastLine_, line.data(), std::min(line.size(), sizeof(lastLine_) - 1));
}

bool OxNimDcLogger::TracingOnAgain() { return TracingOn(); }

bool OxNimDcLogger::TracingOn() { return useFileTrace_ || tracingTrace_->IsRunning(); }

void OxNimDcLogger::Trace(const std::string& text) { Trace(text, "none", 0); }

void OxNimDcLogger::Trace(const std::string& text, const char* file, int line) {
  // The file line carries only time and text; file and line reach TraceAt alone.
  if (useFileTrace_) {
    WriteLine(text);
  } else {
    TraceAt(text, file, line);
  }
}

std::string OxNimDcLogger::GetLastLine() {
  OxCriticalSectionLock g(fileLock_);
  return std::string(lastLine_);
}

bool OxNimDcLogger::IsFileOpen() {
  OxCriticalSectionLock g(fileLock_);
  return file_.is_open();
}
