// The FortiGate header form: "<pri>date=YYYY-MM-DD time=hh:mm:ss rest".
#include "base/regex.h"

#include "syslog/message.h"

namespace quillmarsh::syslog {
namespace {

const RE2& FortigateRe() {
  static const RE2 re(R"(^<(\d{1,3})>date=(\d{4}-\d{2}-\d{2})\s+time=(\d{2}:\d{2}:\d{2})\s+(.*)$)", base::ReOptions());
  return re;
}
[[maybe_unused]] const bool kCompiled = (FortigateRe(), true);

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::pair<Message, bool> parseFortigate(std::string_view line) {
  re2::StringPiece g[5];
  Message m;
  if (!FortigateRe().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                           RE2::UNANCHORED, g, 5)) {
    return {std::move(m), false};
  }
  parsePRI(std::string_view(g[1].data(), g[1].size()), m);
  // The device's clock is taken to be UTC. The expression fixes the shape,
  // so only the ranges can still make the date unreadable.
  std::string_view d(g[2].data(), g[2].size());
  std::string_view t(g[3].data(), g[3].size());
  int year = Num(d.substr(0, 4)), month = Num(d.substr(5, 2)), day = Num(d.substr(8, 2));
  int h = Num(t.substr(0, 2)), mi = Num(t.substr(3, 2)), s = Num(t.substr(6, 2));
  if (month >= 1 && month <= 12 && day >= 1 && day <= base::DaysInMonth(year, month) && h <= 23 &&
      mi <= 59 && s <= 59) {
    m.Timestamp = base::Time::FromCivil(year, month, day, h, mi, s, 0, 0);
  } else {
    m.Timestamp = base::Time::Now();
  }
  m.Message = std::string_view(g[4].data(), g[4].size());
  m.Raw = line;
  m.Format = "fortigate";
  return {std::move(m), true};
}

}  // namespace quillmarsh::syslog
