#include "base/strings.h"
#include "syslog/header.h"
#include "syslog/message.h"

namespace quillmarsh::syslog {
namespace {

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

// "Mmm d hh:mm:ss" with runs of spaces as one separator; a tab fails.
bool ReadBSDStamp(std::string_view s, int& month, int& day, int& h, int& mi, int& sec) {
  if (s.size() < 3) return false;
  month = 0;
  for (int i = 0; i < 12; ++i) {
    if (base::EqualFold(s.substr(0, 3), kMonths[i])) month = i + 1;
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

}  // namespace

void parsePRI(std::string_view digits, Message& m) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  m.PRI = v;
  m.Facility = v / 8;
  m.Severity = v % 8;
}

std::pair<Message, bool> parseRFC5424(std::string_view line) {
  RFC5424Groups g;
  Message m;
  if (!MatchRFC5424(line, g)) return {std::move(m), false};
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
  return {std::move(m), true};
}

std::pair<Message, bool> parseRFC3164(std::string_view line) {
  RFC3164Groups g;
  Message m;
  if (!MatchRFC3164(line, g)) return {std::move(m), false};
  parsePRI(g.pri, m);
  bool have_time = false;
  if (!g.bsd.empty()) {
    int month, day, h, mi, sec;
    if (ReadBSDStamp(g.bsd, month, day, h, mi, sec)) {
      // The stamp has no year: take the local clock's, and let a day that
      // does not exist this year carry into the next month.
      int64_t year = base::Time::Now().Local().ToCivil().year;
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
  return {std::move(m), true};
}

base::Result<Message> Parse(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return base::Fail(ErrEmpty);
  // Every form starts with "<digits>"; anything else can skip the expressions.
  if (line.front() == '<') {
    if (auto [m, ok] = parseRFC5424(line); ok) return std::move(m);
    if (auto [m, ok] = parseRFC3164(line); ok) return std::move(m);
    if (auto [m, ok] = parseFortigate(line); ok) return std::move(m);
  }
  Message m;
  m.Message = line;
  m.Raw = line;
  m.Format = "unknown";
  return m;
}

}  // namespace quillmarsh::syslog
