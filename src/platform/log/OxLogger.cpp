/*
 * Implements named loggers that filter records by threshold and pass them to listeners and then to
 * one process-wide sink. OxLogStream gathers text and hands it to OxLogger::log, which checks the
 * level, builds the record, tells the logger's listeners and writes to the sink slot. Three locks
 * have separate duties: one guards the registry and default threshold, one per logger guards its
 * listeners, and the slot looks after the sink. The registry lock is released before listeners
 * run, and so is the listener lock before log calls the sink.
 */
#include "platform/log/OxLogger.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxThread.h"
#include "platform/foundation/OxTime.h"

namespace oxlm::diag {
namespace {

struct Registry {
  std::mutex mutex;
  // Loggers are held by pointer and are not erased, so a reference from GetLogger stays valid as
  // the map grows.
  std::map<std::string, std::unique_ptr<OxLogger>> loggers;
  int32_t defaultThreshold = kLevelInformation;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // outlives every static logger user
  return *registry;
}

OxSinkSlot<OxLogSink>& GetSinkSlot() {
  static auto* slot = new OxSinkSlot<OxLogSink>([] { return std::make_shared<OxStderrLogSink>(); });
  return *slot;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and
  // get escaped. They pass through unchanged, while 0x1B, for example, becomes \x1B.
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Tests run from the highest level down, so 35000 gives "WARNING", while 5000 lies below debug and
// gives "LEVEL5000".
std::string LevelName(int32_t level) {
  if (level >= kLevelFatal) return "FATAL";
  if (level >= kLevelError) return "ERROR";
  if (level >= kLevelWarning) return "WARNING";
  if (level >= kLevelInformation) return "INFO";
  if (level >= kLevelDebug) return "DEBUG";
  return "LEVEL" + std::to_string(level);
}

// ---- sinks

void OxStderrLogSink::Write(const OxLogRecord& record) {
  std::string line = OxLogger::FormatRecord(record);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> OxCapturingLogSink::GetMessages(const std::string& loggerName) {
  std::vector<std::string> out;
  for (const auto& r : records_.Get()) {
    if (loggerName.empty() || r.loggerName == loggerName) out.push_back(r.message);
  }
  return out;
}

bool OxCapturingLogSink::Contains(std::string_view messagePart) {
  std::vector<OxLogRecord> records = records_.Get();
  return std::any_of(records.begin(), records.end(),
                     [&](const OxLogRecord& r) { return r.message.find(messagePart) != std::string::npos; });
}

// ---- OxLogger

OxLogger& OxLogger::GetLogger(const std::string& name) {
  Registry& r = GetRegistry();
  // The lock covers both the search and the insertion, so two threads asking for a new name get
  // the same logger.
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    it = r.loggers.emplace(name, std::make_unique<OxLogger>(name, r.defaultThreshold)).first;
  }
  return *it->second;
}

std::unique_ptr<OxLogger> OxLogger::CreateLegacyLogger(const std::string& name) {
  return std::make_unique<OxLogger>(name, kLevelOff);
}

OxLogger::OxLogger(std::string name, int32_t threshold) : name_(std::move(name)), threshold_(threshold) {}

void OxLogger::setThreshold(int32_t level) {
  // The new value is stored before the listeners are told, so a listener that reads the threshold
  // sees it.
  threshold_.store(level);
  std::lock_guard<std::recursive_mutex> g(listenerMutex_);
  // Copy: a listener may remove itself while being told.
  std::vector<OxLoggerListener*> listeners = listeners_;
  for (OxLoggerListener* l : listeners) {
    // A listener called earlier in this loop may have removed, and even destroyed, a later one.
    // The copied pointer is therefore looked up in the live list before it is used.
    if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) l->onLoggerChanged(*this);
  }
}

void OxLogger::log(int32_t level, std::string_view message, const char* file, const char* function, int line) {
  if (!isEnabled(level)) return;
  OxLogRecord record;
  record.timeMillis = OxClock::NowMillis();
  record.level = level;
  record.loggerName = name_;
  record.message.assign(message);
  record.file = file ? file : "";
  record.function = function ? function : "";
  record.line = line;
  static thread_local const uint64_t threadId = OxThread::ThisThreadId();  // a system call otherwise
  record.threadId = threadId;
  {
    std::lock_guard<std::recursive_mutex> g(listenerMutex_);
    std::vector<OxLoggerListener*> listeners = listeners_;
    for (OxLoggerListener* l : listeners) {
      if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) l->onLogRecord(record);
    }
  }
  GetSinkSlot().Write(record);
}

void OxLogger::logBinary(int32_t level, const void* data, size_t n, const char* file, const char* function,
                         int line) {
  // log checks the level again, but testing here avoids building a dump that would be thrown away.
  if (!isEnabled(level)) return;
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "hex:";
  // "hex:" takes four characters and each byte three, a space and two digits: bytes 00 and 01 give
  // "hex: 00 01", ten characters. With n zero the message is just "hex:".
  text.reserve(4 + n * 3);
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    text += ' ';
    text += kHex[p[i] >> 4];
    text += kHex[p[i] & 0xF];
  }
  log(level, text, file, function, line);
}

void OxLogger::addListener(OxLoggerListener* listener) {
  if (!listener) return;
  std::lock_guard<std::recursive_mutex> g(listenerMutex_);
  // A listener added twice is kept once, so it gets each record once and a single removal is
  // enough.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void OxLogger::removeListener(OxLoggerListener* listener) {
  // Taking the lock waits for a dispatch running on another thread, so the listener can be
  // destroyed once this returns.
  std::lock_guard<std::recursive_mutex> g(listenerMutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void OxLogger::SetSink(std::shared_ptr<OxLogSink> sink) { GetSinkSlot().Set(std::move(sink)); }

std::shared_ptr<OxLogSink> OxLogger::GetSink() { return GetSinkSlot().Get(); }

void OxLogger::SetDefaultThreshold(int32_t level, bool applyToExisting) {
  std::vector<OxLogger*> existing;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.defaultThreshold = level;
    if (applyToExisting) {
      for (auto& [name, logger] : r.loggers) existing.push_back(logger.get());
    }
  }
  // Thresholds are set after the registry lock is released, because setThreshold calls listeners.
  // One that called GetLogger would otherwise block on the registry mutex, which is not recursive.
  for (OxLogger* l : existing) l->setThreshold(level);
}

int32_t OxLogger::GetDefaultThreshold() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.defaultThreshold;
}

std::string OxLogger::FormatRecord(const OxLogRecord& record) {
  OxTimeAndDate t;
  t.SetFromMillis(record.timeMillis);
  char millis[8];
  // The remainder is negative for times before the epoch, so it is shifted into 0 to 999: -1 gives
  // 999, and 1500 gives 500.
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(((record.timeMillis % 1000) + 1000) % 1000));
  std::string line = t.ToString() + millis + " " + LevelName(record.level) + " [" + EscapeControlCharacters(record.loggerName) +
                     "] " + EscapeControlCharacters(record.message);
  // Without a file the whole position is left out, including a function name if there is one.
  if (!record.file.empty()) {
    line += " (" + EscapeControlCharacters(record.file) + ":" + std::to_string(record.line);
    if (!record.function.empty()) line += " " + EscapeControlCharacters(record.function);
    line += ")";
  }
  return line;
}

// ---- OxLogStream

OxLogStream::~OxLogStream() {
  try {
    // Empty text writes nothing here, whereas an explicit flush of an empty stream logs an empty
    // message.
    if (!text_.str().empty()) flush("", "", 0);
  } catch (...) {
    // A destructor must not throw; the record is lost only if the sink itself failed.
  }
}

void OxLogStream::flush(const char* file, const char* function, int line) {
  std::string text = text_.str();
  // The text is reset before logging, so a throwing sink does not leave it for the destructor to
  // write again. clear() resets the stream's error state, not its text; format flags such as
  // std::hex survive both calls.
  text_.str(std::string());
  text_.clear();
  logger_.log(level_, text, file, function, line);
}

OxLogStream& OxLogStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
  if (manip == static_cast<std::ostream& (*)(std::ostream&)>(std::endl)) text_ << '\n';
  return *this;
}

OxLogStream& OxLogStream::operator<<(std::u16string_view s) {
  text_ << OxIString::WideToUTF8(s);
  return *this;
}

}  // namespace oxlm::diag
