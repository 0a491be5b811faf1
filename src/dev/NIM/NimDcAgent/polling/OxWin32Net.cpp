/*
 * Reads a server's open sessions page by page into the caller's vector and words the report of a
 * failed read. EnumerateSessions carries the resume handle from one page to the next and frees
 * each page's buffer before it goes on or returns. One process-wide flag, shared by all threads,
 * decides whether a failure is still to be logged.
 */
#include "dev/NIM/NimDcAgent/polling/OxWin32Net.h"

#include <algorithm>
#include <atomic>

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "dev/NIM/diagnostics/OxNimLocale.h"
#include "platform/winnet/OxWinApi.h"

namespace {
std::atomic<bool> g_reported{false};
}  // namespace

OxWString OxSystemMessageText(uint32_t code) {
  OxWString text = OxSystemErrorText(code);
  if (text.empty()) text = oxwin::FormatSystemMessage(code);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return text;
}

OxWString SessionEnumErrorText(const OxWString& server, const OxWString& domain, uint32_t code) {
  OxWString text(u"The Windows system call NetSessionEnum returned ");
  text += u" an error for server ";
  text += domain;
  text += u"\\";
  text += server;
  text += u". Error Code: ";
  text += OxPollingText::Decimal(code);
  text += u" : ";
  text += OxSystemMessageText(code);
  text += u" ";
  if (OxPollingText::WantsSupportReference(code)) text += OxPollingText::kSupportReference;
  return text;
}

void ResetSessionEnumReport() { g_reported.store(false); }

uint32_t EnumerateSessions(const OxWString& server, const OxWString& domain, std::vector<OxSessionRecord>& sessions,
                           OxStopTest stopTest, void* stopArgument) {
  using namespace oxwin;
  // NetSessionEnum takes a null server name as the local computer.
  const char16_t* serverName = server.empty() ? nullptr : server.c_str();
  DWORD resume = 0;
  for (uint32_t page = 0; page < kMaxSessionPages; ++page) {
    // A stop seen here returns 0, even between two pages, so 0 alone does not prove that the list
    // is complete.
    if (stopTest(stopArgument)) return 0;
    OxNetBuffer<SESSION_INFO_10> buffer;
    DWORD read = 0;
    DWORD total = 0;
    const NET_API_STATUS status =
        NetSessionEnum(serverName, nullptr, nullptr, 10, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      NetApiBufferFree(buffer);
      // The exchange tests and sets the flag in one step, so when several threads fail together
      // just one of them logs.
      if (!g_reported.exchange(true)) {
        // The text carries the server's and domain's names: escape them for the log.
        OxNimLogEvent(OxNimEvent::kAgentWarning, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                      OxPollingText::Safe(SessionEnumErrorText(server, domain, status)));
      }
      return status;
    }
    // The smaller of the two counts bounds the loop, so the index stays within both the reported
    // records and the buffer.
    const size_t count = std::min<size_t>(read, buffer.Count());
    for (size_t i = 0; i < count; ++i) {
      if (stopTest(stopArgument)) {
        NetApiBufferFree(buffer);
        return status;
      }
      const SESSION_INFO_10& info = buffer[i];
      OxWString user = info.sesi10_username;
      user.ToLower();
      sessions.push_back(OxSessionRecord{info.sesi10_cname, std::move(user), info.sesi10_time});
    }
    NetApiBufferFree(buffer);
    // Only ERROR_MORE_DATA goes on to another page, with resume as the call left it.
    if (status == NERR_Success) return status;
  }
  OX_NIM_DC_TRACE("EnumerateSessions: " + OxPollingText::Safe(server) + " still had more data after " +
                  std::to_string(kMaxSessionPages) + " pages; the rest waits for the next poll");
  return ERROR_MORE_DATA;
}
