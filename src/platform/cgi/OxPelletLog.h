#pragma once
// Errors and logging of the web interface's programs.
//
// OxLogMessage: the exception a step throws when it cannot complete: a message
// identifier, a category and the location text of the failure. The CGI library turns
// it into the error page with the identifier's text.
// OxLog::StringifyLocation: "SOURCE(LINE)".
// OxPelletLogApp: the application's event-log face (through OxServiceApp::Log).
// InitPellet: points the comm framework at the policy server (the setting
// OX_POLICY_SERVER, "host:port", else 127.0.0.1:55806) with a 10 s method time-out;
// once per process, later calls do nothing. Thread-safe.
#include <cstdint>
#include <string>

#include "platform/foundation/OxException.h"
#include "platform/log/OxEventLog.h"

class OxLogMessage : public OxException {
 public:
  OxLogMessage(uint32_t messageId, uint32_t category, std::string location)
      : OxException("message " + std::to_string(messageId), messageId),
        messageId_(messageId),
        category_(category),
        location_(std::move(location)) {}
  uint32_t GetMessageId() const { return messageId_; }
  uint32_t GetCategory() const { return category_; }
  const std::string& GetLocation() const { return location_; }

 private:
  uint32_t messageId_;
  uint32_t category_;
  std::string location_;
};

namespace OxLog {
std::string StringifyLocation(const char* source, int line);
}

class OxPelletLogApp : public OxServiceApp {
 public:
  static OxEventLogStream Log(uint32_t messageId, uint32_t category, const char* file, int line,
                              int32_t type = kEventTypeFromId) {
    return OxServiceApp::Log(messageId, category, file, line, type);
  }
};

void InitPellet();
