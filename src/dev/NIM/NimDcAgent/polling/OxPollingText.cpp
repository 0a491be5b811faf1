/*
 * Turns outside names and numbers into text for polling traces and reports, escaping what could
 * break a line. Wide input is the main path: UTF-8 input is widened first, so both forms get the
 * same escapes.
 */
#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"

#include "platform/foundation/OxThread.h"
#include "platform/log/OxLogger.h"

namespace OxPollingText {

std::string Safe(std::u16string_view wide) {
  // Besides the C0 controls, the Unicode line breaks (NEL, LINE and PARAGRAPH
  // SEPARATOR) and the C1 controls are written as escapes.
  std::u16string text;
  text.reserve(wide.size());
  for (char16_t c : wide) {
    if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      static const char16_t kHex[] = u"0123456789ABCDEF";
      text += u"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(c >> shift) & 0xF];
    } else {
      // Surrogate halves pass unchanged, so a pair is still whole when the text is converted to
      // UTF-8.
      text += c;
    }
  }
  return oxlm::diag::EscapeControlCharacters(makeString(text));
}

std::string Safe(std::string_view utf8) { return Safe(makeWideString(utf8)); }

std::string Tid() { return "tid: " + std::to_string(OxThread::ThisThreadId()); }

const char16_t kSupportReference[] =
    u"The agent account may lack the rights to read this server's sessions, or the server cannot be reached. "
    u"Search the support knowledge base at https://support.lumo-identification.example/kb for the error code. "
    u"Its article \"Troubleshooting the DC agent\" lists the rights and network settings the agent needs.";

OxWString Decimal(uint64_t value) { return makeWideString(std::to_string(value)); }

}  // namespace OxPollingText
