#include "dev/NIM/NimDcAgent/polling/OxWin32Net.h"

#include <atomic>

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "dev/NIM/diagnostics/OxNimLocale.h"

namespace {
std::atomic<bool> g_reported{false};
}  // namespace

OxWString SessionEnumErrorText(const OxWString& server, const OxWString& domain, uint32_t code) {
  OxWString text(u"The Windows system call NetSessionEnum returned ");
  text += u" an error for server ";
  text += domain;
  text += u"\\";
  text += server;
  text += u". Error Code: ";
  text += OxPollingText::Decimal(code);
  text += u" : ";
  text += OxSystemErrorText(code);
  text += u" ";
  if (OxPollingText::WantsSupportReference(code)) text += OxPollingText::kSupportReference;
  return text;
}

void ResetSessionEnumReport() { g_reported.store(false); }

uint32_t EnumerateSessions(const OxWString& server, const OxWString& domain, std::vector<OxSessionRecord>& sessions,
                           OxStopTest stopTest, void* stopArgument) {
  (void)server;
  (void)domain;
  (void)sessions;
  (void)stopTest;
  (void)stopArgument;
  return 53;
}
