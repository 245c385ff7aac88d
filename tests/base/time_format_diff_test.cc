// Time::AppendRFC3339 builds its text in one local buffer with its own date
// arithmetic. This checks it against a reference written from ToCivil and one
// append per digit, over random instants, offsets and fraction widths,
// including years below 1000, above 9999 and before year 1.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"

namespace quillmarsh::base {
namespace {

// The sign goes out before the zero padding and width counts digits only, so -1 at width 4 gives
// "-0001". A longer value is never cut: 10000 at width 4 keeps its five digits.
void RefDigits(std::string& out, int64_t v, int width) {
  std::string digits;
  if (v < 0) {
    // Adding 1 before negating keeps the signed step in range, and the last 1 is added back
    // unsigned. For -1 that is 0, then 1.
    digits = std::to_string(static_cast<uint64_t>(-(v + 1)) + 1);  // INT64_MIN too
    out.push_back('-');
  } else {
    digits = std::to_string(v);
  }
  for (size_t i = digits.size(); i < static_cast<size_t>(width); ++i) out.push_back('0');
  out += digits;
}

// A negative digits value asks for the shortest exact fraction, 0 for none, and a positive one for
// that many places.
std::string RefRFC3339(const Time& t, int digits) {
  const Civil c = t.ToCivil();
  std::string out;
  RefDigits(out, c.year, 4);
  out.push_back('-');
  RefDigits(out, c.month, 2);
  out.push_back('-');
  RefDigits(out, c.day, 2);
  out.push_back('T');
  RefDigits(out, c.hour, 2);
  out.push_back(':');
  RefDigits(out, c.minute, 2);
  out.push_back(':');
  RefDigits(out, c.second, 2);
  if (digits > 0 || (digits < 0 && t.Nanos() != 0)) {
    std::string fraction;
    // Padding to nine places first keeps leading zeros: 5000000 ns becomes "005000000", which
    // trims to "005". A fixed width cuts the text and does not round.
    RefDigits(fraction, t.Nanos(), 9);
    if (digits < 0) {
      while (fraction.back() == '0') fraction.pop_back();
    } else {
      fraction.resize(static_cast<size_t>(digits > 9 ? 9 : digits));
    }
    out.push_back('.');
    out += fraction;
  }
  const int32_t off = t.Offset();
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // Seconds of the offset are dropped but its sign stays, so -59 gives "-00:00", while -34200
    // gives "-09:30" and -900000 gives "-250:00".
    const int64_t a = off < 0 ? -int64_t{off} : off;
    RefDigits(out, a / 3600, 2);
    out.push_back(':');
    RefDigits(out, (a / 60) % 60, 2);
  }
  return out;
}

TEST(TimeFormatDiff, MatchesReferenceOnRandomTimes) {
  std::mt19937_64 rng(99);
  // In seconds either side of 1970, from about 68 years to over a million, so the wider spans
  // reach negative and five-digit years.
  const int64_t spans[] = {int64_t{1} << 31, int64_t{1} << 36, int64_t{1} << 40,
                           int64_t{1} << 45};
  const int32_t offsets[] = {0, 3600, -3600, 19800, -34200, 50400, -43200, 60, -59, 359999, -900000};
  for (int i = 0; i < 50000; ++i) {
    const int64_t span = spans[i % 4];
    const int64_t sec = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * span)) - span;
    const int64_t nanos = i % 3 == 0 ? 0 : static_cast<int64_t>(rng() % 1000000000);
    const int32_t off = offsets[rng() % std::size(offsets)];
    // Every fifth round keeps whole milliseconds only, so that fractions with trailing zeros to
    // trim do come up.
    const Time t = Time::FromUnix(sec, i % 5 == 0 ? nanos / 1000000 * 1000000 : nanos, off);
    const int digits = static_cast<int>(rng() % 13) - 2;  // -2 .. 10
    // The text already there must survive, since the call appends.
    std::string got = "x";
    t.AppendRFC3339(got, digits);
    std::string want = "x";
    want += RefRFC3339(t, digits);
    ASSERT_EQ(got, want) << sec << " " << nanos << " " << off;
  }
}

TEST(TimeFormatDiff, EdgesOfTheYearFields) {
  const Time times[] = {
      Time(),                                            // year 1
      Time::FromCivil(999, 12, 31, 23, 59, 59, 999999999, 0),
      Time::FromCivil(1000, 1, 1, 0, 0, 0, 0, 0),
      Time::FromCivil(9999, 12, 31, 23, 59, 59, 1, 0),
      Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 3600),
      Time::FromCivil(0, 2, 29, 12, 0, 0, 0, 0),
      Time::FromCivil(-1, 3, 1, 0, 0, 0, 0, -3600),
      Time::FromCivil(-12345, 6, 15, 1, 2, 3, 4, 0),
      Time::FromUnix(Time::kZeroUnix - 1),
  };
  for (const Time& t : times) {
    for (int digits : {-1, 0, 3, 9}) {
      std::string got;
      t.AppendRFC3339(got, digits);
      EXPECT_EQ(got, RefRFC3339(t, digits));
    }
  }
  // Fixed texts catch a mistake that the reference and the tested code might share.
  EXPECT_EQ(Time::FromCivil(999, 12, 31, 23, 59, 59, 5, 0).RFC3339Nano(),
            "0999-12-31T23:59:59.000000005Z");
  EXPECT_EQ(Time::FromCivil(-1, 3, 1, 0, 0, 0, 0, 0).RFC3339(), "-0001-03-01T00:00:00Z");
}

}  // namespace
}  // namespace quillmarsh::base
