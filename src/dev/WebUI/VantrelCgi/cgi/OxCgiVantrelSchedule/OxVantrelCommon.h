#pragma once
// Shared helpers of the schedule page's steps: conversions, failures and the message
// identifiers they throw.
#include <cstdint>
#include <string>

#include "platform/cgi/OxPelletLog.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxTime.h"

namespace OxVantrel {
constexpr uint32_t kCategoryConfig = 0x658025;
constexpr uint32_t kCategoryScheduler = 0x658027;
constexpr uint32_t kErrorDeleteConfig = 0x4065000A;
constexpr uint32_t kErrorDeleteJob = 0x40650014;
constexpr uint32_t kErrorAuditLog = 0x40650015;
constexpr uint32_t kErrorJobs = 0x40650016;
constexpr uint32_t kErrorStartJob = 0x40650017;
// Refusals of this program.
constexpr uint32_t kErrorContext = 0x40650031;
constexpr uint32_t kErrorNotAllowed = 0x40650032;
constexpr uint32_t kErrorNoSuchJob = 0x40650033;

inline OxWString W(const std::string& s) { return makeWideString(s); }
inline std::string N(const std::u16string& w) { return makeString(w); }

[[noreturn]] inline void Fail(uint32_t messageId, uint32_t category, int line) {
  throw OxLogMessage(messageId, category, OxLog::StringifyLocation("OxCgiVantrelSchedule", line));
}

// True when the code is one of the comm framework's (151 in bits 16 to 27).
inline bool IsCommFrameworkError(uint32_t code) { return ((code >> 16) & 0xFFF) == 0x097; }

// The decimal integer at the start of the text ("" and anything else give 0).
int64_t ToInt(const std::string& text);

// The next run of a monthly job on day `calendarDay`, seen on `today`: that day of this
// month, or of the next month when it lies before today; the last day of this month
// when the month is not longer than `calendarDay`.
OxDate MonthlyRunDate(int calendarDay, const OxDate& today);
// The next date, counting today, that falls on `dayName` ("Monday" .. "Sunday"); today
// for any other name.
OxDate WeeklyRunDate(const std::string& dayName, const OxDate& today);
}  // namespace OxVantrel
