/*
 * Checks calendar conversion, formatting and arithmetic against fixed UTC dates, with a manual
 * clock standing in for the current time.
 */
#include "platform/foundation/OxTime.h"

#include <gtest/gtest.h>

#include "platform/foundation/OxClock.h"

namespace {

TEST(OxTimeAndDateTest, NowFollowsTheClockAndFormats) {
  OxManualClockScope clock(1'700'000'000'000LL);  // 2023-11-14 22:13:20 UTC
  OxTimeAndDate now = OxTimeAndDate::Now();
  EXPECT_EQ(now.GetTimestamp(), 1'700'000'000);
  EXPECT_EQ(now.ToString(), "2023-11-14 22:13:20");
  EXPECT_EQ(now.GetDayOfWeek(), 2);  // Tuesday
}

TEST(OxTimeAndDateTest, AdjustMonthsClampsToTheLastDay) {
  struct Case {
    OxDate from;
    int months;
    OxDate to;
  };
  // Covers the clamp in leap and common years, and year borders crossed forwards, backwards and by
  // more than twelve months.
  const Case cases[] = {
      {{2024, 1, 31}, 1, {2024, 2, 29}},
      {{2023, 1, 31}, 1, {2023, 2, 28}},
      {{2023, 12, 15}, 1, {2024, 1, 15}},
      {{2023, 1, 15}, -1, {2022, 12, 15}},
      {{2023, 3, 31}, -13, {2022, 2, 28}},
  };
  for (const Case& c : cases) {
    OxTimeAndDate t = OxTimeAndDate::FromParts(c.from, OxTime{10, 20, 30});
    t.AdjustMonths(c.months);
    EXPECT_EQ(t.GetDate(), c.to) << c.from.year << "-" << c.from.month << " " << c.months;
    // The time of day must survive the trip through calendar parts.
    EXPECT_EQ(t.GetTime(), (OxTime{10, 20, 30}));
  }
}

TEST(OxTimeAndDateTest, PeriodsDaysAndOrdering) {
  OxTimeAndDate a = OxTimeAndDate::FromParts({2024, 2, 28}, {23, 0, 0});
  // 23:00 plus two hours passes midnight into the leap day.
  OxTimeAndDate b = a + OxTimePeriod(0, 2, 0, 0);
  EXPECT_EQ(b.GetDate(), (OxDate{2024, 2, 29}));
  EXPECT_LT(a, b);
  EXPECT_EQ((b - a).GetSeconds(), 7200);
  EXPECT_EQ(OxTimePeriod(1, 0, 0, 0).GetMilliseconds(), 86'400'000);
  // operator+ left a unchanged, so this still starts from 28 February and crosses the 29th.
  a.AdjustDays(2);
  EXPECT_EQ(a.GetDate(), (OxDate{2024, 3, 1}));
}

}  // namespace
