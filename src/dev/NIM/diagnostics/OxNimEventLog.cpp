/*
 * Writes application-log entries through the event-log stream; the narrow overload converts its
 * text and hands over to the wide one, which checks for the application.
 */
#include "dev/NIM/diagnostics/OxNimEventLog.h"

#include "dev/NIM/diagnostics/OxNimLocale.h"
#include "platform/foundation/OxApplication.h"
#include "platform/log/OxEventLog.h"

void OxNimLogEvent(uint32_t messageId, uint32_t category, const char* file, int line, std::u16string_view text) {
  if (!OxApplication::Exists()) return;
  try {
    OxServiceApp::Log(messageId, category, file, line, kEventTypeFromId) << text << std::ends;
  } catch (...) {
    // A failing event-log write is not reported.
  }
}

void OxNimLogEvent(uint32_t messageId, uint32_t category, const char* file, int line, std::string_view text) {
  // The converted temporary lives until the call returns, so the view stays valid.
  OxNimLogEvent(messageId, category, file, line, std::u16string_view(OxNimLogText(text)));
}
