/*
 * Converts between a signed count of milliseconds since 1970 and calendar fields or text. The
 * count is the only state; each getter derives its fields afresh through whole seconds and the C
 * library's UTC conversion. Month arithmetic goes out to calendar parts and back, while day
 * arithmetic works on the count directly.
 */
#include "platform/foundation/OxTime.h"

#include <ctime>

#include "platform/foundation/OxClock.h"

namespace {

// Rounds towards minus infinity where C++ division rounds towards zero: for -1500 / 1000 the
// quotient -1 becomes -2, which keeps times before 1970 in the right second.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::tm ToTm(int64_t seconds) {
  std::tm tm{};
  time_t t = static_cast<time_t>(seconds);
  gmtime_r(&t, &tm);
  return tm;
}

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::string Format(const std::tm& tm, const char* format) {
  char buffer[256];
  // strftime returns 0 when the text does not fit the buffer, so an overlong result comes back as
  // an empty string.
  size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

OxTimeAndDate OxTimeAndDate::Now() { return FromMillisValue(OxClock::NowMillis()); }

OxTimeAndDate OxTimeAndDate::FromTimestamp(int64_t secondsSince1970) { return FromMillisValue(secondsSince1970 * 1000); }

void OxTimeAndDate::SetFromTimestamp(int64_t secondsSince1970) { millis_ = secondsSince1970 * 1000; }

OxTimeAndDate OxTimeAndDate::FromParts(const OxDate& d, const OxTime& t) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return FromMillisValue(static_cast<int64_t>(timegm(&tm)) * 1000 + t.millisecond);
}

int64_t OxTimeAndDate::GetTimestamp() const { return FloorDiv(millis_, 1000); }

OxDate OxTimeAndDate::GetDate() const {
  std::tm tm = ToTm(GetTimestamp());
  return OxDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

OxTime OxTimeAndDate::GetTime() const {
  std::tm tm = ToTm(GetTimestamp());
  // The floored seconds keep this in 0-999 before 1970 too: -1 ms has timestamp -1, and -1 + 1000
  // gives 999.
  return OxTime{tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis_ - GetTimestamp() * 1000)};
}

int OxTimeAndDate::GetDayOfWeek() const { return ToTm(GetTimestamp()).tm_wday; }

OxTimeAndDate& OxTimeAndDate::AdjustDays(int days) {
  millis_ += int64_t{days} * 86'400'000;
  return *this;
}

OxTimeAndDate& OxTimeAndDate::AdjustMonths(int months) {
  OxDate d = GetDate();
  OxTime t = GetTime();
  // Counts months from year 0 so that year borders need no special case. 2023-03-31 minus 13
  // months gives 24276 + 2 - 13 = 24265, which is year 2022, month 2, and the day is then clamped
  // to 28.
  int64_t index = int64_t{d.year} * 12 + (d.month - 1) + months;
  d.year = static_cast<int>(FloorDiv(index, 12));
  d.month = static_cast<int>(index - int64_t{d.year} * 12) + 1;
  if (d.day > DaysInMonth(d.year, d.month)) d.day = DaysInMonth(d.year, d.month);
  *this = FromParts(d, t);
  return *this;
}

std::string OxTimeAndDate::ToString(const char* format) const { return Format(ToTm(GetTimestamp()), format); }

std::string OxTimeAndDate::ToLocalString(const char* format) const {
  std::tm tm{};
  time_t t = static_cast<time_t>(GetTimestamp());
  localtime_r(&t, &tm);
  return Format(tm, format);
}
