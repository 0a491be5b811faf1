#pragma once
// Named loggers with levels, listeners and a process-wide sink.
//
// Levels (higher is more severe): debug 10000, information 20000, warning 30000,
// error 40000, fatal 50000. A logger writes a record when the record's level is at or
// above its threshold. Registry loggers (GetLogger) start at the default threshold
// (information unless SetDefaultThreshold says otherwise); legacy loggers
// (CreateLegacyLogger) start switched off and are switched on by setThreshold.
//
// A written record goes to every listener of its logger and then to the process-wide
// sink: standard error by default (one line: time, level, logger, message, source
// file:line and function; control characters in the message escaped), replaceable with
// SetSink (tests install an OxCapturingLogSink).
//
// Thread-safe throughout. Listeners are called on the logging thread with the
// logger's listener lock held (recursive: a listener may remove itself); a removed
// listener is never called after removeListener returns. The sink is called under the
// sink lock, so records never interleave.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/log/OxRecordBuffer.h"

namespace oxlm::diag {

enum OxLogLevel : int32_t {
  kLevelAll = 0,
  kLevelDebug = 10000,
  kLevelInformation = 20000,
  kLevelWarning = 30000,
  kLevelError = 40000,
  kLevelFatal = 50000,
  kLevelOff = std::numeric_limits<int32_t>::max(),
};

// "DEBUG", "INFO", "WARNING", "ERROR", "FATAL" by the nearest level at or below, else
// "LEVEL<n>".
std::string LevelName(int32_t level);

// `s` with line feeds, carriage returns, tabs and other control characters written as
// escapes (\n, \r, \t, \xNN), so that one record stays one line of text.
std::string EscapeControlCharacters(std::string_view s);

struct OxLogRecord {
  int64_t timeMillis = 0;  // OxClock
  int32_t level = 0;
  std::string loggerName;
  std::string message;  // UTF-8
  std::string file;
  std::string function;
  int line = 0;
  uint64_t threadId = 0;
};

class OxLogger;

class OxLoggerListener {
 public:
  virtual ~OxLoggerListener() = default;
  // A record the logger wrote.
  virtual void onLogRecord(const OxLogRecord& record) { (void)record; }
  // The logger's threshold changed.
  virtual void onLoggerChanged(OxLogger& logger) { (void)logger; }
};

class OxLogSink {
 public:
  virtual ~OxLogSink() = default;
  virtual void Write(const OxLogRecord& record) = 0;
};

// Standard error, one line per record (FormatRecord).
class OxStderrLogSink : public OxLogSink {
 public:
  void Write(const OxLogRecord& record) override;
};

// Keeps records in memory (at most `maxRecords`, oldest dropped). Thread-safe.
class OxCapturingLogSink : public OxLogSink {
 public:
  explicit OxCapturingLogSink(size_t maxRecords = 10'000) : records_(maxRecords) {}
  void Write(const OxLogRecord& record) override { records_.Add(record); }
  std::vector<OxLogRecord> GetRecords() { return records_.Get(); }
  // Messages of the records of `loggerName` (every logger when empty).
  std::vector<std::string> GetMessages(const std::string& loggerName = {});
  bool Contains(std::string_view messagePart);
  void Clear() { records_.Clear(); }

 private:
  OxRecordBuffer<OxLogRecord> records_;
};

class OxLogger {
 public:
  // The registry logger of `name`: the same object for the same name, for the life of
  // the process.
  static OxLogger& GetLogger(const std::string& name);
  // A stand-alone logger owned by the caller, switched off until setThreshold.
  static std::unique_ptr<OxLogger> CreateLegacyLogger(const std::string& name);

  explicit OxLogger(std::string name, int32_t threshold);
  OxLogger(const OxLogger&) = delete;
  OxLogger& operator=(const OxLogger&) = delete;

  const std::string& getName() const { return name_; }
  bool isEnabled(int32_t level) const { return level >= threshold_.load(std::memory_order_relaxed); }
  int32_t getThreshold() const { return threshold_.load(); }
  // Changes the threshold and tells the listeners (onLoggerChanged).
  void setThreshold(int32_t level);

  // Writes one record when `level` is enabled.
  void log(int32_t level, std::string_view message, const char* file = "", const char* function = "",
           int line = 0);
  // Writes binary data as a record whose message is a hex dump ("hex: 00 01 ...").
  void logBinary(int32_t level, const void* data, size_t n, const char* file = "", const char* function = "",
                 int line = 0);

  void addListener(OxLoggerListener* listener);
  void removeListener(OxLoggerListener* listener);

  // The process-wide sink; null restores standard error.
  static void SetSink(std::shared_ptr<OxLogSink> sink);
  static std::shared_ptr<OxLogSink> GetSink();
  // Threshold of registry loggers created from now on; with `applyToExisting` also of
  // every registry logger already made.
  static void SetDefaultThreshold(int32_t level, bool applyToExisting = true);
  static int32_t GetDefaultThreshold();
  // "YYYY-MM-DD HH:MM:SS.mmm LEVEL [logger] message (file:line function)".
  static std::string FormatRecord(const OxLogRecord& record);

 private:
  const std::string name_;
  std::atomic<int32_t> threshold_;
  std::recursive_mutex listenerMutex_;
  std::vector<OxLoggerListener*> listeners_;
};

// Installs a capturing sink for a scope and restores the previous sink afterwards.
class OxLogCaptureScope : public OxSinkScope<OxCapturingLogSink, OxLogSink> {
 public:
  OxLogCaptureScope() : OxSinkScope(&OxLogger::GetSink, &OxLogger::SetSink) {}
};

// Text for one record of a logger at a level: insert texts, numbers and wide strings
// (written as UTF-8; std::hex and the like work), then flush(file, function, line)
// writes one record and empties the stream. Text left unflushed is written by the
// destructor (without a source position). Used by one thread.
class OxLogStream {
 public:
  OxLogStream(OxLogger& logger, int32_t level) : logger_(logger), level_(level) {}
  ~OxLogStream();
  OxLogStream(const OxLogStream&) = delete;
  OxLogStream& operator=(const OxLogStream&) = delete;

  bool isEnabled() const { return logger_.isEnabled(level_); }
  void flush(const char* file, const char* function, int line);
  std::string str() const { return text_.str(); }

  OxLogStream& operator<<(std::string_view s) { text_ << s; return *this; }
  OxLogStream& operator<<(const char* s) { text_ << (s ? s : "(null)"); return *this; }
  OxLogStream& operator<<(const std::string& s) { text_ << s; return *this; }
  OxLogStream& operator<<(std::u16string_view s);
  OxLogStream& operator<<(const char16_t* s) { return *this << std::u16string_view(s ? s : u""); }
  OxLogStream& operator<<(const std::u16string& s) { return *this << std::u16string_view(s); }
  OxLogStream& operator<<(char c) { text_ << c; return *this; }
  OxLogStream& operator<<(bool b) { text_ << (b ? "true" : "false"); return *this; }
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
  OxLogStream& operator<<(T v) {
    if constexpr (sizeof(T) == 1) text_ << static_cast<int>(v); else text_ << v;
    return *this;
  }
  OxLogStream& operator<<(std::ios_base& (*manip)(std::ios_base&)) { text_ << manip; return *this; }
  // std::endl adds a line feed; std::ends and std::flush do nothing.
  OxLogStream& operator<<(std::ostream& (*manip)(std::ostream&));

 private:
  OxLogger& logger_;
  int32_t level_;
  std::ostringstream text_;
};

}  // namespace oxlm::diag

// Writes one record when the level is enabled; the message is built only then:
//   OX_LOG(logger, oxlm::diag::kLevelError, "Error " << text << " in X");
#define OX_LOG(logger, level, parts)                                  \
  do {                                                                \
    ::oxlm::diag::OxLogger& oxLogTarget_ = (logger);                  \
    if (oxLogTarget_.isEnabled(level)) {                              \
      ::oxlm::diag::OxLogStream oxLogStream_(oxLogTarget_, (level));  \
      oxLogStream_ << parts;                                          \
      oxLogStream_.flush(__FILE__, __func__, __LINE__);               \
    }                                                                 \
  } while (0)
