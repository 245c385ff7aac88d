/*
 * Feeds firewall traffic records to ParsePaloAltoTraffic and checks the event that comes back.
 * Records arrive by two routes: named fixture lines go through syslog::Parse first, while texts
 * built in a test are wrapped in a message by TrafficOfText; both then pass through TrafficOf,
 * which unwraps the result. The action and time helpers are also called directly, so a wrong
 * mapping shows up without a whole record around it. Expected creation times depend on the syslog
 * header, because a record with no readable time of its own keeps the header's.
 */
#include "parsers/paloalto.h"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_lines.h"
#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::parsers {
namespace {

using ::testing::ElementsAre;

// Three hours later than the header time TrafficOfText sets, so an event that took its creation
// time from ingestion would fail the comparison.
const base::Time kIngested = base::Time::FromUnix(1709287200);
constexpr std::string_view kPeer = "192.0.2.253";

// A malformed literal records a failure and yields a default Time, so the calling test carries on
// instead of reading an empty result.
base::Time RFC3339(std::string_view s) {
  auto t = base::Time::ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(base::Time());
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. A failed parse
// therefore comes back as null, and callers must assert on the pointer before reading through it.
EventPtr TrafficOf(const syslog::Message& msg) {
  auto ev = ParsePaloAltoTraffic(msg, kIngested, kPeer);
  EXPECT_TRUE(ev.has_value());
  return ev ? std::move(*ev) : nullptr;
}

// The fixed timestamp is what Created must fall back to when the text holds no usable receive
// time. The text is moved in as a std::string, so embedded NUL bytes survive.
EventPtr TrafficOfText(std::string text) {
  syslog::Message msg;
  msg.Timestamp = RFC3339("2024-03-01T07:00:00Z");
  msg.Hostname = "PA-3220";
  msg.Message = std::move(text);
  return TrafficOf(msg);
}

// What one fixture line must yield; the labels map is compared whole.
struct Case {
  // The key of a line in the fixture file, not the log text itself. It also becomes the test's
  // name, so it must be unique among the cases.
  const char* line;
  std::string code, native, name;
  int64_t severity;
  std::string action, outcome;
  std::string src_ip;
  int64_t src_port;
  std::string dst_ip;
  int64_t dst_port;
  std::string rule, protocol, transport;
  const char* created;  // nullptr: the syslog header time
  model::StringMap labels;
};

// Rows are filled by position and must follow the member order of Case. "drop-bad-time" shows that
// an unreadable time costs only the time, since addresses, rule and labels are still expected.
// "short" expects an empty label map, not the three keys with empty values, and the default deny.
const Case kCases[] = {
    {"allow",
     "paloalto.traffic.allow",
     "allow",
     "Palo Alto traffic allowed",
     20,
     "allow",
     "success",
     "10.1.1.20",
     51544,
     "93.184.216.34",
     443,
     "Allow-Web",
     "ssl",
     "tcp",
     "2024-03-01T08:15:00Z",
     {{"source.zone", "trust"}, {"destination.zone", "untrust"}, {"session.id", "34567"}}},
    {"reset-both-reserved-field",
     "paloalto.traffic.reset-both",
     "reset-both",
     "Palo Alto traffic",
     55,
     "reset-both",
     "failure",
     "10.1.1.45",
     49822,
     "198.51.100.80",
     80,
     "Block-Malware-Hosts",
     "web-browsing",
     "tcp",
     "2024-03-01T08:16:10Z",
     {{"source.zone", "trust"}, {"destination.zone", "untrust"}, {"session.id", "40211"}}},
    {"deny-dns",
     "paloalto.traffic.deny",
     "deny",
     "Palo Alto traffic denied",
     55,
     "deny",
     "failure",
     "10.1.1.99",
     53321,
     "8.8.8.8",
     53,
     "Deny-External-DNS",
     "dns",
     "udp",
     "2024-03-01T07:20:00Z",
     {{"source.zone", "trust"}, {"destination.zone", "untrust"}, {"session.id", "50120"}}},
    {"drop-bad-time",
     "paloalto.traffic.drop",
     "drop",
     "Palo Alto traffic",
     55,
     "drop",
     "failure",
     "10.1.1.7",
     0,
     "192.0.2.44",
     0,
     "Guest-Isolation",
     "icmp",
     "icmp",
     nullptr,
     {{"source.zone", "trust"}, {"destination.zone", "untrust"}, {"session.id", "60001"}}},
    {"alert-quoted-rule",
     "paloalto.traffic.alert",
     "alert",
     "Palo Alto traffic",
     30,
     "alert",
     "success",
     "10.1.1.20",
     51544,
     "93.184.216.34",
     443,
     "Allow, Guest \"Wi-Fi\"",
     "dns",
     "tcp",
     "2024-03-01T08:15:00Z",
     {{"source.zone", "trust"}, {"destination.zone", "untrust"}, {"session.id", "34567"}}},
    {"short",
     "paloalto.traffic.deny",
     "deny",
     "Palo Alto traffic denied",
     55,
     "deny",
     "failure",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     nullptr,
     {}},
    {"empty-action",
     "paloalto.traffic.deny",
     "deny",
     "Palo Alto traffic denied",
     55,
     "deny",
     "failure",
     "10.1.1.20",
     51544,
     "93.184.216.34",
     443,
     "Allow-Web",
     "ssl",
     "tcp",
     "2024-03-01T08:15:00Z",
     {{"source.zone", "trust"}, {"destination.zone", "untrust"}, {"session.id", "34567"}}},
};

// Failures name the fixture line rather than dumping the case bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.line; }

class PaloAltoLines : public ::testing::TestWithParam<Case> {};

TEST_P(PaloAltoLines, YieldsTheRecordFields) {
  // Static, so the fixture file is loaded once per process and shared by the parameter instances
  // that run in it.
  static const auto lines = testing::LoadNamedLines("paloalto_traffic.log");
  const Case& c = GetParam();
  auto msg = syslog::Parse(lines.at(c.line));
  ASSERT_TRUE(msg.has_value());
  auto ev = TrafficOf(*msg);
  ASSERT_NE(ev, nullptr);

  EXPECT_EQ(ev->Code, c.code);
  ASSERT_TRUE(ev->SourceEvent.has_value());
  EXPECT_EQ(ev->SourceEvent->SourceKey, "paloalto");
  EXPECT_EQ(ev->SourceEvent->Alias, c.code);
  EXPECT_EQ(ev->SourceEvent->NativeID, c.native);
  EXPECT_EQ(ev->SourceEvent->Provider, "Palo Alto Networks");
  EXPECT_EQ(ev->SourceEvent->Module, "firewall");
  EXPECT_EQ(ev->SourceEvent->Dataset, "panos.traffic");
  EXPECT_EQ(ev->SourceEvent->Name, c.name);
  EXPECT_EQ(ev->Severity, c.severity);
  EXPECT_EQ(ev->Action, c.action);
  EXPECT_EQ(ev->Outcome, c.outcome);
  EXPECT_THAT(ev->Category, ElementsAre("network"));
  EXPECT_EQ(ev->Observer.Vendor, "Palo Alto Networks");
  EXPECT_EQ(ev->Observer.Product, "PAN-OS");
  EXPECT_EQ(ev->Observer.Type, "firewall");
  // Not part of Case: the fixture lines must share this host name, and a new line with another one
  // would fail here.
  EXPECT_EQ(ev->Host.Name, "PA-3220");
  EXPECT_EQ(ev->Source.IP, c.src_ip);
  EXPECT_EQ(ev->Source.Port, c.src_port);
  EXPECT_EQ(ev->Destination.IP, c.dst_ip);
  EXPECT_EQ(ev->Destination.Port, c.dst_port);
  EXPECT_EQ(ev->Rule.Name, c.rule);
  EXPECT_EQ(ev->Rule.ID, "");
  EXPECT_EQ(ev->Network.Protocol, c.protocol);
  EXPECT_EQ(ev->Network.Transport, c.transport);
  EXPECT_EQ(ev->Network.Direction, "");
  EXPECT_EQ(ev->Labels, c.labels);
  // With a null created, the expectation comes from the parsed message itself, so the fixture's
  // header time is not repeated in the table.
  base::Time want = c.created ? RFC3339(c.created) : msg->Timestamp;
  // Comparing the text form makes a failure print readable times and still catches a difference in
  // fractions of a second.
  EXPECT_EQ(ev->Created.RFC3339Nano(), want.RFC3339Nano());
  EXPECT_EQ(ev->Message, msg->Message);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PaloAltoLines, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // gtest does not accept a hyphen in a parameter name, so "deny-dns"
                           // runs as "deny_dns". Two keys that differ only in hyphen against
                           // underscore would collide.
                           std::string n = info.param.line;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

TEST(PaloAltoAction, Table) {
  struct ActionCase {
    // Raw action text, which may carry blanks or capitals. The remaining members are what it must
    // turn into: " ALLOW " gives the action "allow", and blank text counts as "deny".
    const char* in;
    std::string action, outcome, name;
    int64_t severity;
  };
  const ActionCase cases[] = {
      {"allow", "allow", "success", "Palo Alto traffic allowed", 20},
      {" ALLOW ", "allow", "success", "Palo Alto traffic allowed", 20},
      {"alert", "alert", "success", "Palo Alto traffic", 30},
      {"deny", "deny", "failure", "Palo Alto traffic denied", 55},
      {"", "deny", "failure", "Palo Alto traffic denied", 55},
      {"  ", "deny", "failure", "Palo Alto traffic denied", 55},
      {"drop", "drop", "failure", "Palo Alto traffic", 55},
      {"discard", "discard", "failure", "Palo Alto traffic", 55},
      {"block-ip", "block-ip", "failure", "Palo Alto traffic", 55},
      {"sinkhole", "sinkhole", "failure", "Palo Alto traffic", 55},
      {"block-url", "block-url", "failure", "Palo Alto traffic", 55},
      {"reset-both", "reset-both", "failure", "Palo Alto traffic", 55},
      {"random-drop", "random-drop", "failure", "Palo Alto traffic", 55},
      {"Reset-Client", "reset-client", "failure", "Palo Alto traffic", 55},
      {"reset-server", "reset-server", "failure", "Palo Alto traffic", 55},
      // Whole words only.
      {"reset", "reset", "", "Palo Alto traffic", 30},
      {"block-urls", "block-urls", "", "Palo Alto traffic", 30},
      {"allowed", "allowed", "", "Palo Alto traffic", 30},
  };
  for (const auto& c : cases) {
    auto ev = model::NewEvent();
    ev->Outcome = "stale";  // the last row clears it
    applyPaloAltoTrafficAction(*ev, c.in);
    EXPECT_EQ(ev->Action, c.action) << c.in;
    EXPECT_EQ(ev->Outcome, c.outcome) << c.in;
    EXPECT_EQ(ev->Severity, c.severity) << c.in;
    EXPECT_EQ(ev->Code, "paloalto.traffic." + c.action) << c.in;
    ASSERT_TRUE(ev->SourceEvent.has_value());
    // The native ID is the normalised action rather than the raw text, so "Reset-Client" is
    // expected as "reset-client".
    EXPECT_EQ(ev->SourceEvent->NativeID, c.action) << c.in;
    EXPECT_EQ(ev->SourceEvent->Name, c.name) << c.in;
  }
}

TEST(PaloAltoTime, Formats) {
  // The record has no zone, and its clock time is taken as UTC. Blanks around the value are
  // ignored, and a leap day is accepted in a leap year.
  EXPECT_EQ(paloAltoTime("2024/03/01 08:15:00"), RFC3339("2024-03-01T08:15:00Z"));
  EXPECT_EQ(paloAltoTime(" 2024/03/01 23:59:59\t"), RFC3339("2024-03-01T23:59:59Z"));
  EXPECT_EQ(paloAltoTime("2024/02/29 00:00:00"), RFC3339("2024-02-29T00:00:00Z"));
  // Each of these breaks one thing: separators, calendar day, hour, zero padding, trailing text,
  // missing seconds or month. Nothing may be rolled over, so hour 24 must not become the next day.
  for (const char* bad : {"", "2024-03-01 08:15:00", "2023/02/29 00:00:00", "2024/03/01 24:00:00",
                          "2024/03/01T08:15:00", "2024/3/1 08:15:00", "2024/03/01 08:15:00Z",
                          "2024/03/01 08:15", "2024/13/01 08:15:00"}) {
    // A zero time is the failure signal, and the one the parser relies on to keep the header time.
    EXPECT_TRUE(paloAltoTime(bad).IsZero()) << bad;
  }
}

TEST(PaloAltoTraffic, ThirtyBareFieldsAreEnough) {
  // Thirty fields are indexes 0 to 29, so the action sits in the very last one. The filler "x" is
  // neither a time nor a number, which is why the source port must be 0 and Created the header
  // time.
  std::vector<std::string> f(30, "x");
  f[6] = "10.0.0.1";
  f[24] = "8443/tcp";  // leading digits only
  f[28] = "TCP";
  f[29] = "allow";
  std::string line;
  for (const auto& s : f) line += (line.empty() ? "" : ",") + s;
  auto ev = TrafficOfText(line);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "paloalto.traffic.allow");
  EXPECT_EQ(ev->Source.IP, "10.0.0.1");
  EXPECT_EQ(ev->Source.Port, 0);
  EXPECT_EQ(ev->Destination.Port, 8443);
  EXPECT_EQ(ev->Network.Transport, "tcp");
  EXPECT_EQ(ev->Created, RFC3339("2024-03-01T07:00:00Z"));
  // The reserved field is only recognised in front of a receive time: with
  // a 31st field in front of "x", the positions stay where they are.
  auto shifted = TrafficOfText("1," + line);
  ASSERT_NE(shifted, nullptr);
  // The address has moved from index 6 to 7, so index 6 now holds the filler that was at index 5.
  EXPECT_EQ(shifted->Source.IP, "x");
}

TEST(PaloAltoTraffic, HostileInputNeverFails) {
  std::string commas(1 << 20, ',');
  std::string fields;
  while (fields.size() < (1 << 20)) fields += "2024/03/01 08:15:00,";
  // These cover blank, NUL-filled, unclosed and very long texts. Twenty-nine commas make the
  // invalid UTF-8 bytes the thirtieth field, which puts them in the action.
  const std::string inputs[] = {
      "",
      "   ",
      std::string(40, '\0'),
      std::string("a,b\0c,") + std::string(30, ','),
      "\"unterminated," + std::string(40, ','),
      std::string(29, ',') + "\xff\xfe\xc3\x28",
      commas,
      fields,
      std::string(1 << 20, '"'),
  };
  for (const auto& in : inputs) {
    auto ev = TrafficOfText(in);
    ASSERT_NE(ev, nullptr);
    // Only the prefix is pinned, because the action part depends on the odd bytes of the input.
    EXPECT_THAT(ev->Code, ::testing::StartsWith("paloalto.traffic."));
  }
}

TEST(PaloAltoTraffic, UnterminatedQuoteSwallowsTheRest) {
  // A quote that never closes runs to the end, so too few fields remain.
  std::string line =
      "2024/03/01 08:15:00,1,TRAFFIC,end,0,x,10.0.0.1,\"10.0.0.2" + std::string(25, ',') + "allow";
  auto ev = TrafficOfText(line);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "paloalto.traffic.deny");
  // This check tells the two readings apart. The quote leaves 8 fields, under the 30 needed, so
  // the address in the seventh is not used. A split that ignored quotes would find 33 fields and
  // fill it in, yet still give deny, because the thirtieth would be empty.
  EXPECT_EQ(ev->Source.IP, "");
}

}  // namespace
}  // namespace quillmarsh::parsers
