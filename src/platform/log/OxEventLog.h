#pragma once
// The application event log.
//
// OxServiceApp::Log(messageId, category, file, line, type) returns a stream; insert
// the event's text (narrow UTF-8, wide UTF-16, numbers) and finish with std::ends:
// each std::ends writes one event and starts a new, empty one. Text left without ends
// is written when the stream is destroyed. Events are written only while the
// application object exists (OxApplication::Exists); otherwise the stream discards.
//
// An event carries its identifier, category, type, source file and line, the inserted
// text and the message: the identifier's text from this layer's message table with
// "%1" replaced by the inserted text (an unknown identifier gives the inserted text).
// Events go to the process-wide sink: syslog by default (ident = application name,
// facility daemon; journald keeps them), replaceable with OxEventLog::SetSink (tests
// install an OxCapturingEventSink). A failing write is not reported.
//
// Thread-safe: any thread may log; each stream object is used by one thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/log/OxRecordBuffer.h"

// Event types. kEventTypeFromId derives the type from the identifier's first hex
// digit: 1 information, 2 warning, 3 and above error.
enum OxEventType : int32_t {
  kEventTypeFromId = -1,
  kEventInformation = 1,
  kEventWarning = 2,
  kEventError = 4,
};

struct OxEventRecord {
  uint32_t messageId = 0;
  uint32_t category = 0;
  int32_t type = kEventInformation;  // resolved: 1, 2 or 4
  std::string source;                // application name
  std::string file;
  int line = 0;
  std::string text;     // inserted text (UTF-8)
  std::string message;  // message-table text with the insert
  int64_t timeMillis = 0;
};

class OxEventSink {
 public:
  virtual ~OxEventSink() = default;
  virtual void Write(const OxEventRecord& event) = 0;
};

class OxSyslogEventSink : public OxEventSink {
 public:
  // Sends Line(event) to the system log at Priority(event.type).
  void Write(const OxEventRecord& event) override;
  // The one line written: type, identifier, category, source file and line, message,
  // control characters escaped.
  static std::string Line(const OxEventRecord& event);
  // The syslog priority of a resolved event type.
  static int Priority(int32_t type);
};

// Keeps events in memory (at most `maxEvents`, oldest dropped). Thread-safe.
class OxCapturingEventSink : public OxEventSink {
 public:
  explicit OxCapturingEventSink(size_t maxEvents = 10'000) : events_(maxEvents) {}
  void Write(const OxEventRecord& event) override { events_.Add(event); }
  std::vector<OxEventRecord> GetEvents() { return events_.Get(); }
  void Clear() { events_.Clear(); }

 private:
  oxlm::diag::OxRecordBuffer<OxEventRecord> events_;
};

namespace OxEventLog {
// Null restores syslog.
void SetSink(std::shared_ptr<OxEventSink> sink);
std::shared_ptr<OxEventSink> GetSink();
// The message-table text of `messageId` ("%1" marks the insert), null when unknown.
const char* GetMessageText(uint32_t messageId);
// The message of an event: the table text with every "%1" replaced by `text`.
std::string FormatMessage(uint32_t messageId, std::string_view text);
int32_t ResolveType(uint32_t messageId, int32_t type);
const char* TypeName(int32_t resolvedType);  // "information", "warning", "error"
// Writes one event (when the application object exists).
void Write(uint32_t messageId, uint32_t category, const char* file, int line, int32_t type,
           std::string_view text);
}  // namespace OxEventLog

// Installs a capturing event sink for a scope and restores the previous sink.
class OxEventCaptureScope : public oxlm::diag::OxSinkScope<OxCapturingEventSink, OxEventSink> {
 public:
  OxEventCaptureScope() : OxSinkScope(&OxEventLog::GetSink, &OxEventLog::SetSink) {}
};

class OxEventLogStream {
 public:
  OxEventLogStream(uint32_t messageId, uint32_t category, const char* file, int line, int32_t type);
  OxEventLogStream(OxEventLogStream&& other) noexcept;
  ~OxEventLogStream();
  OxEventLogStream(const OxEventLogStream&) = delete;
  OxEventLogStream& operator=(const OxEventLogStream&) = delete;
  OxEventLogStream& operator=(OxEventLogStream&&) = delete;

  OxEventLogStream& operator<<(std::string_view s) { Append(s); return *this; }
  OxEventLogStream& operator<<(const char* s) { Append(s ? s : "(null)"); return *this; }
  OxEventLogStream& operator<<(const std::string& s) { Append(s); return *this; }
  OxEventLogStream& operator<<(std::u16string_view s);
  OxEventLogStream& operator<<(const char16_t* s) { return *this << std::u16string_view(s ? s : u""); }
  OxEventLogStream& operator<<(const std::u16string& s) { return *this << std::u16string_view(s); }
  OxEventLogStream& operator<<(char c);  // '\0' writes the event, as std::ends does
  OxEventLogStream& operator<<(bool b) { Append(b ? "true" : "false"); return *this; }
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
  OxEventLogStream& operator<<(T v) {
    std::ostringstream s;
    s.flags(flags_);
    if constexpr (sizeof(T) == 1) s << static_cast<int>(v); else s << v;
    Append(s.str());
    return *this;
  }
  // std::ends writes the event; std::endl adds a line feed; std::flush does nothing.
  OxEventLogStream& operator<<(std::ostream& (*manip)(std::ostream&));
  // std::hex, std::dec and the like apply to the numbers that follow.
  OxEventLogStream& operator<<(std::ios_base& (*manip)(std::ios_base&));

  // Writes the pending text as one event now (what std::ends does).
  void Commit();

 private:
  void Append(std::string_view s);
  uint32_t messageId_;
  uint32_t category_;
  std::string file_;
  int line_;
  int32_t type_;
  std::string text_;
  bool pending_ = false;
  std::ios_base::fmtflags flags_;
};

// The event-log face of the service application. Service applications may derive
// from it; any code may call Log.
class OxServiceApp {
 public:
  virtual ~OxServiceApp() = default;
  static OxEventLogStream Log(uint32_t messageId, uint32_t category, const char* file, int line,
                              int32_t type = kEventTypeFromId);
};
