/*
 * Feeds raw syslog lines to Parse and checks the message it returns: the recognised format, the
 * priority split, the header fields, the body and the timestamp. Lines that fit none of the header
 * forms still succeed as "unknown", and input of white space alone is the error ErrEmpty. The
 * fixture fixes the process time zone around each test, since stamps without a year or zone are
 * completed from the local clock.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "syslog/message.h"

namespace quillmarsh::syslog {
namespace {

class ParseTest : public ::testing::Test {
 protected:
  // Classic BSD stamps are read in the machine's zone; pin it.
  void SetUp() override {
    // The variable must be set before the reload, which makes the time library pick up the new
    // zone.
    setenv("TZ", "Europe/Berlin", 1);
    quillmarsh::base::ReloadLocalZone();
  }
  void TearDown() override {
    // Reloading after the unset keeps Berlin from leaking into later tests in the same process.
    unsetenv("TZ");
    quillmarsh::base::ReloadLocalZone();
  }
};

TEST_F(ParseTest, HeaderForms) {
  struct Case {
    std::string line;
    std::string format;
    int64_t pri, facility, severity, version;
    std::string host, app, procid, msgid, body;
  };
  // Facility is PRI / 8 and severity PRI % 8, so 165 gives 20 and 5, and the out-of-range 999
  // still gives 124 and 7. A numeric pid loses its leading zeros, and pid 0 becomes empty. A lone
  // "-" for structured data is dropped when a body follows but is itself the body when nothing
  // does. An unknown line keeps its whole text, "<13>" included, with PRI 0.
  const Case cases[] = {
      {"<34>1 2003-10-11T22:14:15.003Z host1 su - ID47 - 'su root' failed", "rfc5424", 34, 4, 2,
       1, "host1", "su", "-", "ID47", "'su root' failed"},
      {"<165>1 2003-08-24T05:14:15.000003-07:00 h app 8710 - [meta seq=1] body", "rfc5424", 165,
       20, 5, 1, "h", "app", "8710", "-", "[meta seq=1] body"},
      {"<999>1 - - - - - x", "rfc5424", 999, 124, 7, 1, "-", "-", "-", "-", "x"},
      {"<14>1 2024-01-01T00:00:00Z h a p m -", "rfc5424", 14, 1, 6, 1, "h", "a", "p", "m", "-"},
      {"<13>Feb  5 17:32:18 10.0.0.99 myapp[0123]: hello", "rfc3164", 13, 1, 5, 0, "10.0.0.99",
       "myapp", "123", "", "hello"},
      {"<13>Feb  5 17:32:18 host hello world", "rfc3164", 13, 1, 5, 0, "host", "", "", "",
       "hello world"},
      {"<13>Feb 5 17:32:18 host app[0]: x", "rfc3164", 13, 1, 5, 0, "host", "app", "", "", "x"},
      {"<38>2024-03-01T10:00:00.25+01:00 gw sshd[99]: Accepted", "rfc3164", 38, 4, 6, 0, "gw",
       "sshd", "99", "", "Accepted"},
      {"<189>date=2024-03-01 time=10:00:00 devname=fw1 type=traffic", "fortigate", 189, 23, 5, 0,
       "", "", "", "", "devname=fw1 type=traffic"},
      {"hello", "unknown", 0, 0, 0, 0, "", "", "", "", "hello"},
      {"<13>line\nwith feed", "unknown", 0, 0, 0, 0, "", "", "", "", "<13>line\nwith feed"},
      {"  \t<13>Feb  5 17:32:18 h a: b \r\n", "rfc3164", 13, 1, 5, 0, "h", "a", "", "", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = Parse(c.line);
    // Stops here on an error, because the checks below dereference the result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Format, c.format);
    EXPECT_EQ(m->PRI, c.pri);
    EXPECT_EQ(m->Facility, c.facility);
    EXPECT_EQ(m->Severity, c.severity);
    EXPECT_EQ(m->Version, c.version);
    EXPECT_EQ(m->Hostname, c.host);
    EXPECT_EQ(m->AppName, c.app);
    EXPECT_EQ(m->ProcID, c.procid);
    EXPECT_EQ(m->MsgID, c.msgid);
    EXPECT_EQ(m->Message, c.body);
  }
}

TEST_F(ParseTest, Times) {
  auto m = Parse("<34>1 2003-10-11T22:14:15.003Z host1 su - ID47 - x");
  EXPECT_EQ(m->Timestamp.RFC3339Nano(), "2003-10-11T22:14:15.003Z");

  m = Parse("<38>2024-03-01T10:00:00.25+01:00 gw sshd[99]: Accepted");
  EXPECT_EQ(m->Timestamp.RFC3339Nano(), "2024-03-01T10:00:00.25+01:00");

  m = Parse("<189>date=2024-03-01 time=10:00:00 devname=fw1 type=traffic");
  // This form carries no zone and is read as UTC, not as the pinned local zone.
  EXPECT_EQ(m->Timestamp.RFC3339Nano(), "2024-03-01T10:00:00Z");

  m = Parse("hello");
  EXPECT_TRUE(m->Timestamp.IsZero());

  // A classic stamp takes the local year and zone.
  int64_t year = base::Time::Now().Local().ToCivil().year;
  // July falls in Berlin's summer time, so the offset expected below is 2 * 3600 = 7200 seconds.
  m = Parse("<13>Jul  5 17:32:18 10.0.0.99 myapp[0123]: hello");
  base::Civil c = m->Timestamp.ToCivil();
  EXPECT_EQ(c.year, year);
  EXPECT_EQ(c.month, 7);
  EXPECT_EQ(c.day, 5);
  EXPECT_EQ(c.hour, 17);
  EXPECT_EQ(m->Timestamp.Offset(), 7200);
  m = Parse("<13>feb 5 17:32:18 h x");
  EXPECT_EQ(m->Timestamp.ToCivil().month, 2);
}

// The header still matches in each line; only the stamp is unusable, for example month 13 or no
// zone.
TEST_F(ParseTest, UnreadableTimesFallBackToNow) {
  for (const char* line : {"<13>2024-03-01T10:00:00 host app: x",
                           "<13>Foo  5 17:32:18 host app: x",
                           "<13>Feb\t5 17:32:18 host app: x",
                           "<14>1 - h a p m - x",
                           "<189>date=2024-13-01 time=10:00:00 devname=fw1"}) {
    SCOPED_TRACE(line);
    base::Time before = base::Time::Now();
    auto m = Parse(line);
    ASSERT_TRUE(m);
    EXPECT_NE(m->Format, "unknown");
    EXPECT_GE(m->Timestamp, before);
    // Offset 0 shows the fallback is in UTC; Berlin would give 3600 or 7200.
    EXPECT_EQ(m->Timestamp.Offset(), 0);
  }
}

TEST_F(ParseTest, LeapDayRollsOverInCommonYear) {
  int64_t year = base::Time::Now().Local().ToCivil().year;
  auto m = Parse("<13>Feb 29 12:00:00 h x");
  base::Civil c = m->Timestamp.ToCivil();
  bool leap = base::IsLeapYear(year);
  // In a common year day 29 of February normalises to 1 March.
  EXPECT_EQ(c.month, leap ? 2 : 3);
  EXPECT_EQ(c.day, leap ? 29 : 1);
}

TEST_F(ParseTest, EmptyAndHostileInput) {
  // The last entry is U+3000, the ideographic space, in UTF-8, so trimming covers more than ASCII
  // white space.
  for (const char* line : {"", "   ", "\t\r\n", "\xe3\x80\x80"}) {
    auto m = Parse(line);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrEmpty));
    EXPECT_EQ(m.error().message(), "empty syslog message");
  }
  std::string big(1 << 20, 'a');
  big = "<13>Feb  5 17:32:18 host app: " + big;
  auto m = Parse(big);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message.size(), size_t{1} << 20);

  // Invalid UTF-8 and NUL bytes stay inside the body; the header still reads.
  std::string odd = std::string("<13>Feb  5 17:32:18 host app: a\xff\xfe") + '\0' + "b";
  m = Parse(odd);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Format, "rfc3164");
  // The NUL is appended as a char because a string built from a literal would end at it.
  EXPECT_EQ(m->Message, std::string("a\xff\xfe") + '\0' + "b");
}

}  // namespace
}  // namespace quillmarsh::syslog
