/*
 * Passes trace records to a logger at one fixed level and picks text or binary form from the
 * record's bytes.
 */
#include "dev/NIM/diagnostics/OxTraceLoggerBridge.h"

#include <algorithm>
#include <string>

#include "platform/log/OxLogger.h"

namespace OxTraceLoggerBridge {

oxlm::diag::OxLogger* Create(const std::string& name) {
  // The unique owner is given up here, so the caller must end the logger with Release.
  return oxlm::diag::OxLogger::CreateLegacyLogger(name).release();
}

void Release(oxlm::diag::OxLogger* logger) { delete logger; }

bool IsRecordLevelOn(oxlm::diag::OxLogger* logger) {
  return logger != nullptr && logger->isEnabled(kRecordLevel);
}

void LogRecord(oxlm::diag::OxLogger* logger, const void* data, size_t length) {
  if (!IsRecordLevelOn(logger)) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // One byte of 128 or more makes the whole record binary; the bytes 41 00 42 (hex) go out as "A",
  // a line feed and "B".
  if (std::any_of(bytes, bytes + length, [](unsigned char c) { return c > 127; })) {
    logger->logBinary(kRecordLevel, data, length);
    return;
  }
  std::string text(reinterpret_cast<const char*>(bytes), length);
  std::replace(text.begin(), text.end(), '\0', '\n');
  logger->log(kRecordLevel, text);
}

}  // namespace OxTraceLoggerBridge
