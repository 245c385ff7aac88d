#include "base/regex.h"

#include "base/strings.h"
#include "syslog/message.h"

namespace quillmarsh::syslog {
namespace {

constexpr std::string_view kRFC5424 =
    R"(^<(\d{1,3})>(\d)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(?:([-])\s+)?(.*)$)";
constexpr std::string_view kRFC3164 =
    R"(^<(\d{1,3})>(?:(\w{3}\s+\d{1,2}\s+\d{2}:\d{2}:\d{2})|(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})?))\s+(\S+)\s+(?:(\S+?)(?:\[(\d+)\])?:\s+)?(.*)$)";

// Both forms end in "(.*)$": the message is the rest of the line. Finding
// that group makes the expression engine walk every byte of the message with
// submatch tracking, which for the long lines of Windows and firewall
// sources cost more than the rest of the header parse. On a line without a
// line feed "(.*)$" matches whatever follows the header, so the whole
// expression matches exactly when the header part alone matches at the
// start, with the same groups (leftmost-first picks the header part's first
// match either way), and the message is everything after it. The header
// part is the same text minus that tail; lines holding a line feed, where
// "." stops, still go through the whole expression.
constexpr std::string_view kMessageTail = "(.*)$";
static_assert(kRFC5424.ends_with(kMessageTail) && kRFC3164.ends_with(kMessageTail));

std::string_view Head(std::string_view pattern) {
  return pattern.substr(0, pattern.size() - kMessageTail.size());
}

const RE2& RFC5424Re() {
  static const RE2 re(base::SP(kRFC5424), base::ReOptions());
  return re;
}

const RE2& RFC3164Re() {
  static const RE2 re(base::SP(kRFC3164), base::ReOptions());
  return re;
}

const RE2& RFC5424HeadRe() {
  static const RE2 re(base::SP(Head(kRFC5424)), base::ReOptions());
  return re;
}

const RE2& RFC3164HeadRe() {
  static const RE2 re(base::SP(Head(kRFC3164)), base::ReOptions());
  return re;
}

// Compile the expressions while the program starts, before any line
// arrives, rather than on the first line of whichever thread gets there.
[[maybe_unused]] const bool kCompiled =
    (RFC5424Re(), RFC3164Re(), RFC5424HeadRe(), RFC3164HeadRe(), true);

// Matches `full` (whose last group is the message) against the line, filling
// groups 0..n-1, through the header-only expression when the line allows.
bool MatchHeader(std::string_view line, const RE2& full, const RE2& head, re2::StringPiece* g,
                 int n) {
  const re2::StringPiece text(line.data(), line.size());
  if (line.find('\n') != std::string_view::npos) {
    return full.Match(text, 0, line.size(), RE2::UNANCHORED, g, n);
  }
  if (!head.Match(text, 0, line.size(), RE2::UNANCHORED, g, n - 1)) return false;
  const size_t end = static_cast<size_t>(g[0].data() + g[0].size() - line.data());
  g[0] = text;
  g[n - 1] = re2::StringPiece(line.data() + end, line.size() - end);
  return true;
}

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

// "Mmm d hh:mm:ss" with runs of spaces as one separator; a tab fails.
bool ReadBSDStamp(std::string_view s, int& month, int& day, int& h, int& mi, int& sec) {
  if (s.size() < 3) return false;
  std::string mon = base::ToLower(s.substr(0, 3));
  month = 0;
  for (int i = 0; i < 12; ++i) {
    if (mon == kMonths[i]) month = i + 1;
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

std::string_view Group(const re2::StringPiece& g) { return std::string_view(g.data(), g.size()); }

}  // namespace

void parsePRI(std::string_view digits, Message& m) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  m.PRI = v;
  m.Facility = v / 8;
  m.Severity = v % 8;
}

std::pair<Message, bool> parseRFC5424(std::string_view line) {
  re2::StringPiece g[10];
  Message m;
  if (!MatchHeader(line, RFC5424Re(), RFC5424HeadRe(), g, 10)) {
    return {std::move(m), false};
  }
  parsePRI(Group(g[1]), m);
  m.Version = 1;
  auto t = base::Time::ParseRFC3339(Group(g[3]));
  m.Timestamp = t ? *t : base::Time::Now();
  m.Hostname = Group(g[4]);
  m.AppName = Group(g[5]);
  m.ProcID = Group(g[6]);
  m.MsgID = Group(g[7]);
  m.Message = Group(g[9]);
  m.Raw = line;
  m.Format = "rfc5424";
  return {std::move(m), true};
}

std::pair<Message, bool> parseRFC3164(std::string_view line) {
  re2::StringPiece g[8];
  Message m;
  if (!MatchHeader(line, RFC3164Re(), RFC3164HeadRe(), g, 8)) {
    return {std::move(m), false};
  }
  parsePRI(Group(g[1]), m);
  bool have_time = false;
  if (!g[2].empty()) {
    int month, day, h, mi, sec;
    if (ReadBSDStamp(Group(g[2]), month, day, h, mi, sec)) {
      // The stamp has no year: take the local clock's, and let a day that
      // does not exist this year carry into the next month.
      int64_t year = base::Time::Now().Local().ToCivil().year;
      m.Timestamp = base::Time::FromCivilLocal(year, month, day, h, mi, sec);
      have_time = true;
    }
  } else if (!g[3].empty()) {
    if (auto t = base::Time::ParseRFC3339(Group(g[3]))) {
      m.Timestamp = *t;
      have_time = true;
    }
  }
  if (!have_time) m.Timestamp = base::Time::Now();
  m.Hostname = Group(g[4]);
  m.AppName = Group(g[5]);
  if (!g[6].empty()) {
    // Written back without leading zeros; a zero pid means none.
    std::string_view digits = Group(g[6]);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits != "0") m.ProcID = digits;
  }
  m.Message = Group(g[7]);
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
