/*
 * Pins which family and parser Classify gives a syslog message. The tests feed it messages built
 * field by field with Msg, then whole lines that syslog::Parse has split, and then call the
 * lowercasing and single detectors by themselves. Because several rules can fit one text, the
 * expected answers also fix the order in which the rules win. The last test sends broken UTF-8,
 * NUL bytes and texts of a mebibyte through the same call, which must still give an answer.
 */
#include "classifier/classifier.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "syslog/message.h"

namespace quillmarsh::classifier {
namespace {

// Fills just the fields named here and leaves the rest at their defaults. Raw gets the body too,
// not a full line with its header, so a rule that looked at Raw would see the same text as one
// that reads Message. The callers below pass text that outlives the message.
syslog::Message Msg(std::string_view app, std::string_view host, std::string_view msgid,
                    std::string_view body) {
  syslog::Message m;
  m.AppName = app;
  m.Hostname = host;
  m.MsgID = msgid;
  m.Message = body;
  m.Raw = body;
  return m;
}

// Holds the marks the Amavis rule is tested for: a disposition with a word after it, a bracketed
// client, a mail path, Queue-ID and Hits. Rows of the decision table leave some of them out: a
// mail path without a client is enough, but Hits may not be missing.
constexpr std::string_view kAmavisScan =
    "(12345-01) Passed CLEAN {RelayedInbound}, [192.0.2.10]:42152 <a@example.org> -> "
    "<b@example.net>, Queue-ID: 4F1A2B3C4D, mail_id: abc, Hits: -1.2, size: 1234";
constexpr std::string_view kFilterlogCSV =
    "5,,,1000000103,igb0,match,block,in,4,0x0,,64,0,0,DF,6,tcp,60,198.51.100.7,192.0.2.1";
// Begins directly with the Event tag. The same text behind an XML declaration is expected to be
// unknown, so the start of the body counts as well as the provider name.
constexpr std::string_view kSecurityXML =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
    "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>4740</EventID>"
    "</System></Event>";
constexpr std::string_view kSysmonXML =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
    "<Provider Name='Microsoft-Windows-Sysmon'/><EventID>1</EventID></System>"
    "<EventData><Data Name='CommandLine'>cmd /c echo 4688</Data></EventData></Event>";
constexpr std::string_view kSSHFailed = "Failed password for root from 203.0.113.9 port 2222 ssh2";

struct Case {
  std::string_view name;
  // Owned strings, since some bodies are joined at run time from the constants above; a
  // string_view to such a temporary would dangle once the table is built.
  std::string app, host, msgid, body;
  std::string_view family, parser;
};

// Many rows pair a hit with a near miss, such as amavisd against amavisd-new, and rows with two
// matching marks fix the order: postfix/smtp with msgid dnsquery gives postfix. When a rule is
// moved or widened, these rows show what else changes.
TEST(ClassifyTest, DecisionTable) {
  const std::string amavis(kAmavisScan);
  const std::string filterlog(kFilterlogCSV);
  // The values of a row are name, app, host, msgid, body, family and parser. In the Kelvin sign
  // row the literal is split after \xAA because the E of ED is itself a hex digit and would be
  // read as part of the escape.
  const Case cases[] = {
      {"all empty", "", "", "", "", "unknown", "unknown"},
      // Application names decide before any content test.
      {"postfix tag in capitals", "POSTFIX/smtpd", "", "", "TCP_DENIED/403 ,TRAFFIC,", "postfix",
       "postfix"},
      {"bare postfix", "postfix", "", "", "x", "postfix", "postfix"},
      {"postfix prefix without slash", "postfixadmin", "", "", "x", "unknown", "unknown"},
      {"amavis", "amavis", "", "", "x", "amavis", "amavis"},
      {"amavisd", "AmavisD", "", "", "x", "amavis", "amavis"},
      {"amavisd suffix is not a name match", "amavisd-new", "", "", "x", "unknown", "unknown"},
      {"amavisd suffix with scan body", "amavisd-new", "", "", amavis, "amavis", "amavis"},
      {"amavis scan without tag", "", "", "", amavis, "amavis", "amavis"},
      {"amavis scan with mail path only", "", "", "",
       "(1-2) Blocked SPAM <a@x> -> <b@y>, Queue-ID: Q1, Hits: 9", "amavis", "amavis"},
      {"amavis scan without client or path", "", "", "",
       "(1-2) Blocked SPAM, Queue-ID: Q1, Hits: 9", "unknown", "unknown"},
      {"amavis scan without hits", "", "", "",
       "(1-2) Blocked SPAM <a@x> -> <b@y>, Queue-ID: Q1", "unknown", "unknown"},
      {"amavis disposition needs a word after it", "", "", "",
       "(1-2) Passed  <a@x> -> <b@y>, Queue-ID: Q1, Hits: 9", "unknown", "unknown"},
      // Unicode case folding: KELVIN SIGN folds to k.
      {"amavis disposition with Kelvin sign", "", "", "",
       "(1-2) BLOC\xE2\x84\xAA" "ED SPAM <a@x> -> <b@y>, Queue-ID: Q1, Hits: 9", "amavis",
       "amavis"},
      {"dhcpd", "dhcpd", "", "", "x", "dhcp", "dhcp"},
      {"DHCPACK body", "", "", "", "DHCPACK on 10.0.0.5 to aa:bb:cc:dd:ee:ff via eth0", "dhcp",
       "dhcp"},
      {"DHCPACK without trailing space", "", "", "", "DHCPACK on", "unknown", "unknown"},
      {"named", "named", "", "", "x", "bind_dns", "bind_dns"},
      {"msgid DNSQUERY under any app", "whatever", "", "DNSQUERY", "x", "bind_dns", "bind_dns"},
      {"msgid dnsfail", "", "", "dnsfail", "x", "bind_dns", "bind_dns"},
      {"postfix beats msgid", "postfix/smtp", "", "dnsquery", "x", "postfix", "postfix"},
      {"dhcp beats msgid", "dhcpd", "", "dnsquery", "x", "dhcp", "dhcp"},
      {"squid", "Squid", "", "", "x", "squid", "squid"},
      {"TCP_DENIED body", "", "", "", "1700000000.1 5 10.0.0.1 TCP_DENIED/403 0 GET http://x/",
       "squid", "squid"},
      {"tcp_denied in other case", "", "", "", "tcp_denied/403", "unknown", "unknown"},
      {"pan_log", "pan_log", "", "", "x", "paloalto_traffic", "paloalto_traffic"},
      {"TRAFFIC field", "", "", "", "1,2024/01/01 00:00:00,001,TRAFFIC,end", "paloalto_traffic",
       "paloalto_traffic"},
      {"sentinelone app", "SentinelOne-Agent", "", "", "x", "sentinelone", "sentinelone"},
      {"sentinelone event type", "", "", "", "event_type=CloudDetection x=1", "sentinelone",
       "sentinelone"},
      {"sentinelone behavioral", "", "", "", "EVENT_TYPE=BehavioralIndicator", "sentinelone",
       "sentinelone"},
      {"fortigate by fields", "", "", "",
       "devname=\"fw1\" devid=\"FG100E\" srcip=10.0.0.1 dstip=10.0.0.2 policyid=3",
       "fortigate_traffic", "fortigate_traffic"},
      {"fortigate fields without devid", "", "", "",
       "devname=\"fw1\" srcip=10.0.0.1 dstip=10.0.0.2 policyid=3", "unknown", "unknown"},
      {"fortigate quoted type", "", "", "", "devname=fw1 devid=FG1 type=\"traffic\"",
       "fortigate_traffic", "fortigate_traffic"},
      {"fortigate bare type", "", "", "", "devname=fw1 devid=FG1 type=traffic",
       "fortigate_traffic", "fortigate_traffic"},
      {"fortigate event type lacks traffic fields", "", "", "",
       "devname=fw1 devid=FG1 type=event srcip=1.1.1.1", "unknown", "unknown"},
      {"filterlog behind meta block", "", "", "", "[meta sequenceId=\"7\"] " + filterlog,
       "opnsense_filter", "opnsense_filter"},
      {"filterlog without match", "", "", "",
       "[meta sequenceId=\"7\"] 5,,,1000000103,igb0,block,in,4,0x0", "unknown", "unknown"},
      {"filterlog word alone", "", "", "", "FilterLog: started", "opnsense_filter",
       "opnsense_filter"},
      {"filterlog markers only inside meta block", "", "", "",
       "[meta x=\",match,block,in,4,\"] nothing", "unknown", "unknown"},
      {"opnsense host with match", "OPNsense.lan", "", "", "x,match,y", "unknown", "unknown"},
      {"match under opnsense host", "", "OPNsense.lan", "", "x,match,y", "opnsense_filter",
       "opnsense_filter"},
      {"suricata app", "suricata", "", "", "x", "opnsense_suricata", "opnsense_suricata"},
      {"suricata body", "", "", "", "[Suricata] alert", "opnsense_suricata", "opnsense_suricata"},
      {"eve alert json", "", "", "", R"({"event_type":"alert","src_ip":"1.1.1.1"})",
       "opnsense_suricata", "opnsense_suricata"},
      {"eve alert json with a space", "", "", "", R"({"event_type": "alert"})", "unknown",
       "unknown"},
      {"unbound", "", "", "", "Unbound query", "opnsense_dns", "opnsense_dns"},
      {"openvpn", "", "", "", "OpenVPN peer up", "opnsense_vpn", "opnsense_vpn"},
      {"charon", "", "", "", "charon: 09[IKE] established", "opnsense_vpn", "opnsense_vpn"},
      {"wireguard", "", "", "", "WireGuard handshake", "opnsense_vpn", "opnsense_vpn"},
      {"webgui login", "", "", "", "webgui: login failed for admin", "opnsense_auth",
       "opnsense_auth"},
      {"configd without login words", "configd.py", "", "", "action run", "opnsense_system",
       "opnsense_system"},
      {"opnsense authentication", "", "", "", "OPNsense Authentication ok", "opnsense_auth",
       "opnsense_auth"},
      {"login: under opnsense host", "", "fw.opnsense.lan", "", "login: root", "opnsense_auth",
       "opnsense_auth"},
      {"login: under another host", "", "fw.lan", "", "login: root", "unknown", "unknown"},
      // Sysmon is tested before Windows Security, even with 4688 in the text.
      {"sysmon xml holding 4688", "", "", "", std::string(kSysmonXML), "windows_sysmon",
       "windows_sysmon"},
      {"sysmon flat", "", "", "", "Microsoft-Windows-Sysmon EventID=3 Image=x", "windows_sysmon",
       "windows_sysmon"},
      {"security xml", "", "", "", std::string(kSecurityXML), "windows_security",
       "windows_security"},
      {"security xml with declaration", "", "", "",
       "<?xml version='1.0'?>" + std::string(kSecurityXML), "unknown", "unknown"},
      {"security xml with leading blanks", "", "", "", "  \n" + std::string(kSecurityXML),
       "windows_security", "windows_security"},
      {"security json", "", "", "",
       R"( {"event.provider":"Microsoft-Windows-Security-Auditing","event.code":"4740"})",
       "windows_security", "windows_security"},
      {"security json without brace", "", "", "",
       R"("event.provider":"Microsoft-Windows-Security-Auditing")", "unknown", "unknown"},
      {"bare 4625 in a port", "nginx", "", "", "GET / from 10.0.0.1:4625", "windows_security",
       "windows_security"},
      {"Event ID: text", "", "", "", "Event ID: 7036", "windows_security", "windows_security"},
      {"sshd failed password", "sshd", "", "", std::string(kSSHFailed), "linux_auth", "openssh"},
      {"sshd in body only", "", "", "", "sshd[99]: Invalid user bob from 1.2.3.4", "linux_auth",
       "openssh"},
      {"sshd accepted password", "SSHD", "", "", "Accepted password for bob from 1.2.3.4 port 22",
       "linux_auth", "openssh"},
      {"sshd with dotted capital I", "sshd", "", "", "\xC4\xB0nvalid user bob from 1.2.3.4",
       "linux_auth", "openssh"},
      {"sshd accepted publickey is not an ssh phrase", "sshd", "", "",
       "Accepted publickey for bob from 1.2.3.4 port 22", "unknown", "unknown"},
      {"sshd closed connection", "sshd", "", "", "Connection closed by 10.0.0.1 port 50000",
       "unknown", "unknown"},
      {"ssh phrase without sshd", "login", "", "", std::string(kSSHFailed), "unknown", "unknown"},
      // OPNsense words take an SSH line before the SSH rule sees it.
      {"ssh line mentioning opnsense", "sshd", "", "", std::string(kSSHFailed) + " opnsense",
       "opnsense_system", "opnsense_system"},
      {"ssh line mentioning webgui login", "sshd", "", "",
       std::string(kSSHFailed) + " webgui login", "opnsense_auth", "opnsense_auth"},
      {"sudo app", "SUDO", "", "", "x", "linux_auth", "sudo"},
      {"sudo: in body", "cron", "", "", "pam_unix(sudo:session): session opened", "linux_auth",
       "sudo"},
      {"audit app", "audit", "", "", "x", "linux_audit", "auditd"},
      {"SYSCALL body", "", "", "", "type=SYSCALL msg=audit(1.0:1): pid=1", "linux_audit",
       "auditd"},
      {"syscall in other case", "", "", "", "type=syscall", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const syslog::Message m = Msg(c.app, c.host, c.msgid, c.body);
    Result r = Classify(m, "10.0.0.1");
    EXPECT_EQ(r.Family, c.family);
    EXPECT_EQ(r.ParserID(), c.parser);
    // The peer address never influences the answer.
    EXPECT_EQ(Classify(m, "192.0.2.200"), r);
  }
}

// Whole lines through the header parser, as the lab hands them over.
TEST(ClassifyTest, ParsedLines) {
  // Here the header parser decides what becomes app name, host and msgid, so a mistake in Parse
  // can change the family. The SSH phrase needs sshd from the tag, and DNSQUERY must come from the
  // msgid field, as the body is only "client query".
  struct LineCase {
    std::string_view line, family, parser;
  };
  const LineCase cases[] = {
      {"<38>Feb  5 17:32:18 web01 sshd[4242]: Failed password for invalid user admin from "
       "203.0.113.9 port 622 ssh2",
       "linux_auth", "openssh"},
      {"<85>Feb  5 17:32:18 web01 sudo: alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; "
       "COMMAND=/usr/bin/id",
       "linux_auth", "sudo"},
      {"<22>Feb  5 17:32:18 mx1 postfix/smtpd[101]: 4F1A2B3C4D: client=x[192.0.2.1]", "postfix",
       "postfix"},
      {"<30>1 2024-03-01T10:00:00Z ns1 - - DNSQUERY - client query", "bind_dns", "bind_dns"},
      {"<189>date=2024-03-01 time=10:00:00 devname=fw1 devid=FG1 type=traffic srcip=1.1.1.1",
       "fortigate_traffic", "fortigate_traffic"},
      // The header does not parse: only body tests can hold.
      {"sudo: alice : USER=root ; COMMAND=/bin/true", "linux_auth", "sudo"},
      {"hello world", "unknown", "unknown"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = syslog::Parse(c.line);
    // Parse has to return a message even for hello world, which has no header. ASSERT stops the
    // test here because *m on an empty optional is undefined.
    ASSERT_TRUE(m.has_value());
    const Result r = Classify(*m, "10.0.0.1");
    EXPECT_EQ(r.Family, c.family);
    EXPECT_EQ(r.ParserID(), c.parser);
  }
}

// The tag has to start at the first byte, and its name must be followed by white space, a closing
// bracket or the s of Events. A cut-off tag is refused, as the next character is what tells it
// from EventData. The decision table still accepts blanks before the XML, so that leniency lies
// outside this function.
TEST(ClassifyTest, WindowsEventXMLStart) {
  struct XCase {
    std::string_view s;
    bool want;
  };
  const XCase cases[] = {
      {"<Events><Event/></Events>", true},
      {"<Event xmlns='x'>", true},
      {"<Event>", true},
      {"<Event\n xmlns='x'>", true},
      {"<Event\r\n>", true},
      {"<Event\txmlns='x'>", true},
      {"<Event", false},
      {"<EventData>", false},
      {"<?xml version='1.0'?><Event>", false},
      {" <Event>", false},
      {"", false},
  };
  for (const XCase& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(looksLikeWindowsEventXMLStart(c.s), c.want);
  }
}

TEST(ClassifyTest, LowerForMatch) {
  EXPECT_EQ(lowerForMatch("AbC-\xC4\xB0-\xE2\x84\xAA"), "abc-i-k");
  // Other characters, valid or not, keep their bytes; a cut-off sequence too.
  EXPECT_EQ(lowerForMatch("\xC3\x89\xFF\xC4"), "\xC3\x89\xFF\xC4");
  // The length 3 is given because a view made from the pointer alone would stop at the NUL and
  // compare only the first letter.
  EXPECT_EQ(lowerForMatch(std::string_view("A\0B", 3)), std::string_view("a\0b", 3));
}

// Long texts go eight bytes at a time; every ASCII byte at every position,
// and the two special sequences among them, must come out as one byte at a
// time would make them.
TEST(ClassifyTest, LowerForMatchOnLongTexts) {
  auto reference = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // substr shortens itself at the end of the text, so a cut-off sequence compares unequal and
      // falls through to the plain copy.
      if (s.substr(i, 2) == "\xC4\xB0") {
        out += 'i';
        ++i;
      } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
        out += 'k';
        i += 2;
      } else {
        const char c = s[i];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      }
    }
    return out;
  };
  std::string all;
  // In this run C4 is followed by C5 and E2 by E3, so neither special sequence occurs; the mixed
  // text below brings them in.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // Shifts 0 to 7 move each byte through all eight places of a block, counted from the start of
  // the text: A, byte 65, is at place 1 without a shift and at place 0 with 7. 256 is a multiple
  // of 8, so the second copy alone would not change places.
  for (size_t shift = 0; shift < 8; ++shift) {
    const std::string text = std::string(shift, 'Q') + all + all;
    EXPECT_EQ(lowerForMatch(text), reference(text)) << "shift " << shift;
    // The characters just outside A to Z and a to z are included, where a range check off by one
    // shows. With shift 7 the byte C4 is at offset 15 and B0 at 16, so the sequence is split
    // between two blocks.
    const std::string mixed = std::string(shift, 'Z') + "ABCDEFGH\xC4\xB0IJKLMNOP@[`{" +
                              "\xE2\x84\xAAqrstuvwxYZ" + all.substr(32, 96);
    EXPECT_EQ(lowerForMatch(mixed), reference(mixed)) << "shift " << shift;
  }
}

// The named detectors give the same answers on their own as inside Classify.
TEST(ClassifyTest, PublicDetectors) {
  EXPECT_TRUE(looksLikeAmavisScan(kAmavisScan));
  EXPECT_FALSE(looksLikeAmavisScan("Queue-ID: x Hits: 1"));
  EXPECT_TRUE(looksLikeOPNsenseFilterlog(kFilterlogCSV));
  EXPECT_TRUE(looksLikeOPNsenseFilterlog("opnsense FILTERLOG, x"));
  EXPECT_FALSE(looksLikeOPNsenseFilterlog("5,match,pass,in"));
  // subtype=forward is what turns the two addresses into a match. Neither text has a devid, which
  // this detector does not need; Classify asks for it as well, as the table row without devid
  // shows.
  EXPECT_TRUE(looksLikeFortigateTrafficFields("srcip=1 dstip=2 subtype=forward"));
  EXPECT_FALSE(looksLikeFortigateTrafficFields("srcip=1 dstip=2"));
  EXPECT_TRUE(looksLikeWindowsSecurityXML(kSecurityXML));
  EXPECT_FALSE(looksLikeWindowsSecurityXML(kSysmonXML));
  EXPECT_TRUE(looksLikeWindowsSysmonXML(kSysmonXML));
  EXPECT_TRUE(looksLikeWindowsSysmonFlat("Microsoft-Windows-Sysmon Event ID: 1"));
  EXPECT_FALSE(looksLikeWindowsSysmonFlat("Microsoft-Windows-Sysmon"));
  EXPECT_TRUE(looksLikeWindowsSecurityJSON(
      "{\"event.provider\":\"Microsoft-Windows-Security-Auditing\"}"));
}

// Whatever bytes arrive, Classify answers.
TEST(ClassifyTest, ArbitraryBytes) {
  std::string big(1 << 20, 'a');
  // Enough of the Amavis markers to send the whole line through its expressions.
  std::string amavis_big = "Queue-ID: Q Hits: 1 ";
  while (amavis_big.size() < (1u << 20)) amavis_big += "(1-2) passed \xFF\xC3 <a ->  [1.2.3.";
  // The length 8 keeps the bytes after the NUL; built from the pointer alone, the string would end
  // at the colon and hold no NUL.
  std::string with_nul("sudo:\0 x", 8);
  // Markers must be found next to invalid bytes and at the very end of a long text. The
  // near-Amavis body repeats a disposition with an unclosed mail path and client, so a match can
  // begin at many places and complete at none.
  const struct {
    std::string_view name;
    std::string body;
    std::string_view family;
  } cases[] = {
      {"invalid utf-8", "\xFF\xFE\xC3(\xE2\x84", "unknown"},
      {"invalid utf-8 around a marker", "\xFFtype=SYSCALL\xC0", "linux_audit"},
      {"embedded NUL", with_nul, "linux_auth"},
      {"white space only", " \t\r\n\v\f", "unknown"},
      {"1 MiB plain", big, "unknown"},
      {"1 MiB with a marker at the end", big + "DHCPACK on x", "dhcp"},
      {"1 MiB of near-Amavis text", amavis_big, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes in every header field as well.
    EXPECT_FALSE(Classify(Msg(c.body, c.body, c.body, c.body), "").ParserID().empty());
    // Only the body is set here, so the family follows from the content rules alone. The call
    // above may give a different family, because header fields can match first, and it checks just
    // that some parser is named.
    EXPECT_EQ(Classify(Msg("", "", "", c.body), "").Family, c.family);
  }
}

}  // namespace
}  // namespace quillmarsh::classifier
