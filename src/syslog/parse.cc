#include "base/strings.h"
#include "syslog/header.h"
#include "syslog/message.h"

namespace quillmarsh::syslog {
namespace {

// "Mmm d hh:mm:ss" with runs of spaces as one separator; a tab fails.
bool ReadBSDStamp(std::string_view s, int& month, int& day, int& h, int& mi, int& sec) {
  if (s.size() < 3) return false;
  // The month name in ASCII lower case as one number, against all twelve.
  auto lower = [&](size_t i) {
    const char c = s[i];
    return static_cast<uint32_t>(static_cast<unsigned char>(
        (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c));
  };
  const uint32_t name = lower(0) << 16 | lower(1) << 8 | lower(2);
  static constexpr uint32_t kMonths[] = {
      'j' << 16 | 'a' << 8 | 'n', 'f' << 16 | 'e' << 8 | 'b', 'm' << 16 | 'a' << 8 | 'r',
      'a' << 16 | 'p' << 8 | 'r', 'm' << 16 | 'a' << 8 | 'y', 'j' << 16 | 'u' << 8 | 'n',
      'j' << 16 | 'u' << 8 | 'l', 'a' << 16 | 'u' << 8 | 'g', 's' << 16 | 'e' << 8 | 'p',
      'o' << 16 | 'c' << 8 | 't', 'n' << 16 | 'o' << 8 | 'v', 'd' << 16 | 'e' << 8 | 'c'};
  month = 0;
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) month = i + 1;
  }
  if (month == 0) return false;
  size_t p = 3;
  auto spaces = [&] {
    size_t start = p;
    while (p < s.size() && s[p] == ' ') ++p;
    return p > start;
  };
  auto number = [&](int min_digits, int max_digits, int& out) {
    size_t start = p;
    out = 0;
    while (p < s.size() && base::IsDigit(s[p]) && static_cast<int>(p - start) < max_digits) {
      out = out * 10 + (s[p++] - '0');
    }
    return static_cast<int>(p - start) >= min_digits;
  };
  auto colon = [&] { return p < s.size() && s[p++] == ':'; };
  if (!spaces() || !number(1, 2, day) || !spaces() || !number(2, 2, h) || !colon() ||
      !number(2, 2, mi) || !colon() || !number(2, 2, sec) || p != s.size()) {
    return false;
  }
  return day >= 1 && day <= 31 && h <= 23 && mi <= 59 && sec <= 59;
}

// Whether a line holds a line feed decides how its header is matched (see
// header.h); Parse finds that out once for all three forms.
bool NoLineFeed(std::string_view line) { return line.find('\n') == std::string_view::npos; }

}  // namespace

void parsePRI(std::string_view digits, Message& m) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  m.PRI = v;
  m.Facility = v / 8;
  m.Severity = v % 8;
}

bool fillRFC5424(std::string_view line, bool one_line, Message& m) {
  RFC5424Groups g;
  if (!(one_line ? ScanRFC5424(line, g) : RegexRFC5424(line, g))) return false;
  parsePRI(g.pri, m);
  m.Version = 1;
  auto t = base::Time::ParseRFC3339(g.stamp);
  m.Timestamp = t ? *t : base::Time::Now();
  m.Hostname = g.host;
  m.AppName = g.app;
  m.ProcID = g.procid;
  m.MsgID = g.msgid;
  m.Message = g.message;
  m.Raw = line;
  m.Format = "rfc5424";
  return true;
}

bool fillRFC3164(std::string_view line, bool one_line, Message& m) {
  RFC3164Groups g;
  if (!(one_line ? ScanRFC3164(line, g) : RegexRFC3164(line, g))) return false;
  parsePRI(g.pri, m);
  bool have_time = false;
  if (!g.bsd.empty()) {
    int month, day, h, mi, sec;
    if (ReadBSDStamp(g.bsd, month, day, h, mi, sec)) {
      // The stamp has no year: take the local clock's, and let a day that
      // does not exist this year carry into the next month.
      const int64_t year = base::LocalYear(base::Time::Now());
      m.Timestamp = base::Time::FromCivilLocal(year, month, day, h, mi, sec);
      have_time = true;
    }
  } else if (!g.iso.empty()) {
    if (auto t = base::Time::ParseRFC3339(g.iso)) {
      m.Timestamp = *t;
      have_time = true;
    }
  }
  if (!have_time) m.Timestamp = base::Time::Now();
  m.Hostname = g.host;
  m.AppName = g.tag;
  if (!g.pid.empty()) {
    // Written back without leading zeros; a zero pid means none.
    std::string_view digits = g.pid;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits != "0") m.ProcID = digits;
  }
  m.Message = g.message;
  m.Raw = line;
  m.Format = "rfc3164";
  return true;
}

std::pair<Message, bool> parseRFC5424(std::string_view line) {
  Message m;
  const bool ok = fillRFC5424(line, NoLineFeed(line), m);
  return {std::move(m), ok};
}

std::pair<Message, bool> parseRFC3164(std::string_view line) {
  Message m;
  const bool ok = fillRFC3164(line, NoLineFeed(line), m);
  return {std::move(m), ok};
}

std::pair<Message, bool> parseFortigate(std::string_view line) {
  Message m;
  const bool ok = fillFortigate(line, NoLineFeed(line), m);
  return {std::move(m), ok};
}

base::Result<Message> Parse(std::string_view line) {
  line = base::TrimSpace(line);
  // The message is built where the caller receives it: every return names
  // `out`, so the compiler places it in the caller's slot instead of moving
  // eight strings (and copying the short ones) on the way out.
  base::Result<Message> out{std::in_place};
  if (line.empty()) {
    out = base::Fail(ErrEmpty);
    return out;
  }
  Message& m = *out;
  // Every form starts with "<digits>"; anything else can skip the matching.
  if (line.front() == '<') {
    const bool one_line = NoLineFeed(line);
    if (fillRFC5424(line, one_line, m) || fillRFC3164(line, one_line, m) ||
        fillFortigate(line, one_line, m)) {
      return out;
    }
  }
  m.Message = line;
  m.Raw = line;
  m.Format = "unknown";
  return out;
}

}  // namespace quillmarsh::syslog
