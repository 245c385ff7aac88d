/*
 * Checks the calendar conversions and the Time class against fixed dates, reference arithmetic and
 * each other. The day count and its inverse are compared over long unbroken spans, and literal
 * stamps pin what Time prints, parses and refuses. Further tests cover the local zone, which needs
 * TZ set and then ReloadLocalZone, and differences too large for 64-bit nanoseconds. The zone is
 * process-wide state, so the test that changes it removes TZ and reloads at its end.
 */
#include "base/time.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quillmarsh::base {
namespace {

// Howard Hinnant's civil_from_days, the general routine CivilFromDays
// keeps for days outside its fast arithmetic, as the reference here.
void referenceCivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  const int64_t z = days + 719468;
  // Division cuts toward zero, so a negative z is first moved down by 146096: z = -1 gives -146097
  // / 146097 = -1, the era before.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days come off before dividing by 365. On the last day of an era, 146096 - 100 + 4 - 1 =
  // 145999, which still gives year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March as 0, so 10 and 11 are January and February. These belong to the
  // next calendar year, which the line below adds.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

// Every day of the years the fast arithmetic takes (0000-03-01 to
// 9999-12-31), and days on both sides of them, give the reference's date.
TEST(TimeTest, CivilFromDaysMatchesTheCalendarOnEveryDay) {
  const int64_t first = DaysFromCivil(0, 3, 1);
  const int64_t last = DaysFromCivil(9999, 12, 31);
  auto check = [](int64_t day) {
    int64_t want_year, got_year = -1;
    // The results start at -1, which is no month or day of any date, so a call that wrote nothing
    // could not pass.
    int want_month, want_mday, got_month = -1, got_mday = -1;
    referenceCivilFromDays(day, want_year, want_month, want_mday);
    CivilFromDays(day, got_year, got_month, got_mday);
    if (got_year != want_year || got_month != want_month || got_mday != want_mday) {
      ADD_FAILURE() << "day " << day << ": " << got_year << "-" << got_month << "-" << got_mday
                    << ", want " << want_year << "-" << want_month << "-" << want_mday;
      return false;
    }
    return true;
  };
  for (int64_t day = first - 1000; day <= last + 1000; ++day) {
    // Stops at the first wrong day, since one mistake could otherwise report millions of lines.
    if (!check(day)) return;
  }
  for (const int64_t day : {first - 400000, last + 400000, int64_t{-100000000}, int64_t{100000000}}) {
    check(day);
  }
}

TEST(TimeTest, ZeroTimeIsYearOneAndRoundTrips) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto back = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());
}

TEST(TimeTest, FormatsFractionAndZone) {
  struct Case {
    int64_t sec;
    int64_t nanos;
    int32_t offset;
    const char* want;
  };
  // sec counts in UTC and the offset moves only the printed fields, so 22:14:15Z at 7200 prints as
  // 00:14:15+02:00 on the next day. Zeros at the end of the fraction are dropped: 100 ns prints as
  // .0000001.
  const Case cases[] = {
      {1065910455, 3000000, 0, "2003-10-11T22:14:15.003Z"},
      {1065910455, 0, 0, "2003-10-11T22:14:15Z"},
      {1065910455, 123456789, 0, "2003-10-11T22:14:15.123456789Z"},
      {1065910455, 100, 0, "2003-10-11T22:14:15.0000001Z"},
      {1065910455, 0, 7200, "2003-10-12T00:14:15+02:00"},
      {1065910455, 500000000, -(5 * 3600 + 30 * 60), "2003-10-11T16:44:15.5-05:30"},
      {-1, 0, 0, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Time::FromUnix(c.sec, c.nanos, c.offset).RFC3339Nano(), c.want);
  }
}

TEST(TimeTest, ParsesRFC3339KeepingOffset) {
  auto t = Time::ParseRFC3339("2003-10-11T22:14:15.003+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Offset(), 7200);
  // This is 20:14:15 in UTC: 1065910455 for 22:14:15Z less the offset of 7200.
  EXPECT_EQ(t->Unix(), 1065903255);
  EXPECT_EQ(t->Nanos(), 3000000);
  EXPECT_EQ(t->RFC3339Nano(), "2003-10-11T22:14:15.003+02:00");
  EXPECT_EQ(t->UTC().RFC3339Nano(), "2003-10-11T20:14:15.003Z");
}

TEST(TimeTest, RejectsMalformedRFC3339) {
  for (const char* s : {"-", "", "2003-10-11T22:14:15", "2003-10-11 22:14:15Z",
                        "2003-13-11T22:14:15Z", "2023-02-29T00:00:00Z", "2003-10-11T24:00:00Z",
                        "2003-10-11T22:14:15.Z", "2003-10-11T22:14:15+0200",
                        "2003-10-11T22:14:15Zjunk"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(Time::ParseRFC3339(s));
  }
  // The same 29 February that is refused above for 2023 must pass in a leap year.
  EXPECT_TRUE(Time::ParseRFC3339("2024-02-29T00:00:00Z"));
}

TEST(TimeTest, CivilDaysCarryOver) {
  // 29 February of a common year is 1 March.
  Time t = Time::FromCivil(2023, 2, 29, 10, 0, 0, 0, 0);
  Civil c = t.ToCivil();
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(Time::FromCivil(1, 1, 1, 0, 0, 0, 0, 0).Unix(), Time::kZeroUnix);
}

// CivilFromDays inverts DaysFromCivil: fixed dates around the calendar's
// corners, then every day of a span across eras, each the day after the last.
TEST(TimeTest, CivilFromDaysInvertsDaysFromCivil) {
  struct Case {
    int64_t days;
    int64_t year;
    int month;
    int day;
  };
  const Case cases[] = {
      {0, 1970, 1, 1},          {-1, 1969, 12, 31},     {11016, 2000, 2, 29},
      {11017, 2000, 3, 1},      {-25508, 1900, 3, 1},   {-719162, 1, 1, 1},
      {-719163, 0, 12, 31},     {2932896, 9999, 12, 31}, {19782, 2024, 2, 29},
  };
  for (const Case& c : cases) {
    int64_t year;
    int month, day;
    CivilFromDays(c.days, year, month, day);
    EXPECT_EQ(year, c.year) << c.days;
    EXPECT_EQ(month, c.month) << c.days;
    EXPECT_EQ(day, c.day) << c.days;
  }
  int64_t year;
  int month, day;
  CivilFromDays(-1200000, year, month, day);
  // At the top of each round year, month and day hold the date of d. The next date is worked out
  // with DaysInMonth alone, so an error shared by both conversions would still show.
  for (int64_t d = -1200000; d < 3000000; ++d) {
    ASSERT_EQ(DaysFromCivil(year, month, day), d);
    int64_t next_year = year;
    int next_month = month;
    int next_day = day + 1;
    if (next_day > DaysInMonth(year, month)) {
      next_day = 1;
      if (++next_month > 12) {
        next_month = 1;
        ++next_year;
      }
    }
    CivilFromDays(d + 1, year, month, day);
    ASSERT_EQ(year, next_year) << d + 1;
    ASSERT_EQ(month, next_month) << d + 1;
    ASSERT_EQ(day, next_day) << d + 1;
  }
}

TEST(TimeTest, LocalCivilUsesMachineZone) {
  setenv("TZ", "Europe/Berlin", 1);
  ReloadLocalZone();
  Time summer = Time::FromCivilLocal(2024, 7, 1, 12, 0, 0);
  EXPECT_EQ(summer.Offset(), 7200);
  EXPECT_EQ(summer.RFC3339Nano(), "2024-07-01T12:00:00+02:00");
  Time winter = Time::FromCivilLocal(2024, 1, 1, 12, 0, 0);
  EXPECT_EQ(winter.UTC().RFC3339Nano(), "2024-01-01T11:00:00Z");
  unsetenv("TZ");
  ReloadLocalZone();
}

// Found by fuzzing: an event without a time (the zero time) compared with
// now overflowed the nanosecond difference.
TEST(TimeTest, SubSaturatesBeyondNanosecondRange) {
  using ns = std::chrono::nanoseconds;
  const Time zero;
  const Time now = Time::FromUnix(1781000000, 5);
  const Time far = Time::FromUnix(253402300799);  // 9999-12-31T23:59:59Z
  // 64-bit nanoseconds reach about 292 years. now less zero is some 2025 years, so the result is
  // held at max or min by its sign. In the 60 second case the nanoseconds are 5 - 7, which gives
  // 60000000000 - 2.
  struct Case {
    Time a, b;
    ns want;
  } cases[] = {
      {now, zero, ns::max()},
      {zero, now, ns::min()},
      {far, zero, ns::max()},
      {zero, far, ns::min()},
      {now, now, ns(0)},
      {now, Time::FromUnix(1781000000 - 60, 7), ns(int64_t{60} * 1000000000 - 2)},
      {Time::FromUnix(0), Time::FromUnix(1, 1), ns(-1000000001)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Sub(c.b), c.want) << c.a.RFC3339Nano() << " - " << c.b.RFC3339Nano();
  }
}

}  // namespace
}  // namespace quillmarsh::base
