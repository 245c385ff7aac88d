/*
 * Runs sample syslog lines through six service parsers (BIND, Postfix, Amavis, DHCP, Squid and
 * SentinelOne) and compares the resulting events with written-out expectations. Input takes one of
 * two paths: ParseLine decodes the syslog header first, while ParseBody puts raw bytes straight
 * into a message body. Both hand the parser the same fixed ingest time and peer address. One table
 * checks what is extracted from realistic lines, another checks the values a parser sets whatever
 * the body says, and further tests cover Squid results, SentinelOne precedence, the host fallback
 * and very large or malformed bodies.
 */
#include "parsers/squid.h"
#include "parsers/netservices.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::parsers {
namespace {

using ::testing::ElementsAreArray;

// This is 2024-03-01T10:00:00Z, close to the times in the sample lines. A constant rather than the
// clock lets the Ingested check demand exact equality.
const base::Time kIngested = base::Time::FromUnix(1709287200);
// The host name an event gets when its message has none. It has to differ from the host names in
// the sample headers, or a fallback could not be told from a name that was read.
constexpr std::string_view kPeer = "10.0.0.1";

// Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. Null is the signal that something failed, so callers need their own
// ASSERT_NE before touching the event.
EventPtr ParseLine(Parser p, std::string_view line) {
  auto msg = syslog::Parse(line);
  EXPECT_TRUE(msg.has_value()) << line;
  // EXPECT does not stop the function, so this return keeps the dereference below from running on
  // a missing message.
  if (!msg) return nullptr;
  auto ev = p(*msg, kIngested, kPeer);
  EXPECT_TRUE(ev.has_value()) << line;
  if (!ev) return nullptr;
  // Moves the event pointer out of the local result, which is about to be destroyed, instead of
  // copying it.
  return std::move(*ev);
}

// Skips syslog::Parse, so NULs, invalid UTF-8 and an empty text reach the parser exactly as given.
// The header members keep their defaults, which also means there is no host name for the parser to
// use.
EventPtr ParseBody(Parser p, std::string text) {
  syslog::Message msg;
  msg.Message = std::move(text);
  auto ev = p(msg, kIngested, kPeer);
  EXPECT_TRUE(ev.has_value());
  // As in ParseLine, null tells the caller that the failure has already been recorded.
  return ev ? std::move(*ev) : nullptr;
}

// What one line must yield. Labels are compared as a whole map, so a label
// that should not be there fails the case too.
struct Case {
  // Shown through SCOPED_TRACE when a check fails. It has no part in the comparison.
  const char* what;
  Parser parser;
  // The complete input, header included where there is one, since the test also expects it back
  // unchanged as the event's Raw.
  std::string_view line;
  // Compared with two places, the event's Code and the Alias of its SourceEvent, which must agree.
  std::string code;
  // Where this comes from differs by parser: the MSGID of an RFC 5424 header for BIND and Postfix,
  // the upper-cased result for Squid, and event_type in its original case for SentinelOne. Empty
  // means that none was found.
  std::string native;
  std::string name;
  // Set by the parser rather than taken from the syslog priority. In the SentinelOne rows High and
  // Critical give 80, medium 60, informational 50 and LOW 35, so the word is matched without
  // regard to case.
  int64_t severity;
  std::string action;
  std::string outcome;
  std::string src_ip;
  int64_t src_port;
  std::string dst_ip;
  int64_t dst_port;
  // Squid's "-" for a missing user is expected as it stands and is not turned into an empty
  // string.
  std::string user;
  // A label with an empty value differs from a missing one: the SentinelOne rows without an
  // agent_uuid still expect agent.id to be present and empty.
  model::StringMap labels;
};

// Rows are filled by position, so a member added to or moved within Case shifts the values here,
// and neighbouring strings can swap without a compile error. Backslashes are escaped for C++ as
// well: CORP\\\\alice in a line literal is two backslashes in the log, and the expected
// CORP\\alice is one. Some Squid and SentinelOne rows have no syslog header, which syslog::Parse
// must accept too.
const Case kCases[] = {
    // BIND 9 query log, "queries" category, as forwarded by syslog.
    {"bind query AAAA over DoT", ParseBINDDNS,
     "<30>Mar  1 10:00:00 ns1 named[1234]: client @0x7f3a2c0b5e68 192.0.2.10#853 "
     "(www.example.com): query: www.example.com IN AAAA +E(0)K (192.0.2.53)",
     "bind.query", "", "BIND DNS query", 15, "dns-query", "success", "192.0.2.10", 853, "", 0, "",
     {{"dns.question.name", "www.example.com"}, {"dns.question.type", "AAAA"}}},
    {"bind query failed SERVFAIL", ParseBINDDNS,
     "<27>Mar  1 10:00:01 ns1 named[1234]: client @0x7f3a2c0b5e68 198.51.100.23#41900 "
     "(broken.example.net): query failed (SERVFAIL) for broken.example.net/IN/A at "
     "query.c:7215",
     "bind.query_failed", "", "BIND DNS query failed", 25, "dns-query", "failure",
     "198.51.100.23", 41900, "", 0, "",
     {{"dns.question.name", "broken.example.net"},
      {"dns.question.type", "A"},
      {"dns.response_code", "SERVFAIL"}}},
    {"bind RFC 5424 keeps MSGID as native id", ParseBINDDNS,
     "<30>1 2024-03-01T10:00:00Z ns1 named 1234 DNSQUERY - client @0x55d1 192.0.2.11#5353 "
     "(mail.example.org): query: mail.example.org IN MX -E(0)D (192.0.2.53)",
     "bind.query", "DNSQUERY", "BIND DNS query", 15, "dns-query", "success", "192.0.2.11", 5353,
     "", 0, "", {{"dns.question.name", "mail.example.org"}, {"dns.question.type", "MX"}}},
    {"bind other named line keeps the query default", ParseBINDDNS,
     "<30>Mar  1 10:00:02 ns1 named[1234]: zone example.com/IN: loaded serial 2024030101",
     "bind.query", "", "BIND DNS query", 15, "dns-query", "success", "", 0, "", 0, "", {}},

    // Postfix smtpd/cleanup/qmgr lines.
    {"postfix connect", ParsePostfix,
     "<22>Mar  1 10:00:00 mx1 postfix/smtpd[2345]: connect from mail.example.com[203.0.113.5]",
     "postfix.message.received", "", "Postfix message received", 20, "email-received", "success",
     "203.0.113.5", 0, "", 0, "", {}},
    {"postfix queue id and client", ParsePostfix,
     "<22>Mar  1 10:00:01 mx1 postfix/smtpd[2345]: 3F2A1B9C4D: "
     "client=mail.example.com[203.0.113.5]",
     "postfix.message.received", "", "Postfix message received", 20, "email-received", "success",
     "203.0.113.5", 0, "", 0, "", {{"email.queue_id", "3F2A1B9C4D"}}},
    {"postfix cleanup message-id", ParsePostfix,
     "<22>Mar  1 10:00:01 mx1 postfix/cleanup[2346]: 3F2A1B9C4D: "
     "message-id=<20240301100001.4A1B@example.com>",
     "postfix.message.received", "", "Postfix message received", 20, "email-received", "success",
     "", 0, "", 0, "",
     {{"email.queue_id", "3F2A1B9C4D"}, {"email.message_id", "20240301100001.4A1B@example.com"}}},
    {"postfix lower-case queue id is not one", ParsePostfix,
     "<22>Mar  1 10:00:02 mx1 postfix/qmgr[2347]: 3f2a1b9c4d: from=<alice@example.com>, "
     "size=1834, nrcpt=1 (queue active)",
     "postfix.message.received", "", "Postfix message received", 20, "email-received", "success",
     "", 0, "", 0, "", {}},
    {"postfix RFC 5424 MSGID and first bracketed IPv4", ParsePostfix,
     "<22>1 2024-03-01T10:00:03Z mx1 postfix/smtp 2348 SMTPOUT - 5B6C7D8E9F: "
     "to=<bob@example.net>, relay=mx.example.net[198.51.100.25]:25, delay=0.4, status=sent "
     "(250 2.0.0 Ok: queued as 9A8B7C6D5E [198.51.100.99])",
     "postfix.message.received", "SMTPOUT", "Postfix message received", 20, "email-received",
     "success", "198.51.100.25", 0, "", 0, "", {{"email.queue_id", "5B6C7D8E9F"}}},

    // amavisd-new "Passed/Blocked" result lines.
    {"amavis passed clean", ParseAmavis,
     "<22>Mar  1 10:00:04 mx1 amavis[4321]: (04321-07) Passed CLEAN {RelayedInbound}, "
     "[10.0.0.7]:411 [198.51.100.7] <alice@example.org> -> <bob@example.com>, "
     "Message-ID: <abc123@example.org>, mail_id: Xy12Ab, Hits: -1.01, size: 2345, "
     "queued_as: 5B6C7D8E9F, subject: \"Quarterly report\", 418 ms",
     "amavis.message.received", "", "Amavis message received", 25, "email-received", "success",
     "10.0.0.7", 411, "", 0, "",
     {{"email.from", "alice@example.org"},
      {"email.to", "bob@example.com"},
      {"email.subject", "Quarterly report"}}},
    {"amavis capital Subject is not read, queue id is", ParseAmavis,
     "<20>Mar  1 10:00:05 mx1 amavis[4322]: (04322-01) 7E8F9A0B1C: Blocked SPAM "
     "{DiscardedInbound}, [192.0.2.77]:52311 <spam@bad.example> -> <bob@example.com>, "
     "Subject: \"WIN NOW\", Hits: 12.3",
     "amavis.message.received", "", "Amavis message received", 25, "email-received", "success",
     "192.0.2.77", 52311, "", 0, "",
     {{"email.queue_id", "7E8F9A0B1C"},
      {"email.from", "spam@bad.example"},
      {"email.to", "bob@example.com"}}},
    {"amavis bounce sender <> has no mail path", ParseAmavis,
     "<22>Mar  1 10:00:06 mx1 amavis[4323]: (04323-02) Passed CLEAN, [10.0.0.8]:10025 "
     "<> -> <postmaster@example.com>, Hits: 0",
     "amavis.message.received", "", "Amavis message received", 25, "email-received", "success",
     "10.0.0.8", 10025, "", 0, "", {}},

    // ISC dhcpd.
    {"dhcpd ack on local interface", ParseDHCP,
     "<30>Mar  1 10:00:07 dhcp1 dhcpd[987]: DHCPACK on 10.0.0.50 to 00:11:22:33:44:55 "
     "(laptop) via eth0",
     "dhcp.lease.assigned", "DHCPACK", "DHCP lease assigned", 10, "lease-assigned", "success",
     "10.0.0.50", 0, "", 0, "",
     {{"client.mac", "00:11:22:33:44:55"},
      {"client.hostname", "laptop"},
      {"dhcp.relay.ip", "eth0"}}},
    {"dhcpd ack through a relay", ParseDHCP,
     "<30>Mar  1 10:00:08 dhcp1 dhcpd[987]: DHCPACK on 10.20.0.15 to aa:bb:cc:dd:ee:ff "
     "(printer-2) via 10.20.0.1",
     "dhcp.lease.assigned", "DHCPACK", "DHCP lease assigned", 10, "lease-assigned", "success",
     "10.20.0.15", 0, "", 0, "",
     {{"client.mac", "aa:bb:cc:dd:ee:ff"},
      {"client.hostname", "printer-2"},
      {"dhcp.relay.ip", "10.20.0.1"}}},
    {"dhcpd request is not an ack", ParseDHCP,
     "<30>Mar  1 10:00:09 dhcp1 dhcpd[987]: DHCPREQUEST for 10.0.0.50 from 00:11:22:33:44:55 "
     "(laptop) via eth0",
     "dhcp.lease.assigned", "DHCPACK", "DHCP lease assigned", 10, "lease-assigned", "success", "",
     0, "", 0, "", {}},

    // Squid native access.log, forwarded through syslog.
    {"squid denied CONNECT", ParseSquid,
     "<134>Mar  1 10:00:10 proxy1 squid[555]: 1709287210.123    245 192.0.2.44 TCP_DENIED/403 "
     "3914 CONNECT www.example.com:443 - HIER_NONE/- text/html",
     "squid.http.denied", "TCP_DENIED", "Squid HTTP denied", 45, "deny", "failure", "192.0.2.44",
     0, "www.example.com", 443, "-",
     {{"http.response.status_code", "403"}, {"http.request.method", "CONNECT"}}},
    {"squid miss, full URL splits at its last colon", ParseSquid,
     "<134>Mar  1 10:00:11 proxy1 squid[555]: 1709287211.456   1021 192.0.2.45 TCP_MISS/200 "
     "5120 GET http://www.example.org/index.html CORP\\\\alice HIER_DIRECT/93.184.216.34 "
     "text/html",
     "squid.http.allowed", "TCP_MISS", "Squid HTTP allowed", 20, "allow", "success", "192.0.2.45",
     0, "http", 0, "CORP\\alice",
     {{"http.response.status_code", "200"}, {"http.request.method", "GET"}}},
    {"squid URL with explicit port", ParseSquid,
     "<134>Mar  1 10:00:12 proxy1 squid[555]: 1709287212.001     88 192.0.2.46 TCP_HIT/200 "
     "812 GET http://intranet.example:8080/logo.png bob HIER_NONE/- image/png",
     "squid.http.allowed", "TCP_HIT", "Squid HTTP allowed", 20, "allow", "success", "192.0.2.46",
     0, "http://intranet.example", 8080, "bob",
     {{"http.response.status_code", "200"}, {"http.request.method", "GET"}}},
    {"squid lower-case result is upper-cased; denied reply", ParseSquid,
     "1709287213.000 12 192.0.2.47 tcp_denied_reply/403 0 GET http://ads.example/x - "
     "HIER_NONE/- -",
     "squid.http.denied", "TCP_DENIED_REPLY", "Squid HTTP denied", 45, "deny", "failure",
     "192.0.2.47", 0, "http", 0, "-",
     {{"http.response.status_code", "403"}, {"http.request.method", "GET"}}},
    {"squid result without a slash", ParseSquid,
     "1709287214.000 5 192.0.2.48 NONE 0 GET cache_object://localhost/info - HIER_NONE/- -",
     "squid.http.allowed", "NONE", "Squid HTTP allowed", 20, "allow", "success", "192.0.2.48", 0,
     "cache_object", 0, "-",
     {{"http.response.status_code", "NONE"}, {"http.request.method", "GET"}}},
    {"squid seven fields is only observed", ParseSquid,
     "<134>Mar  1 10:00:15 proxy1 squid[555]: 1709287215.000 5 192.0.2.49 TCP_MISS/200 100 "
     "GET http://example.com/",
     "squid.http.observed", "", "Squid HTTP event", 25, "connection", "", "", 0, "", 0, "", {}},

    // SentinelOne detections as key=value syslog.
    {"sentinelone cloud detection, lower-case type, High", ParseSentinelOne,
     "<132>1 2024-03-01T10:00:16Z s1-mgmt SentinelOne - - - event_type=clouddetection "
     "computer_name=WS-0142 username=CORP\\\\jdoe process=powershell.exe "
     "indicator_name=\"Suspicious PowerShell download\" classification=Malware "
     "dst_domain=evil.example.net storyline=7F3A9C21B4D8E6F0 "
     "agent_uuid=2b8f1c3e-5d7a-4e9b-8c1f-0a2b3c4d5e6f severity=High",
     "sentinelone.cloud_detection", "clouddetection", "SentinelOne cloud detection", 80,
     "behavior-detected", "success", "", 0, "", 0, "CORP\\jdoe",
     {{"dns.question.name", "evil.example.net"},
      {"edr.storyline", "7F3A9C21B4D8E6F0"},
      {"agent.id", "2b8f1c3e-5d7a-4e9b-8c1f-0a2b3c4d5e6f"}}},
    {"sentinelone behavioral indicator, medium", ParseSentinelOne,
     "<132>Mar  1 10:00:17 s1-mgmt SentinelOne: event_type=BehavioralIndicators "
     "computer_name=SRV-DB01 username=svc_sql process=cmd.exe "
     "classification=Ransomware agent_uuid=aa11 severity=medium",
     "sentinelone.behavioral_indicator", "BehavioralIndicators",
     "SentinelOne behavioral indicator", 60, "behavior-detected", "success", "", 0, "", 0,
     "svc_sql", {{"agent.id", "aa11"}}},
    {"sentinelone without event_type; agent.id written empty", ParseSentinelOne,
     "<132>Mar  1 10:00:18 s1-mgmt SentinelOne: computer_name=WS-7 severity=informational",
     "sentinelone.behavioral_indicator", "", "SentinelOne behavioral indicator", 50,
     "behavior-detected", "success", "", 0, "", 0, "", {{"agent.id", ""}}},
    {"sentinelone low and critical", ParseSentinelOne,
     "event_type=CLOUDDETECTION severity=LOW", "sentinelone.cloud_detection", "CLOUDDETECTION",
     "SentinelOne cloud detection", 35, "behavior-detected", "success", "", 0, "", 0, "",
     {{"agent.id", ""}}},
    {"sentinelone critical", ParseSentinelOne, "event_type=x severity=Critical",
     "sentinelone.behavioral_indicator", "x", "SentinelOne behavioral indicator", 80,
     "behavior-detected", "success", "", 0, "", 0, "", {{"agent.id", ""}}},
};

// Field checks use EXPECT so that one bad row reports all its differences at once. The ASSERT
// checks guard dereferences, and a failure there leaves the whole test, so the rows after it are
// not run.
TEST(NetServicesTest, LinesYieldTheirFields) {
  for (const Case& c : kCases) {
    // All rows share the same assertion lines, so without this trace a failure would not say which
    // row caused it.
    SCOPED_TRACE(c.what);
    EventPtr ev = ParseLine(c.parser, c.line);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
    // SourceEvent is optional and has to be checked before the lines below read through it.
    ASSERT_TRUE(ev->SourceEvent.has_value());
    EXPECT_EQ(ev->SourceEvent->Alias, c.code);
    EXPECT_EQ(ev->SourceEvent->NativeID, c.native);
    EXPECT_EQ(ev->SourceEvent->Name, c.name);
    EXPECT_EQ(ev->Severity, c.severity);
    EXPECT_EQ(ev->Action, c.action);
    EXPECT_EQ(ev->Outcome, c.outcome);
    EXPECT_EQ(ev->Source.IP, c.src_ip);
    EXPECT_EQ(ev->Source.Port, c.src_port);
    EXPECT_EQ(ev->Destination.IP, c.dst_ip);
    EXPECT_EQ(ev->Destination.Port, c.dst_port);
    EXPECT_EQ(ev->User.Name, c.user);
    EXPECT_EQ(ev->Labels, c.labels);
    // Base fields come through from the header untouched.
    EXPECT_EQ(ev->Ingested, kIngested);
    EXPECT_EQ(ev->Raw, c.line);
  }
}

// The fixed parts of each parser's identity and observer.
struct Fixed {
  const char* what;
  Parser parser;
  // Four strings in a row, in the order source key, provider, module, dataset. The compiler cannot
  // notice two of them being swapped in the table.
  std::string source_key, provider, module, dataset;
  // Filled in the order vendor, product, type, so {"ISC", "BIND", "dns"} is product BIND from
  // vendor ISC.
  model::ObserverInfo observer;
  // Order counts, because ElementsAreArray compares element by element: {"network", "dns"} does
  // not match {"dns", "network"}.
  std::vector<std::string> category;
};

// Gives all six parsers the same line, which holds nothing they can extract. The identity,
// observer and categories found on the event must therefore be the parser's own constants and not
// something read from the text.
TEST(NetServicesTest, FixedIdentityAndObserver) {
  const Fixed kFixed[] = {
      {"bind", ParseBINDDNS, "bind", "BIND", "dns", "bind.dns", {"ISC", "BIND", "dns"},
       {"network", "dns"}},
      {"postfix", ParsePostfix, "postfix", "Postfix", "email", "postfix.smtp",
       {"Postfix", "Postfix", "mail"}, {"email"}},
      {"amavis", ParseAmavis, "amavis", "Amavis", "email", "amavis.scan",
       {"Amavis", "Amavis", "mail"}, {"email"}},
      {"dhcp", ParseDHCP, "dhcp", "dhcpd", "network", "dhcp.lease", {"ISC", "dhcpd", "dhcp"},
       {"network"}},
      {"squid", ParseSquid, "squid", "Squid", "proxy", "squid.access",
       {"Squid", "Squid", "proxy"}, {"network"}},
      {"sentinelone", ParseSentinelOne, "sentinelone", "SentinelOne", "edr",
       "sentinelone.detection", {"SentinelOne", "SentinelOne", "edr"}, {"malware", "process"}},
  };
  for (const Fixed& f : kFixed) {
    SCOPED_TRACE(f.what);
    // The body is three plain words: too few fields for a Squid record and without any key=value
    // pair for SentinelOne. The header still has a host and a tag, so the checks below can show
    // that "host1" and "app" (without its "[1]") survive a body that was not recognised.
    EventPtr ev = ParseLine(f.parser, "<13>Mar  1 10:00:00 host1 app[1]: nothing to see");
    ASSERT_NE(ev, nullptr);
    ASSERT_TRUE(ev->SourceEvent.has_value());
    EXPECT_EQ(ev->SourceEvent->SourceKey, f.source_key);
    EXPECT_EQ(ev->SourceEvent->Provider, f.provider);
    EXPECT_EQ(ev->SourceEvent->Module, f.module);
    EXPECT_EQ(ev->SourceEvent->Dataset, f.dataset);
    EXPECT_EQ(ev->Observer.Vendor, f.observer.Vendor);
    EXPECT_EQ(ev->Observer.Product, f.observer.Product);
    EXPECT_EQ(ev->Observer.Type, f.observer.Type);
    EXPECT_THAT(ev->Category, ElementsAreArray(f.category));
    EXPECT_EQ(ev->Host.Name, "host1");
    EXPECT_EQ(ev->Process.Name, "app");
    EXPECT_EQ(ev->Message, "nothing to see");
  }
}

// Covers the Network members, which Case has no columns for. The first line has all ten access log
// fields, and its TCP_TUNNEL result counts as allowed because it is not a denial.
TEST(NetServicesTest, SquidCarriesTransportAndProtocol) {
  EventPtr ev = ParseLine(ParseSquid,
                    "1709287210.123 245 192.0.2.44 TCP_TUNNEL/200 3914 CONNECT "
                    "www.example.com:443 - HIER_DIRECT/203.0.113.80 -");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Network.Transport, "tcp");
  EXPECT_EQ(ev->Network.Protocol, "http");
  EXPECT_EQ(ev->Code, "squid.http.allowed");
  // A short line still says what it is.
  ev = ParseBody(ParseSquid, "TCP_DENIED/403");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Network.Transport, "tcp");
  // The text contains TCP_DENIED, yet the event is not a denial. A result counts at its place in a
  // record with enough fields, and this body is a single field.
  EXPECT_EQ(ev->Code, "squid.http.observed");
}

// Tests the two field splitters and the classification rule directly, without a whole log line
// around them.
TEST(NetServicesTest, SquidResultHelpers) {
  struct {
    // The split is at the first slash, so "a/b/c" gives "a" and "b/c". With no slash both helpers
    // return the whole field, which is why the table row with a bare NONE result expects NONE as
    // its status code as well.
    std::string_view field, code, status;
  } const kFields[] = {
      {"TCP_MISS/200", "TCP_MISS", "200"}, {"TCP_MISS", "TCP_MISS", "TCP_MISS"},
      {"TCP_MISS/", "TCP_MISS", ""},       {"/200", "", "200"},
      {"a/b/c", "a", "b/c"},               {"", "", ""},
  };
  for (const auto& f : kFields) {
    SCOPED_TRACE(f.field);
    EXPECT_EQ(squidResultCode(f.field), f.code);
    EXPECT_EQ(squidStatus(f.field), f.status);
  }

  // The rules trim and upper-case before deciding; a blank result is empty
  // and clears an outcome stamped earlier.
  auto ev = model::NewEvent();
  // Setting a value first means the empty Outcome expected below proves an overwrite, not merely a
  // member that was never filled.
  ev->Outcome = "success";
  applySquidResult(*ev, "  \t");
  EXPECT_EQ(ev->Code, "squid.http.observed");
  EXPECT_EQ(ev->Outcome, "");
  EXPECT_EQ(ev->Action, "connection");
  // The same event is used again on purpose: a later result has to replace what the earlier call
  // left behind. The padded lower-case input must come out as TCP_DENIED in NativeID.
  applySquidResult(*ev, " tcp_denied ");
  EXPECT_EQ(ev->Code, "squid.http.denied");
  EXPECT_EQ(ev->SourceEvent->NativeID, "TCP_DENIED");
  // Nothing in this result marks a denial, so the event moves from denied to allowed and its
  // outcome becomes success.
  applySquidResult(*ev, "TCP_REFRESH_MODIFIED");
  EXPECT_EQ(ev->Code, "squid.http.allowed");
  EXPECT_EQ(ev->Outcome, "success");
}

// Checks which key wins when several could fill one member, and what an empty value does. The
// header supplies the fallback for the host and process names, and classification is the fallback
// for the rule name.
TEST(NetServicesTest, SentinelOneFieldPrecedence) {
  // computer_name replaces the header host; without it the header host stays.
  EventPtr ev = ParseLine(ParseSentinelOne,
                    "<132>Mar  1 10:00:00 s1-mgmt SentinelOne: event_type=x computer_name=WS-1 "
                    "indicator_name=\"\" classification=Trojan process=");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Host.Name, "WS-1");
  EXPECT_EQ(ev->Rule.Name, "Trojan");          // empty indicator_name falls through
  EXPECT_EQ(ev->Process.Name, "SentinelOne");  // empty process keeps the app name

  // Both rule keys are filled here, so indicator_name has to win over classification. The eight
  // backslashes in this literal are four in the actual line, and the four in the expected user
  // name are two characters: each pair is reduced to one, a single time.
  ev = ParseLine(ParseSentinelOne,
           "<132>Mar  1 10:00:00 s1-mgmt SentinelOne: indicator_name=Mimikatz "
           "classification=Trojan username=a username=\"CORP\\\\\\\\x\"");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Host.Name, "s1-mgmt");
  EXPECT_EQ(ev->Rule.Name, "Mimikatz");
  // The later username wins; four backslashes become two.
  EXPECT_EQ(ev->User.Name, "CORP\\\\x");
}

// ParseBody leaves the host name empty, so the peer address must appear instead. The lease address
// is checked too, to show that the body is still read when there is no header.
TEST(NetServicesTest, EmptyHostnameFallsBackToPeer) {
  EventPtr ev = ParseBody(ParseDHCP, "DHCPACK on 10.0.0.50 to 00:11:22:33:44:55 (laptop) via eth0");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Host.Name, kPeer);
  EXPECT_EQ(ev->Source.IP, "10.0.0.50");
}

// Hostile bodies: every parser must come back with an event and its default
// (or a recognised) identity, and must not take long over a 1 MiB line.
TEST(NetServicesTest, HostileInputNeverFails) {
  // Has to be an array and not a pointer: sizeof then gives the full length, and the string built
  // below keeps the bytes after the first NUL. When editing, do not put an octal digit straight
  // after a \0, since it would become part of the escape.
  static const char kNuls[] = "\0\0\0DHCPACK on \0 to (\0) via \0";
  // One unbroken word, so a search for a blank, bracket or equals sign has to run to the end of
  // the text.
  const std::string mib(1 << 20, 'a');
  // Over a hundred thousand bracketed addresses, each followed by a colon but no port digits, in
  // the shape that the Amavis lines use for the client.
  std::string brackets;
  while (brackets.size() < (1 << 20)) brackets += "[1.2.3.4]:";
  // Two bytes a word, which makes 524,288 fields for a parser that splits on blanks.
  std::string spaced;
  while (spaced.size() < (1 << 20)) spaced += "x ";
  // Each repeat begins a BIND failure message and breaks off after "query failed (", so there are
  // very many promising starts and no complete match.
  std::string opens;
  while (opens.size() < (1 << 20)) opens += "client @0x1 1.2.3.4#53 (a): query failed (";
  // The quote opened by one repeat can be closed only by the opening quote of the next, so a
  // quoted value swallows the key that follows it.
  std::string kvs;
  while (kvs.size() < (1 << 20)) kvs += "event_type=\"unterminated ";
  const std::string bodies[] = {
      "",
      std::string(kNuls, sizeof kNuls - 1),
      "\xff\xfe\x80 client @\xff 1.2.3.4#53 (\xc3): query: \xff IN A",
      "[999.999.999.999] message-id=<> <> -> <> subject: \"\"",
      "DHCPACK on 10.0.0.1 to mac (unterminated via eth0",
      mib,
      brackets,
      spaced,
      opens,
      kvs,
  };
  // Every parser gets every body, including those shaped for another one, which makes sixty runs.
  // A parser added to this group belongs in this list as well as in the two tables above.
  const Parser kParsers[] = {ParseBINDDNS, ParsePostfix, ParseAmavis,
                             ParseDHCP,    ParseSquid,   ParseSentinelOne};
  for (Parser p : kParsers) {
    for (const std::string& body : bodies) {
      EventPtr ev = ParseBody(p, body);
      ASSERT_NE(ev, nullptr);
      // Holds even for the empty body, because a parser that recognises nothing still sets its
      // default code.
      EXPECT_FALSE(ev->Code.empty());
      // The body must come back whole, with its NULs and invalid UTF-8 neither cut off nor
      // replaced.
      EXPECT_EQ(ev->Message, body);
    }
  }
}

// Pins down which identity is left when a body is large or broken, where the test above accepts
// any code that is not empty.
TEST(NetServicesTest, HostileInputFallbackCodes) {
  // A 1 MiB line of separated words is split by Squid into fields; the rest
  // stay on their default identity.
  std::string spaced;
  while (spaced.size() < (1 << 20)) spaced += "x ";
  // There are enough fields here for a record, and the one in the result's place is just "x". That
  // is not a denial, so the code is allowed and not observed.
  EXPECT_EQ(ParseBody(ParseSquid, spaced)->Code, "squid.http.allowed");
  EXPECT_EQ(ParseBody(ParseBINDDNS, spaced)->Code, "bind.query");
  // With no event_type in the text, the choice falls to the behavioral indicator code, not the
  // cloud detection one.
  EXPECT_EQ(ParseBody(ParseSentinelOne, spaced)->Code, "sentinelone.behavioral_indicator");
  // Malformed "query failed" without the closing parts stays a plain query.
  EventPtr ev = ParseBody(ParseBINDDNS, "client @0x1 1.2.3.4#53 (a): query failed (SERVFAIL");
  EXPECT_EQ(ev->Code, "bind.query");
  // The client address is plainly in the text but is not picked up, because neither the query form
  // nor the failure form matches in full.
  EXPECT_EQ(ev->Source.IP, "");
}

}  // namespace
}  // namespace quillmarsh::parsers
