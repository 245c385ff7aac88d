// The FortiGate header form: "<pri>date=YYYY-MM-DD time=hh:mm:ss rest".
#include "base/time.h"
#include "syslog/header.h"
#include "syslog/message.h"

namespace quillmarsh::syslog {
namespace {

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

bool fillFortigate(std::string_view line, bool one_line, Message& m) {
  FortigateGroups g;
  if (!(one_line ? ScanFortigate(line, g) : RegexFortigate(line, g))) return false;
  parsePRI(g.pri, m);
  // The device's clock is taken to be UTC. The expression fixes the shape,
  // so only the ranges can still make the date unreadable.
  std::string_view d = g.date;
  std::string_view t = g.time;
  int year = Num(d.substr(0, 4)), month = Num(d.substr(5, 2)), day = Num(d.substr(8, 2));
  int h = Num(t.substr(0, 2)), mi = Num(t.substr(3, 2)), s = Num(t.substr(6, 2));
  if (month >= 1 && month <= 12 && day >= 1 && day <= base::DaysInMonth(year, month) && h <= 23 &&
      mi <= 59 && s <= 59) {
    m.Timestamp = base::Time::FromCivil(year, month, day, h, mi, s, 0, 0);
  } else {
    m.Timestamp = base::Time::Now();
  }
  m.Message = g.message;
  m.Raw = line;
  m.Format = "fortigate";
  return true;
}

}  // namespace quillmarsh::syslog
