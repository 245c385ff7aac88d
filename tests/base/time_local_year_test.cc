// The remembered local year against the plain definition: after a call in
// the middle of a year has filled the memory, instants on both sides of New
// Year must still get their own zone's year, also when the zone changes.
#include <cstdlib>
#include <ctime>
#include <random>

#include <gtest/gtest.h>

#include "base/time.h"

namespace quillmarsh::base {
namespace {

int64_t PlainLocalYear(base::Time t) { return t.Local().ToCivil().year; }

class LocalYearTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TZ");
    ReloadLocalZone();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    ReloadLocalZone();
  }
};

TEST_F(LocalYearTest, EdgesOfTheYearAfterAMidYearCall) {
  // Extreme offsets both ways, a half-hour one and a zone with daylight saving.
  for (const char* tz : {"UTC0", "<-12>12", "<+14>-14", "Pacific/Kiritimati", "Pacific/Pago_Pago",
                         "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"}) {
    SCOPED_TRACE(tz);
    Zone(tz);
    for (int64_t year : {2023, 2024, 2025, 2100}) {
      const int64_t jan1 = base::DaysFromCivil(year, 1, 1) * 86400;
      const int64_t next = base::DaysFromCivil(year + 1, 1, 1) * 86400;
      // Every half hour over the first and the last three days, each right
      // after a mid-year call so that the remembered year is in place.
      for (int64_t d = 0; d < 3 * 86400; d += 1800) {
        for (int64_t s : {jan1 + d, next - 1 - d}) {
          ASSERT_EQ(base::LocalYear(base::Time::FromUnix(jan1 + 180 * 86400)), year);
          const base::Time t = base::Time::FromUnix(s);
          ASSERT_EQ(base::LocalYear(t), PlainLocalYear(t)) << t.RFC3339();
        }
      }
    }
  }
}

TEST_F(LocalYearTest, RandomInstantsAcrossZoneChanges) {
  std::mt19937_64 rng(11);
  const char* zones[] = {"<-12>12", "<+14>-14", "Pacific/Kiritimati", "America/New_York"};
  const int64_t from = base::DaysFromCivil(2019, 12, 25) * 86400;
  const int64_t to = base::DaysFromCivil(2031, 1, 5) * 86400;
  for (int round = 0; round < 20000; ++round) {
    if (round % 500 == 0) Zone(zones[(round / 500) % 4]);
    // Half the instants near a New Year, where the zone decides.
    int64_t s = from + static_cast<int64_t>(rng() % static_cast<uint64_t>(to - from));
    if (rng() % 2 == 0) {
      const int64_t year = 2020 + static_cast<int64_t>(rng() % 11);
      s = base::DaysFromCivil(year, 1, 1) * 86400 +
          static_cast<int64_t>(rng() % (6 * 86400)) - 3 * 86400;
    }
    const base::Time t = base::Time::FromUnix(s);
    ASSERT_EQ(base::LocalYear(t), PlainLocalYear(t)) << t.RFC3339();
  }
}

}  // namespace
}  // namespace quillmarsh::base
