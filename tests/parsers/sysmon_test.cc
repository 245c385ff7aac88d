/*
 * Checks how one syslog message becomes a Sysmon event, whether its body is event log XML or flat
 * Key=Value text. The ParseWindowsSysmon tests build a message with MessageWith, send it through
 * the local Parse and compare the fields of the event; the last two tests call the time and hash
 * helpers directly. Two fallbacks run through the expectations: SyslogTime() when the event gives
 * no readable time, and the code windows.sysmon.unparsed when event XML cannot be decoded.
 */
#include "parsers/sysmon.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows_testing.h"

namespace quillmarsh::parsers {
namespace {

using testing::MessageWith;
using testing::ReadFixture;
using testing::SyslogTime;
using namespace std::string_literals;

// Equals 2024-05-01T10:40:00Z. Events without a readable time of their own are expected to carry
// SyslogTime(), not this value.
const base::Time kIngested = base::Time::FromUnix(1714560000);
constexpr std::string_view kNS = "http://schemas.microsoft.com/win/2004/08/events/event";

// A fatal ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
// here and comes back as null; callers have to assert on that before they touch the event.
EventPtr Parse(const syslog::Message& m) {
  auto r = ParseWindowsSysmon(m, kIngested, "10.0.0.1");
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : nullptr;
}

// Gives the expected categories a type, since EXPECT_EQ cannot deduce one from a bare brace list.
std::vector<std::string> Cat(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

// A Sysmon event as the event log writes it, with the given id, optional
// SystemTime and data fields.
std::string SysmonXML(std::string_view id, std::string_view systemTime, std::string_view data,
                      bool withNamespace = true) {
  // The arguments go in without escaping, so data can hold whole Data elements, and an & or <
  // inside a value must already be escaped by the caller.
  std::string out = "<Event";
  if (withNamespace) out += " xmlns=\"" + std::string(kNS) + "\"";
  out += "><System><Provider Name=\"Microsoft-Windows-Sysmon\"/><EventID>" + std::string(id) +
         "</EventID>";
  // An empty systemTime keeps the TimeCreated element but leaves out its attribute, which is how
  // the tests reach the UtcTime and syslog time fallbacks.
  out += systemTime.empty() ? "<TimeCreated/>"
                            : "<TimeCreated SystemTime=\"" + std::string(systemTime) + "\"/>";
  out +=
      "<Channel>Microsoft-Windows-Sysmon/Operational</Channel><Computer>WS02</Computer>"
      "</System><EventData>" +
      std::string(data) + "</EventData></Event>";
  return out;
}

TEST(ParseWindowsSysmon, ProcessCreateFromEventXML) {
  std::string xml = ReadFixture("sysmon_1.xml");
  ASSERT_FALSE(xml.empty());
  EventPtr ev = Parse(MessageWith(xml, "Microsoft-Windows-Sysmon"));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "windows.sysmon.process_create");
  ASSERT_TRUE(ev->SourceEvent.has_value());
  EXPECT_EQ(ev->SourceEvent->SourceKey, "sysmon");
  EXPECT_EQ(ev->SourceEvent->NativeID, "1");
  EXPECT_EQ(ev->SourceEvent->Provider, "Microsoft-Windows-Sysmon");
  EXPECT_EQ(ev->SourceEvent->Module, "windows");
  EXPECT_EQ(ev->SourceEvent->Dataset, "windows.sysmon");
  EXPECT_EQ(ev->SourceEvent->Name, "Sysmon process created");
  EXPECT_EQ(ev->Action, "process-started");
  EXPECT_EQ(ev->Outcome, "");
  EXPECT_EQ(ev->Category, Cat({"process"}));
  EXPECT_EQ(ev->Severity, 35);
  EXPECT_EQ(ev->Observer.Vendor, "Microsoft");
  EXPECT_EQ(ev->Observer.Product, "Sysmon");
  EXPECT_EQ(ev->Observer.Type, "host");
  EXPECT_EQ(ev->Host.Name, "WS01.corp.example.com");
  EXPECT_EQ(ev->Created.RFC3339Nano(), "2024-05-01T10:30:00.456789Z");  // SystemTime, not UtcTime
  EXPECT_EQ(ev->User.Name, "CORP\\alice");
  EXPECT_EQ(ev->Process.Name, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(ev->Process.PID, 6412);
  EXPECT_EQ(ev->Rule.Name, "technique_id=T1059.001,technique_name=PowerShell");
  std::map<std::string, std::string> want = {
      {"process.command_line", "powershell.exe -NoProfile -EncodedCommand SQBFAFgA"},
      {"process.parent.name", "C:\\Windows\\explorer.exe"},
      {"process.parent.pid", "7984"},
      {"process.parent.command_line", "C:\\Windows\\Explorer.EXE"},
      {"file.hash.sha256", "86F51B17077AEE2D7885528286A00AA632489CFEE188CC99FBEC881FEB06DCA7"},
  };
  EXPECT_EQ(ev->Labels, want);
}

TEST(ParseWindowsSysmon, NetworkConnectionFromEventXML) {
  std::string xml = ReadFixture("sysmon_3.xml");
  ASSERT_FALSE(xml.empty());
  EventPtr ev = Parse(MessageWith(xml));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "windows.sysmon.network_connection");
  EXPECT_EQ(ev->Action, "connection");
  EXPECT_EQ(ev->Category, Cat({"network"}));
  EXPECT_EQ(ev->Severity, 30);
  EXPECT_EQ(ev->Network.Direction, "egress");  // Initiated "True"
  EXPECT_EQ(ev->Network.Transport, "tcp");
  EXPECT_EQ(ev->Network.Protocol, "epmap");  // DestinationPortName is "-"
  EXPECT_EQ(ev->Source.IP, "10.20.30.41");
  EXPECT_EQ(ev->Source.Port, 50542);
  EXPECT_EQ(ev->Destination.IP, "198.51.100.23");
  EXPECT_EQ(ev->Destination.Port, 443);
  EXPECT_EQ(ev->Rule.Name, "");  // RuleName "-"
  EXPECT_EQ(ev->Created.RFC3339Nano(), "2024-05-01T10:31:12.9012345Z");
}

TEST(ParseWindowsSysmon, XMLTimeAndDataRules) {
  struct Case {
    std::string name;
    std::string xml;
    std::string created;  // RFC 3339; empty means the syslog time
    std::string code;
    std::function<void(const model::Event&)> check;
  };
  // The time comes from SystemTime if that can be read, then from UtcTime, then from the syslog
  // message. The first row has no SystemTime and the second has two unreadable times, as UtcTime
  // is not accepted in the form with T and Z.
  const Case cases[] = {
      {"UtcTime when SystemTime is missing",
       SysmonXML(
           "11", "",
           "<Data Name=\"UtcTime\">2024-05-01 10:00:00.123</Data>"
           "<Data Name=\"TargetFilename\">C:\\Users\\alice\\AppData\\Local\\Temp\\a.ps1</Data>"),
       "2024-05-01T10:00:00.123Z", "windows.sysmon.file_create",
       [](const model::Event& ev) {
         EXPECT_EQ(ev.Labels.at("file.path"), "C:\\Users\\alice\\AppData\\Local\\Temp\\a.ps1");
         EXPECT_EQ(ev.Action, "creation");
         EXPECT_EQ(ev.Category, Cat({"file"}));
         EXPECT_EQ(ev.Severity, 35);
       }},
      {"SystemTime unreadable, UtcTime unreadable",
       SysmonXML("22", "garbage", "<Data Name=\"UtcTime\">2024-05-01T10:00:00Z</Data>"), "",
       "windows.sysmon.dns_query", nullptr},
      {"DNS query",
       SysmonXML("22", "2024-05-01T10:40:00.5Z",
                 "<Data Name=\"QueryName\">update.example.org</Data>"
                 "<Data Name=\"QueryStatus\">0</Data>"
                 "<Data Name=\"QueryResults\">::ffff:198.51.100.7;</Data>"
                 "<Data Name=\"Image\">C:\\Program Files\\App\\app.exe</Data>"),
       "2024-05-01T10:40:00.5Z", "windows.sysmon.dns_query",
       [](const model::Event& ev) {
         EXPECT_EQ(ev.Labels.at("dns.question.name"), "update.example.org");
         EXPECT_EQ(ev.Labels.at("dns.answers"), "::ffff:198.51.100.7;");
         EXPECT_EQ(ev.Action, "dns-query");
         EXPECT_EQ(ev.Category, Cat({"network"}));
         EXPECT_EQ(ev.Severity, 30);
         EXPECT_EQ(ev.Process.Name, "C:\\Program Files\\App\\app.exe");
       }},
      {"other event id",
       SysmonXML("7", "2024-05-01T10:00:00Z", "<Data Name=\"ImageLoaded\">C:\\x.dll</Data>"),
       "2024-05-01T10:00:00Z", "windows.sysmon.event_7",
       [](const model::Event& ev) {
         // Id 7 has no name of its own, so the id itself ends the code and the defaults apply:
         // severity 40 and category host.
         EXPECT_EQ(ev.SourceEvent->NativeID, "7");
         EXPECT_EQ(ev.SourceEvent->Name, "Sysmon event");
         EXPECT_EQ(ev.Severity, 40);
         EXPECT_EQ(ev.Category, Cat({"host"}));
         EXPECT_EQ(ev.Action, "");
         EXPECT_EQ(ev.Process.Name, "Sysmon");  // no Image: syslog app name stays
       }},
      {"without namespace, padded id",
       SysmonXML(" 3\n", "",
                 "<Data Name=\"Initiated\">false</Data><Data Name=\"Protocol\">UDP</Data>"
                 "<Data Name=\"DestinationPortName\">domain</Data>"
                 "<Data Name=\"SourcePortName\">ignored</Data>"
                 "<Data Name=\"SourcePort\">-</Data><Data Name=\"DestinationPort\">53</Data>"
                 "<Data Name=\"DestinationIp\">-</Data>",
                 false),
       "", "windows.sysmon.network_connection",
       [](const model::Event& ev) {
         // The code expected for this row depends on " 3\n" being trimmed to 3. Initiated gives
         // the direction: true means egress, false ingress.
         EXPECT_EQ(ev.Network.Direction, "ingress");
         EXPECT_EQ(ev.Network.Transport, "udp");
         EXPECT_EQ(ev.Network.Protocol, "domain");
         // A lone "-" means no value: 0 for a port, empty for an address.
         EXPECT_EQ(ev.Source.Port, 0);
         EXPECT_EQ(ev.Destination.Port, 53);
         EXPECT_EQ(ev.Destination.IP, "");
         EXPECT_EQ(ev.Host.Name, "WS02");
       }},
      {"Initiated neither true nor false, no hashes of SHA256",
       SysmonXML("3", "",
                 "<Data Name=\"Initiated\">yes</Data>"
                 "<Data Name=\"Hashes\">MD5=0CC175B9C0F1B6A831C399E269772661</Data>"
                 "<Data Name=\"ProcessId\">12ab</Data>"),
       "", "windows.sysmon.network_connection",
       [](const model::Event& ev) {
         // A value other than true or false leaves the direction empty rather than counting as
         // ingress.
         EXPECT_EQ(ev.Network.Direction, "");
         EXPECT_EQ(ev.Labels.count("file.hash.sha256"), 0u);
         // The number is read up to the first byte that is not a digit, so 12ab gives 12.
         EXPECT_EQ(ev.Process.PID, 12);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr ev = Parse(MessageWith(c.xml, "Sysmon"));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
    if (c.created.empty()) {
      EXPECT_EQ(ev->Created, SyslogTime());
    } else {
      EXPECT_EQ(ev->Created.RFC3339Nano(), c.created);
    }
    if (c.check) c.check(*ev);
  }
}

TEST(ParseWindowsSysmon, FlatText) {
  struct Case {
    std::string name;
    std::string text;
    // EVT followed by a number supplies the event id when the text has no EventID item; upper or
    // lower case makes no difference.
    std::string msgID;
    std::string code;
    std::function<void(const model::Event&)> check;
  };
  const Case cases[] = {
      {"items before EventID are ignored",
       "Image=C:\\evil.exe User=CORP\\mallory EventID=22 UtcTime=2024-05-01 10:45:00.250 "
       "QueryName=c2.example.net QueryResults=192.0.2.66; Image=C:\\Windows\\System32\\svchost.exe",
       "", "windows.sysmon.dns_query",
       [](const model::Event& ev) {
         // Image occurs twice and the one after EventID counts; User stands before EventID and
         // stays empty. Unquoted values run up to the next Key=, which is why UtcTime may contain
         // a blank.
         EXPECT_EQ(ev.Labels.at("dns.question.name"), "c2.example.net");
         EXPECT_EQ(ev.Labels.at("dns.answers"), "192.0.2.66;");
         EXPECT_EQ(ev.Process.Name, "C:\\Windows\\System32\\svchost.exe");
         EXPECT_EQ(ev.User.Name, "");
         EXPECT_EQ(ev.Created.RFC3339Nano(), "2024-05-01T10:45:00.25Z");
       }},
      {"id from the EVT message id", "TargetFilename=C:\\Temp\\drop.exe Image=C:\\x.exe", "EVT11",
       "windows.sysmon.file_create",
       [](const model::Event& ev) {
         // Without an EventID item the text is read from its start, so TargetFilename in first
         // place is still found.
         EXPECT_EQ(ev.Labels.at("file.path"), "C:\\Temp\\drop.exe");
         EXPECT_EQ(ev.Created, SyslogTime());
       }},
      {"lower-case evt message id", "SourceIp=10.0.0.5 DestinationIp=10.0.0.6", "evt3",
       "windows.sysmon.network_connection",
       [](const model::Event& ev) {
         EXPECT_EQ(ev.Source.IP, "10.0.0.5");
         EXPECT_EQ(ev.Destination.IP, "10.0.0.6");
       }},
      {"EventID item wins over the message id", "EventID=1 Image=C:\\a.exe", "EVT3",
       "windows.sysmon.process_create", nullptr},
      {"EVT alone gives an empty id", "Image=C:\\a.exe", "EVT", "windows.sysmon.event_", nullptr},
      {"other message id", "Image=C:\\a.exe", "ID47", "windows.sysmon.event_",
       [](const model::Event& ev) {
         // ID47 lacks the EVT prefix, so its number is not used. The empty id leaves the code
         // ending in event_ and selects the default severity and category.
         EXPECT_EQ(ev.SourceEvent->NativeID, "");
         EXPECT_EQ(ev.Severity, 40);
         EXPECT_EQ(ev.Category, Cat({"host"}));
       }},
      {"quoted command line and hashes",
       "EventID=1 Image=C:\\Windows\\System32\\cmd.exe "
       "CommandLine=\"cmd.exe /c echo a=b\" ParentImage=C:\\Windows\\explorer.exe "
       "Hashes=\"MD5=0CC175B9C0F1B6A831C399E269772661, "
       "SHA256=CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB\" "
       "ProcessId=4242 RuleName=-",
       "", "windows.sysmon.process_create",
       [](const model::Event& ev) {
         // Inside quotes a=b does not start a new item, and the quotes themselves are removed.
         EXPECT_EQ(ev.Labels.at("process.command_line"), "cmd.exe /c echo a=b");
         EXPECT_EQ(ev.Labels.at("file.hash.sha256"),
                   "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB");
         EXPECT_EQ(ev.Process.PID, 4242);
         EXPECT_EQ(ev.Rule.Name, "");
       }},
      {"UtcTime in another form is not a time", "EventID=7 UtcTime=2024-05-01T10:45:00Z", "",
       "windows.sysmon.event_7",
       [](const model::Event& ev) { EXPECT_EQ(ev.Created, SyslogTime()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr ev = Parse(MessageWith(c.text, "Sysmon", c.msgID));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
    // None of these texts names a computer, so the host comes from the syslog message; the XML
    // rows take it from Computer.
    EXPECT_EQ(ev->Host.Name, "collector01");
    if (c.check) c.check(*ev);
  }
}

TEST(ParseWindowsSysmon, UndecodableEventXML) {
  std::string good = ReadFixture("sysmon_1.xml");
  ASSERT_FALSE(good.empty());
  std::string badUTF8 = good;
  // Puts an overlong form of '/' before the user name. The literal is split because a is a hex
  // digit, and \xaf would otherwise run on into alice. Should the fixture lose that name, find
  // returns npos and replace throws.
  badUTF8.replace(badUTF8.find("alice"), 5,
                  "\xc0\xaf"
                  "alice");
  struct Case {
    std::string name;
    std::string text;
  };
  // Each text is taken for event XML but cannot be decoded. The s suffix on the NUL row is needed,
  // since a plain literal would be cut at the NUL when converted to std::string.
  const Case cases[] = {
      {"not well-formed", "<Event><System><EventID>1</System></Event>"},
      {"truncated", good.substr(0, 300)},
      {"attribute without quotes",
       "<Event><System><EventID>1</EventID></System><EventData>"
       "<Data Name=Image>x</Data></EventData></Event>"},
      {"other root with Event in its name", "<EventLog><EventID>1</EventID></EventLog>"},
      {"overlong UTF-8", badUTF8},
      {"NUL", "<Event><System><EventID>1\0</EventID></System></Event>"s},
      {"only the opening", "<Event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message id EVT1 would give windows.sysmon.process_create if the parser fell back to
    // reading flat text, so it shows that undecodable XML does not take that path.
    EventPtr ev = Parse(MessageWith(c.text, "Sysmon", "EVT1"));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, "windows.sysmon.unparsed");
    EXPECT_EQ(ev->SourceEvent->NativeID, "");
    EXPECT_EQ(ev->SourceEvent->Name, "Sysmon unparsed event");
    EXPECT_EQ(ev->SourceEvent->Provider, "Microsoft-Windows-Sysmon");
    EXPECT_EQ(ev->Severity, 40);
    EXPECT_EQ(ev->Category, Cat({"host"}));
    EXPECT_EQ(ev->Process.Name, "Sysmon");
    EXPECT_EQ(ev->User.Name, "");
    EXPECT_EQ(ev->Created, SyslogTime());
  }
}

TEST(ParseWindowsSysmon, HostileInputStillYieldsAnEvent) {
  struct Case {
    std::string name;
    std::string text;
    std::string code;
  };
  // The id runs to the next blank, so the second row yields the three bytes 3, NUL and 0xFF.
  // Cutting it at the NUL would give 3 and the network connection code instead.
  const Case cases[] = {
      {"empty", "", "windows.sysmon.event_"},
      {"NULs and high bytes", "EventID=3\0\xff Protocol=\xfe\xc3 Initiated=TRUE"s,
       "windows.sysmon.event_3\0\xff"s},
      {"1 MiB value", "EventID=1 CommandLine=" + std::string(1 << 20, 'x'),
       "windows.sysmon.process_create"},
      {"1 MiB of opening tags",
       [] {
         std::string s;
         while (s.size() < (1 << 20)) s += "<Event ";
         return s;
       }(),
       "windows.sysmon.unparsed"},
      {"many events without ends",
       [] {
         // The text opens with the bare namespace URI, so the first tag does not stand at the
         // start, yet the expected code shows it is still treated as event XML and not as flat
         // text.
         std::string s(kNS);
         while (s.size() < (1 << 20)) s += "<Event>";
         return s;
       }(),
       "windows.sysmon.unparsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr ev = Parse(MessageWith(c.text, "Sysmon"));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
  }
}

TEST(ParseUtcTime, Cases) {
  struct Case {
    std::string text;
    std::string want;  // RFC 3339; empty means the zero time
  };
  // One form is accepted: two-digit month, day and time fields, one blank between date and time,
  // no zone and, after a point, at least one digit. Outer blanks are trimmed and a tenth fraction
  // digit is dropped. Impossible values such as hour 24 or 29 February 2023 give the zero time
  // too.
  const Case cases[] = {
      {"2024-05-01 10:00:00.123", "2024-05-01T10:00:00.123Z"},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00Z"},
      {" 2024-05-01 10:00:00.1234567891 ", "2024-05-01T10:00:00.123456789Z"},
      {"", ""},
      {"2024-05-01T10:00:00", ""},
      {"2024-05-01 10:00:00Z", ""},
      {"2024-05-01 10:00:00+02:00", ""},
      {"2024-05-01  10:00:00", ""},
      {"2024-5-01 10:00:00", ""},
      {"2024-05-01 10:00:00.", ""},
      {"2024-05-01 24:00:00", ""},
      {"2023-02-29 10:00:00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Time t = parseUtcTime(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(t.IsZero());
    } else {
      EXPECT_EQ(t.RFC3339Nano(), c.want);
    }
  }
}

TEST(ParseSHA256Hash, Cases) {
  struct Case {
    std::string text, want;
  };
  // The name has to match in upper case, and the first SHA256 wins. An absent hash and "SHA256="
  // both give an empty string, so the result does not tell them apart.
  const Case cases[] = {
      {"SHA1=AA,MD5=BB,SHA256=CC,IMPHASH=DD", "CC"},
      {"SHA256=CC", "CC"},
      {" MD5=BB , SHA256=CC ", "CC"},
      {"SHA256=first,SHA256=second", "first"},
      {"sha256=cc,MD5=BB", ""},
      {"MD5=BB,IMPHASH=DD", ""},
      {"", ""},
      {"SHA256=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSHA256Hash(c.text), c.want);
  }
}

}  // namespace
}  // namespace quillmarsh::parsers
