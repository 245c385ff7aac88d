// The local-zone shortcuts against the plain lookups they replace, in zones
// with extreme offsets, half-hour steps and daylight saving time.
#include <cstdlib>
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
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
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

INSTANTIATE_TEST_SUITE_P(Zones, LocalZoneTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Pacific/Kiritimati",
                                           "Etc/GMT+12", "America/St_Johns", "Australia/Lord_Howe",
                                           "AAA-24:59:59", "AAA+24:59:59BBB,M3.5.0,M10.5.0"));

}  // namespace
}  // namespace quillmarsh::base
