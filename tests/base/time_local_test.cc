// The local-zone shortcuts against the plain lookups they replace, in zones
// with extreme offsets, half-hour steps and daylight saving time.
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"

namespace quillmarsh::base {
namespace {

// Sets TZ for one test and puts the machine zone back afterwards.
class LocalZoneTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("TZ", GetParam(), 1);
    ReloadLocalZone();
  }
  void TearDown() override {
    unsetenv("TZ");
    ReloadLocalZone();
  }
};

// FromCivilLocal as it was written first: guess, correct once, and look up
// the offset of the result again.
Time ReferenceFromCivilLocal(int64_t year, int month, int day, int hour, int minute, int second) {
  Time as_utc = Time::FromCivil(year, month, day, hour, minute, second, 0, 0);
  int32_t off = LocalOffsetAt(as_utc.Unix());
  Time t = Time::FromCivil(year, month, day, hour, minute, second, 0, off);
  int32_t off2 = LocalOffsetAt(t.Unix());
  if (off2 != off) t = Time::FromCivil(year, month, day, hour, minute, second, 0, off2);
  return t.In(LocalOffsetAt(t.Unix()));
}

TEST_P(LocalZoneTest, LocalYearAroundEveryNewYear) {
  std::mt19937 rng(3);
  for (int64_t year = 1960; year <= 2080; ++year) {
    const int64_t turn = Time::FromCivil(year, 1, 1, 0, 0, 0, 0, 0).Unix();
    // Every hour of the four days around the turn, then random instants.
    for (int64_t s = turn - 2 * 86400 - 1800; s <= turn + 2 * 86400 + 1800; s += 1800) {
      const Time t = Time::FromUnix(s);
      ASSERT_EQ(LocalYear(t), t.Local().ToCivil().year) << t.RFC3339Nano();
    }
    for (int i = 0; i < 20; ++i) {
      const Time t = Time::FromUnix(turn + static_cast<int64_t>(rng() % (366 * 86400)));
      ASSERT_EQ(LocalYear(t), t.Local().ToCivil().year) << t.RFC3339Nano();
    }
  }
}

// Every quarter hour of the days around each change of offset, gaps and
// repeated hours included, in both directions over several years.
TEST_P(LocalZoneTest, FromCivilLocalAgreesWithThreeLookups) {
  for (int64_t year = 1995; year <= 2030; year += 7) {
    for (int month : {1, 3, 4, 9, 10, 11, 12}) {
      for (int day = 1; day <= 31; ++day) {
        for (int minute = 0; minute < 24 * 60; minute += 15) {
          const Time got = Time::FromCivilLocal(year, month, day, minute / 60, minute % 60, 0);
          const Time want = ReferenceFromCivilLocal(year, month, day, minute / 60, minute % 60, 0);
          ASSERT_EQ(got, want) << year << "-" << month << "-" << day << " " << minute;
          ASSERT_EQ(got.Offset(), want.Offset())
              << year << "-" << month << "-" << day << " " << minute;
        }
      }
    }
  }
}

// Every quarter hour of the three days around each change of offset found
// by a daily walk, and random civil times from 1850 to 2100: the stretches
// read from the zone file must give what three lookups give, in gaps,
// repeated hours and past the file's last transition alike.
TEST_P(LocalZoneTest, FromCivilLocalAroundEveryChange) {
  auto check = [](int64_t year, int month, int day, int hour, int minute, int second) {
    const Time got = Time::FromCivilLocal(year, month, day, hour, minute, second);
    const Time want = ReferenceFromCivilLocal(year, month, day, hour, minute, second);
    ASSERT_TRUE(got == want && got.Offset() == want.Offset())
        << year << "-" << month << "-" << day << " " << hour << ":" << minute << ":" << second
        << " got " << got.RFC3339() << " want " << want.RFC3339();
  };
  for (int64_t year : {1893, 1916, 1942, 1977, 1996, 2011, 2019, 2024, 2037, 2038, 2051}) {
    const int64_t first = DaysFromCivil(year, 1, 1);
    int32_t before = LocalOffsetAt(first * 86400);
    for (int64_t d = first; d < first + 366; ++d) {
      const int32_t after = LocalOffsetAt((d + 1) * 86400);
      if (after == before) continue;
      before = after;
      for (int64_t day = d - 1; day <= d + 1; ++day) {
        int64_t y;
        int m, dd;
        CivilFromDays(day, y, m, dd);
        for (int minute = 0; minute < 24 * 60; minute += 15) {
          check(y, m, dd, minute / 60, minute % 60, 0);
          check(y, m, dd, minute / 60, minute % 60, 59);
        }
      }
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    check(1850 + static_cast<int64_t>(rng() % 251), 1 + static_cast<int>(rng() % 12),
          1 + static_cast<int>(rng() % 31), static_cast<int>(rng() % 24),
          static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
  }
}

// A zone changed while the program runs is seen once tzset() has run, also
// when the value names the same zone another way and when TZ goes away.
TEST(LocalZoneChangeTest, FromCivilLocalFollowsTZ) {
  const char* zones[] = {"Europe/Berlin", nullptr, "America/New_York",
                         ":/usr/share/zoneinfo/Australia/Lord_Howe", "", "Asia/Kolkata",
                         ":Europe/Berlin", "<+14>-14", "America/St_Johns"};
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const char* tz = zones[round % std::size(zones)];
    if (tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tz, 1);
    }
    ReloadLocalZone();
    for (int i = 0; i < 300; ++i) {
      const int64_t year = 2000 + static_cast<int64_t>(rng() % 30);
      const int month = 1 + static_cast<int>(rng() % 12), day = 1 + static_cast<int>(rng() % 28);
      const int hour = static_cast<int>(rng() % 24), minute = static_cast<int>(rng() % 60);
      const Time got = Time::FromCivilLocal(year, month, day, hour, minute, 0);
      const Time want = ReferenceFromCivilLocal(year, month, day, hour, minute, 0);
      ASSERT_TRUE(got == want && got.Offset() == want.Offset())
          << (tz == nullptr ? "(unset)" : tz) << " " << year << "-" << month << "-" << day << " "
          << hour << ":" << minute << " got " << got.RFC3339() << " want " << want.RFC3339();
    }
  }
  unsetenv("TZ");
  ReloadLocalZone();
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalZoneTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Pacific/Kiritimati",
                                           "Etc/GMT+12", "America/St_Johns", "Australia/Lord_Howe",
                                           "AAA-24:59:59", "AAA+24:59:59BBB,M3.5.0,M10.5.0",
                                           ":/usr/share/zoneinfo/Europe/London", "",
                                           "Africa/Casablanca", "Pacific/Apia",
                                           "America/Sao_Paulo", "Europe/Dublin"));

}  // namespace
}  // namespace quillmarsh::base
