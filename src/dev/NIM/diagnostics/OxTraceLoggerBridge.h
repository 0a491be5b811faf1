#pragma once
// The line traces' link to the diagnostics loggers of the logging library: a trace
// may own one logger and mirrors every record into it at the information level.
// Thread-safe.
#include <cstddef>
#include <string>

namespace oxlm::diag {
class OxLogger;
}

namespace OxTraceLoggerBridge {
// Level at which records are mirrored and which a following tracer watches.
constexpr int kRecordLevel = 20000;
// A new logger of that name owned by the caller; null when none can be made.
oxlm::diag::OxLogger* Create(const std::string& name);
void Release(oxlm::diag::OxLogger* logger);
bool IsRecordLevelOn(oxlm::diag::OxLogger* logger);
// Logs the record's data when the record level is on: as text when no byte is above
// 127 (zero bytes shown as line feeds), otherwise in the logger's binary form.
void LogRecord(oxlm::diag::OxLogger* logger, const void* data, size_t length);
}  // namespace OxTraceLoggerBridge
