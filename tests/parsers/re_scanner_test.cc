// The hand matchers of the SSH, sudo, BIND, Postfix, Amavis, dhcpd and Unbound
// parsers against the compiled expressions beside them in src/: same verdict and the same
// submatches (same bytes of the text) on sample lines, hand-picked odd
// texts, and thousands of random mutations and random assemblies of them.
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/regex.h"
#include "base/strings.h"
#include "parsers/linux.h"
#include "parsers/auditd.h"
#include "parsers/bind.h"
#include "parsers/dhcp.h"
#include "parsers/mail.h"
#include "parsers/openssh.h"
#include "parsers/netservices.h"
#include "parsers/opnsense/opnsense.h"
#include "parsers/opnsense/unbound.h"
#include "parsers/sudo.h"

namespace quillmarsh::parsers {
namespace {

using Groups = std::vector<std::string_view>;
using Matcher = std::function<bool(std::string_view, Groups&)>;

// Adapts a matcher that fills a fixed array to the common Matcher type. N must equal the number of
// capturing groups in the paired expression, or Compare reports "group count" at the first text
// both accept. The groups are copied out even when fn returns false; Compare looks at them only
// after a match.
template <size_t N>
Matcher Wrap(bool (*fn)(std::string_view, std::array<std::string_view, N>&)) {
  return [fn](std::string_view text, Groups& out) {
    std::array<std::string_view, N> g;
    const bool ok = fn(text, g);
    out.assign(g.begin(), g.end());
    return ok;
  };
}

// Overload for matchers with a single group. A plain Wrap(f) on such a function lands here, while
// the calls written Wrap<N>(f) can only name the template above.
Matcher Wrap(bool (*fn)(std::string_view, std::string_view&)) {
  return [fn](std::string_view text, Groups& out) {
    std::string_view g;
    const bool ok = fn(text, g);
    out.assign(1, g);
    return ok;
  };
}

// A matcher, the expression it replaces, and the pieces that random texts
// for it are assembled from; the leading pieces spell a match in order.
struct Subject {
  // Not owned: Subjects() stores the address of what each accessor returns by reference, so that
  // object has to outlive the Subject.
  const RE2* re;
  Matcher match;
  // Must not be empty, since Assemble takes a remainder by its size and Mutate indexes into it.
  std::vector<std::string> pieces;
};

// Mixed into the texts of each subject as foreign matter. The NUL entry needs its explicit length
// of 1, because built from the bare literal it would be an empty string.
const std::vector<std::string> kCommonPieces = {
    " ",  "  ", "\t", "\n", "\r\n", "\f", "\v", "x",  "ab", "12", "1",  "1234", "0.",
    ".",  "#",  "(",  ")",  "[",    "]",  "<",  ">",  "/",  ":",  ";",  "=",    "\"",
    "\\", "@",  "-",  "_",  "ABCDE", "F00D1", std::string("\0", 1), "\xff", "\xc2\x85",
    "\xc2\xa0"};

// A new entry needs the right group count in Wrap<N> and pieces whose order matters: Assemble
// joins them front to back, so those that spell a match come first and the decoys, such as a
// keyword without its blanks, follow.
std::vector<Subject> Subjects() {
  return {
      {&sshFailedRe(),
       Wrap<3>(MatchSSHFailed),
       {"Failed password for ", "invalid user ", "root", " from ", "10.0.0.1", " port ", "22",
        "invalid", " user ", "from", "port"}},
      {&sshAcceptedRe(),
       Wrap<3>(MatchSSHAccepted),
       {"Accepted ", "publickey", " for ", "root", " from ", "10.0.0.1", " port ", "22", "pass-word",
        "for"}},
      {&sshInvalidRe(),
       Wrap<2>(MatchSSHInvalid),
       {"Invalid user ", "bob", " from ", "10.0.0.1", " port 22", "from"}},
      {&sudoCmdRe(),
       Wrap<2>(MatchSudoCommand),
       {"USER=", "root", " ; ", ";", "COMMAND=", "/bin/ls -la", "SUDO_USER=", " ;  COMMAND=",
        "USER=root;COMMAND="}},
      {&bindQueryRe(),
       Wrap<4>(MatchBindQuery),
       {"client @", "0x7f3a", " ", "192.0.2.10", "#", "853", " (", "www.example.com", "): ",
        "query: ", "a.example", " IN ", "AAAA", "):", "query"}},
      {&bindFailRe(),
       Wrap<6>(MatchBindFailed),
       {"client @", "0x7f3a", " ", "192.0.2.10", "#", "853", " (", "example.net", "): ",
        "query failed (", "SERVFAIL", ") for ", "broken.example.net", "/IN/", "A", "/IN",
        " at query.c:7215"}},
      {&queueIDRe(), Wrap(MatchQueueID),
       {"ABCDE", "0123456789ABCDEF", ":", "G", "a", "_", "-", " ", "ABCD", "F"}},
      {&postfixIPRe(), Wrap(MatchBracketIPv4),
       {"[", "]", "10", "192", "1", "1234", ".", "192.0.2.1", "[10.0.0.1]"}},
      {&messageIDRe(), Wrap(MatchMessageID),
       {"message-id=<", "abc@example.org", ">", "<", "message-id=", "\n"}},
      {&amavisRe(), Wrap<2>(MatchAmavisClient),
       {"[", "]", "]:", "10", "192", "1", "1234", ".", "192.0.2.1", ":", "25", "[10.0.0.1]:"}},
      {&mailPathRe(), Wrap<2>(MatchMailPath),
       {"<", ">", "->", " -> ", "-", "a@b", "<a@b>", " ", "\t", "<>"}},
      {&subjectRe(), Wrap(MatchSubject),
       {"subject:", " ", "\"", "hello world", "Subject:", "\n", "subject: \""}},
      {&opnsense::unboundQueryRe(), Wrap(opnsense::MatchUnboundQuery),
       {"query:", "reply:", " ", "\t", "a.example.", "query", "reply", "y:", "quer", "repl",
        ":"}},
      {&dhcpAckRe(),
       Wrap<4>(MatchDHCPAck),
       {"DHCPACK on ", "10.0.0.5", " to ", "aa:bb:cc:dd:ee:ff", " (", "laptop", ") via ", "eth0",
        ")", "(", " via "}},
  };
}

// "" when the matcher gives what the expression gives on text, else what
// differs.
std::string Compare(const Subject& s, std::string_view text) {
  const RE2& re = *s.re;
  const int n = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match, which the hand matchers don't return, so group i of a matcher is
  // compared with want[i + 1].
  std::vector<re2::StringPiece> want(n + 1);
  // The search is unanchored and yields the leftmost match, so a matcher that skips an earlier
  // valid start and reports a later one is caught by its groups.
  const bool want_ok = re.Match(base::SP(text), 0, text.size(), RE2::UNANCHORED, want.data(), n + 1);
  Groups got;
  const bool got_ok = s.match(text, got);
  if (want_ok != got_ok) {
    return std::string("verdict: expression ") + (want_ok ? "matches" : "does not match");
  }
  // When both sides reject the text, whatever the matcher left in its groups is ignored.
  if (!want_ok) return "";
  if (static_cast<int>(got.size()) != n) return "group count";
  for (int i = 0; i < n; ++i) {
    const re2::StringPiece& w = want[i + 1];
    const std::string_view g = got[i];
    // Compares addresses, not characters, so equal text from the wrong place fails: in "a a" the
    // two letters are equal strings but lie at offsets 0 and 2. A matcher must therefore return
    // views into the text it was given, and an empty group has to point at the right spot too.
    if (w.data() != g.data() || w.size() != g.size()) {
      return "group " + std::to_string(i + 1) + ": expression \"" + std::string(base::SV(w)) +
             "\" at " + std::to_string(w.data() - text.data()) + ", matcher \"" + std::string(g) +
             "\" at " + std::to_string(g.data() - text.data());
    }
  }
  return "";
}

// Reads the sample lines in binary mode, so that bytes such as a carriage return reach the
// matchers unchanged. Blank lines and lines starting with '#' are skipped, which means no sample
// can itself begin with '#'.
std::vector<std::string> SampleLines() {
  std::ifstream in(std::string(QM_TESTDATA_DIR) + "/parsers/testdata/re_scanner_lines.txt",
                   std::ios::binary);
  // An ASSERT can't be used in a function that returns a value. A missing file is recorded here
  // and gives an empty list, on which the calling test stops.
  EXPECT_TRUE(in) << "missing re_scanner_lines.txt";
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() != '#') out.push_back(line);
  }
  return out;
}

// Texts picked to sit on the edges of the expressions.
const std::vector<std::string> kOddTexts = {
    "",
    "Failed password for invalid user  from 1.2.3.4 port 22",
    "Failed password for invalid user from 1.2.3.4 port 22",
    "Failed password for invalid user invalid user x from a port 1",
    "Failed password for root from a port x Failed password for b from c port 9",
    "Failed password for root from 1.2.3.4 port 22x",
    "Failed password for root\tfrom 1.2.3.4 port 22",
    "Accepted  for x from y port 1 Accepted pass_1 for x from y port 2",
    "Accepted a-b for x from y port 1",
    "Invalid user x from ",
    "Invalid user x from y",
    "USER=root;COMMAND=x",
    "USER=a;b ; COMMAND=c",
    "USER=a;COMMAND=b;COMMAND=c",
    "USER=x USER=y ; COMMAND=z",
    "USER=USER=a;COMMAND=b",
    "USER=a;COMMAND=\nUSER=b ; COMMAND=c",
    "USER=a ;COMMAND=b\nc",
    "USER=a\n;\nCOMMAND=b",
    "USER=a ; COMMAND=",
    "client @x 1.2.3.4#53 (a): query: a IN A",
    "client @x a#b#1 (v): query: a IN A",
    "client @x a#1 (v) (w): query: a IN A",
    "client @x a#1 (v): query:  IN A client @y b#2 (w): query: q IN MX",
    "client @ a#1 (v): query: a IN A",
    "client @x a#1 (): query: a IN A",
    "client @x a#1 (v): query failed (x) for a/b/IN/A",
    "client @x a#1 (v): query failed (x) for /IN/A client @x b#2 (w): query failed (y) for c/IN/TXT",
    "client @x a#1 (v): query failed (x)) for a/IN/A",
    "ABCDE:", "GABCDE: ABCDEF:", "_ABCDE:", "-ABCDE:", "ABCD:", "abcde:", "0ABCDE0:",
    "ABCDE::FFFFF:", "é12345:",
    "[1.2.3.4]", "[1234.1.1.1] [1.2.3.4]", "[1.2.3]", "[[1.2.3.4]", "[1.2.3.4.5]", "[1..2.3]",
    "[1.2.3.4]: [5.6.7.8]:9", "[1.2.3.4]:", "[001.002.003.004]:0",
    "message-id=<>message-id=<a>", "message-id=<a", "message-id=<<>", "message-id=<\n>",
    "<a> -> <b>", "<<a>->< b>", "<>-><b>", "<a>->\t<b>", "<a>-><>", "<a>-><b", "<a>-><b> <c>-><d>",
    "<a<b>-><c>", "<a>-> -><b>", "<a>--><b>", "<a>\v-><b>",
    "subject: \"\" subject: \"x\"", "subject:\n\"x\"", "subject:\"a", "subject: \"a\"\"",
    "subject:\v\"x\"",
    "DHCPACK on a to b (c) via d", "DHCPACK on a to b () via d", "DHCPACK on a to b (c)(d) via e",
    "DHCPACK on a to b (c) via ", "DHCPACK on a to b (c\nd) via e",
    "DHCPACK on DHCPACK on a to b (c) via d",
    "query: a", "reply:\tb", "query:a", "query: ", "y: x", "xquery:  q reply: r", "repl: x",
    "query:\n\vname", "query: \xff\xfe", "query:reply: x",
};

// Long texts where a careless matcher would retry the same long stretch at
// every start; also compared, so they must match the same too.
std::vector<std::string> LongTexts() {
  auto repeat = [](std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.append(piece);
    return s;
  };
  // Most entries repeat an opening and then spoil or cut off the ending. The first is 20000 copies
  // of 15 bytes, 300,000 in all; a matcher that scanned to the end from each start would take
  // about 20000 * 150,000 = 3 billion steps. Nothing here measures time, so such a matcher would
  // show as a very slow run.
  return {
      repeat("client @a b#1 (", 20000) + "): query: x IN",
      repeat("client @a b#1 (v): query failed (x) for a", 5000) + "/IN/",
      repeat("DHCPACK on a to b (", 20000) + ") via",
      repeat("USER=", 50000) + ";COMMAN",
      repeat("query:", 50000),
      repeat("<", 50000) + "x>->",
      repeat("message-id=<", 20000),
      repeat("subject: \"", 20000),
      repeat("[1.2.3.4", 20000) + "]",
      repeat("ABCDE", 50000) + ":",
      repeat("Failed password for a from b port ", 5000),
  };
}

// The array also holds the literal's closing NUL, so draws use sizeof kSpecials - 1 to leave it
// out; NUL bytes have their own case in Mutate. A hex digit placed right after one of the \x
// escapes would become part of that escape.
const char kSpecials[] = " \t\n\r\f\v#()[]<>/:.;=\"\\@-_0159AFaz\xff\x85\xc2";

// Applies one to four random edits, each to the result of the one before. The text is taken by
// value, so the caller's copy stays as it was, and all choices come from rng, so a fixed seed
// repeats the same texts.
std::string Mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& pieces) {
  auto pick = [&rng](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int ops = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < ops; ++k) {
    // May equal s.size(), which for an insertion means appending. The cases that erase or
    // overwrite a byte test for it first.
    const size_t pos = pick(s.size() + 1);
    switch (rng() % 7) {
      case 0:  // insert a special byte
        s.insert(pos, 1, kSpecials[pick(sizeof kSpecials - 1)]);
        break;
      case 1:  // delete a few bytes
        // Near the end fewer bytes go than were drawn, as erase stops at the end of the string.
        if (pos < s.size()) s.erase(pos, 1 + pick(4));
        break;
      case 2:  // replace a byte
        if (pos < s.size()) s[pos] = kSpecials[pick(sizeof kSpecials - 1)];
        break;
      case 3:  // truncate
        // Position 0 empties the text; the edits that may follow all cope with an empty string.
        s.resize(pos);
        break;
      case 4: {  // copy a slice of the text elsewhere
        // Starting at the very end is allowed and gives an empty slice, so this edit may change
        // nothing.
        const size_t from = pick(s.size() + 1);
        const std::string slice = s.substr(from, 1 + pick(40));
        s.insert(pick(s.size() + 1), slice);
        break;
      }
      case 5:  // a NUL byte
        s.insert(pos, 1, '\0');
        break;
      default:  // a piece of the expression
        s.insert(pos, pieces[pick(pieces.size())]);
        break;
    }
  }
  return s;
}

// Builds a text from scratch: half the time from the subject's pieces in order, otherwise as a
// random jumble.
std::string Assemble(std::mt19937& rng, const std::vector<std::string>& pieces) {
  std::string s;
  if (rng() % 2 == 0) {
    // The pieces in order, now and then dropped, swapped or preceded by
    // another: mostly near-matches. Sometimes twice, for a second start.
    const int rounds = rng() % 4 == 0 ? 2 : 1;
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& piece : pieces) {
        // Nine draws in twelve keep the piece as it is. A run of four pieces thus comes through
        // untouched about (3/4)^4 = 32% of the time, while longer expressions match less often and
        // yield more near-misses.
        switch (rng() % 12) {
          case 0: break;
          case 1: s += kCommonPieces[rng() % kCommonPieces.size()]; s += piece; break;
          case 2: s += pieces[rng() % pieces.size()]; break;
          default: s += piece;
        }
      }
    }
    return s;
  }
  // Two to fifteen pieces, about two in three of them from the subject's own list.
  const int n = 2 + static_cast<int>(rng() % 14);
  for (int i = 0; i < n; ++i) {
    const bool own = rng() % 3 != 0;
    const auto& from = own ? pieces : kCommonPieces;
    s += from[rng() % from.size()];
  }
  return s;
}

// Each subject gets all the samples and odd texts, including those meant for other parsers, then
// assembled texts and the long ones. All go through check, which compares and also tallies the
// outcomes.
TEST(HandMatchers, GiveWhatTheirExpressionGives) {
  const std::vector<std::string> samples = SampleLines();
  ASSERT_FALSE(samples.empty());
  const std::vector<std::string> longs = LongTexts();
  for (const Subject& s : Subjects()) {
    SCOPED_TRACE(s.re->pattern());
    // An expression that failed to compile would match nothing, so comparing against it would be
    // meaningless.
    ASSERT_TRUE(s.re->ok()) << s.re->error();
    int failures = 0, matched = 0, missed = 0;
    auto check = [&](const std::string& text) {
      // Returning here also skips the tally below, so once five differences are reported, a low
      // matched or missed count may only be a consequence of them.
      if (failures >= 5) return;  // enough to see the fault
      const std::string diff = Compare(s, text);
      if (!diff.empty()) {
        ++failures;
        ADD_FAILURE() << diff << "\n  text: \"" << text.substr(0, 300) << "\"";
      }
      // Runs the matcher again just for the tally, since Compare returns the difference and not
      // the verdict.
      Groups ignored;
      (s.match(text, ignored) ? matched : missed)++;
    };
    // Seeded anew for each subject, so adding or reordering subjects leaves the random texts of
    // the others unchanged. Adding a sample or odd text does shift the draws that come after it.
    std::mt19937 rng(20240301);
    for (const std::string& t : samples) {
      check(t);
      for (int i = 0; i < 60; ++i) check(Mutate(t, rng, s.pieces));
    }
    for (const std::string& t : kOddTexts) {
      check(t);
      for (int i = 0; i < 20; ++i) check(Mutate(t, rng, s.pieces));
    }
    for (int i = 0; i < 6000; ++i) {
      const std::string t = Assemble(rng, s.pieces);
      check(t);
      check(Mutate(t, rng, s.pieces));
    }
    // Used without mutations, which keeps the number of these costly runs down to one per text and
    // subject.
    for (const std::string& t : longs) check(t);
    // The inputs must reach both outcomes, or the comparison proves little.
    EXPECT_GT(matched, 100);
    EXPECT_GT(missed, 100);
  }
}

// Checks two layers on each text: the fast token reader against the plain one, then the event from
// ParseAuditd against values worked out from the plain tokens.
TEST(HandMatchers, AuditdTokensAsTheFullWalkFindsThem) {
  // "ppid=" contains "pid=" and so tempts a search that ignores where a token starts. The
  // multi-byte blanks, and a lone first byte of one, test where tokens are split.
  const std::vector<std::string> pieces = {
      "pid=", "exe=", "ppid=", "pid=12", "exe=\"/usr/bin/curl\"", " ", "\t", "\v", "\n",
      "\xc2\xa0", "\xe2\x80\x80", "\xe3\x80\x80", "\xc2", "\"", "x", "=", "42"};
  // Some literals are split in two on purpose: in "\xa0" "exe" the first e would otherwise be read
  // as another hex digit of the escape.
  std::vector<std::string> texts = {
      "type=SYSCALL msg=audit(1700000000.1:2): pid=77 comm=\"x\" exe=\"/usr/bin/x\" key=\"k\"",
      "pid=1 pid=2 exe=a exe=\"b\"", "xpid=1 exe=", "pid=9\xc2\xa0" "exe=/bin/sh", "\xc2\xa0pid=5",
      "a\vpid=3", "pid=\xe2\x80\x80" "exe=z"};
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) texts.push_back(Mutate(Assemble(rng, pieces), rng, pieces));
  int with_pid = 0;
  for (const std::string& t : texts) {
    syslog::Message msg;
    msg.AppName = "audit";
    msg.Message = t;
    const AuditdTokens plain = ReadAuditdTokensPlain(t);
    const AuditdTokens fast = ReadAuditdTokens(t);
    // The raw tokens are compared before any conversion, so 7 and 07 count as different although
    // both would give the same number.
    ASSERT_EQ(fast.pid, plain.pid) << t;
    ASSERT_EQ(fast.exe, plain.exe) << t;
    // Without a pid token the event must carry 0, and without an exe token the name "audit", the
    // same text as the AppName set above. Quotes around exe are trimmed, so the first hand-written
    // text expects /usr/bin/x.
    const int64_t want_pid = plain.pid ? atoi(*plain.pid) : 0;
    const std::string want_exe = plain.exe ? std::string(base::Trim(*plain.exe, "\"")) : "audit";
    auto ev = ParseAuditd(msg, base::Time::FromUnix(0), "10.0.0.1");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)->Process.PID, want_pid) << t;
    EXPECT_EQ((*ev)->Process.Name, want_exe) << t;
    with_pid += want_pid != 0;
  }
  // Guards against an empty success: if hardly any text held a usable pid, the comparisons would
  // mostly be of 0 with 0.
  EXPECT_GT(with_pid, 100);
}

}  // namespace
}  // namespace quillmarsh::parsers
