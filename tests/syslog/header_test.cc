// The hand-written header scanners must agree with the header expressions
// on every line without a line feed: same verdict, same groups at the same
// offsets. Fixed cases pin the tricky corners; the randomised run mutates
// real header lines with the bytes the forms are made of.
#include "syslog/header.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmarsh::syslog {
namespace {

// Offset of a group inside the line, or -1 when it did not take part (or
// is empty, where the expression engine's pointer says nothing useful).
long Offset(std::string_view line, std::string_view g) {
  if (g.empty()) return -1;
  return static_cast<long>(g.data() - line.data());
}

#define EXPECT_SAME_GROUP(line, a, b, field)                               \
  EXPECT_EQ((a).field, (b).field) << #field << " of [" << (line) << "]"; \
  EXPECT_EQ(Offset(line, (a).field), Offset(line, (b).field)) << #field << " of [" << (line) << "]"

void ExpectAgree(std::string_view line) {
  {
    RFC5424Groups s, r;
    const bool sm = ScanRFC5424(line, s), rm = RegexRFC5424(line, r);
    ASSERT_EQ(sm, rm) << "5424 verdict of [" << line << "]";
    if (sm) {
      EXPECT_SAME_GROUP(line, s, r, pri);
      EXPECT_SAME_GROUP(line, s, r, version);
      EXPECT_SAME_GROUP(line, s, r, stamp);
      EXPECT_SAME_GROUP(line, s, r, host);
      EXPECT_SAME_GROUP(line, s, r, app);
      EXPECT_SAME_GROUP(line, s, r, procid);
      EXPECT_SAME_GROUP(line, s, r, msgid);
      EXPECT_SAME_GROUP(line, s, r, sd);
      EXPECT_SAME_GROUP(line, s, r, message);
    }
  }
  {
    RFC3164Groups s, r;
    const bool sm = ScanRFC3164(line, s), rm = RegexRFC3164(line, r);
    ASSERT_EQ(sm, rm) << "3164 verdict of [" << line << "]";
    if (sm) {
      EXPECT_SAME_GROUP(line, s, r, pri);
      EXPECT_SAME_GROUP(line, s, r, bsd);
      EXPECT_SAME_GROUP(line, s, r, iso);
      EXPECT_SAME_GROUP(line, s, r, host);
      EXPECT_SAME_GROUP(line, s, r, tag);
      EXPECT_SAME_GROUP(line, s, r, pid);
      EXPECT_SAME_GROUP(line, s, r, message);
    }
  }
  {
    FortigateGroups s, r;
    const bool sm = ScanFortigate(line, s), rm = RegexFortigate(line, r);
    ASSERT_EQ(sm, rm) << "fortigate verdict of [" << line << "]";
    if (sm) {
      EXPECT_SAME_GROUP(line, s, r, pri);
      EXPECT_SAME_GROUP(line, s, r, date);
      EXPECT_SAME_GROUP(line, s, r, time);
      EXPECT_SAME_GROUP(line, s, r, message);
    }
  }
}

const std::vector<std::string> kSeeds = {
    "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed",
    "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time",
    "<13>1 2026-01-02T03:04:05Z h app 1 m -",
    "<13>1 2026-01-02T03:04:05Z h app 1 m - ",
    "<13>1 2026-01-02T03:04:05Z h app 1 m -\t\f msg",
    "<13>1 2026-01-02T03:04:05Z h app 1 m [exampleSDID@32473 iut=\"3\"] msg",
    "<13>Feb  5 17:32:18 host sshd[1234]: Accepted password for root",
    "<13>Feb 15 17:32:18 host sshd: message",
    "<13>feb 5 17:32:18 host sshd[12]x: not a pid",
    "<13>Feb 5 17:32:18 host a:b:c: d",
    "<13>Feb 5 17:32:18 host a[1][2]: d",
    "<13>Feb 5 17:32:18 host a[]: d",
    "<13>Feb 5 17:32:18 host a[1]:x b[2]: c",
    "<13>Feb 5 17:32:18 host :  x",
    "<13>Feb 5 17:32:18 host no tag here",
    "<13>Feb 5 17:32:18 host tag:",
    "<13>Feb 5 17:32:18 host",
    "<13>Feb 123 17:32:18 host x: y",
    "<13>2026-01-02T03:04:05.123+01:00 host app[9]: iso stamp",
    "<13>2026-01-02T03:04:05+01 host app: partial zone",
    "<13>2026-01-02T03:04:05. host app: dot without digits",
    "<13>2026-01-02T03:04:05Z host app: z",
    "<13>2026-01-02t03:04:05Z host app: lower t",
    "<1345>Feb 5 17:32:18 host app: four digit pri",
    "<>Feb 5 17:32:18 host app: no pri",
    "<189>date=2026-03-01 time=12:00:00 devname=fgt1 type=traffic",
    "<189>date=2026-03-01  time=12:00:00\t  devname=fgt1",
    "<189>date=2026-3-01 time=12:00:00 x",
    "<189>date=2026-03-01 time=12:00:00",
    "<13>Feb 5 17:32:18 h\xff\x80st ap\xc3p[7]: \xe2\x80\xa8 bytes",
    "<13>\vFeb 5 17:32:18 host app: vertical tab is not white space",
};

TEST(HeaderScan, FixedCasesAgreeWithExpressions) {
  for (const std::string& line : kSeeds) ExpectAgree(line);
}

TEST(HeaderScan, GroupsOfTrickyTags) {
  struct Case {
    std::string line, tag, pid, message;
  };
  const std::vector<Case> cases = {
      {"<13>Feb 5 17:32:18 host a:b:c: d", "a:b:c", "", "d"},
      // A tag never spans white space, and "a[1]:x" is not followed by
      // ": ", so there is no tag at all.
      {"<13>Feb 5 17:32:18 host a[1]:x b[2]: c", "", "", "a[1]:x b[2]: c"},
      {"<13>Feb 5 17:32:18 host a[1][2]: d", "a[1]", "2", "d"},
      {"<13>Feb 5 17:32:18 host sshd[0042]:   hi", "sshd", "0042", "hi"},
      {"<13>Feb 5 17:32:18 host no tag here", "", "", "no tag here"},
  };
  for (const Case& c : cases) {
    RFC3164Groups g;
    ASSERT_TRUE(ScanRFC3164(c.line, g)) << c.line;
    EXPECT_EQ(g.tag, c.tag) << c.line;
    EXPECT_EQ(g.pid, c.pid) << c.line;
    EXPECT_EQ(g.message, c.message) << c.line;
  }
}

TEST(HeaderScan, RandomMutationsAgreeWithExpressions) {
  // Bytes the three forms are built from, plus a few that are not.
  const std::string alphabet = "<>0123456789 \t\f\r\v:[]-.TZz+=_abFeJn date=time=\x80\xff";
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 60000; ++round) {
    std::string line = kSeeds[pick(kSeeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = pick(line.size());
      const char c = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0: line[at] = c; break;
        case 1: line.insert(line.begin() + static_cast<long>(at), c); break;
        default: line.erase(at, 1 + pick(3)); break;
      }
    }
    ExpectAgree(line);
    if (HasFailure()) return;  // one counterexample is enough to read
  }
}

TEST(HeaderScan, LinesWithLineFeedsUseTheExpressions) {
  // "." stops at a line feed, so such a line matches only when the feed sits
  // where white space is allowed and nothing of the message follows it.
  const std::vector<std::string> lines = {
      "<13>Feb 5 17:32:18 host app:\nmsg",
      "<13>Feb 5 17:32:18 host app: one\ntwo",
      "<13>1 2026-01-02T03:04:05Z h app 1 m -\nmsg",
      "<189>date=2026-03-01 time=12:00:00\nmsg",
  };
  for (const std::string& line : lines) {
    RFC5424Groups a, b;
    EXPECT_EQ(MatchRFC5424(line, a), RegexRFC5424(line, b)) << line;
    RFC3164Groups c, d;
    EXPECT_EQ(MatchRFC3164(line, c), RegexRFC3164(line, d)) << line;
    if (MatchRFC3164(line, c)) {
      EXPECT_EQ(c.message, d.message);
    }
    FortigateGroups e, f;
    EXPECT_EQ(MatchFortigate(line, e), RegexFortigate(line, f)) << line;
  }
}

}  // namespace
}  // namespace quillmarsh::syslog
