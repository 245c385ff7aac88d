/*
 * Runs OPNsense log text through six parsers and checks the events they return. The table-driven
 * suite looks up a named line in a fixture file, parses its syslog header, hands the message to
 * the parser in the table row and compares the event with that row. The other tests mostly build a
 * message directly from body text, so that edge cases in wording, JSON, CSV and raw bytes reach a
 * parser without passing the header parser. Two CSV helpers and the base event builder are also
 * called on their own. A fixed ingest time and peer address serve throughout, which lets events be
 * compared for exact equality.
 */
#include "parsers/opnsense/opnsense.h"

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_lines.h"
#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::opnsense {
namespace {

using ::testing::ElementsAreArray;

// A constant instead of the clock, so the Ingested field can be compared exactly.
const base::Time kIngested = base::Time::FromUnix(1709287200);
constexpr std::string_view kPeer = "192.0.2.1";

// Unwraps the parser's optional result. The check is an EXPECT because gtest's fatal ASSERT macros
// only work in functions returning void. A missing event is therefore recorded as a failure and
// comes back as nullptr, and callers must test for null before they dereference it.
EventPtr EventOf(Parser p, const syslog::Message& msg) {
  auto ev = p(msg, kIngested, kPeer);
  EXPECT_TRUE(ev.has_value());
  return ev ? std::move(*ev) : nullptr;
}

// Sets just the host name and body, leaving the other message fields at their defaults. Taking a
// std::string by value lets bodies with embedded NUL bytes arrive at full length.
EventPtr EventOfText(Parser p, std::string text) {
  syslog::Message msg;
  msg.Hostname = "fw01";
  msg.Message = std::move(text);
  return EventOf(p, msg);
}

// The identity every event of one parser shares apart from alias, native id
// and name.
struct Identity {
  std::string source_key, provider, module, dataset, product;
  // Compared element by element, so the order matters: kUnbound needs "network" before "dns".
  std::vector<std::string> category;
};

const Identity kFilter{"opnsense_filter", "OPNsense", "firewall",
                       "opnsense.filter", "Firewall", {"network"}};
const Identity kSuricata{"opnsense_suricata", "OPNsense Suricata", "ids",
                         "opnsense.suricata", "Suricata",          {"intrusion_detection"}};
const Identity kUnbound{"opnsense_unbound", "OPNsense Unbound", "dns",
                        "opnsense.unbound", "Unbound",          {"network", "dns"}};
const Identity kVPN{"opnsense_vpn", "OPNsense VPN", "vpn", "opnsense.vpn", "VPN", {"network"}};
const Identity kWebGUI{"opnsense_webgui", "OPNsense WebGUI", "opnsense",
                       "opnsense.webgui", "WebGUI",          {"authentication"}};
const Identity kSystem{"opnsense_system", "OPNsense", "opnsense",
                       "opnsense.system", "System",   {"host"}};

// What one fixture line must yield; the labels map is compared whole.
struct Case {
  // Serves both as the key into the fixture file and as the source of the test name, so it must
  // stay unique in the table, also after dashes become underscores.
  const char* line;
  Parser parser;
  // Points at one of the constants above, so rows for the same parser share one identity.
  const Identity* id;
  // The code is checked twice, as the event's Code and as the source event's Alias.
  std::string code, native, name;
  int64_t severity;
  std::string action, outcome;
  std::string src_ip;
  // Zero stands for no port in the event, just as an empty string stands for a missing text field.
  int64_t src_port;
  std::string dst_ip;
  int64_t dst_port;
  std::string transport, direction, rule_id, rule_name;
  model::StringMap labels;
};

// This string and the one below are copied into kCases during dynamic initialization, which
// follows definition order within a source file. They must stay above the table, or its rows would
// copy strings not yet constructed.
const std::string kSSHScan = "ET SCAN Potential SSH Scan";
// Expected rule name: the message body as the header left it.
const std::string kWholeBody = "<whole body>";

// Rows follow the field order of Case. For filterlog, a block scores 55 and a pass 15, while a
// line that cannot be split into enough fields gets the unparsed code, 50 and no labels. A record
// can also be read in part: filter-ipv4-truncated keeps rule, direction and interface but has no
// addresses, ports or transport. Suricata rows score 75 unless the JSON supplies a severity.
// Unbound rows share one code, and dns.name is absent from the map, not empty, when no name is
// found.
const Case kCases[] = {
    {"filter-block-tcp",
     ParseFilterlog,
     &kFilter,
     "opnsense.filter.block",
     "block",
     "pf block",
     55,
     "deny",
     "failure",
     "198.51.100.7",
     51234,
     "192.0.2.10",
     22,
     "tcp",
     "in",
     "5",
     "",
     {{"interface", "igb0"}}},
    {"filter-pass-tcp",
     ParseFilterlog,
     &kFilter,
     "opnsense.filter.pass",
     "pass",
     "pf pass",
     15,
     "allow",
     "success",
     "198.51.100.7",
     51234,
     "192.0.2.10",
     22,
     "tcp",
     "in",
     "5",
     "",
     {{"interface", "igb0"}}},
    {"filter-pass-udp-ipv6",
     ParseFilterlog,
     &kFilter,
     "opnsense.filter.pass",
     "pass",
     "pf pass",
     15,
     "allow",
     "success",
     "",
     0,
     "",
     0,
     "",
     "out",
     "12",
     "",
     {{"interface", "igb1"}}},
    {"filter-tag-in-body",
     ParseFilterlog,
     &kFilter,
     "opnsense.filter.block",
     "block",
     "pf block",
     55,
     "deny",
     "failure",
     "198.51.100.7",
     51234,
     "192.0.2.10",
     22,
     "tcp",
     "in",
     "5",
     "",
     {{"interface", "igb0"}}},
    {"filter-ipv4-truncated",
     ParseFilterlog,
     &kFilter,
     "opnsense.filter.block",
     "block",
     "pf block",
     55,
     "deny",
     "failure",
     "",
     0,
     "",
     0,
     "",
     "in",
     "7",
     "",
     {{"interface", "em0"}}},
    {"filter-nine-fields",
     ParseFilterlog,
     &kFilter,
     "opnsense.filter.unparsed",
     "",
     "OPNsense filterlog unparsed",
     50,
     "",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},

    {"suricata-eve",
     ParseSuricata,
     &kSuricata,
     "opnsense.suricata.alert",
     "alert",
     "Suricata alert",
     20,
     "alert",
     "",
     "198.51.100.7",
     0,
     "192.0.2.10",
     0,
     "TCP",
     "",
     "",
     kSSHScan,
     {}},
    {"suricata-eve-trailing",
     ParseSuricata,
     &kSuricata,
     "opnsense.suricata.alert",
     "alert",
     "Suricata alert",
     75,
     "alert",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     kWholeBody,
     {}},
    {"suricata-fast",
     ParseSuricata,
     &kSuricata,
     "opnsense.suricata.alert",
     "alert",
     "Suricata alert",
     75,
     "alert",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},

    {"unbound-query",
     ParseUnbound,
     &kUnbound,
     "opnsense.unbound.query",
     "query",
     "Unbound DNS query",
     10,
     "",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {{"dns.name", "www.example.com."}}},
    {"unbound-reply",
     ParseUnbound,
     &kUnbound,
     "opnsense.unbound.query",
     "query",
     "Unbound DNS query",
     10,
     "",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {{"dns.name", "192.168.1.10"}}},
    {"unbound-info",
     ParseUnbound,
     &kUnbound,
     "opnsense.unbound.query",
     "query",
     "Unbound DNS query",
     10,
     "",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},

    {"vpn-ipsec-established",
     ParseVPN,
     &kVPN,
     "opnsense.vpn.event",
     "event",
     "OPNsense VPN event",
     35,
     "tunnel-up",
     "success",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},
    {"vpn-openvpn-pool",
     ParseVPN,
     &kVPN,
     "opnsense.vpn.event",
     "event",
     "OPNsense VPN event",
     35,
     "",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},

    {"webgui-success",
     ParseWebGUIAuth,
     &kWebGUI,
     "opnsense.webgui.auth_success",
     "auth_success",
     "Web GUI login success",
     25,
     "auth-success",
     "success",
     "192.0.2.1",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},
    {"webgui-auth-error",
     ParseWebGUIAuth,
     &kWebGUI,
     "opnsense.webgui.auth_success",
     "auth_success",
     "Web GUI login success",
     25,
     "auth-success",
     "success",
     "192.0.2.1",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},
    {"webgui-failed",
     ParseWebGUIAuth,
     &kWebGUI,
     "opnsense.webgui.auth_failed",
     "auth_failed",
     "Web GUI login failed",
     60,
     "auth-failed",
     "failure",
     "192.0.2.1",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},

    {"system-configd",
     ParseSystem,
     &kSystem,
     "opnsense.system.event",
     "event",
     "OPNsense system event",
     30,
     "",
     "",
     "",
     0,
     "",
     0,
     "",
     "",
     "",
     "",
     {}},
};

// Failures name the fixture line rather than dumping the case bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.line; }

class OPNsenseLines : public ::testing::TestWithParam<Case> {};

TEST_P(OPNsenseLines, YieldsTheRecordFields) {
  // Static, so the fixture file is loaded once and shared by the parameter runs in this process.
  static const auto lines = testing::LoadNamedLines("opnsense.log");
  const Case& c = GetParam();
  auto msg = syslog::Parse(lines.at(c.line));
  // Fatal, because the message is dereferenced next and later serves as the reference for the
  // time, host and body checks.
  ASSERT_TRUE(msg.has_value());
  auto ev = EventOf(c.parser, *msg);
  ASSERT_NE(ev, nullptr);

  EXPECT_EQ(ev->Code, c.code);
  // Must be fatal, since the lines below read through this optional.
  ASSERT_TRUE(ev->SourceEvent.has_value());
  EXPECT_EQ(ev->SourceEvent->SourceKey, c.id->source_key);
  EXPECT_EQ(ev->SourceEvent->Alias, c.code);
  EXPECT_EQ(ev->SourceEvent->NativeID, c.native);
  EXPECT_EQ(ev->SourceEvent->Provider, c.id->provider);
  EXPECT_EQ(ev->SourceEvent->Module, c.id->module);
  EXPECT_EQ(ev->SourceEvent->Dataset, c.id->dataset);
  EXPECT_EQ(ev->SourceEvent->Name, c.name);
  EXPECT_THAT(ev->Category, ElementsAreArray(c.id->category));
  EXPECT_EQ(ev->Observer.Vendor, "OPNsense");
  EXPECT_EQ(ev->Observer.Product, c.id->product);
  // The observer type describes the device, so it stays "firewall" for the Suricata, Unbound and
  // VPN rows too.
  EXPECT_EQ(ev->Observer.Type, "firewall");
  EXPECT_EQ(ev->Severity, c.severity);
  EXPECT_EQ(ev->Action, c.action);
  EXPECT_EQ(ev->Outcome, c.outcome);
  EXPECT_EQ(ev->Source.IP, c.src_ip);
  EXPECT_EQ(ev->Source.Port, c.src_port);
  EXPECT_EQ(ev->Destination.IP, c.dst_ip);
  EXPECT_EQ(ev->Destination.Port, c.dst_port);
  EXPECT_EQ(ev->Network.Transport, c.transport);
  EXPECT_EQ(ev->Network.Direction, c.direction);
  EXPECT_EQ(ev->Rule.ID, c.rule_id);
  // The marker row compares with the parsed message because the exact body depends on where the
  // header parser stops. The prefix check keeps the test meaningful: if both strings were empty,
  // the equality alone would still pass.
  if (c.rule_name == kWholeBody) {
    EXPECT_EQ(ev->Rule.Name, msg->Message);
    EXPECT_THAT(ev->Rule.Name, ::testing::StartsWith("{\"event_type\""));
  } else {
    EXPECT_EQ(ev->Rule.Name, c.rule_name);
  }
  // Whole-map equality also fails on an extra label, not just on a missing or wrong one.
  EXPECT_EQ(ev->Labels, c.labels);
  // Base event: header time and host, the peer as host address, no process.
  EXPECT_EQ(ev->Created, msg->Timestamp);
  EXPECT_EQ(ev->Ingested, kIngested);
  EXPECT_EQ(ev->Host.Name, msg->Hostname.empty() ? std::string(kPeer) : msg->Hostname);
  EXPECT_EQ(ev->Host.IP, kPeer);
  EXPECT_EQ(ev->Process.Name, "");
  EXPECT_EQ(ev->Message, msg->Message);
  EXPECT_EQ(ev->Raw, msg->Raw);
  EXPECT_EQ(ev->SyslogPRI, msg->PRI);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OPNsenseLines, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so "filter-block-tcp" becomes "filter_block_tcp". A new
                           // fixture name with other punctuation would need handling here.
                           std::string n = info.param.line;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// JSON cut off midway must not lose the alert: no member is taken from the part that could be
// read, the severity stays at 75 and the complete body becomes the rule name.
TEST(OPNsenseSuricata, TruncatedEveFallsBackToTheWholeText) {
  static const auto lines = testing::LoadNamedLines("opnsense.log");
  auto msg = syslog::Parse(lines.at("suricata-eve-truncated"));
  ASSERT_TRUE(msg.has_value());
  auto ev = EventOf(ParseSuricata, *msg);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Severity, 75);
  EXPECT_EQ(ev->Source.IP, "");
  EXPECT_EQ(ev->Rule.Name, msg->Message);
}

TEST(OPNsenseSuricata, EveMembersAreTakenOnlyWithTheRightTypes) {
  struct EveCase {
    const char* text;
    int64_t severity;
    std::string rule, src, dst, proto;
  };
  // Severity is the JSON number times ten, cut toward zero after the multiplication: 2.57 gives
  // 25.7 and then 25, where cutting first would give 20. Products beyond int64_t are clamped to
  // its limits. A member of the wrong type counts as absent, and the last of two equal keys wins.
  // The body becomes the rule name only if it is unreadable as JSON and contains "alert" in either
  // case; readable JSON without a signature leaves the name empty, even though the word occurs in
  // it.
  const EveCase cases[] = {
      {R"(eve: {"alert":{"severity":3,"signature":"S"},"src_ip":"a","dest_ip":"b","proto":"UDP"})",
       30, "S", "a", "b", "UDP"},
      {R"({"alert":{"severity":2.57}})", 25, "", "", "", ""},
      {R"({"alert":{"severity":-1}})", -10, "", "", "", ""},
      {R"({"alert":{"severity":1e300}})", std::numeric_limits<int64_t>::max(), "", "", "", ""},
      {R"({"alert":{"severity":-1e300}})", std::numeric_limits<int64_t>::min(), "", "", "", ""},
      {R"({"alert":{"severity":"2","signature":7}})", 75, "", "", "", ""},
      {R"({"alert":"ET SCAN","src_ip":"198.51.100.7"})", 75, "", "198.51.100.7", "", ""},
      {R"({"src_ip":1,"dest_ip":null,"proto":["TCP"]})", 75, "", "", "", ""},
      {R"({"src_ip":"a","src_ip":"b"})", 75, "", "b", "", ""},
      {"{}", 75, "", "", "", ""},
      {" {\"src_ip\":\"a\"}  \n", 75, "", "a", "", ""},
      // Not JSON: without the word alert nothing is named.
      {"{not json", 75, "", "", "", ""},
      // Invalid UTF-8 makes the JSON unreadable; the alert word still names it.
      {"{\"src_ip\":\"\xff\",\"note\":\"alert\"}", 75, "{\"src_ip\":\"\xff\",\"note\":\"alert\"}",
       "", "", ""},
      {"ALERT without braces", 75, "ALERT without braces", "", "", ""},
      {"nothing to see", 75, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto ev = EventOfText(ParseSuricata, c.text);
    // A null event ends the whole test here, so later rows are not tried. The streamed text in the
    // checks below tells which row failed.
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Severity, c.severity) << c.text;
    EXPECT_EQ(ev->Rule.Name, c.rule) << c.text;
    EXPECT_EQ(ev->Source.IP, c.src) << c.text;
    EXPECT_EQ(ev->Destination.IP, c.dst) << c.text;
    EXPECT_EQ(ev->Network.Transport, c.proto) << c.text;
    EXPECT_EQ(ev->Code, "opnsense.suricata.alert") << c.text;
  }
}

TEST(OPNsenseVPN, WordingDecidesUpOrDown) {
  struct VPNCase {
    const char* text;
    std::string action, outcome;
  };
  // The rows fix an order of precedence, ignoring case. "disconnect" wins first, which matters
  // because "disconnected" contains "connected" and would otherwise read as up. Next come
  // "established" and "connected", and last "down", so "client connected, remote side went down"
  // is up. Only up carries an outcome; down leaves it empty, and text with none of these words
  // leaves both fields empty.
  const VPNCase cases[] = {
      {"IKE_SA con1[3] established between 192.0.2.1...198.51.100.9", "tunnel-up", "success"},
      {"wg0: peer 198.51.100.9 disconnected", "tunnel-down", ""},
      {"user01/198.51.100.20:51000 Connection reset, restarting", "", ""},
      {"Peer Connection Initiated with [AF_INET]198.51.100.20:1194; client CONNECTED", "tunnel-up",
       "success"},
      {"interface ovpns1 going down", "tunnel-down", ""},
      {"client connected, remote side went down", "tunnel-up", "success"},
      {"SIGTERM received, Disconnect pending; was established", "tunnel-down", ""},
      {"MULTI: multi_create_instance called", "", ""},
  };
  for (const auto& c : cases) {
    auto ev = EventOfText(ParseVPN, c.text);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Action, c.action) << c.text;
    EXPECT_EQ(ev->Outcome, c.outcome) << c.text;
    EXPECT_EQ(ev->Code, "opnsense.vpn.event") << c.text;
    EXPECT_EQ(ev->Severity, 35) << c.text;
  }
}

TEST(OPNsenseWebGUI, OnlyFailedOrInvalidMarkAFailure) {
  struct AuthCase {
    const char* text;
    bool failed;
  };
  // The match ignores case, and success is the default: a body with neither word, even an empty
  // one, yields the success code.
  const AuthCase cases[] = {
      {"/index.php: Successful login for user 'root'", false},
      {"/index.php: Web GUI authentication error for 'admin'", false},
      {"/index.php: Login FAILED for user 'admin'", true},
      {"/index.php: Invalid credentials for user 'x'", true},
      {"", false},
  };
  for (const auto& c : cases) {
    auto ev = EventOfText(ParseWebGUIAuth, c.text);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.failed ? "opnsense.webgui.auth_failed" : "opnsense.webgui.auth_success")
        << c.text;
    EXPECT_EQ(ev->Outcome, c.failed ? "failure" : "success") << c.text;
    // The user name stays empty even where the text quotes one, as in the row with 'root'.
    EXPECT_EQ(ev->User.Name, "") << c.text;
  }
}

TEST(OPNsenseFilterlog, ExtractFindsTheCSV) {
  // Pairs of input and expected CSV. The text after "filterlog: " or "filterlog, " is kept; a
  // process id in brackets does not match, so that input comes back whole. A leading "[meta ...]"
  // block is dropped only if its bracket closes, and other bracketed blocks stay. Surrounding
  // blanks are trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"  5,,,a,igb0  ", "5,,,a,igb0"},
      {"fw01 filterlog: 5,,,a", "5,,,a"},
      {"filterlog[123]: 5,,,a", "filterlog[123]: 5,,,a"},
      {"fw01 filterlog, 5,,,a", "5,,,a"},
      {"filterlog, x filterlog: y", "y"},        // the colon form is looked for first
      {"Filterlog: 5,,,a", "Filterlog: 5,,,a"},  // case-sensitive
      {"[meta sequenceId=\"7\"]  5,,,a", "5,,,a"},
      {"[meta sequenceId=\"7\" 5,,,a", "[meta sequenceId=\"7\" 5,,,a"},
      {"[origin x] 5,,,a", "[origin x] 5,,,a"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractFilterlogCSV(in), want) << in;
}

// The number of fields is the number of commas plus one, so empty text gives one empty field.
// Quotes have no meaning: "b,c" in quotes splits in two. Blanks survive here, which leaves
// trimming to ParseFilterlog.
TEST(OPNsenseFilterlog, SplitHasNoQuotesAndNoTrimming) {
  EXPECT_THAT(splitCSV(""), ElementsAreArray({""}));
  EXPECT_THAT(splitCSV(",,"), ElementsAreArray({"", "", ""}));
  EXPECT_THAT(splitCSV(" a ,\"b,c\""), ElementsAreArray({" a ", "\"b", "c\""}));
}

TEST(OPNsenseFilterlog, FieldsAreTrimmedAndAnyOtherActionPasses) {
  // Counting from zero, field 0 is the rule, 4 the interface, 6 the action, 7 the direction and 8
  // the IP version. In this IPv4 UDP record, field 16 is the transport, 18 and 19 are the
  // addresses, and 20 and 21 the ports.
  auto ev =
      EventOfText(ParseFilterlog,
                  " 9 ,,,, em1 ,match, match , out , 4 ,0x0,,64,0,0,DF,17, udp ,76, 10.0.0.2 ,"
                  " 10.0.0.53 , 5353x , 53 ");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "opnsense.filter.pass");
  EXPECT_EQ(ev->SourceEvent->NativeID, "match");
  EXPECT_EQ(ev->Rule.ID, "9");
  EXPECT_EQ(ev->Network.Direction, "out");
  EXPECT_EQ(ev->Network.Transport, "udp");
  EXPECT_EQ(ev->Source.IP, "10.0.0.2");
  EXPECT_EQ(ev->Destination.IP, "10.0.0.53");
  // The port is read from its leading digits, so "5353x" gives 5353 rather than being rejected.
  EXPECT_EQ(ev->Source.Port, 5353);
  EXPECT_EQ(ev->Destination.Port, 53);
  EXPECT_EQ(ev->Labels.at("interface"), "em1");

  // "Block" is not "block"; an empty action passes with an empty native id.
  auto upper = EventOfText(ParseFilterlog, "1,,,,em0,match,Block,in,4,0x0");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->Code, "opnsense.filter.pass");
  auto empty = EventOfText(ParseFilterlog, "1,,,,,match,,in,6,0x0");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Code, "opnsense.filter.pass");
  EXPECT_EQ(empty->SourceEvent->NativeID, "");
  EXPECT_EQ(empty->Labels.at("interface"), "") << "written also when empty";
}

TEST(OPNsenseBase, PeerIsHostAddressAndStandsInForAMissingHost) {
  syslog::Message msg;
  // Set so that the empty Process.Name below shows the application name is not copied into the
  // event.
  msg.AppName = "configd.py";
  auto ev = baseOPN(msg, kIngested, kPeer);
  EXPECT_EQ(ev->Host.Name, kPeer);
  EXPECT_EQ(ev->Host.IP, kPeer);
  EXPECT_EQ(ev->Process.Name, "");
  EXPECT_EQ(ev->Observer.Vendor, "OPNsense");
  EXPECT_EQ(ev->Observer.Product, "");
  // The starting severity, which a parser replaces with its own; the unparsed filterlog row still
  // shows this 50.
  EXPECT_EQ(ev->Severity, 50);
  msg.Hostname = "fw01";
  EXPECT_EQ(baseOPN(msg, kIngested, kPeer)->Host.Name, "fw01");
}

TEST(OPNsense, HostileInputNeverFails) {
  // Nesting this deep would risk exhausting the stack in a JSON reader that recursed once per
  // bracket.
  std::string deep(200000, '[');
  std::string huge_eve = "{\"alert\":{\"signature\":\"" + std::string(1 << 20, 'A') + "\"}}";
  // The explicit length of 30 carries the string past its embedded NUL; without it, construction
  // would stop after 26 characters. It covers 29 characters plus the literal's own terminator. The
  // shortened huge_eve loses both closing braces but keeps its closing quote, so the signature is
  // complete while the objects stay open.
  const std::string inputs[] = {
      "",
      "   ",
      std::string(64, '\0'),
      std::string("5,,,,igb0,match,block,in,4\0,x", 30),
      "\xff\xfe,\xc3\x28,,,,,block,in,4,,,,,,,,tcp,,\xff,\xfe,1,2",
      std::string(1 << 20, ','),
      "{" + deep,
      "{\"a\":" + deep,
      huge_eve,
      huge_eve.substr(0, huge_eve.size() - 2),
      "query: " + std::string(1 << 20, 'x'),
      std::string(1 << 20, '{'),
  };
  const Parser parsers[] = {ParseFilterlog, ParseSuricata,   ParseUnbound,
                            ParseVPN,       ParseWebGUIAuth, ParseSystem};
  // Feeds the twelve inputs to the six parsers, including those meant for another format, giving
  // 72 events.
  for (const auto& in : inputs) {
    for (Parser p : parsers) {
      auto ev = EventOfText(p, in);
      ASSERT_NE(ev, nullptr);
      // Only the first 40 bytes are printed, since some inputs are a megabyte long.
      EXPECT_THAT(ev->Code, ::testing::StartsWith("opnsense.")) << in.substr(0, 40);
    }
  }
  // Having survived is not enough for the large signature: it must arrive uncut, at 1048576 bytes.
  auto big = EventOfText(ParseSuricata, huge_eve);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Rule.Name.size(), size_t{1} << 20);
}

}  // namespace
}  // namespace quillmarsh::parsers::opnsense
