/*
 * Holds the three traces with their decoders, publishes them in the registry and writes trace
 * lines. The Register calls go through Publish, which records each granted name; WithdrawPublished
 * later takes back just those names. The factory creates the traces and decoders and gets them
 * back in the destructor.
 */
#include "dev/NIM/diagnostics/OxNimLogger.h"

#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "dev/NIM/diagnostics/OxTraceFactory.h"
#include "platform/foundation/OxString.h"

OxNimLogger::OxNimLogger()
    : tracingTrace_(OxTraceFactory::CreateTrace()),
      loggingTrace_(OxTraceFactory::CreateTrace()),
      streamTrace_(OxTraceFactory::CreateTrace()),
      loggingDecoder_(OxTraceFactory::CreateDecoder("TEXT")),
      tracingDecoder_(OxTraceFactory::CreateDecoder("TEXT")),
      streamDecoder_(OxTraceFactory::CreateDecoder("HEX")) {}

OxNimLogger::~OxNimLogger() {
  for (OxLineTrace* trace : {tracingTrace_, loggingTrace_, streamTrace_}) OxTraceFactory::Release(trace);
  for (OxDecode* decoder : {loggingDecoder_, tracingDecoder_, streamDecoder_}) OxTraceFactory::Release(decoder);
}

void OxNimLogger::WriteLine(const std::string& /*text*/) {}

// Ends in the virtual overload, so a subclass's file output also receives wide text.
void OxNimLogger::WriteLine(std::u16string_view wideText) { WriteLine(makeString(wideText)); }

bool OxNimLogger::RegisterLogging(const std::string& name) { return Publish(name, loggingTrace_, loggingDecoder_); }

bool OxNimLogger::RegisterTracing(const std::string& name) { return Publish(name, tracingTrace_, tracingDecoder_); }

bool OxNimLogger::RegisterStream(const std::string& name) { return Publish(name, streamTrace_, streamDecoder_); }

bool OxNimLogger::Publish(const std::string& name, OxLineTrace* trace, OxDecode* decoder) {
  // A refused name is not recorded, so it cannot be withdrawn from its other holder later.
  if (!OxRegistrationManager::Instance()->RegisterTrace(name, trace, decoder)) return false;
  std::lock_guard<std::mutex> g(publishedLock_);
  published_.push_back(name);
  return true;
}

void OxNimLogger::WithdrawPublished() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> g(publishedLock_);
    // Taking the list out leaves it empty, so a second call withdraws nothing, and the registry is
    // called without holding the lock.
    names.swap(published_);
  }
  for (const std::string& name : names) OxRegistrationManager::Instance()->UnregisterTrace(name);
}

void OxNimLogger::TraceAt(const std::string& text, const char* file, int line) {
  OxCriticalSectionLock g(traceLock_);
  if (!tracingTrace_->IsRunning()) return;
  // For example, "kept", "src.cpp" and 7 give "kept:src.cpp:7\n".
  OxString formatted = OxString::Fmt("%s:%s:%d\n", text.c_str(), file != nullptr ? file : "none", line);
  tracingTrace_->WriteText(formatted);
}
