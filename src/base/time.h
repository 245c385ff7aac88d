// Time: an instant with the zone offset it was read or made in.
//
// Seconds are 64-bit since the Unix epoch, so the zero time (year 1, as
// written by 0001-01-01T00:00:00Z) is representable and round-trips. Two
// times compare by instant only; the offset decides how the time is written.
//
//   Time t = *Time::ParseRFC3339("2003-10-11T22:14:15.003+02:00");
//   t.RFC3339Nano();        // "2003-10-11T22:14:15.003+02:00"
//   t.UTC().RFC3339Nano();  // "2003-10-11T20:14:15.003Z"
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::base {

// Broken-down fields of a time in its own offset.
struct Civil {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  int weekday = 0;  // 0 = Sunday
  int yday = 1;     // 1..366
};

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;  // the zero time

  // The current instant, in UTC.
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromUnixMilli(int64_t ms) { return FromUnix(ms / 1000, (ms % 1000) * 1000000); }
  // Civil fields read in the given offset. Out-of-range days, hours, minutes
  // and seconds carry over (30 February becomes 1 or 2 March), months too.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int64_t nanos, int32_t offset_seconds);
  // Civil fields read in the machine's local time zone.
  static Time FromCivilLocal(int64_t year, int month, int day, int hour, int minute, int second,
                             int64_t nanos = 0);

  // RFC 3339 date-time: YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm).
  // Fields are range-checked (no 30 February). The result keeps the offset.
  [[nodiscard]] static std::optional<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nanos_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nanos_; }
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const { return sec_ * 1000000000 + nanos_; }
  int32_t Offset() const { return offset_; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  // The same instant in the machine's local time zone.
  Time Local() const;
  Civil ToCivil() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Up to nine fraction digits with trailing zeros removed (none for whole
  // seconds); Z for offset zero, +hh:mm or -hh:mm otherwise.
  std::string RFC3339Nano() const;
  // Whole seconds, same zone rule.
  std::string RFC3339() const;
  // Appends the RFC 3339 form with exactly `digits` fraction digits (0..9,
  // cut, not rounded) or, for digits < 0, the trimmed fraction of RFC3339Nano.
  void AppendRFC3339(std::string& out, int digits) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date; day and month may be
// out of range and carry over.
int64_t DaysFromCivil(int64_t year, int month, int day);
// Year, month (1..12) and day (1..31) of a day count since 1970-01-01: the
// inverse of DaysFromCivil.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);
// The machine's local zone is the C library's: TZ, or /etc/localtime when TZ
// is unset, read once when the first local time is asked for. A change of TZ
// after that is seen only once ReloadLocalZone() has run (for tests and
// tools that switch zones on purpose; not while other threads convert).
void ReloadLocalZone();
// Offset from UTC, in seconds, of the machine's local zone at a Unix instant.
int32_t LocalOffsetAt(int64_t unix_seconds);
// The year of t on the local clock: t.Local().ToCivil().year, without the
// zone lookup unless t lies within two days of the turn of a UTC year.
int64_t LocalYear(Time t);
bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);

}  // namespace quillmarsh::base
