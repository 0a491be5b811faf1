/*
 * Turns stream insertions into event records and hands them to one process-wide sink. Insertions
 * gather in the stream's own text until std::ends, a '\0' character or the destructor commits
 * them. The commit passes the text to OxEventLog::Write, which resolves the type, fills in the
 * table's message and adds source and time. The record then goes through the sink slot, whose
 * fallback is the syslog sink. Without an application object the event is dropped before a record
 * is built.
 */
#include "platform/log/OxEventLog.h"

#include <syslog.h>

#include <cstdio>

#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxString.h"
#include "platform/log/OxLogger.h"

namespace {

struct MessageEntry {
  uint32_t id;
  int32_t type;
  const char* text;
};

// This layer's message file: the texts behind the event identifiers in use.
constexpr MessageEntry kMessages[] = {
    {0x10010001, kEventInformation, "%1"},
    {0x20010001, kEventWarning, "%1"},
    {0x30010001, kEventError, "%1"},
    {0x30710002, kEventError, "The policy server settings file oxlumen.ini could not be read; defaults are used."},
    {0x20710003, kEventWarning, "oxlumen.ini gives no policy server address (PolicyServerIP); 127.0.0.1 is used."},
    {0x20710004, kEventWarning, "oxlumen.ini gives no valid policy server port (PolicyServerPort)."},
    {0x112C0014, kEventInformation, "Service started: %1"},
    {0x112C0015, kEventInformation, "Service stopped: %1"},
    {0x412C0016, kEventError, "Service start failed: %1"},
    {0x112C0018, kEventError, "Uninstalling the service failed: %1"},
    {0x112C0019, kEventError, "Upgrading the service failed: %1"},
    {0x112C001A, kEventError, "Installing the service during the upgrade failed: %1"},
    {0x112C001B, kEventError, "Granting the right to log on as a service failed: %1"},
};

const MessageEntry* FindMessage(uint32_t id) {
  for (const MessageEntry& m : kMessages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// The slot is allocated once and not deleted, so code that logs during static destruction still
// finds it. The lambda makes the default sink.
oxlm::diag::OxSinkSlot<OxEventSink>& GetSinkSlot() {
  static auto* slot = new oxlm::diag::OxSinkSlot<OxEventSink>([] { return std::make_shared<OxSyslogEventSink>(); });
  return *slot;
}

}  // namespace

int OxSyslogEventSink::Priority(int32_t type) {
  switch (type) {
    case kEventError: return LOG_ERR;
    case kEventWarning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// The fixed text and two hex numbers of at most eight digits need 42 characters, so head cannot be
// cut short. File and message have no bounded length and are therefore appended as strings,
// escaped to keep the event on one line.
std::string OxSyslogEventSink::Line(const OxEventRecord& event) {
  char head[96];
  std::snprintf(head, sizeof head, " id=0x%08X category=0x%X source=", event.messageId, event.category);
  return OxEventLog::TypeName(event.type) + std::string(head) + oxlm::diag::EscapeControlCharacters(event.file) +
         ":" + std::to_string(event.line) + ": " + oxlm::diag::EscapeControlCharacters(event.message);
}

// ---- sinks

void OxSyslogEventSink::Write(const OxEventRecord& event) {
  // openlog keeps the pointer: the ident must live for the process.
  static const std::string* ident = [&event] {
    // This initializer runs once, so the first event written fixes the ident for the process; a
    // different source in a later event does not change it.
    auto* name = new std::string(event.source.empty() ? "ox" : event.source);
    ::openlog(name->c_str(), LOG_PID, LOG_DAEMON);
    return name;
  }();
  (void)ident;
  ::syslog(Priority(event.type), "%s", Line(event).c_str());
}

// ---- OxEventLog

namespace OxEventLog {

void SetSink(std::shared_ptr<OxEventSink> sink) { GetSinkSlot().Set(std::move(sink)); }

std::shared_ptr<OxEventSink> GetSink() { return GetSinkSlot().Get(); }

const char* GetMessageText(uint32_t messageId) {
  const MessageEntry* m = FindMessage(messageId);
  return m ? m->text : nullptr;
}

std::string FormatMessage(uint32_t messageId, std::string_view text) {
  const char* pattern = GetMessageText(messageId);
  if (!pattern) return std::string(text);
  std::string out;
  bool inserted = false;
  for (const char* p = pattern; *p; ++p) {
    // The inserted text is appended without being scanned, so a "%1" inside it stays as it is. A
    // '%' followed by anything but '1' is copied literally.
    if (p[0] == '%' && p[1] == '1') {
      out.append(text);
      inserted = true;
      ++p;
    } else {
      out += *p;
    }
  }
  // A text given to a message without an insert is kept, not dropped.
  if (!inserted && !text.empty()) {
    out += ' ';
    out.append(text);
  }
  return out;
}

int32_t ResolveType(uint32_t messageId, int32_t type) {
  switch (type) {
    case kEventInformation:
    case kEventWarning:
    case kEventError:
      return type;
    case kEventTypeFromId: {
      // The table wins over the digit: 0x112C0018 starts with 1 but is listed as an error. The
      // digit decides for unknown identifiers, so 0x2ABC0001 >> 28 gives 2, a warning.
      if (const MessageEntry* m = FindMessage(messageId)) return m->type;
      uint32_t digit = messageId >> 28;
      if (digit <= 1) return kEventInformation;
      if (digit == 2) return kEventWarning;
      return kEventError;
    }
    // A type outside the enumeration, such as 99, becomes information, so the record holds one of
    // the three resolved values.
    default:
      return kEventInformation;
  }
}

const char* TypeName(int32_t resolvedType) {
  switch (resolvedType) {
    case kEventError: return "error";
    case kEventWarning: return "warning";
    default: return "information";
  }
}

void Write(uint32_t messageId, uint32_t category, const char* file, int line, int32_t type, std::string_view text) {
  OxApplication* app = OxApplication::Itself();
  if (!app) return;
  OxEventRecord event;
  event.messageId = messageId;
  event.category = category;
  event.type = ResolveType(messageId, type);
  event.source = makeString(app->GetApplicationName());
  event.file = file ? file : "";
  event.line = line;
  event.text.assign(text);
  // The record keeps both the bare insert and the full message, so a sink can use either without
  // the table.
  event.message = FormatMessage(messageId, text);
  event.timeMillis = OxClock::NowMillis();
  try {
    GetSinkSlot().Write(event);
  } catch (...) {
    // A failing event-log write is not reported.
  }
}

}  // namespace OxEventLog

// ---- OxEventLogStream

OxEventLogStream::OxEventLogStream(uint32_t messageId, uint32_t category, const char* file, int line, int32_t type)
    : messageId_(messageId),
      category_(category),
      file_(file ? file : ""),
      line_(line),
      type_(type),
      flags_(std::ios_base::dec) {}

OxEventLogStream::OxEventLogStream(OxEventLogStream&& other) noexcept
    : messageId_(other.messageId_),
      category_(other.category_),
      file_(std::move(other.file_)),
      line_(other.line_),
      type_(other.type_),
      text_(std::move(other.text_)),
      pending_(other.pending_),
      flags_(other.flags_) {
  // The moved-from stream must not stay pending, or its destructor would write a second event.
  other.pending_ = false;
  other.text_.clear();
}

OxEventLogStream::~OxEventLogStream() {
  try {
    if (pending_) Commit();
  } catch (...) {
    // Destructors do not throw.
  }
}

// Even an empty string marks the stream as pending, so inserting "" and then destroying the stream
// still writes an event.
void OxEventLogStream::Append(std::string_view s) {
  text_.append(s);
  pending_ = true;
}

OxEventLogStream& OxEventLogStream::operator<<(std::u16string_view s) {
  Append(OxIString::WideToUTF8(s));
  return *this;
}

OxEventLogStream& OxEventLogStream::operator<<(char c) {
  if (c == '\0') {
    Commit();
  } else {
    Append(std::string_view(&c, 1));
  }
  return *this;
}

OxEventLogStream& OxEventLogStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
  using Manip = std::ostream& (*)(std::ostream&);
  // Manipulators are recognized by function address. One that matches neither, such as std::flush,
  // leaves the text and the pending state alone.
  if (manip == static_cast<Manip>(std::ends)) {
    Commit();
  } else if (manip == static_cast<Manip>(std::endl)) {
    Append("\n");
  }
  return *this;
}

OxEventLogStream& OxEventLogStream::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
  // The manipulator needs a real stream to act on, so a temporary one is loaded with the saved
  // flags and read back. Just the flags carry over to later numbers; a width or precision would
  // not.
  std::ostringstream s;
  s.flags(flags_);
  s << manip;
  flags_ = s.flags();
  return *this;
}

void OxEventLogStream::Commit() {
  // The stream is emptied before the write, so an exception from Write cannot make the destructor
  // send the same text again. There is no check of pending_: a commit with nothing inserted writes
  // an event with empty text.
  std::string text = std::move(text_);
  text_.clear();
  pending_ = false;
  OxEventLog::Write(messageId_, category_, file_.c_str(), line_, type_, text);
}

OxEventLogStream OxServiceApp::Log(uint32_t messageId, uint32_t category, const char* file, int line, int32_t type) {
  return OxEventLogStream(messageId, category, file, line, type);
}
