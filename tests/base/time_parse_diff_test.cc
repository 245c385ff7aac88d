// The one-pass RFC 3339 reader, the unsigned day count and the cheap check
// for a changed TZ, each against the plain form it replaced.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"

namespace quillmarsh::base {
namespace {

// C++ division cuts toward zero, so one is taken off when there is a remainder and the signs
// differ: -15 / 12 is -1, and -2 here. b must not be zero.
int64_t RefFloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t RefDaysFromCivil(int64_t y, int m, int d) {
  // Months outside 1 to 12 carry into the year. For m = -14, m0 is -15, the year drops by 2 and
  // the month becomes -15 + 24 + 1 = 10, October two years back.
  int64_t m0 = static_cast<int64_t>(m) - 1;
  y += RefFloorDiv(m0, 12);
  m = static_cast<int>(m0 - RefFloorDiv(m0, 12) * 12) + 1;
  // Years run from March here, so January and February belong to the year before and the leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = RefFloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day goes in last and outside the month formula, so a d of 0, -40 or 400 just shifts the
  // count. 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468 + (d - 1);
}

bool RefReadFixed(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The reader as it was first written: field by field with bounds checks.
std::optional<Time> RefParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size check must stand before s[4], as reading the year proves only four characters. 20 is
  // the shortest stamp, 19 characters and a Z, so the later indexes up to 16 are in range.
  if (!RefReadFixed(s, 0, 4, year) || s.size() < 20 || s[4] != '-' ||
      !RefReadFixed(s, 5, 2, month) || s[7] != '-' || !RefReadFixed(s, 8, 2, day) ||
      s[10] != 'T' || !RefReadFixed(s, 11, 2, hour) || s[13] != ':' ||
      !RefReadFixed(s, 14, 2, minute) || s[16] != ':' || !RefReadFixed(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit counts 100 million nanoseconds. After nine digits scale is 0, so further
    // ones are accepted but add nothing: .123456789123 gives 123456789, cut and not rounded.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!RefReadFixed(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !RefReadFixed(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The fields are wall clock time, so the offset comes off to reach UTC: 05:14:15-07:00 is
  // 12:14:15Z.
  const int64_t secs = RefDaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                       int64_t{minute} * 60 + second - offset;
  return Time::FromUnix(secs, nanos, offset);
}

// An ASSERT here leaves only this helper, so a caller that loops has to look at HasFailure itself.
// Offsets are compared besides ==, so that a lost zone is noticed whatever == covers.
void ExpectSameParse(const std::string& s) {
  const auto got = Time::ParseRFC3339(s);
  const auto want = RefParseRFC3339(s);
  ASSERT_EQ(got.has_value(), want.has_value()) << "[" << s << "]";
  if (got) {
    ASSERT_TRUE(*got == *want && got->Offset() == want->Offset())
        << "[" << s << "] got " << got->RFC3339Nano() << " want " << want->RFC3339Nano();
  }
}

const std::vector<std::string> kStamps = {
    "2003-10-11T22:14:15.003Z",
    "2003-08-24T05:14:15.000003-07:00",
    "2024-02-29T23:59:59.123456789123+14:00",
    "2023-02-29T00:00:00Z",
    "0000-01-01T00:00:00Z",
    "9999-12-31T23:59:59.999999999-23:59",
    "2026-01-02T03:04:05+01",
    "2026-01-02T03:04:05.Z",
    "2026-01-02t03:04:05Z",
    "2026-01-02T03:04:05",
    "2026-01-02T24:00:00Z",
    "2026-13-02T03:04:05Z",
    "2026-01-02T03:04:05+24:00",
    "2026-01-02T03:04:05+01:60",
};

TEST(TimeParseDiff, StampsAndMutationsAgreeWithFieldReader) {
  for (const std::string& s : kStamps) ExpectSameParse(s);
  const std::string alphabet = "0123456789-:T.Z+z \x80";
  std::mt19937 rng(31);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 100000; ++round) {
    std::string s = kStamps[pick(kStamps.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    // An empty string ends the edits, since pick(0) would wrap n - 1 round to the largest size_t.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = pick(s.size());
      const char c = alphabet[pick(alphabet.size())];
      switch (pick(4)) {
        case 0: s[at] = c; break;
        case 1: s.insert(s.begin() + static_cast<long>(at), c); break;
        case 2: s.erase(at, 1 + pick(2)); break;
        default: s.resize(at); break;
      }
    }
    ExpectSameParse(s);
    if (HasFailure()) return;
  }
}

TEST(TimeParseDiff, DayCountAgreesWithFlooredForm) {
  for (int64_t y : {int64_t{-401}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{1600},
                    int64_t{1900}, int64_t{1970}, int64_t{2000}, int64_t{2024}, int64_t{9999},
                    int64_t{64999}, int64_t{65000}, int64_t{300000}}) {
    for (int m = -14; m <= 27; ++m) {
      for (int d : {-40, -1, 0, 1, 28, 29, 30, 31, 32, 400}) {
        ASSERT_EQ(DaysFromCivil(y, m, d), RefDaysFromCivil(y, m, d)) << y << "-" << m << "-" << d;
      }
    }
  }
  // A step of 7 shares no factor with 400, so the loop meets every year of the 400-year leap
  // cycle.
  for (int64_t y = 1; y < 65000; y += 7) {
    for (int m = 1; m <= 12; ++m) {
      ASSERT_EQ(DaysFromCivil(y, m, 15), RefDaysFromCivil(y, m, 15)) << y << "-" << m;
    }
  }
}

// The local offset asked of the C library alone, guess and correction.
int32_t RefLocalOffset(int64_t year, int month, int day, int hour) {
  const Time as_utc = Time::FromCivil(year, month, day, hour, 0, 0, 0, 0);
  const int32_t off = LocalOffsetAt(as_utc.Unix());
  // The wall clock read as UTC gives only a first guess. Berlin at noon in July gives 7200 at
  // 12:00Z and, asked again at 10:00Z, still 7200. Only near a change of offset can the two
  // differ.
  const int32_t off2 = LocalOffsetAt(as_utc.Unix() - off);
  return off2 == off ? off : LocalOffsetAt(as_utc.Unix() - off2);
}

// Local times follow every way the environment can change TZ once the zone
// has been read again. 1930 lies inside a stretch of one offset in each of
// these zones, where the date library's stretches answer instead of the C
// library.
TEST(TimeParseDiff, LocalTimesFollowEveryWayOfChangingTZ) {
  auto expect = [&](const char* what) {
    ReloadLocalZone();
    for (int64_t year : {int64_t{1930}, int64_t{2026}}) {
      EXPECT_EQ(Time::FromCivilLocal(year, 7, 1, 12, 0, 0).Offset(),
                RefLocalOffset(year, 7, 1, 12))
          << what << " " << year;
    }
  };
  // The test's own TZ comes back at the end, for the tests that follow.
  const char* const was = std::getenv("TZ");
  // A copy is needed because later setenv and unsetenv calls may invalidate the pointer from
  // getenv.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // putenv places this very array in the environment, so it must outlive the test, and static
  // storage grants that.
  static char buffer[] = "TZ=Asia/Tokyo";
  unsetenv("TZ");
  expect("unset");
  setenv("TZ", "UTC", 1);
  expect("setenv new");
  setenv("TZ", "Europe/Berlin", 1);
  expect("setenv replacing");
  setenv("TZ", "UTC", 1);
  expect("setenv back to an earlier value");
  setenv("QM_TEST_BEFORE", "x", 1);
  setenv("TZ", "Asia/Kolkata", 1);
  expect("after another variable");
  unsetenv("QM_TEST_BEFORE");
  expect("another variable removed");
  putenv(buffer);
  expect("putenv");
  // Both strings have the same length, so sizeof buffer copies the terminator as well, and the
  // environment changes without a call to setenv or putenv.
  std::memcpy(buffer, "TZ=Asia/Dubai", sizeof buffer);
  expect("putenv string rewritten in place");
  unsetenv("TZ");
  expect("unset again");
  // Overwrite is 0, but TZ was just removed, so New York is stored; the next such call finds it
  // set and changes nothing.
  setenv("TZ", "America/New_York", 0);
  expect("set without replacing");
  setenv("TZ", "Asia/Tokyo", 0);
  expect("set without replacing keeps the value");
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  ReloadLocalZone();
}

// The zone is read once: a change of TZ is not seen until ReloadLocalZone,
// neither inside a stretch (the shortcut) nor past the last one (the C
// library).
TEST(TimeParseDiff, ZoneIsReadOnceUntilReloaded) {
  setenv("TZ", "Europe/Berlin", 1);
  ReloadLocalZone();
  const Time summer = Time::FromCivilLocal(2026, 7, 1, 12, 0, 0);
  const Time late = Time::FromCivilLocal(2090, 7, 1, 12, 0, 0);
  EXPECT_EQ(summer.Offset(), 7200);
  EXPECT_EQ(late.Offset(), 7200);
  setenv("TZ", "Asia/Kolkata", 1);
  EXPECT_EQ(Time::FromCivilLocal(2026, 7, 1, 12, 0, 0), summer);
  EXPECT_EQ(Time::FromCivilLocal(2090, 7, 1, 12, 0, 0), late);
  ReloadLocalZone();
  EXPECT_EQ(Time::FromCivilLocal(2026, 7, 1, 12, 0, 0).Offset(), 19800);
  EXPECT_EQ(Time::FromCivilLocal(2090, 7, 1, 12, 0, 0).Offset(), 19800);
  unsetenv("TZ");
  ReloadLocalZone();
}

}  // namespace
}  // namespace quillmarsh::base
