/*
 * Checks the FortiGate traffic parser from both ends: whole records through ParseTraffic, and the
 * steps beneath it (splitting pairs, looking up keys, reading the time, mapping action and fields)
 * called directly. Fixture lines go through syslog::Parse and EventOf, then get compared with a
 * Case field by field; hand-written bodies go through TrafficOf, which supplies a fixed header
 * time. The direct tests build a KV from text or from key and value pairs and apply it to a fresh
 * event, so a failure there points at one step. kIngested and kPeer are shared, so the receipt
 * time and the fallback host are known values throughout.
 */
#include "parsers/fortigate/traffic.h"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture_lines.h"
#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::fortigate {
namespace {

using ::testing::ElementsAre;

// This is 2024-03-01T10:00:00Z. It differs from the 07:00 header time that TrafficOf sets and from
// the times the cases expect in Created, so an event that took its creation time from the moment
// of receipt would be noticed.
const base::Time kIngested = base::Time::FromUnix(1709287200);
// An address that no fixture case expects as host, source or destination, so finding it in an
// event means the peer fallback was used.
constexpr std::string_view kPeer = "192.0.2.254";

// Unreadable text is recorded as a failure and the zero time is returned, so the calling test runs
// on. EXPECT is needed here because the ASSERT macros work only in functions that return void.
base::Time RFC3339(std::string_view s) {
  auto t = base::Time::ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(base::Time());
}

// Returns nullptr when the parser gives no event, after recording the failure. Callers must
// therefore check with ASSERT_NE before they dereference the result.
EventPtr EventOf(const syslog::Message& msg) {
  auto ev = ParseTraffic(msg, kIngested, kPeer);
  EXPECT_TRUE(ev.has_value());
  return ev ? std::move(*ev) : nullptr;
}

// Wraps a bare record in a message whose header time is 07:00. A test that expects that time in
// Created is showing that the record itself gave no usable one. Hostname and Raw stay unset, so
// tests that need them must build their own message.
EventPtr TrafficOf(std::string text) {
  syslog::Message msg;
  msg.Timestamp = RFC3339("2024-03-01T07:00:00Z");
  msg.Message = std::move(text);
  return EventOf(msg);
}

// What one fixture line must yield. Labels are compared as a whole map, so
// a stray label fails the case as well as a missing one.
struct Case {
  // Key into the fixture file and, with dashes turned into underscores, the last part of the
  // test's name. It has to be unique among the cases.
  const char* line;
  // native is the record's own action word in lower case, while code is the name it is mapped to.
  // Both accept and allow, for example, lead to fortigate.traffic.allow.
  std::string code, native, name;
  int64_t severity;
  std::string action, outcome, host;
  std::string src_ip;
  int64_t src_port;
  std::string dst_ip;
  int64_t dst_port;
  // transport holds a name for the known protocol numbers and otherwise the number as text, as
  // with 47 in close-local. direction is empty when no direction can be told.
  std::string transport, protocol, direction, user, rule_id, rule_name;
  const char* created;  // nullptr: the syslog header time
  model::StringMap labels;
};

// Accepted traffic has severity 15, yet accept-threatfeed expects 45 because a feed matched, while
// deny-inbound stays at 55 although it carries a threat score of 30. The no-pairs line has nothing
// to read in its body, so it gets the unparsed code, no labels and the time of the syslog header.
// A new fixture line needs a row here, or nothing checks it.
const Case kCases[] = {
    {"allow-outbound",
     "fortigate.traffic.allow",
     "accept",
     "FortiGate traffic allowed",
     15,
     "allow",
     "success",
     "FGT-HQ",
     "10.1.1.20",
     51544,
     "93.184.216.34",
     443,
     "tcp",
     "HTTPS",
     "outbound",
     "jdoe",
     "12",
     "LAN to Internet",
     "2024-03-01T08:15:00.123456789Z",
     {{"source.hostname", "ws-042"},
      {"device.name", "FGT-HQ"},
      {"device.id", "FGT60F0000000001"},
      {"network.application", "HTTPS.BROWSER"},
      {"session.id", "8123456"},
      {"source.interface", "port2"},
      {"destination.interface", "port1"}}},
    {"deny-inbound",
     "fortigate.traffic.deny",
     "deny",
     "FortiGate traffic denied",
     55,
     "deny",
     "failure",
     "FGT-EDGE",
     "198.51.100.23",
     40111,
     "10.20.0.5",
     53,
     "udp",
     "DNS",
     "inbound",
     "",
     "0",
     "",
     "2024-03-01T09:30:12Z",
     {{"device.name", "FGT-EDGE"},
      {"device.id", "FG100FTK20000001"},
      {"threat.score", "30"},
      {"threat.level", "high"},
      {"session.id", "991"},
      {"source.interface", "wan1"},
      {"destination.interface", "dmz"},
      {"fortigate.msg", "Denied by forward policy check (policy 0)"}}},
    {"close-local",
     "fortigate.traffic.event",
     "close",
     "FortiGate traffic event",
     30,
     "",
     "",
     "FGT-BR2",
     "10.30.0.8",
     138,
     "10.30.0.255",
     138,
     "47",
     "udp/138",
     "",
     "",
     "0",
     "",
     "2024-03-01T10:00:05Z",
     {{"device.name", "FGT-BR2"},
      {"device.id", "FGT40F0000000002"},
      {"session.id", "1200"},
      {"source.interface", "internal"},
      {"destination.interface", "root"}}},
    {"accept-threatfeed",
     "fortigate.traffic.allow",
     "accept",
     "FortiGate traffic allowed",
     45,
     "allow",
     "success",
     "FGT-HQ",
     "10.1.1.77",
     50000,
     "192.0.2.66",
     80,
     "tcp",
     "HTTP",
     "outbound",
     "",
     "12",
     "",
     "2024-03-01T11:00:00.456Z",
     {{"device.name", "FGT-HQ"},
      {"device.id", "FGT60F0000000001"},
      {"dns.question.name", "bad.example.net"},
      {"threat.feed", "Malicious-Domains"},
      {"utm.action", "allow"},
      {"utm.ref", "65500-12345"},
      {"session.id", "4242"},
      {"source.interface", "port2"},
      {"destination.interface", "port1"}}},
    {"no-pairs", "fortigate.traffic.unparsed",
     "",         "FortiGate unparsed traffic",
     50,         "",
     "",         "fgt-hq",
     "",         0,
     "",         0,
     "",         "",
     "",         "",
     "",         "",
     nullptr,    {}},
};

// Failures name the fixture line rather than dumping the case bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.line; }

// One parameter is one Case, so a wrong line fails under its own name and the others still run.
class FortigateLines : public ::testing::TestWithParam<Case> {};

// Runs the same route as a received line: header first, then the record. The constant parts of the
// identity are checked for every case, including the one whose body holds no pairs.
TEST_P(FortigateLines, YieldsTheRecordFields) {
  // Static, so the fixture file is loaded once for the whole run instead of once per case. The
  // cases only read from it.
  static const auto lines = testing::LoadNamedLines("fortigate_traffic.log");
  const Case& c = GetParam();
  auto msg = syslog::Parse(lines.at(c.line));
  // The message is dereferenced just below, so the test has to stop here if the header could not
  // be read.
  ASSERT_TRUE(msg.has_value());
  auto ev = EventOf(*msg);
  ASSERT_NE(ev, nullptr);

  EXPECT_EQ(ev->Code, c.code);
  // SourceEvent is optional; without this stop the lines below would dereference an empty one.
  ASSERT_TRUE(ev->SourceEvent.has_value());
  EXPECT_EQ(ev->SourceEvent->SourceKey, "fortigate");
  EXPECT_EQ(ev->SourceEvent->Alias, c.code);
  EXPECT_EQ(ev->SourceEvent->NativeID, c.native);
  EXPECT_EQ(ev->SourceEvent->Provider, "Fortinet");
  EXPECT_EQ(ev->SourceEvent->Module, "firewall");
  EXPECT_EQ(ev->SourceEvent->Dataset, "fortigate.traffic");
  EXPECT_EQ(ev->SourceEvent->Name, c.name);
  EXPECT_EQ(ev->Severity, c.severity);
  EXPECT_EQ(ev->Action, c.action);
  EXPECT_EQ(ev->Outcome, c.outcome);
  EXPECT_THAT(ev->Category, ElementsAre("network"));
  EXPECT_EQ(ev->Observer.Vendor, "Fortinet");
  EXPECT_EQ(ev->Observer.Product, "FortiGate");
  EXPECT_EQ(ev->Observer.Type, "firewall");
  EXPECT_EQ(ev->Host.Name, c.host);
  // The peer address is handed to the parser, but it must not turn up as the host's IP.
  EXPECT_EQ(ev->Host.IP, "");
  EXPECT_EQ(ev->Process.Name, "") << "the FortiGate base event sets no process";
  EXPECT_EQ(ev->Source.IP, c.src_ip);
  EXPECT_EQ(ev->Source.Port, c.src_port);
  EXPECT_EQ(ev->Destination.IP, c.dst_ip);
  EXPECT_EQ(ev->Destination.Port, c.dst_port);
  EXPECT_EQ(ev->Network.Transport, c.transport);
  EXPECT_EQ(ev->Network.Protocol, c.protocol);
  EXPECT_EQ(ev->Network.Direction, c.direction);
  EXPECT_EQ(ev->User.Name, c.user);
  EXPECT_EQ(ev->Rule.ID, c.rule_id);
  EXPECT_EQ(ev->Rule.Name, c.rule_name);
  EXPECT_EQ(ev->Labels, c.labels);
  // With no expected time in the case, Created must equal the header time that syslog::Parse
  // found, which keeps the expectation tied to the fixture line.
  base::Time want = c.created ? RFC3339(c.created) : msg->Timestamp;
  // Compared as text so that a failure prints both times readably, down to fractions such as
  // .123456789.
  EXPECT_EQ(ev->Created.RFC3339Nano(), want.RFC3339Nano());
  EXPECT_EQ(ev->Ingested, kIngested);
  // Message, Raw and PRI must come through exactly as the syslog reader delivered them, whatever
  // was taken out of the body.
  EXPECT_EQ(ev->Message, msg->Message);
  EXPECT_EQ(ev->Raw, msg->Raw);
  EXPECT_EQ(ev->SyslogPRI, msg->PRI);
}

// The generator turns each case into a test name such as
// Fixtures/FortigateLines.YieldsTheRecordFields/allow_outbound.
INSTANTIATE_TEST_SUITE_P(Fixtures, FortigateLines, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.line;
                           for (char& ch : n) {
                             // Test names may hold only letters, digits and underscores, so dashes
                             // have to go. Two lines that differ only in dash against underscore
                             // would end up with the same name, which the framework rejects.
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// Calls baseEvent directly to see the host rule without a record, whose devname could replace the
// name.
TEST(FortigateBaseEvent, TrimsTheHeaderHostAndFallsBackToThePeer) {
  syslog::Message msg;
  msg.Hostname = "  fgt-core \t";
  // Set so that the empty Process.Name below means something: the app name is present and still
  // not copied.
  msg.AppName = "fortigate";
  EXPECT_EQ(baseEvent(msg, kIngested, kPeer)->Host.Name, "fgt-core");
  EXPECT_EQ(baseEvent(msg, kIngested, kPeer)->Process.Name, "");
  // Blanks alone count as no name, because trimming happens before the test for empty.
  msg.Hostname = "   ";
  EXPECT_EQ(baseEvent(msg, kIngested, kPeer)->Host.Name, kPeer);
}

// Feeds parseKV raw text and then looks at every known field, not just the expected ones, so a
// value that lands in the wrong place is caught too.
TEST(FortigateParseKV, QuotesAndRepeats) {
  struct KVCase {
    const char* text;
    bool any;  // some pair, read or not
    std::vector<std::pair<Field, std::string>> want;  // every other field is ""
  };
  // In the row with doubled quotes, msg opens at the first quote and closes at the second, so its
  // value is empty; the leftover word has no equals sign and is passed over, and app=1 is still
  // read. In the row with deny and accept the later pair replaces the earlier one.
  const KVCase cases[] = {
      {R"(devname="FGT HQ" srcip=10.0.0.1)",
       true,
       {{Field::kDevname, "FGT HQ"}, {Field::kSrcip, "10.0.0.1"}}},
      // A value that opens a quote but never closes it keeps the quote.
      {R"(devname="FGT-HQ srcip=10.0.0.1)",
       true,
       {{Field::kDevname, "\"FGT-HQ"}, {Field::kSrcip, "10.0.0.1"}}},
      // A quoted value ends at the next quote; quotes inside a bare value stay.
      {R"(msg=""quoted"" app=1)", true, {{Field::kApp, "1"}, {Field::kMsg, ""}}},
      {R"(msg=x"y")", true, {{Field::kMsg, "x\"y\""}}},
      {R"(msg="" app=")", true, {{Field::kApp, "\""}, {Field::kMsg, ""}}},
      {R"(action=deny action=accept)", true, {{Field::kAction, "accept"}}},
      // Unread keys, near misses of read ones included, are no field.
      {R"(logid=13 Action=deny actions=deny srcintfroles=lan dat=x)", true, {}},
      {R"(srcintf=port2 srcintfrole=lan)",
       true,
       {{Field::kSrcintf, "port2"}, {Field::kSrcintfrole, "lan"}}},
      {R"(Key_1=  x)", false, {}},  // "=" followed by blanks is no pair
      {"no pairs here", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    KV kv = parseKV(c.text);
    // empty() tells whether any pair was seen, not whether a known field was filled. The row
    // starting with logid=13 has no known key, yet its KV is not empty; ParseTraffic's unparsed
    // code depends on that kind of difference being kept.
    EXPECT_EQ(kv.empty(), !c.any) << c.text;
    // kCount is the end marker of the enumeration, so a field added before it is covered here
    // without a change.
    for (size_t f = 0; f < static_cast<size_t>(Field::kCount); ++f) {
      // Starts empty, so a field the case does not list is required to read as an empty string.
      std::string want;
      for (const auto& [field, v] : c.want) {
        if (static_cast<size_t>(field) == f) want = v;
      }
      EXPECT_EQ(kv[static_cast<Field>(f)], want) << c.text << " field " << f;
    }
  }
}

// Checks the key lookup alone: a key must match in full and in exact case.
TEST(FortigateKV, KeyNamesAndNearMisses) {
  // A sample that includes short and long names, and pairs where one key is the beginning of
  // another: srcintf and srcintfrole must give different fields.
  const std::pair<const char*, Field> named[] = {
      {"date", Field::kDate},           {"eventtime", Field::kEventtime},
      {"app", Field::kApp},             {"msg", Field::kMsg},
      {"srcintf", Field::kSrcintf},     {"srcintfrole", Field::kSrcintfrole},
      {"dstintfrole", Field::kDstintfrole}, {"policyname", Field::kPolicyname},
      {"threatfeed", Field::kThreatfeed}, {"utmref", Field::kUtmref},
  };
  for (const auto& [key, field] : named) {
    auto f = fieldOf(key);
    ASSERT_TRUE(f.has_value()) << key;
    EXPECT_EQ(*f, field) << key;
  }
  // Each entry comes close in one way: a letter short (srcintfrol), a letter long (dates), another
  // case (Date), or the right length with a wrong last letter (srcintfrolx). A lookup that goes by
  // length or by the first letters alone would accept some of them.
  const char* unread[] = {"",      "a",         "ap",         "Date",  "dates",       "dte",
                          "apps",  "srcintfs",  "srcintfrol", "x",     "srcintfroles", "sr",
                          "tz",    "logid",     "dstcountry", "poluuid", "srcintfrolee",
                          "srcintfrolx", "srcintfrole_with_tail"};
  for (const char* key : unread) EXPECT_FALSE(fieldOf(key).has_value()) << key;
}

// Records far larger than any real one keep the last value of a read key
// however many other pairs surround it.
TEST(FortigateKV, LargeRecordsKeepTheLastValue) {
  // The filler keys run from k0 to k999 and none is a known field, so they only take up room
  // around the srcip pairs.
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "k" + std::to_string(i) + "=v" + std::to_string(i) + " ";
    if (i % 100 == 0) text += "srcip=10.0.0." + std::to_string(i / 100) + " ";
  }
  const KV kv = parseKV(text);
  EXPECT_FALSE(kv.empty());
  EXPECT_EQ(kv[Field::kSrcip], "10.0.0.9");
  // A field that never occurs must stay empty, even among a thousand unknown pairs.
  EXPECT_EQ(kv[Field::kDstip], "");
}

// eventtime carries no unit, so its size decides: 10 digits are read as seconds, 13 as
// milliseconds, 16 as microseconds and 19 as nanoseconds. When it is unusable, date and time are
// tried together, and then the fallback.
TEST(FortigateEventTime, UnitFollowsTheSize) {
  // No row expects this instant from its record, so getting it back proves that the fallback was
  // taken.
  const base::Time fallback = RFC3339("2024-01-01T00:00:00Z");
  struct TimeCase {
    const char* record;
    const char* want;  // nullptr: the fallback
  };
  // The rows 1000000000, 1000000000000 and so on are the smallest numbers of their length and must
  // all give the same instant, which pins the borders between units. Zero, negative, non-decimal
  // and overflowing numbers are refused. For date and time both parts are needed in exact shape:
  // 8:15:00 lacks a digit, 2024-02-30 is no day, and the quoted rows have the right joined length
  // with characters in the wrong places.
  const TimeCase cases[] = {
      {"eventtime=1700000000", "2023-11-14T22:13:20Z"},
      {"eventtime=1700000000123", "2023-11-14T22:13:20.123Z"},
      {"eventtime=1700000000123456", "2023-11-14T22:13:20.123456Z"},
      // FortiOS 6.2+ nanoseconds.
      {"eventtime=1700000000123456789", "2023-11-14T22:13:20.123456789Z"},
      {"eventtime=1000000000", "2001-09-09T01:46:40Z"},
      {"eventtime=1000000000000", "2001-09-09T01:46:40Z"},
      {"eventtime=1000000000000000", "2001-09-09T01:46:40Z"},
      {"eventtime=1000000000000000000", "2001-09-09T01:46:40Z"},
      {"eventtime=+1700000000", "2023-11-14T22:13:20Z"},
      {"eventtime=0", nullptr},
      {"eventtime=-1700000000", nullptr},
      {"eventtime=17e8", nullptr},
      {"eventtime=99999999999999999999", nullptr},  // beyond 64 bits
      {"date=2024-03-01 time=08:15:00", "2024-03-01T08:15:00Z"},
      {"eventtime=abc date=2024-03-01 time=08:15:00",
       "2024-03-01T08:15:00Z"},
      {"date=2024-03-01", nullptr},
      {"time=08:15:00", nullptr},
      {"date=2024-02-30 time=08:15:00", nullptr},
      {"date=2024-03-01 time=8:15:00", nullptr},
      {"date=2024/03/01 time=08:15:00", nullptr},
      {"date=2024-03-01 time=08:15:00Z", nullptr},
      // Joined, these are 19 bytes too, with the blank inside the clock.
      {R"(date="2024-03-01 08" time="15:00")", nullptr},
      {R"(date="2024-03-01 08:15" time=00)", nullptr},
      {R"(date=2024-03-0 time=" 08:15:00")", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    base::Time got = fortigateEventTime(parseKV(c.record), fallback);
    base::Time want = c.want ? RFC3339(c.want) : fallback;
    std::string what = c.record;
    EXPECT_EQ(got, want) << what;
    // Checked apart from the instant, because the result must also be held in UTC.
    EXPECT_EQ(got.Offset(), 0) << what;
  }
}

// Calls ParseTraffic itself, since TrafficOf would supply a header time.
TEST(FortigateEventTime, ZeroHeaderTimeLeavesCreatedZero) {
  // No eventtime, no date: the fallback is the header time, here the zero
  // time, which must not be mistaken for a reading.
  syslog::Message msg;
  msg.Message = "action=accept srcip=10.0.0.1";
  auto ev = ParseTraffic(msg, kIngested, kPeer);
  ASSERT_TRUE(ev.has_value());
  // Zero is passed on as it is; the receipt time kIngested must not be put in its place.
  EXPECT_TRUE((*ev)->Created.IsZero());
}

// Applies the action step to a KV built from key names, so values such as one with a leading blank
// reach it unchanged by the text splitter.
TEST(FortigateAction, Table) {
  struct ActionCase {
    KV kv;
    std::string code, native, action, outcome;
    int64_t severity;
  };
  // The action is compared without regard to case and stored in lower case, but it is not trimmed:
  // " accept" matches nothing and becomes a plain event. Base severities are 15 for allowed, 55
  // for denied and 30 for the rest. A filled crscore or threatfeed lifts the severity to 45 but
  // never lowers it, so close goes from 30 to 45 while deny stays at 55. An empty crscore counts
  // as none.
  const ActionCase cases[] = {
      {{{"action", "ACCEPT"}}, "fortigate.traffic.allow", "accept", "allow", "success", 15},
      {{{"action", "allow"}}, "fortigate.traffic.allow", "allow", "allow", "success", 15},
      {{{"action", "Deny"}}, "fortigate.traffic.deny", "deny", "deny", "failure", 55},
      {{{"action", "drop"}}, "fortigate.traffic.deny", "drop", "deny", "failure", 55},
      {{{"action", "block"}}, "fortigate.traffic.deny", "block", "deny", "failure", 55},
      {{{"action", "close"}}, "fortigate.traffic.event", "close", "", "", 30},
      {{{"action", "close"}, {"crscore", "5"}}, "fortigate.traffic.event", "close", "", "", 45},
      {{{"action", "accept"}, {"threatfeed", "x"}},
       "fortigate.traffic.allow",
       "accept",
       "allow",
       "success",
       45},
      {{{"action", "deny"}, {"crscore", "50"}},
       "fortigate.traffic.deny",
       "deny",
       "deny",
       "failure",
       55},
      {{{"action", "accept"}, {"crscore", ""}},
       "fortigate.traffic.allow",
       "accept",
       "allow",
       "success",
       15},
      {{{"action", " accept"}}, "fortigate.traffic.event", " accept", "", "", 30},
      {{}, "fortigate.traffic.event", "", "", "", 30},
  };
  for (const auto& c : cases) {
    // A fresh event per row, so nothing set by the previous action can hide a field that was not
    // assigned.
    auto ev = model::NewEvent();
    applyTrafficAction(*ev, c.kv);
    std::string what = c.code + "/" + c.native;
    EXPECT_EQ(ev->Code, c.code) << what;
    ASSERT_TRUE(ev->SourceEvent.has_value());
    EXPECT_EQ(ev->SourceEvent->NativeID, c.native) << what;
    EXPECT_EQ(ev->Action, c.action) << what;
    EXPECT_EQ(ev->Outcome, c.outcome) << what;
    EXPECT_EQ(ev->Severity, c.severity) << what;
  }
}

// Unlike most fields, these two are written even when the record has no value for them.
TEST(FortigateFields, TransportAndProtocolAreAlwaysAssigned) {
  struct ProtoCase {
    KV kv;
    std::string transport, protocol;
  };
  // Numbers are matched as text: 6 is tcp, but 06 is unknown and passes through as 06. The last
  // row has no pairs and must clear both fields.
  const ProtoCase cases[] = {
      {{{"proto", "1"}}, "icmp", ""}, {{{"proto", "6"}, {"service", "HTTPS"}}, "tcp", "HTTPS"},
      {{{"proto", "17"}}, "udp", ""}, {{{"proto", "47"}}, "47", ""},
      {{{"proto", "06"}}, "06", ""},  {{}, "", ""},
  };
  for (const auto& c : cases) {
    auto ev = model::NewEvent();
    // Old content makes the difference visible between a field that was set to empty and one that
    // was left alone.
    ev->Network.Transport = "stale";
    ev->Network.Protocol = "stale";
    applyTrafficFields(*ev, c.kv);
    EXPECT_EQ(ev->Network.Transport, c.transport);
    EXPECT_EQ(ev->Network.Protocol, c.protocol);
  }
}

// The counterpart to transport and protocol: here a key that is present with an empty value must
// not wipe out what the header already gave.
TEST(FortigateFields, EmptyValuesLeaveTargetsAlone) {
  auto ev = model::NewEvent();
  ev->Host.Name = "header-host";
  // An empty srcport keeps this 7, whereas a filled one that is no number sets the port to 0, as
  // the next test shows.
  ev->Source.Port = 7;
  applyTrafficFields(*ev, KV{{"devname", ""}, {"srcport", ""}, {"srcuser", ""}, {"msg", ""}});
  EXPECT_EQ(ev->Host.Name, "header-host");
  EXPECT_EQ(ev->Source.Port, 7);
  EXPECT_EQ(ev->User.Name, "");
  // An empty msg must not create a label with an empty value.
  EXPECT_TRUE(ev->Labels.empty());
}

TEST(FortigateFields, PortsThatAreNotNumbersGiveZero) {
  auto ev = model::NewEvent();
  // The blanks around 8443 are trimmed, but 4x is refused as a whole rather than read as 4.
  applyTrafficFields(*ev, KV{{"srcport", "4x"}, {"dstport", " 8443 "}});
  EXPECT_EQ(ev->Source.Port, 0);
  EXPECT_EQ(ev->Destination.Port, 8443);
}

TEST(FortigateDirection, OnlyForwardTrafficBetweenKnownRoles) {
  struct DirCase {
    const char* subtype;
    const char* src;
    const char* dst;
    const char* want;
  };
  // lan, dmz and internal are inside, wan and internet outside. Inside to outside is outbound and
  // the reverse is inbound; two roles on the same side, or an unknown or empty one, give no
  // direction. Roles are trimmed and compared without case, which the subtype is not.
  const DirCase cases[] = {
      {"forward", "lan", "wan", "outbound"},
      {"forward", "dmz", "internet", "outbound"},
      {"forward", " Internal ", "WAN", "outbound"},
      {"forward", "wan", "lan", "inbound"},
      {"forward", "internet", "dmz", "inbound"},
      {"forward", "lan", "dmz", ""},
      {"forward", "wan", "wan", ""},
      {"forward", "undefined", "wan", ""},
      {"forward", "", "wan", ""},
      {"local", "lan", "wan", ""},
      {"Forward", "lan", "wan", ""},  // the subtype is compared exactly
  };
  for (const auto& c : cases) {
    auto ev = model::NewEvent();
    applyTrafficFields(*ev,
                       KV{{"subtype", c.subtype}, {"srcintfrole", c.src}, {"dstintfrole", c.dst}});
    EXPECT_EQ(ev->Network.Direction, c.want) << c.subtype << " " << c.src << " " << c.dst;
  }
  // The helper sees only the roles; the test for the forward subtype is made before it, in
  // applyTrafficFields.
  EXPECT_EQ(fortigateForwardDirection("lan", "wan"), "outbound");
  EXPECT_EQ(fortigateForwardDirection("wan", ""), "");
}

// This is the parser's own atoi. The C library function of that name would read 443/tcp as 443;
// here the entire trimmed text has to be a number, or the result is 0.
TEST(FortigateAtoi, SignedTrimmedOrZero) {
  EXPECT_EQ(atoi("443"), 443);
  EXPECT_EQ(atoi(" 443\t"), 443);
  EXPECT_EQ(atoi("-1"), -1);
  EXPECT_EQ(atoi("+80"), 80);
  EXPECT_EQ(atoi("443/tcp"), 0);
  EXPECT_EQ(atoi(""), 0);
  // Too large for 64 bits, and the answer is 0, not the largest value.
  EXPECT_EQ(atoi("99999999999999999999"), 0);
}

// The record is taken to begin at its date key, so pairs placed in front of it do not count.
TEST(FortigateTraffic, TextBeforeTheFirstDateKeyIsDropped) {
  auto ev = TrafficOf("devname=prefix-dev logver=700 date=2024-03-01 time=08:15:00 action=deny");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "fortigate.traffic.deny");
  // devname stood before date= and was cut away, so its label must be absent.
  EXPECT_EQ(ev->Labels.count("device.name"), 0u);
  EXPECT_EQ(ev->Created, RFC3339("2024-03-01T08:15:00Z"));
}

TEST(FortigateTraffic, CutHappensInsideALongerKeyToo) {
  // "fwupdate=" holds "date=": everything before it, srcip included, is gone,
  // and the record now has date=ok, which does not read as a time.
  auto ev = TrafficOf("srcip=10.9.9.9 fwupdate=ok action=accept");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Source.IP, "");
  // The pairs after the cut are still read.
  EXPECT_EQ(ev->Code, "fortigate.traffic.allow");
  // With date=ok and no time key the fallback applies, which is the 07:00 header time from
  // TrafficOf.
  EXPECT_EQ(ev->Created, RFC3339("2024-03-01T07:00:00Z"));
}

TEST(FortigateTraffic, HostileInputNeverFails) {
  std::string huge;
  // Fills a mebibyte with 50 unknown keys repeated over and over, so there are very many pairs but
  // no known field.
  for (int i = 0; huge.size() < (1 << 20); ++i) huge += "k" + std::to_string(i % 50) + "=v ";
  // The string with a NUL is given its length of 29, since building it from a plain literal would
  // stop at the NUL. The two long runs of one character hold no usable pair, and the two eventtime
  // values are the largest signed 64-bit number and the one after it.
  const std::string inputs[] = {
      "",
      "   ",
      std::string("action=acc\0ept srcip=10.0.0.1", 29),
      "action=\xff\xfe srcip=\xc3\x28 devname=\"\xe2\x82\"",
      "devname=\"unterminated srcip=1.2.3.4",
      std::string(1 << 20, '='),
      std::string(1 << 20, '"'),
      huge,
      "eventtime=9223372036854775807 action=accept",
      "eventtime=9223372036854775808 action=accept",
  };
  for (const auto& in : inputs) {
    auto ev = TrafficOf(in);
    ASSERT_NE(ev, nullptr);
    // Only the family of the code is required, because the inputs differ in whether they contain
    // pairs and a known action.
    EXPECT_THAT(ev->Code, ::testing::StartsWith("fortigate.traffic."));
  }
  // A NUL is no white space: it stays inside the value, which then names no
  // known action.
  auto ev = TrafficOf(std::string("action=acc\0ept", 14));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "fortigate.traffic.event");
  // The length 7 keeps the NUL in the expected value; without it the comparison would be with acc
  // alone.
  EXPECT_EQ(ev->SourceEvent->NativeID, std::string("acc\0ept", 7));
}

}  // namespace
}  // namespace quillmarsh::parsers::fortigate
