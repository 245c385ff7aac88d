#include "base/time.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include <date/tz.h>

namespace quillmarsh::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Writes v in decimal, zero-padded to at least width digits, at w; returns
// the end. Times are written into a small local buffer first and appended
// in one step, which costs far less than growing the string per digit.
char* PutDigits(char* w, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) *w++ = '-';
  for (int i = n; i < width; ++i) *w++ = '0';
  while (n > 0) *w++ = buf[--n];
  return w;
}

// Two digits of v (0..99), the common field width.
char* Put2(char* w, int v) {
  w[0] = static_cast<char>('0' + v / 10);
  w[1] = static_cast<char>('0' + v % 10);
  return w + 2;
}

char* PutZone(char* w, int32_t offset) {
  if (offset == 0) {
    *w++ = 'Z';
    return w;
  }
  *w++ = offset < 0 ? '-' : '+';
  const int64_t a = offset < 0 ? -int64_t{offset} : int64_t{offset};
  w = PutDigits(w, a / 3600, 2);
  *w++ = ':';
  return Put2(w, static_cast<int>((a / 60) % 60));
}

// The local zone. One rule: it is the C library's (localtime_r), which reads
// TZ, or /etc/localtime when TZ is unset, once, when the first local time is
// asked for; a later change of TZ is not seen (ReloadLocalZone reads it
// again). localtime_r answers every lookup that the shortcut below does not.
//
// The shortcut: turning a civil time into an instant takes two or three
// offset lookups, and syslog headers without a zone ask for one per line.
// The date library holds the same zone's stretches of one offset; a civil
// time that lies inside one stretch, with the instant it gives, has that
// stretch's offset. A stretch is used only after localtime_r has given its
// offset at both its ends; the open-ended last one (the zone's closing rule)
// only when localtime_r keeps that offset through its first two years.
//
// The zone is found by name: the name TZ gives (without a leading ":", a
// path under a zoneinfo directory by its part after it), or the one
// /etc/localtime stands for; TZ values that name no zone of the
// date library (POSIX rules such as "EST5EDT,M3.2.0,M11.1.0", "") take
// localtime_r for every lookup.
class LocalZone {
 public:
  // Instants within about 35,000 years of 1970, well inside what the
  // library converts.
  static constexpr int64_t kReach = int64_t{1} << 40;
  // Where the date library ends a zone's last stretch: the year 32767.
  static constexpr int64_t kOpenEnd = 971890876800;

  static LocalZone& Get() {
    static LocalZone zone;
    return zone;
  }

  void Reload() {
    tzset();
    zone_.store(Find(), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  // The offset of every instant from local - offset to local, when both lie
  // in one checked stretch.
  bool OffsetFor(int64_t local, int32_t& offset) {
    if (local < -kReach || local > kReach) return false;
    thread_local Stretch last;
    const uint64_t gen = generation_.load(std::memory_order_acquire);
    if (last.generation != gen || local < last.begin || local >= last.end) {
      if (!Lookup(local, last)) return false;
      last.generation = gen;
    }
    // A stretch that failed its checks is remembered too, so that the times
    // inside it go to localtime_r without checking it again for each one.
    if (!last.usable) return false;
    const int64_t at = local - last.offset;
    if (at < last.begin || at >= last.end) return false;
    offset = last.offset;
    return true;
  }

 private:
  struct Stretch {
    uint64_t generation = ~uint64_t{0};
    int64_t begin = 0, end = 0;  // [begin, end), Unix seconds
    int32_t offset = 0;
    bool usable = false;  // localtime_r agrees with offset over it
  };

  LocalZone() { Reload(); }

  static const date::time_zone* Find() noexcept {
    try {
      const char* tz = std::getenv("TZ");
      if (tz == nullptr) return date::current_zone();
      std::string_view name = tz;
      if (name.starts_with(':')) name.remove_prefix(1);
      if (const size_t at = name.find("zoneinfo/"); name.starts_with('/') && at != name.npos) {
        name.remove_prefix(at + 9);
      }
      if (name.empty() || name.starts_with('/')) return nullptr;
      return date::locate_zone(name);
    } catch (const std::exception&) {
      return nullptr;  // no such zone, or no zone database: no shortcut
    }
  }

  // The stretch that holds the instant at, checked against localtime_r;
  // false when the date library has none to give.
  bool Lookup(int64_t at, Stretch& out) const {
    const date::time_zone* zone = zone_.load(std::memory_order_acquire);
    if (zone == nullptr) return false;
    date::sys_info info;
    try {
      info = zone->get_info(date::sys_seconds(std::chrono::seconds(at)));
    } catch (const std::exception&) {
      return false;
    }
    const int64_t begin = std::max<int64_t>(info.begin.time_since_epoch().count(), -kReach);
    int64_t end = info.end.time_since_epoch().count();
    const auto offset = static_cast<int32_t>(info.offset.count());
    const bool open = end >= kOpenEnd;
    if (open) end = kReach;
    bool usable =
        begin < end && LocalOffsetAt(begin) == offset && LocalOffsetAt(end - 1) == offset;
    if (usable && open) {
      // From the zone's last transition on, the C library follows the zone's
      // closing rule, which the date library does not read. A rule without
      // daylight saving keeps one offset; one with it changes the offset
      // every year, which two years of weekly looks would see.
      for (int64_t t = begin; usable && t < begin + 2 * 366 * 86400; t += 7 * 86400) {
        usable = LocalOffsetAt(t) == offset;
      }
    }
    out.begin = begin;
    out.end = end;
    out.offset = offset;
    out.usable = usable;
    return true;
  }

  std::atomic<const date::time_zone*> zone_{nullptr};
  std::atomic<uint64_t> generation_{0};
};

// Neri and Schneider's calendar arithmetic ("Euclidean affine functions and
// their application to calendar algorithms"): on days counted from
// 0000-03-01 the divisions become multiplications and shifts, about a third
// of the general routine's cost. For the days of 0000-03-01 to 9999-12-31,
// which fit its 32-bit arithmetic; false (and nothing set) outside them.
// Timestamps of a mixed feed fall on many different days, so encoders work
// out a date for most records.
bool civilFromDaysInRange(int64_t days, int64_t& year, int& month, int& mday) {
  constexpr int64_t kShift = 719468;  // 1970-01-01 counted from 0000-03-01
  constexpr int64_t kLast = 2932896;  // 9999-12-31 counted from 1970-01-01
  if (days < -kShift || days > kLast) return false;
  const auto n = static_cast<uint32_t>(days + kShift);
  const uint32_t n1 = 4 * n + 3;
  const uint32_t century = n1 / 146097;
  const uint32_t n2 = (n1 % 146097) | 3;  // 4 * (day of the century) + 3
  const uint64_t p2 = uint64_t{2939745} * n2;
  const auto year_of_century = static_cast<uint32_t>(p2 >> 32);
  const auto day_of_year = static_cast<uint32_t>(p2) / 2939745 / 4;  // from March 1st
  const uint32_t n3 = 2141 * day_of_year + 197913;
  const uint32_t m = n3 >> 16;
  const bool jan_feb = day_of_year >= 306;
  year = int64_t{100} * century + year_of_century + (jan_feb ? 1 : 0);
  month = static_cast<int>(jan_feb ? m - 12 : m);
  mday = static_cast<int>((n3 & 0xFFFF) / 2141 + 1);
  return true;
}

}  // namespace

// Howard Hinnant's civil_from_days outside the years the fast arithmetic
// covers.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  if (civilFromDaysInRange(days, year, month, day)) return;
  int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The usual case, a month in range and a year of 1 to 65,000 or so: the
  // same count in unsigned arithmetic, without the floored divisions. The
  // year is taken from March (so that a leap day ends it) and counted in
  // eras of 400 years from year 0.
  if (m >= 1 && m <= 12 && y >= 1 && y < 65000) {
    const auto yy = static_cast<uint32_t>(y) - (m <= 2 ? 1u : 0u);
    const uint32_t era = yy / 400, yoe = yy % 400;
    const auto mp = static_cast<uint32_t>(m > 2 ? m - 3 : m + 9);
    const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5;
    return int64_t{era} * 146097 + doe - 719468 + (d - 1);
  }
  // Normalise the month first, then count days linearly so that an
  // out-of-range day simply carries into the following months.
  int64_t m0 = static_cast<int64_t>(m) - 1;
  y += FloorDiv(m0, 12);
  m = static_cast<int>(FloorMod(m0, 12)) + 1;
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;  // day 1 of month
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

void ReloadLocalZone() { LocalZone::Get().Reload(); }

int32_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond));
}

Time Time::FromUnix(int64_t sec, int64_t nanos, int32_t offset_seconds) {
  Time t;
  if (nanos >= 0 && nanos < kNanosPerSecond) {  // nothing to carry
    t.sec_ = sec;
    t.nanos_ = static_cast<int32_t>(nanos);
    t.offset_ = offset_seconds;
    return t;
  }
  t.sec_ = sec + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int64_t nanos, int32_t offset_seconds) {
  int64_t days = DaysFromCivil(year, month, day);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return FromUnix(secs - offset_seconds, nanos, offset_seconds);
}

Time Time::FromCivilLocal(int64_t year, int month, int day, int hour, int minute, int second,
                          int64_t nanos) {
  // The offset depends on the instant, which depends on the offset: guess
  // with the offset at the civil time read as UTC, then correct once. When
  // the guess and the instant it gives lie in one stretch of a single
  // offset, both lookups would give that offset.
  Time as_utc = FromCivil(year, month, day, hour, minute, second, nanos, 0);
  if (int32_t fixed; LocalZone::Get().OffsetFor(as_utc.sec_, fixed)) {
    Time t = as_utc;
    t.sec_ -= fixed;
    t.offset_ = fixed;
    return t;
  }
  int32_t off = LocalOffsetAt(as_utc.sec_);
  Time t = FromCivil(year, month, day, hour, minute, second, nanos, off);
  int32_t off2 = LocalOffsetAt(t.sec_);
  // Each lookup costs a call into the C library's zone code. When the guess
  // held, t already carries the offset of its own instant.
  if (off2 == off) return t;
  t = FromCivil(year, month, day, hour, minute, second, nanos, off2);
  return t.In(LocalOffsetAt(t.sec_));
}

int64_t LocalYear(Time t) {
  // RFC 8536 keeps zone offsets within 26 hours, so an instant from the
  // third day of its UTC year to the third-to-last has that year in every
  // zone, and only the days around New Year need the zone lookup. That
  // stretch is remembered per thread, so an instant inside it skips the
  // calendar arithmetic; a zone changed at run time cannot change the
  // answer within it.
  thread_local int64_t from = 0, until = 0, year = 0;  // Unix seconds [from, until)
  const int64_t s = t.Unix();
  if (s >= from && s < until) return year;
  const int64_t y = t.UTC().ToCivil().year;
  const int64_t first = (DaysFromCivil(y, 1, 1) + 2) * 86400;
  const int64_t last = (DaysFromCivil(y + 1, 1, 1) - 2) * 86400;
  if (s < first || s >= last) return t.Local().ToCivil().year;
  from = first;
  until = last;
  year = y;
  return y;
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nanos_ / 1000000; }
int64_t Time::UnixMicro() const { return sec_ * 1000000 + nanos_ / 1000; }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

Civil Time::ToCivil() const {
  Civil c;
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = FloorMod(local, 86400);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos_;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  CivilFromDays(days, c.year, c.month, c.day);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = FromUnix(sec_, int64_t{nanos_} + d.count() % kNanosPerSecond, offset_);
  t.sec_ += d.count() / kNanosPerSecond;
  return t;
}

// Spans beyond about 292 years do not fit in nanoseconds (a zero time
// against now already does): they saturate, so comparisons stay right.
std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using ns = std::chrono::nanoseconds;
  int64_t whole = 0;
  int64_t total = 0;
  if (__builtin_sub_overflow(sec_, other.sec_, &whole) ||
      __builtin_mul_overflow(whole, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, int64_t{nanos_} - other.nanos_, &total)) {
    return sec_ < other.sec_ ? ns::min() : ns::max();
  }
  return ns(total);
}

void Time::AppendRFC3339(std::string& out, int digits) const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int rem = static_cast<int>(local - days * 86400);
  int64_t year;
  int month, day;
  CivilFromDays(days, year, month, day);

  // Longest text: a 12-digit year with its sign, nine fraction digits and
  // an offset of several thousand hours; 64 bytes hold any of them.
  char buf[64];
  char* w = buf;
  if (year >= 1000 && year <= 9999) {
    w = Put2(Put2(w, static_cast<int>(year / 100)), static_cast<int>(year % 100));
  } else {
    w = PutDigits(w, year, 4);
  }
  *w++ = '-';
  w = Put2(w, month);
  *w++ = '-';
  w = Put2(w, day);
  *w++ = 'T';
  w = Put2(w, rem / 3600);
  *w++ = ':';
  w = Put2(w, rem / 60 % 60);
  *w++ = ':';
  w = Put2(w, rem % 60);
  if (digits > 0 || (digits < 0 && nanos_ != 0)) {
    *w++ = '.';
    char* const fraction = w;
    // Nine digits: one, then four pairs.
    *w++ = static_cast<char>('0' + nanos_ / 100000000);
    const int below = nanos_ % 100000000;
    w = Put2(Put2(Put2(Put2(w, below / 1000000), below / 10000 % 100), below / 100 % 100),
             below % 100);
    if (digits < 0) {
      while (w[-1] == '0') --w;  // nanos_ != 0: a non-zero digit stops this
    } else {
      w = fraction + (digits > 9 ? 9 : digits);
    }
  }
  w = PutZone(w, offset_);
  out.append(buf, static_cast<size_t>(w - buf));
}

std::string Time::RFC3339() const {
  std::string out;
  out.reserve(25);
  AppendRFC3339(out, 0);
  return out;
}

std::string Time::RFC3339Nano() const {
  std::string out;
  out.reserve(35);
  AppendRFC3339(out, -1);
  return out;
}

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  // "YYYY-MM-DDThh:mm:ss" takes 19 bytes and a zone at least one more, so
  // every fixed position is read without a bounds check of its own.
  if (s.size() < 20) return std::nullopt;
  const char* const p = s.data();
  auto digit = [p](size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(p[i])) - unsigned{'0'};
  };
  const unsigned d[14] = {digit(0),  digit(1),  digit(2),  digit(3),  digit(5),
                          digit(6),  digit(8),  digit(9),  digit(11), digit(12),
                          digit(14), digit(15), digit(17), digit(18)};
  bool bad = p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':';
  for (unsigned v : d) bad |= v > 9;
  if (bad) return std::nullopt;
  const int year = static_cast<int>(d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3]);
  const int month = static_cast<int>(d[4] * 10 + d[5]), day = static_cast<int>(d[6] * 10 + d[7]);
  const int hour = static_cast<int>(d[8] * 10 + d[9]);
  const int minute = static_cast<int>(d[10] * 10 + d[11]);
  const int second = static_cast<int>(d[12] * 10 + d[13]);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (p[pos] == '.') {
    // Digits past the ninth are dropped.
    static constexpr int64_t kScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                           10000,      1000,      100,      10,      1};
    ++pos;
    const size_t start = pos;
    int kept = 0;
    while (pos < s.size() && digit(pos) <= 9) {
      if (kept < 9) {
        nanos = nanos * 10 + digit(pos);
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    nanos *= kScale[kept];
  }
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (p[pos] == 'Z') {
    ++pos;
  } else if (p[pos] == '+' || p[pos] == '-') {
    if (s.size() - pos < 6 || digit(pos + 1) > 9 || digit(pos + 2) > 9 || p[pos + 3] != ':' ||
        digit(pos + 4) > 9 || digit(pos + 5) > 9) {
      return std::nullopt;
    }
    const int oh = static_cast<int>(digit(pos + 1) * 10 + digit(pos + 2));
    const int om = static_cast<int>(digit(pos + 4) * 10 + digit(pos + 5));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (p[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace quillmarsh::base
