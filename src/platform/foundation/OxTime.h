#pragma once
// Calendar time. Times are UTC unless a function says local. "Now" comes from OxClock.
#include <cstdint>
#include <string>

class OxTimePeriod {
 public:
  OxTimePeriod() = default;
  OxTimePeriod(int64_t days, int64_t hours, int64_t minutes, int64_t seconds, int64_t millis = 0)
      : millis_((((days * 24 + hours) * 60 + minutes) * 60 + seconds) * 1000 + millis) {}
  static OxTimePeriod FromMillis(int64_t ms) { OxTimePeriod p; p.millis_ = ms; return p; }
  static OxTimePeriod FromSeconds(int64_t s) { return FromMillis(s * 1000); }
  int64_t GetMilliseconds() const { return millis_; }
  int64_t GetSeconds() const { return millis_ / 1000; }

 private:
  int64_t millis_ = 0;
};

struct OxDate {
  int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
  bool operator==(const OxDate&) const = default;
};

struct OxTime {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  bool operator==(const OxTime&) const = default;
};

class OxTimeAndDate {
 public:
  OxTimeAndDate() = default;  // 1970-01-01 00:00:00
  static OxTimeAndDate Now();
  static OxTimeAndDate FromTimestamp(int64_t secondsSince1970);
  void SetFromTimestamp(int64_t secondsSince1970);
  void SetFromMillis(int64_t millisSince1970) { millis_ = millisSince1970; }
  // From calendar parts (UTC); out-of-range parts normalise like timegm.
  static OxTimeAndDate FromParts(const OxDate& d, const OxTime& t);
  int64_t GetTimestamp() const;  // seconds since 1970 (floor)
  int64_t GetMillis() const { return millis_; }

  OxDate GetDate() const;
  OxTime GetTime() const;
  int GetYear() const { return GetDate().year; }
  int GetMonth() const { return GetDate().month; }
  int GetDay() const { return GetDate().day; }
  int GetHour() const { return GetTime().hour; }
  int GetMinute() const { return GetTime().minute; }
  int GetSecond() const { return GetTime().second; }
  int GetDayOfWeek() const;  // 0 = Sunday

  // Adds days; adds months keeping the day, clamped to the month's last day.
  OxTimeAndDate& AdjustDays(int days);
  OxTimeAndDate& AdjustMonths(int months);
  OxTimeAndDate operator+(const OxTimePeriod& p) const { return FromMillisValue(millis_ + p.GetMilliseconds()); }
  OxTimeAndDate& operator+=(const OxTimePeriod& p) { millis_ += p.GetMilliseconds(); return *this; }
  OxTimePeriod operator-(const OxTimeAndDate& o) const { return OxTimePeriod::FromMillis(millis_ - o.millis_); }
  auto operator<=>(const OxTimeAndDate&) const = default;

  // strftime format in UTC; the default gives "YYYY-MM-DD HH:MM:SS".
  std::string ToString(const char* format = "%Y-%m-%d %H:%M:%S") const;
  // The same in the local time zone.
  std::string ToLocalString(const char* format = "%Y-%m-%d %H:%M:%S") const;

 private:
  static OxTimeAndDate FromMillisValue(int64_t ms) { OxTimeAndDate t; t.millis_ = ms; return t; }
  int64_t millis_ = 0;
};
