/*
 * Checks the LEEF encoder against complete expected lines, so that a change in header, attribute
 * order, separators or escaping shows up as a text difference. Events are built by hand and
 * encoded with the built-in catalog, a small catalog made in the test, or none, which separates
 * what comes from an entry from what the event supplies. The helpers for escaping and for looking
 * up field paths are also called directly. Expected lines use a tab between attributes and leave
 * empty ones out.
 */
#include "encode/leef/leef.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "encode_fixtures.h"

namespace quillmarsh::encode::leef {
namespace {

using encode::testing::BuiltIn;
using encode::testing::MakeCatalog;
using model::Event;

const base::Time kNewYear = base::Time::FromUnix(1704067200);  // 2024-01-01T00:00:00Z

// The login event shared by several tests. Its severity of 50 appears as sev=5, and fields left
// unset, such as the destination, show that empty attributes are skipped.
Event AuthFailed() {
  Event ev;
  ev.Code = "iam.authentication.failed";
  ev.Category = {"authentication"};
  ev.Action = "logon";
  ev.Created = kNewYear;
  ev.Severity = 50;
  ev.User.Name = "root";
  ev.Source.IP = "203.0.113.5";
  ev.Source.Port = 51000;
  ev.Host.Name = "web1";
  ev.Message = "bad login";
  return ev;
}

// The entry wins over the event in the header and in two attributes: cat is "Authentication"
// rather than the lower-case category of the event, and name is the text of the entry rather than
// "logon".
TEST(LeefTest, BuiltInCatalogLine) {
  ASSERT_NE(BuiltIn(), nullptr);
  EXPECT_EQ(Encode(AuthFailed(), BuiltIn()),
            "LEEF:2.0|QuillMarsh|Canonical Events|1.0|iam_authentication_failed|"
            "devTime=1704067200000\tcat=Authentication\tsev=5\tname=Authentication failed\t"
            "desc=bad login\tusrName=root\tsrc=203.0.113.5\tsrcPort=51000\tidentHostName=web1");
}

TEST(LeefTest, BuiltInCatalogThroughAlias) {
  // A parser's event as it leaves the catalog: the alias has become the
  // canonical id, so the header comes from the canonical entry.
  ASSERT_NE(BuiltIn(), nullptr);
  Event ev;
  ev.SetSourceIdentity("paloalto", "paloalto.traffic.deny", "deny", "", "", "", "");
  ev.Created = kNewYear;
  ev.Source.IP = "10.0.0.1";
  ev.Destination.IP = "10.0.0.2";
  ev.Destination.Port = 443;
  ev.Network.Transport = "tcp";
  ev.Rule.Name = "block-all";
  ev.Labels["source.zone"] = "trust";
  // Must run before encoding, since it replaces the code that Encode uses to find the entry. The
  // policy and srcZone attributes below come from the field map of that entry, and srcZone stands
  // last because it isn't one of the fixed keys.
  BuiltIn()->Apply(&ev);
  ASSERT_EQ(ev.Code, "network.connection.denied");
  EXPECT_EQ(Encode(ev, BuiltIn()),
            "LEEF:2.0|QuillMarsh|Canonical Events|1.0|network_connection_denied|"
            "devTime=1704067200000\tcat=Firewall\tsev=0\tname=Network connection denied\t"
            "src=10.0.0.1\tdst=10.0.0.2\tdstPort=443\tproto=tcp\tpolicy=block-all\t"
            "srcZone=trust");
}

// With no catalog, only the first of the two categories is written, and missing observer texts
// become "Unknown" and "syslog". The second half sets them and expects them in the header instead.
TEST(LeefTest, WithoutCatalogTheEventFillsTheHeader) {
  Event ev;
  ev.Code = "linux.openssh.auth_failed";
  ev.Category = {"authentication", "iam"};
  ev.Action = "logon";
  ev.Created = kNewYear;
  ev.Severity = 50;
  EXPECT_EQ(Encode(ev, nullptr),
            "LEEF:2.0|Unknown|syslog|1.0|linux_openssh_auth_failed|"
            "devTime=1704067200000\tcat=authentication\tsev=5\tname=logon");

  ev.Observer.Vendor = "Palo Alto Networks";
  ev.Observer.Product = "PAN-OS";
  ev.Host.IP = "192.0.2.7";
  EXPECT_EQ(Encode(ev, nullptr),
            "LEEF:2.0|Palo Alto Networks|PAN-OS|1.0|linux_openssh_auth_failed|"
            "devTime=1704067200000\tcat=authentication\tsev=5\tname=logon\tidentIPv4=192.0.2.7");
}

TEST(LeefTest, CatalogHintsAndDefaults) {
  taxonomy::Entry no_vendor;
  no_vendor.ID = "a.no_vendor";
  no_vendor.LEEF = {.Vendor = "", .Product = "P", .Version = "9", .EventID = "E",
                    .Category = "C", .Name = "N", .Severity = {}};
  // If this map were applied, usrName would be "proc" and a procName would appear. The expected
  // line has usrName=u and neither of these, so the map is ignored along with the header texts.
  no_vendor.Fields = {{"procName", "process.name"}, {"usrName", "process.name"}};

  taxonomy::Entry partial;
  partial.ID = "b.partial";
  partial.LEEF.Vendor = "V|x";
  partial.LEEF.EventID = "id|1";

  taxonomy::Entry aliased;
  aliased.ID = "c.aliased";
  // The trailing star lets the alias match any code that begins with "c.alias", such as
  // "c.alias_7". The entry has no event id, so the header shows the code of the event, c_alias_7,
  // and not the id of the entry.
  aliased.SourceAliases = {{.SourceKey = "", .Alias = "c.alias*", .NativeID = "", .Provider = "",
                            .Module = "", .Dataset = "", .Name = ""}};
  aliased.LEEF.Vendor = "Via";
  aliased.LEEF.Product = "Alias";
  aliased.LEEF.Category = "Cat";

  auto cat = MakeCatalog({no_vendor, partial, aliased});

  struct Case {
    std::string name;
    std::string code;
    std::string want;
  };
  const Case cases[] = {
      // An entry whose LEEF block has no vendor contributes nothing at all.
      {"empty vendor", "a.no_vendor",
       "LEEF:2.0|Obs|syslog|1.0|a_no_vendor|devTime=0\tsev=5\tname=act\tusrName=u"},
      // Per-value fallback: product from the event, version 1.0, name from
      // the action; pipes escaped in every header value.
      {"partial block", "b.partial", "LEEF:2.0|V\\|x|syslog|1.0|id\\|1|devTime=0\tsev=5\tname=act\tusrName=u"},
      // Get reaches entries through aliases too.
      {"alias lookup", "c.alias_7", "LEEF:2.0|Via|Alias|1.0|c_alias_7|devTime=0\tcat=Cat\tsev=5\tname=act\tusrName=u"},
      {"no entry", "d|e.f", "LEEF:2.0|Obs|syslog|1.0|d\\|e_f|devTime=0\tsev=5\tname=act\tusrName=u"},
  };
  // One event serves all cases, so the lines differ only through the code and the entry it finds.
  // The time is the epoch itself, which shows that a devTime of zero is still written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev;
    ev.Code = c.code;
    ev.Created = base::Time::FromUnix(0);
    ev.Severity = 50;
    ev.Action = "act";
    ev.User.Name = "u";
    ev.Process.Name = "proc";
    ev.Observer.Vendor = "Obs";
    EXPECT_EQ(Encode(ev, cat.get()), c.want);
  }
}

// Covers the three things a mapped value can do: replace a default, fall back to it when empty, or
// add a key of its own. The fixed keys keep their set order however the map is sorted.
TEST(LeefTest, FieldMapOverridesAndOrdersKeys) {
  taxonomy::Entry e;
  e.ID = "endpoint.thing";
  e.LEEF.Vendor = "V";
  e.LEEF.Category = "HintCat";
  e.Fields = {
      {"procName", "process.name"},
      {"cmdLine", "labels.process.command_line"},
      {"fileHash", "labels.file.hash.sha256"},
      {"zzz", "labels.missing"},           // missing label: not written
      {"desc", "rule.name"},               // replaces the message
      {"cat", "labels.category"},          // set by the map, so no fill-in
      {"usrName", "labels.empty"},         // empty: the fill-in still applies
      {"devTime", "process.pid"},          // a map may replace devTime too
      {"interface", "labels.interface"},
      {"rule", "rule.id"},
      {"policy", "event.action"},
      {"identIPv4", "host.ip"},
      {"proto", "network.protocol"},
      {"Upper", "host.name"},              // byte order puts it before lower case
  };
  auto cat = MakeCatalog({e});

  Event ev;
  ev.Code = "endpoint.thing";
  ev.Created = kNewYear;
  // Eleven scales to 2, not 1, because a started step of ten counts in full.
  ev.Severity = 11;
  ev.Message = "original message";
  ev.Action = "act";
  ev.User.Name = "alice";
  ev.Process.Name = "cmd.exe";
  ev.Process.PID = 4242;
  ev.Rule.ID = "r7";
  ev.Rule.Name = "rule name";
  ev.Host.Name = "ws1";
  ev.Host.IP = "10.1.1.1";
  ev.Network.Protocol = "dns";
  ev.Network.Transport = "udp";
  ev.Labels = {{"process.command_line", "cmd /c x=1"},
               {"file.hash.sha256", "abc"},
               {"category", "FromLabel"},
               {"empty", ""},
               {"interface", "em0"}};
  // After the fixed keys come Upper, cmdLine, fileHash and procName in byte order, with zzz left
  // out. The equals sign inside the command line is escaped, while the one after the key is not.
  EXPECT_EQ(Encode(ev, cat.get()),
            "LEEF:2.0|V|syslog|1.0|endpoint_thing|"
            "devTime=4242\tcat=FromLabel\tsev=2\tname=act\tdesc=rule name\tusrName=alice\t"
            "proto=dns\tpolicy=act\trule=r7\tinterface=em0\tidentHostName=ws1\tidentIPv4=10.1.1.1\t"
            "Upper=ws1\tcmdLine=cmd /c x\\=1\tfileHash=abc\tprocName=cmd.exe");
}

TEST(LeefTest, PortsOfZeroOrLessAreNeverWritten) {
  taxonomy::Entry e;
  e.ID = "net.x";
  e.LEEF.Vendor = "V";
  // Maps the ports and the process id explicitly, so the rule is tested for mapped values as well
  // as for the defaults used without a catalog.
  e.Fields = {{"srcPort", "source.port"}, {"dstPort", "destination.port"}, {"procId", "process.pid"}};
  auto cat = MakeCatalog({e});
  for (int64_t port : {0, -1}) {
    SCOPED_TRACE(port);
    Event ev;
    ev.Code = "net.x";
    ev.Source.Port = port;
    ev.Destination.Port = port;
    ev.Process.PID = port;
    for (const taxonomy::Catalog* c : {static_cast<const taxonomy::Catalog*>(nullptr),
                                       static_cast<const taxonomy::Catalog*>(cat.get())}) {
      std::string line = Encode(ev, c);
      // The common ending matches both srcPort= and dstPort=, so one search covers the two ports.
      EXPECT_EQ(line.find("Port="), std::string::npos) << line;
      EXPECT_EQ(line.find("procId="), std::string::npos) << line;
    }
  }
}

// A carriage return, a pipe and a NUL pass through a value unchanged. The NUL case gives its
// length of 8 explicitly, since a plain literal would end at the NUL.
TEST(LeefTest, EscapeValues) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a=b\\c\t\n", "a\\=b\\\\c\\t\\n"},
      {"cr\rpipe|", "cr\rpipe|"},
      {"", ""},
      {"\\=", "\\\\\\="},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape(c.in), c.want);
  }

  // The same text goes through a whole line here, next to an address with a pipe that stays
  // unescaped in a value. The time is left unset and appears as the large negative devTime of the
  // zero time.
  Event ev;
  ev.Code = "x";
  ev.Message = "a=b\\c\t\n";
  ev.Source.IP = "1.2.3.4|5";
  EXPECT_EQ(Encode(ev, nullptr),
            "LEEF:2.0|Unknown|syslog|1.0|x|devTime=-62135596800000\tsev=0\t"
            "desc=a\\=b\\\\c\\t\\n\tsrc=1.2.3.4|5");
}

TEST(LeefTest, SeverityScaling) {
  // The scale divides by ten and rounds up, then limits the result to 0 to 10: 55 gives 6, 99
  // gives 10, and 250 is held at 10.
  const std::pair<int64_t, std::string> cases[] = {
      {-5, "0"}, {0, "0"}, {1, "1"}, {10, "1"}, {11, "2"}, {55, "6"}, {99, "10"}, {100, "10"}, {250, "10"},
  };
  for (const auto& [sev, want] : cases) {
    SCOPED_TRACE(sev);
    Event ev;
    ev.Code = "x";
    ev.Created = base::Time::FromUnix(0);
    ev.Severity = sev;
    EXPECT_EQ(Encode(ev, nullptr), "LEEF:2.0|Unknown|syslog|1.0|x|devTime=0\tsev=" + want);
  }
}

TEST(LeefTest, DevTimeIsEpochMilliseconds) {
  // Digits below a millisecond are cut off, not rounded: 999999999 nanoseconds count as 999.
  // Before the epoch the nanoseconds still count forward, so -1 second plus half a second is -500.
  const std::pair<base::Time, std::string> cases[] = {
      {base::Time(), "-62135596800000"},  // the zero time
      {base::Time::FromUnix(1704067200, 999999999, 3600), "1704067200999"},
      {base::Time::FromUnix(-1, 500000000), "-500"},
  };
  for (const auto& [t, want] : cases) {
    SCOPED_TRACE(want);
    // The code stays empty, which leaves the event id between its two pipes empty without dropping
    // the field.
    Event ev;
    ev.Created = t;
    EXPECT_EQ(Encode(ev, nullptr), "LEEF:2.0|Unknown|syslog|1.0||devTime=" + want + "\tsev=0");
  }
}

TEST(LeefTest, FieldValuePaths) {
  Event ev;
  ev.Host = {.Name = "h", .IP = "10.0.0.1", .Labels = {}};
  ev.Source = {.IP = "1.1.1.1", .Port = 53};
  ev.Destination = {.IP = "2.2.2.2", .Port = 0};
  ev.User.Name = "u";
  ev.Process = {.Name = "p", .PID = 12};
  ev.Rule = {.ID = "rid", .Name = "rname"};
  ev.Action = "act";
  // The direction is set on purpose: the path "network.direction" is expected to give nothing, so
  // the empty result can't be due to a missing value.
  ev.Network = {.Protocol = "dns", .Transport = "udp", .Direction = "in"};
  ev.Labels = {{"interface", "em0"}, {"dns.question.name", "example.org"}};
  const std::pair<std::string, std::string> cases[] = {
      {"host.name", "h"},           {"host.ip", "10.0.0.1"},
      {"source.ip", "1.1.1.1"},     {"source.port", "53"},
      {"destination.ip", "2.2.2.2"}, {"destination.port", ""},
      {"user.name", "u"},           {"process.name", "p"},
      {"process.pid", "12"},        {"rule.id", "rid"},
      {"rule.name", "rname"},       {"event.action", "act"},
      {"network.protocol", "dns"},  {"network.transport", "udp"},
      {"labels.interface", "em0"},  {"labels.dns.question.name", "example.org"},
      {"labels.missing", ""},       {"labels.", ""},
      {"labels", ""},               {"Host.Name", ""},
      {"network.direction", ""},    {"", ""},
  };
  // Numbers come back as text, and a port of 0 as an empty string. Unknown paths, a wrong case and
  // "labels" without its dot are also empty rather than errors.
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fieldValue(ev, path), want);
  }
}

TEST(LeefTest, AppendsToTheBuffer) {
  std::string out = "<134>";
  // This overload writes behind what the buffer already holds, so a caller can put a prefix there
  // first. The other overload provides the expected text.
  Encode(AuthFailed(), nullptr, out);
  EXPECT_EQ(out, "<134>" + Encode(AuthFailed(), nullptr));
  EXPECT_TRUE(out.starts_with("<134>LEEF:2.0|Unknown|syslog|1.0|iam_authentication_failed|"));
}

TEST(LeefTest, ArbitraryBytesStayOnOneLine) {
  std::string junk;
  // Since 131 is odd, it shares no factor with 256, so any 256 steps in a row produce every byte
  // value once. The megabyte therefore holds 4096 newlines, spread over all parts of the message.
  for (int i = 0; i < (1 << 20); ++i) junk.push_back(static_cast<char>(i * 131 % 256));
  Event ev;
  ev.Code = "x";
  ev.Message = junk;
  ev.Host.Name = junk.substr(7, 50);
  ev.Labels[junk.substr(0, 20)] = junk.substr(20, 40);
  std::string line = Encode(ev, BuiltIn());
  EXPECT_TRUE(line.starts_with("LEEF:2.0|"));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The line must be longer than the message alone: besides the header, each of the 4096 rounds
  // contains four bytes that gain a backslash, which adds 16384 bytes.
  EXPECT_GT(line.size(), junk.size());
}

}  // namespace
}  // namespace quillmarsh::encode::leef
