/*
 * Splits a syslog line into header pieces and a message for three header forms, either with an RE2
 * expression or with a hand-written scan meant to give the same groups. A scan moves one Cursor
 * from left to right, and each piece it records is a view into the line, so the line's bytes must
 * outlive the groups. The Match functions pick the way by looking for a line feed. Groups mean
 * something only after a true result, since a scan may have filled some before it failed. A change
 * to an expression needs the same change in its scan.
 */
#include "syslog/header.h"

#include "base/regex.h"

namespace quillmarsh::syslog {
namespace {

const RE2& RFC5424Re() {
  static const RE2 re(
      R"(^<(\d{1,3})>(\d)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(?:([-])\s+)?(.*)$)",
      base::ReOptions());
  return re;
}

const RE2& RFC3164Re() {
  static const RE2 re(
      R"(^<(\d{1,3})>(?:(\w{3}\s+\d{1,2}\s+\d{2}:\d{2}:\d{2})|(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})?))\s+(\S+)\s+(?:(\S+?)(?:\[(\d+)\])?:\s+)?(.*)$)",
      base::ReOptions());
  return re;
}

const RE2& FortigateRe() {
  static const RE2 re(
      R"(^<(\d{1,3})>date=(\d{4}-\d{2}-\d{2})\s+time=(\d{2}:\d{2}:\d{2})\s+(.*)$)",
      base::ReOptions());
  return re;
}

// Compile while the program starts rather than on some thread's first line.
[[maybe_unused]] const bool kCompiled = (RFC5424Re(), RFC3164Re(), FortigateRe(), true);

// N is deduced from the caller's array and has to equal the number of groups in the expression,
// listed in the order of their opening parentheses. Nothing is written to the outputs when the
// match fails.
template <size_t N>
bool RunRegex(const RE2& re, std::string_view line, std::string_view* (&out)[N]) {
  // Slot 0 receives the whole match, so group i sits at i + 1.
  re2::StringPiece g[N + 1];
  if (!re.Match(base::SP(line), 0, line.size(), RE2::UNANCHORED, g, N + 1)) return false;
  for (size_t i = 0; i < N; ++i) *out[i] = base::SV(g[i + 1]);
  return true;
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
constexpr bool IsWord(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A cursor over the line with the pieces the forms are made of.
struct Cursor {
  std::string_view s;
  size_t p = 0;

  bool At(char c) const { return p < s.size() && s[p] == c; }
  // Byte by byte: the literals are one to five bytes long, and a general
  // compare of the remaining line costs a library call per tag position.
  bool Lit(std::string_view lit) {
    // No step moves p past s.size(), so this subtraction cannot wrap. A failed literal leaves p
    // where it was.
    if (s.size() - p < lit.size()) return false;
    for (size_t i = 0; i < lit.size(); ++i) {
      if (s[p + i] != lit[i]) return false;
    }
    p += lit.size();
    return true;
  }
  // \s+
  bool Spaces() {
    const size_t start = p;
    while (p < s.size() && IsSpace(s[p])) ++p;
    return p > start;
  }
  // (\S+)
  bool Token(std::string_view& out) {
    const size_t start = p;
    while (p < s.size() && !IsSpace(s[p])) ++p;
    out = s.substr(start, p - start);
    return p > start;
  }
  // \d{min,max}, greedy; the caller checks what must follow.
  bool Digits(size_t min, size_t max, std::string_view* out = nullptr) {
    // Reads at most max digits and leaves the rest: on "1234>" with a max of 3 it takes "123", and
    // the caller's check for ">" then fails. On failure p may have moved and out is still written.
    const size_t start = p;
    while (p < s.size() && p - start < max && IsDigit(s[p])) ++p;
    if (out != nullptr) *out = s.substr(start, p - start);
    return p - start >= min;
  }
  // ^<(\d{1,3})>
  bool Priority(std::string_view& pri) { return Lit("<") && Digits(1, 3, &pri) && Lit(">"); }
  std::string_view Rest() const { return s.substr(p); }
};

// \d{2}:\d{2}:\d{2}
bool Clock(Cursor& c) {
  // Checks the shape only, so 99:99:99 passes; fillFortigate tests the ranges afterwards.
  return c.Digits(2, 2) && c.Lit(":") && c.Digits(2, 2) && c.Lit(":") && c.Digits(2, 2);
}

// \w{3}\s+\d{1,2}\s+\d{2}:\d{2}:\d{2}
bool BSDStamp(Cursor& c) {
  for (int i = 0; i < 3; ++i, ++c.p) {
    if (c.p >= c.s.size() || !IsWord(c.s[c.p])) return false;
  }
  return c.Spaces() && c.Digits(1, 2) && c.Spaces() && Clock(c);
}

// \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})?
bool ISOStamp(Cursor& c) {
  if (!(c.Digits(4, 4) && c.Lit("-") && c.Digits(2, 2) && c.Lit("-") && c.Digits(2, 2) &&
        c.Lit("T") && Clock(c))) {
    return false;
  }
  // The dot is consumed only when a digit follows. Otherwise the cursor stays on it and the
  // caller's demand for white space rejects the line.
  if (c.At('.') && c.p + 1 < c.s.size() && IsDigit(c.s[c.p + 1])) {
    ++c.p;
    c.Digits(1, c.s.size());
  }
  if (c.At('Z')) {
    ++c.p;
  } else if (c.At('+') || c.At('-')) {
    // Tries the offset on a copy, so an incomplete one such as "+0200" leaves c at the sign, as
    // the optional group would.
    Cursor z = c;
    ++z.p;
    if (z.Digits(2, 2) && z.Lit(":") && z.Digits(2, 2)) c = z;
  }
  return true;
}

}  // namespace

bool ScanRFC5424(std::string_view line, RFC5424Groups& g) {
  Cursor c{line};
  if (!c.Priority(g.pri) || !c.Digits(1, 1, &g.version)) return false;
  if (!(c.Spaces() && c.Token(g.stamp) && c.Spaces() && c.Token(g.host) && c.Spaces() &&
        c.Token(g.app) && c.Spaces() && c.Token(g.procid) && c.Spaces() && c.Token(g.msgid) &&
        c.Spaces())) {
    return false;
  }
  g.sd = {};
  // A dash counts as its own field only with white space after it: "- up" gives sd "-" and message
  // "up", while "-5 C" or a final "-" stays whole in the message.
  if (c.At('-') && c.p + 1 < line.size() && IsSpace(line[c.p + 1])) {
    g.sd = line.substr(c.p, 1);
    ++c.p;
    c.Spaces();
  }
  g.message = c.Rest();
  return true;
}

bool ScanRFC3164(std::string_view line, RFC3164Groups& g) {
  Cursor c{line};
  if (!c.Priority(g.pri)) return false;
  // The two stamp forms exclude each other by their fourth byte (white space
  // against a digit), so trying one and then the other is the whole choice.
  g.bsd = g.iso = {};
  const size_t stamp = c.p;
  if (BSDStamp(c)) {
    g.bsd = line.substr(stamp, c.p - stamp);
  } else {
    // A failed BSDStamp may have advanced the cursor, so the second form has to start again from
    // the saved position.
    c.p = stamp;
    if (!ISOStamp(c)) return false;
    g.iso = line.substr(stamp, c.p - stamp);
  }
  if (!(c.Spaces() && c.Token(g.host) && c.Spaces())) return false;

  // (?:(\S+?)(?:\[(\d+)\])?:\s+)? — the shortest tag after which either
  // "[digits]:" or ":" and white space follow; none means no tag.
  g.tag = g.pid = {};
  const size_t tag = c.p;
  // The tag needs at least one byte, hence tag + 1, and cannot contain white space. In "a:b: x"
  // the first colon has no space after it, so the search goes on and the tag is "a:b".
  for (size_t end = tag + 1; end <= line.size() && !IsSpace(line[end - 1]); ++end) {
    // Both ways of ending the tag start with one of these two bytes.
    if (end == line.size() || (line[end] != '[' && line[end] != ':')) continue;
    Cursor t{line, end};
    std::string_view pid;
    if (t.Lit("[") && t.Digits(1, line.size(), &pid) && t.Lit("]:") && t.Spaces()) {
      g.tag = line.substr(tag, end - tag);
      g.pid = pid;
      c = t;
      break;
    }
    // Undoes what the bracket attempt consumed. In "x[12: y" that attempt stops at the colon;
    // without the reset the tag would come out as "x" and "[12" would be lost, instead of the tag
    // "x[12".
    t.p = end;
    if (t.Lit(":") && t.Spaces()) {
      g.tag = line.substr(tag, end - tag);
      c = t;
      break;
    }
  }
  g.message = c.Rest();
  return true;
}

bool ScanFortigate(std::string_view line, FortigateGroups& g) {
  Cursor c{line};
  if (!c.Priority(g.pri) || !c.Lit("date=")) return false;
  size_t start = c.p;
  if (!(c.Digits(4, 4) && c.Lit("-") && c.Digits(2, 2) && c.Lit("-") && c.Digits(2, 2))) {
    return false;
  }
  g.date = line.substr(start, c.p - start);
  if (!c.Spaces() || !c.Lit("time=")) return false;
  start = c.p;
  if (!Clock(c)) return false;
  g.time = line.substr(start, c.p - start);
  // White space is required after the time even if the message is empty.
  if (!c.Spaces()) return false;
  g.message = c.Rest();
  return true;
}

bool RegexRFC5424(std::string_view line, RFC5424Groups& g) {
  std::string_view* out[] = {&g.pri,    &g.version, &g.stamp, &g.host,   &g.app,
                             &g.procid, &g.msgid,   &g.sd,    &g.message};
  return RunRegex(RFC5424Re(), line, out);
}

bool RegexRFC3164(std::string_view line, RFC3164Groups& g) {
  // The order must follow the expression's groups; all are string views, so the compiler would not
  // notice a swap.
  std::string_view* out[] = {&g.pri, &g.bsd, &g.iso, &g.host, &g.tag, &g.pid, &g.message};
  return RunRegex(RFC3164Re(), line, out);
}

bool RegexFortigate(std::string_view line, FortigateGroups& g) {
  std::string_view* out[] = {&g.pri, &g.date, &g.time, &g.message};
  return RunRegex(FortigateRe(), line, out);
}

bool MatchRFC5424(std::string_view line, RFC5424Groups& g) {
  // Searches the whole line on each call; the fill functions take the answer as one_line, so a
  // caller trying several forms can search once.
  return line.find('\n') == std::string_view::npos ? ScanRFC5424(line, g) : RegexRFC5424(line, g);
}

bool MatchRFC3164(std::string_view line, RFC3164Groups& g) {
  return line.find('\n') == std::string_view::npos ? ScanRFC3164(line, g) : RegexRFC3164(line, g);
}

bool MatchFortigate(std::string_view line, FortigateGroups& g) {
  return line.find('\n') == std::string_view::npos ? ScanFortigate(line, g)
                                                   : RegexFortigate(line, g);
}

}  // namespace quillmarsh::syslog
