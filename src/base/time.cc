#include "base/time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <limits>
#include <string>
#include <vector>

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

// Tells cheaply whether getenv("TZ") would still give what it gave when
// Remember() last ran. getenv walks the whole environment and reads the
// first bytes of every entry, on every local time read; this compares the
// array of entry pointers instead. setenv, unsetenv, putenv and clearenv
// change that array or the pointer `environ` itself: a changed value is a
// new string in the slot, a removal shifts the slots after it, an addition
// grows the array (and ends where the terminator was). With a TZ entry only
// the slots up to it matter (getenv takes the first one), and the entry's
// text is compared too, since a string given to putenv may be rewritten in
// place. Not seen: a string given to putenv for another name rewritten in
// place into a TZ entry, or freed and reused for one in the same slot.
class TZWatch {
 public:
  bool Unchanged() const {
    char** const env = environ;
    if (env == nullptr || env != env_) return false;
    // Stops at the first difference, so a shorter array is never read past
    // its terminator (a kept slot is never null).
    const size_t n = slots_.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      if (env[i] != slots_[i] || env[i + 1] != slots_[i + 1] || env[i + 2] != slots_[i + 2] ||
          env[i + 3] != slots_[i + 3]) {
        return false;
      }
    }
    for (; i < n; ++i) {
      if (env[i] != slots_[i]) return false;
    }
    if (!has_tz_) return env[n] == nullptr;
    return std::strcmp(env[n - 1], entry_.c_str()) == 0;
  }

  // `tz` is what getenv("TZ") has just returned.
  void Remember(const char* tz) {
    env_ = environ;
    slots_.clear();
    has_tz_ = false;
    if (env_ == nullptr) return;
    // getenv answers with the text after "TZ=" in the entry.
    const char* const entry = tz == nullptr ? nullptr : tz - 3;
    for (char** e = env_; *e != nullptr; ++e) {
      slots_.push_back(*e);
      if (*e == entry) {
        has_tz_ = true;
        entry_ = *e;
        return;
      }
    }
    if (tz != nullptr) env_ = nullptr;  // not found as an entry: never trust
  }

 private:
  char** env_ = nullptr;
  std::vector<char*> slots_;
  bool has_tz_ = false;
  std::string entry_;
};

// The stretches of time over which the local zone keeps one offset, read
// from the zone file the C library itself reads, so that a local civil time
// can be turned into an instant without two calls into the library's zone
// code per time. The library takes the zone from TZ when tzset() (or its
// first use) runs: no TZ means /etc/localtime, an empty TZ "Universal", a
// leading colon is dropped, and a relative name is looked up under $TZDIR or
// /usr/share/zoneinfo. Between two transitions of that file it uses the type
// of the earlier one; before the first, one fixed type; from the last on, the
// file's closing rule, which is left to the library here. A file the library
// would not read (or would read differently: version 1 only, leap seconds,
// unsorted transitions) gives no stretches, and every time takes the slow way.
// The offset of each stretch is the library's own answer at its first
// second, checked against its last. The stretches are kept per thread and
// read again whenever the value of TZ differs from the one they were read
// for. A zone file replaced on disk under a running program is not noticed;
// the library itself notices one only on its next tzset().
class ZoneSpans {
 public:
  // Instants within about 35,000 years of 1970, well inside what the
  // library converts; offsets are bounded far below a day.
  static constexpr int64_t kReach = int64_t{1} << 40;
  static constexpr int64_t kMaxOffset = 7 * 86400;

  // The offset at the instant `local - offset` when that instant and
  // `local` itself (the civil time read as UTC) lie in one stretch.
  bool OffsetFor(int64_t local, int32_t& offset) {
    Refresh();
    if (!usable_ || local < -kReach + kMaxOffset || local > kReach - kMaxOffset) return false;
    const size_t n = starts_.size();
    const size_t i = static_cast<size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), local) - starts_.begin());
    if (n != 0 && i == n) return false;  // the closing rule's time
    const int64_t lo = i == 0 ? std::numeric_limits<int64_t>::min() : starts_[i - 1];
    const int64_t hi = i == n ? std::numeric_limits<int64_t>::max() : starts_[i];
    const int64_t at = local - offsets_[i];
    if (at < lo || at >= hi) return false;
    offset = offsets_[i];
    return true;
  }

 private:
  void Refresh() {
    if (loaded_ && watch_.Unchanged()) return;
    const char* tz = std::getenv("TZ");
    watch_.Remember(tz);
    if (loaded_ && (tz == nullptr ? !tz_set_ : (tz_set_ && tz_ == tz))) return;
    loaded_ = true;
    tz_set_ = tz != nullptr;
    tz_ = tz == nullptr ? "" : tz;
    starts_.clear();
    offsets_.clear();
    usable_ = Load(tz);
    if (!usable_) {
      starts_.clear();
      offsets_.clear();
    }
  }

  static uint32_t Be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }

  bool Load(const char* tz) {
    std::string path;
    if (tz == nullptr) {
      path = "/etc/localtime";
    } else {
      std::string_view name = *tz == '\0' ? "Universal" : tz;
      if (name.front() == ':') name.remove_prefix(1);
      if (name.empty() || name.find("../") != std::string_view::npos) return false;
      if (name.front() != '/') {
        const char* dir = std::getenv("TZDIR");
        path = (dir == nullptr || *dir == '\0') ? "/usr/share/zoneinfo" : dir;
        path += '/';
      }
      path += name;
    }
    std::string data;
    if (!ReadSmallFile(path, data)) return false;

    // Two headers: the version 1 block (32-bit times), then the version 2
    // block with 64-bit times, which is the one the library uses.
    auto header = [&](size_t at, uint32_t (&counts)[6]) {
      if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0) return false;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + at + 20;
      for (int i = 0; i < 6; ++i) counts[i] = Be32(p + 4 * i);
      return true;
    };
    uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    if (!header(0, c) || data[4] < '2') return false;
    const uint64_t v1 = 44 + uint64_t{c[3]} * 5 + uint64_t{c[4]} * 6 + c[5] +
                        uint64_t{c[2]} * 8 + c[1] + c[0];
    if (v1 > data.size() || !header(static_cast<size_t>(v1), c)) return false;
    const uint32_t leaps = c[2], count = c[3], types = c[4];
    if (leaps != 0 || types == 0 || count > 100000) return false;
    const size_t body = static_cast<size_t>(v1) + 44;
    if (data.size() < body + size_t{count} * 9) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + body;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t u = uint64_t{Be32(p + 8 * i)} << 32 | Be32(p + 8 * i + 4);
      const int64_t t = static_cast<int64_t>(u);
      if (!starts_.empty() && t <= starts_.back()) return false;
      starts_.push_back(t);
      if (p[8 * size_t{count} + i] >= types) return false;
    }
    // Stretch i runs up to starts_[i]; the one from the last transition on
    // is not kept. Each offset is asked of the library at both ends (within
    // the reach of its calendar, the only times answered from here).
    const size_t spans = count == 0 ? 1 : count;
    for (size_t i = 0; i < spans; ++i) {
      const int64_t first = i == 0 ? -kReach : std::max(starts_[i - 1], -kReach);
      const int64_t last = count == 0 ? kReach : std::min(starts_[i] - 1, kReach);
      int32_t a = 0, b = 0;
      if (first > last || !OffsetAt(first, a) || !OffsetAt(last, b) || a != b) return false;
      offsets_.push_back(a);
    }
    return true;
  }

  static bool OffsetAt(int64_t unix_seconds, int32_t& offset) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return false;
    offset = static_cast<int32_t>(tm.tm_gmtoff);
    return true;
  }

  static bool ReadSmallFile(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[4096];
    size_t got;
    bool ok = true;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, got);
      if (out.size() > (1u << 20)) {
        ok = false;
        break;
      }
    }
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    return ok;
  }

  TZWatch watch_;
  bool loaded_ = false;
  bool tz_set_ = false;
  bool usable_ = false;
  std::string tz_;
  std::vector<int64_t> starts_;
  std::vector<int32_t> offsets_;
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
  thread_local ZoneSpans spans;
  if (int32_t fixed; spans.OffsetFor(as_utc.sec_, fixed)) {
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
