/*
 * Feeds single log lines to ProcessLine and checks the result: status, raw text, header view,
 * class, event and the LEEF, CEF and ECS encodings. A line already in a wanted format is passed
 * through without an event; other non-blank lines are parsed, enriched and then encoded. The
 * sample lines carry the header time kT0, and tests that pass kT0 as ingest time keep the clock
 * skew label out of the way. Inventory, threat list, redaction and catalog are switched on one
 * test at a time through Options. The last test needs a process of its own, since it is about the
 * first load of the shared catalog.
 */
#include "lab/process.h"

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "enrich/inventory.h"
#include "enrich/threat.h"
#include "taxonomy/catalog.h"

namespace quillmarsh::lab {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Dereferenced without a check during static initialisation, so the literal has to stay a valid
// RFC 3339 time.
const base::Time kT0 = *base::Time::ParseRFC3339("2024-03-01T08:15:00Z");

// A line the classifier cannot place: family "unknown", header time kT0.
std::string UnknownLine(std::string_view body) {
  // The body directly follows the two dashes after the app name. The redaction and truncation
  // tests rely on getting exactly this body back as the header view's message.
  return "<13>1 2024-03-01T08:15:00Z web01 app - - " + std::string(body);
}

// Classified as family "linux_auth" with parser "openssh". Its header time equals kT0, so a test
// can set the skew exactly by moving the ingest time.
const std::string kSSHFail =
    "<38>1 2024-03-01T08:15:00Z web01 sshd 4242 - - Failed password for root from 203.0.113.5 "
    "port 51000 ssh2";
// Has the two things IsECSLine asks for, a non-empty "@timestamp" string and a non-empty "event"
// object; dropping either would turn the passthrough cases into "unknown" ones.
const std::string kECSDoc =
    R"({"@timestamp":"2024-03-01T08:15:00.000Z","event":{"code":"x"},"message":"hi"})";
const std::string kLEEFLine = "LEEF:2.0|Acme|Box|1.0|evt|src=192.0.2.1";

// An empty formats list means the default, which gives a parsed line all three encodings, not
// none.
Options At(base::Time ingested, std::vector<std::string> formats = {}) {
  Options o;
  o.IngestedAt = ingested;
  o.Formats = std::move(formats);
  return o;
}

bool IsJSONObject(const std::string& text) {
  // The false argument turns parse exceptions off, so bad text comes back as a discarded value.
  // Text after the first JSON value also makes the parse fail.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  return !doc.is_discarded() && doc.is_object();
}

TEST(ProcessLine, EmptyAndBlankLinesFail) {
  // The last entry holds a no-break space, an ideographic space and a line separator, so blank
  // means Unicode white space, not just the ASCII kind.
  for (std::string line : {"", " ", "\t\r\n \v\f", "\u00a0\u3000 \u2028"}) {
    SCOPED_TRACE(testing::PrintToString(line));
    Result r = ProcessLine(line, Options{});
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(StatusText(r.Status), "error");
    EXPECT_EQ(r.Raw, "");
    EXPECT_THAT(r.Errors, ElementsAre("empty line"));
    EXPECT_FALSE(r.Syslog.has_value());
    EXPECT_EQ(r.Class.Family, "");
    EXPECT_EQ(r.Class.ParserID, "");
    EXPECT_EQ(r.Event, nullptr);
    // Joining the three encodings checks in one comparison that each of them is empty.
    EXPECT_EQ(r.LEEF + r.CEF + r.ECS, "");
  }
}

// What a line becomes, member by member. "*" in an encoding means "present,
// any text"; an empty string means absent.
struct OutcomeCase {
  // One row of the Outcomes table; the rows are filled by position, so a new member has to be
  // added at the matching place in each row.
  const char* name;
  std::string line;
  std::vector<std::string> formats;
  std::string status;
  std::string raw;
  // False only when the whole line was passed through, since that is decided before the header is
  // parsed; a body passed through after a header still has the view.
  bool syslog;
  // Both stay empty for a passthrough, which is never classified; a line that no parser claims has
  // "unknown" in both.
  std::string family, parser_id;
  bool event;
  std::string leef, cef, ecs;
};

void ExpectEncoding(const std::string& got, const std::string& want, const char* what) {
  SCOPED_TRACE(what);
  if (want == "*") {
    EXPECT_NE(got, "");
  } else {
    EXPECT_EQ(got, want);
  }
}

// The rows follow the order of decisions: the whole line as passthrough, then the body behind a
// header, then classification and encoding. Format names are trimmed and case-folded only for the
// passthrough decision. So " LEEF " passes a LEEF line through, yet gives a parsed sshd line no
// encoding at all.
TEST(ProcessLine, Outcomes) {
  const std::string ecsBody = "<14>1 2024-03-01T08:15:00Z web01 filebeat - - " + kECSDoc;
  // The extra spaces before the LEEF text must remain in Raw but be gone from the LEEF output,
  // which is compared with kLEEFLine itself.
  const std::string leefBody = "<14>1 2024-03-01T08:15:00Z web01 qradar - -   " + kLEEFLine;
  // This text and the next each break one of the two ECS conditions, so they must be processed as
  // ordinary lines even though ECS is wanted.
  const std::string emptyTimestamp = R"({"@timestamp":"","event":{"code":"x"}})";
  const std::string emptyEvent = R"({"@timestamp":"2024-03-01T08:15:00Z","event":{}})";
  // clang-format off
  const OutcomeCase cases[] = {
      // name, line, formats, status, raw, syslog view, family, parser id, event, leef, cef, ecs
      {"LEEF line, leef wanted", "  " + kLEEFLine + " \t", {"leef"}, "passthrough", kLEEFLine,
       false, "", "", false, kLEEFLine, "", ""},
      {"LEEF line, default formats", kLEEFLine, {}, "passthrough", kLEEFLine,
       false, "", "", false, kLEEFLine, "", ""},
      // Only the passthrough decision trims and folds the names.
      {"LEEF line, spaced capitals", kLEEFLine, {" LEEF "}, "passthrough", kLEEFLine,
       false, "", "", false, kLEEFLine, "", ""},
      // Not wanted as LEEF: the line goes on to header parsing and ends
      // unclassified, encoded as CEF only.
      {"LEEF line, cef wanted", kLEEFLine, {"cef"}, "unknown", kLEEFLine,
       true, "unknown", "unknown", true, "", "*", ""},
      {"lower-case leef prefix", "leef:2.0|a|b|1|e|k=v", {"leef"}, "unknown", "leef:2.0|a|b|1|e|k=v",
       true, "unknown", "unknown", true, "*", "", ""},
      {"ECS line, ecs wanted", kECSDoc, {"ecs"}, "passthrough", kECSDoc,
       false, "", "", false, "", "", kECSDoc},
      // Simple case folding, not ASCII folding: the long s folds to "s",
      // and the Kelvin sign to "k", which no format name holds.
      {"ECS line, long s", kECSDoc, {"EC\u017F"}, "passthrough", kECSDoc,
       false, "", "", false, "", "", kECSDoc},
      {"LEEF line, Kelvin sign", kLEEFLine, {"\u212Aleef"}, "unknown", kLEEFLine,
       true, "unknown", "unknown", true, "", "", ""},
      {"ECS line, leef wanted", kECSDoc, {"leef"}, "unknown", kECSDoc,
       true, "unknown", "unknown", true, "*", "", ""},
      {"ECS body after a header", ecsBody, {}, "passthrough", ecsBody,
       true, "", "", false, "", "", kECSDoc},
      {"LEEF body after a header", leefBody, {"leef"}, "passthrough", leefBody,
       true, "", "", false, kLEEFLine, "", ""},
      {"empty @timestamp is not ECS", emptyTimestamp, {"ecs"}, "unknown", emptyTimestamp,
       true, "unknown", "unknown", true, "", "", "*"},
      {"empty event object is not ECS", emptyEvent, {"ecs"}, "unknown", emptyEvent,
       true, "unknown", "unknown", true, "", "", "*"},
      {"parsed sshd line", kSSHFail, {}, "parsed", kSSHFail,
       true, "linux_auth", "openssh", true, "*", "*", "*"},
      {"unclassified line", UnknownLine("hello world"), {}, "unknown", UnknownLine("hello world"),
       true, "unknown", "unknown", true, "*", "*", "*"},
      // Encoding compares the names exactly.
      {"parsed, spaced capitals", kSSHFail, {" LEEF "}, "parsed", kSSHFail,
       true, "linux_auth", "openssh", true, "", "", ""},
      {"parsed, other letter case", kSSHFail, {"Leef", "CEF", "Ecs"}, "parsed", kSSHFail,
       true, "linux_auth", "openssh", true, "", "", ""},
      {"parsed, cef only", kSSHFail, {"cef", "xml"}, "parsed", kSSHFail,
       true, "linux_auth", "openssh", true, "", "*", ""},
  };
  // clang-format on
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = ProcessLine(c.line, At(kT0, c.formats));
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(StatusText(r.Status), c.status);
    EXPECT_EQ(r.Raw, c.raw);
    EXPECT_THAT(r.Errors, ElementsAre());
    EXPECT_EQ(r.Syslog.has_value(), c.syslog);
    EXPECT_EQ(r.Class.Family, c.family);
    EXPECT_EQ(r.Class.ParserID, c.parser_id);
    EXPECT_EQ(r.Event != nullptr, c.event);
    // The check above does not stop the test on a mismatch, so the pointer is tested before it is
    // read.
    if (r.Event) {
      EXPECT_EQ(r.Event->Family, c.family);
      EXPECT_EQ(r.Event->ParserID, c.parser_id);
    }
    ExpectEncoding(r.LEEF, c.leef, "leef");
    ExpectEncoding(r.CEF, c.cef, "cef");
    ExpectEncoding(r.ECS, c.ecs, "ecs");
    // Rows that only say "*" accept any text, so this adds that the ECS text must at least be one
    // JSON object.
    if (!r.ECS.empty()) {
      EXPECT_TRUE(IsJSONObject(r.ECS)) << r.ECS;
    }
  }
}

TEST(ProcessLine, BodyPassthroughKeepsTheHeaderView) {
  // 09:15 at offset +01:00 is 08:15 UTC, so the header time must equal kT0 although it is written
  // in another zone.
  Result r =
      ProcessLine("<14>1 2024-03-01T09:15:00+01:00 web01 filebeat 77 - " + kECSDoc, Options{});
  ASSERT_TRUE(r.Syslog.has_value());
  EXPECT_EQ(r.Syslog->Format, "rfc5424");
  EXPECT_EQ(r.Syslog->PRI, 14);
  EXPECT_EQ(r.Syslog->Hostname, "web01");
  EXPECT_EQ(r.Syslog->AppName, "filebeat");
  EXPECT_EQ(r.Syslog->Timestamp, kT0);
  EXPECT_EQ(r.Syslog->Message, kECSDoc);
}

TEST(ProcessLine, RepeatedEcsKeepsOneDocument) {
  Result r = ProcessLine(kSSHFail, At(kT0, {"ecs", "ecs"}));
  EXPECT_THAT(r.Errors, ElementsAre());
  // Two documents glued together would not read as one JSON value.
  EXPECT_TRUE(IsJSONObject(r.ECS)) << r.ECS;
  Result once = ProcessLine(kSSHFail, At(kT0, {"ecs"}));
  // Only the lengths are compared, because each run puts its own clock-made event id into the
  // text. The id has a fixed length, so a second document or a repeated part would still show.
  EXPECT_EQ(r.ECS.size(), once.ECS.size());
}

// Leading white space is skipped, the no-break space included. After that the text must start with
// "LEEF:" in capitals; nothing needs to follow the colon.
TEST(IsLEEFLine, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"LEEF:", true},          {"  LEEF:2.0|a|b|c|d|", true}, {"LEEF", false},
      {"leef:2.0|a", false},    {"xLEEF:2.0", false},          {"", false},
      {"\u00a0LEEF:1.0", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsLEEFLine(text), want) << text;
}

// The whole text has to be one JSON object with both members at its top level. An array around it,
// a missing brace or trailing words make it false, while white space around it does not.
TEST(IsECSLine, Table) {
  const std::pair<std::string, bool> cases[] = {
      {kECSDoc, true},
      {" \n" + kECSDoc + "\t", true},
      {R"({"@timestamp":"t","event":{"a":null}})", true},
      {R"({"@timestamp":"","event":{"a":1}})", false},
      {R"({"@timestamp":5,"event":{"a":1}})", false},
      {R"({"@timestamp":"t","event":{}})", false},
      {R"({"@timestamp":"t","event":"x"})", false},
      {R"({"@timestamp":"t"})", false},
      {R"({"event":{"a":1}})", false},
      // The key may be spelled with escapes; the quick text check must not miss it.
      {R"({"\u0040timestamp":"t","event":{"a":1}})", true},
      {R"({"@time\u0073tamp":"t","event":{"a":1}})", true},
      {R"({"@timestamq":"t","event":{"a":1}})", false},
      {R"([{"@timestamp":"t","event":{"a":1}}])", false},
      {R"({"@timestamp":"t","event":{"a":1})", false},
      {R"({"@timestamp":"t","event":{"a":1}} trailing)", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsECSLine(text), want) << text;
}

TEST(PassthroughResult, NotPassthroughGivesEmptyResult) {
  // The line is LEEF but only ECS is wanted, so the content alone does not make a passthrough. The
  // result must then be untouched, down to a status whose text is empty.
  auto [r, ok] = PassthroughResult(kLEEFLine, {"ecs"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(StatusText(r.Status), "");
  EXPECT_EQ(r.Raw, "");
  // An empty formats list accepts ECS here too, and Raw is the trimmed text.
  auto [r2, ok2] = PassthroughResult("  " + kECSDoc + "  ", {});
  EXPECT_TRUE(ok2);
  EXPECT_TRUE(r2.OK);
  EXPECT_EQ(r2.Raw, kECSDoc);
  EXPECT_EQ(r2.ECS, kECSDoc);
}

TEST(ProcessLine, IngestTime) {
  Result fixed = ProcessLine(kSSHFail, At(kT0.Add(std::chrono::seconds(5))));
  ASSERT_NE(fixed.Event, nullptr);
  EXPECT_EQ(fixed.Event->Ingested, kT0.Add(std::chrono::seconds(5)));

  // With no ingest time given, the clock is read during the call, so the value must lie between
  // readings taken just before and after it. The bounds are inclusive because two readings may be
  // equal.
  base::Time before = base::Time::Now();
  Result now = ProcessLine(kSSHFail, Options{});
  base::Time after = base::Time::Now();
  ASSERT_NE(now.Event, nullptr);
  EXPECT_GE(now.Event->Ingested, before);
  EXPECT_LE(now.Event->Ingested, after);
  EXPECT_EQ(now.Event->Ingested.Offset(), 0);
}

// Empty role and criticality produce no labels, which the exact label match in the default peer
// test depends on.
enrich::Asset AssetOf(std::string ip, std::string zone, std::string role = "",
                      std::string criticality = "",
                      std::map<std::string, std::string, std::less<>> interfaces = {}) {
  enrich::Asset a;
  a.IP = std::move(ip);
  a.Zone = std::move(zone);
  a.Role = std::move(role);
  a.Criticality = std::move(criticality);
  a.Interfaces = std::move(interfaces);
  return a;
}

std::shared_ptr<enrich::Inventory> InventoryOf(std::vector<enrich::Asset> assets) {
  auto inv = std::make_shared<enrich::Inventory>();
  inv->add(std::move(assets));
  return inv;
}

TEST(ProcessLine, DefaultPeerIsSeenByParserAndInventory) {
  // The unknown header form has no host name, so the event's host is the peer.
  const std::string line = "no header at all";
  auto inv = InventoryOf({AssetOf("10.0.0.1", "lab"), AssetOf("192.0.2.50", "dmz")});
  struct Case {
    std::string peer, host, zone;
  };
  for (const Case& c : {Case{"", "10.0.0.1", "lab"}, Case{"192.0.2.50", "192.0.2.50", "dmz"}}) {
    SCOPED_TRACE(c.peer);
    Options o = At(kT0);
    o.PeerIP = c.peer;
    o.Inventory = inv;
    Result r = ProcessLine(line, o);
    ASSERT_NE(r.Event, nullptr);
    EXPECT_EQ(r.Class.Family, "unknown");
    EXPECT_EQ(r.Event->Host.Name, c.host);
    // ElementsAre allows no further labels, so an empty role or criticality showing up as a label
    // would fail here.
    EXPECT_THAT(r.Event->Host.Labels, ElementsAre(Pair("zone", c.zone)));
    EXPECT_EQ(r.Event->Labels.at("zone"), c.zone);
  }
}

TEST(ProcessLine, InventoryAndThreatLabels) {
  // OPNsense filterlog: the parser records the receiving interface "igb0",
  // the inventory knows the firewall by its address.
  const std::string line =
      "<134>1 2024-03-01T08:15:00Z fw01 filterlog 45871 - - "
      "5,,,02f4bab031b57d1e30553ce08e0ec131,igb0,match,block,in,4,0x0,,64,12345,0,DF,6,tcp,60,"
      "198.51.100.7,192.0.2.10,51234,22,0,S,1234567890,,64240,,mss";
  Options o = At(kT0);
  o.PeerIP = "192.0.2.1";
  // The asset is found by the peer address, and its interface map turns the parsed "igb0" into the
  // label interface_zone=wan.
  o.Inventory = InventoryOf({AssetOf("192.0.2.1", "dmz", "firewall", "high", {{"igb0", "wan"}})});
  o.ThreatIntel = enrich::NewThreatIntel({"198.51.100.7"});
  Result r = ProcessLine(line, o);
  ASSERT_NE(r.Event, nullptr);
  ASSERT_EQ(r.Class.ParserID, "opnsense_filter");
  // These come from the asset alone; the loop below checks that each is also copied to the event's
  // own labels with the same value.
  EXPECT_THAT(r.Event->Host.Labels,
              UnorderedElementsAre(Pair("zone", "dmz"), Pair("criticality", "high"),
                                   Pair("role", "firewall"), Pair("interface_zone", "wan")));
  for (const auto& [k, v] : r.Event->Host.Labels) EXPECT_EQ(r.Event->Labels.at(k), v) << k;
  EXPECT_EQ(r.Event->Labels.at("threat.indicator"), "listed");
  EXPECT_EQ(r.Event->Labels.at("interface"), "igb0");
  // The encodings are made after the enrichment.
  EXPECT_THAT(r.ECS, testing::HasSubstr(R"("threat.indicator":"listed")"));

  // A source address that is not listed gets no indicator.
  o.ThreatIntel = enrich::NewThreatIntel({"198.51.100.8"});
  Result miss = ProcessLine(line, o);
  ASSERT_NE(miss.Event, nullptr);
  EXPECT_FALSE(miss.Event->Labels.contains("threat.indicator"));
}

TEST(ProcessLine, ClockSkewBeyondSixtySeconds) {
  // The offset is ingest time minus header time in seconds. The limit applies in both directions
  // and is exclusive: 60 and -60 are accepted, 61 and -61 are marked.
  const std::pair<int, bool> cases[] = {{0, false},   {60, false}, {61, true},
                                        {-60, false}, {-61, true}, {3600, true}};
  for (const auto& [offset, skewed] : cases) {
    SCOPED_TRACE(offset);
    Result r = ProcessLine(kSSHFail, At(kT0.Add(std::chrono::seconds(offset))));
    ASSERT_NE(r.Event, nullptr);
    // Skew only adds a label; the event keeps the header time as its creation time.
    EXPECT_EQ(r.Event->Created, kT0);
    if (skewed) {
      EXPECT_EQ(r.Event->Labels.at("clock_skew"), "true");
    } else {
      EXPECT_FALSE(r.Event->Labels.contains("clock_skew"));
    }
  }
  // Sub-second differences count too: 60.5 s is more than 60.
  Result half = ProcessLine(kSSHFail, At(kT0.Add(std::chrono::milliseconds(60500))));
  ASSERT_NE(half.Event, nullptr);
  EXPECT_TRUE(half.Event->Labels.contains("clock_skew"));
}

TEST(ProcessLine, PasswordRedaction) {
  struct Case {
    std::string body;
    bool redact;
    std::string message;
  };
  // The word is matched in any letter case, and one match replaces the whole message, not just the
  // word. "pass word" and "passwd" do not contain it and stay as they are.
  const Case cases[] = {
      {"User PASSWORD changed", true, "[REDACTED]"},
      {"reset of the PassWord for bob", true, "[REDACTED]"},
      {"User PASSWORD changed", false, "User PASSWORD changed"},
      {"pass word and passwd stay", true, "pass word and passwd stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.redact ? " (redact)" : ""));
    Options o = At(kT0);
    o.RedactPassword = c.redact;
    const std::string line = UnknownLine(c.body);
    Result r = ProcessLine(line, o);
    ASSERT_NE(r.Event, nullptr);
    EXPECT_EQ(r.Event->Message, c.message);
    // Redaction changes the event's message and so the encodings made from it, while Raw and the
    // header view keep the text as received.
    EXPECT_EQ(r.Raw, line);
    ASSERT_TRUE(r.Syslog.has_value());
    EXPECT_EQ(r.Syslog->Message, c.body);
    EXPECT_THAT(r.LEEF, testing::HasSubstr("desc=" + c.message));
    EXPECT_THAT(r.CEF, testing::HasSubstr("msg=" + c.message));
    EXPECT_THAT(r.ECS, testing::HasSubstr(R"("message":")" + c.message + "\""));
  }
}

TEST(ProcessLine, TruncationMarkFrom1020BodyBytes) {
  for (const auto& [size, marked] : {std::pair{1019, false}, {1020, true}, {4096, true}}) {
    SCOPED_TRACE(size);
    // "k=" takes two bytes, so size - 2 letters give a body of exactly size bytes: 2 + 1018 = 1020
    // is the first length that is marked.
    const std::string body = "k=" + std::string(size - 2, 'x');
    Result r = ProcessLine(UnknownLine(body), At(kT0));
    ASSERT_TRUE(r.Syslog.has_value());
    // Confirms that the limit is measured on the message without its header; otherwise 1019 and
    // 1020 would not test the boundary.
    ASSERT_EQ(r.Syslog->Message.size(), static_cast<size_t>(size));
    ASSERT_NE(r.Event, nullptr);
    if (marked) {
      EXPECT_EQ(r.Event->Labels.at("truncated"), "true");
    } else {
      EXPECT_FALSE(r.Event->Labels.contains("truncated"));
    }
  }
}

TEST(ProcessLine, GivenCatalogReplacesTheBuiltInOne) {
  // The process id keeps test programs running at the same time from sharing and deleting each
  // other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qm_lab_catalog_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block closes the stream, and so flushes the file, before LoadDir reads it.
    std::ofstream f(dir / "custom.yaml");
    f << "events:\n"
         "  - id: custom.thing\n"
         "    name: Custom thing\n"
         "    action: noted\n"
         "    source_aliases:\n"
         "      - alias: unknown.syslog\n"
         "    leef: {vendor: Acme, product: Lab, version: \"2.1\", event_id: thing}\n";
  }
  auto catalog = taxonomy::LoadDir(dir.string());
  // Removed before the assertion so that a failed load leaves no directory behind; the loaded
  // catalog is still usable afterwards.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();

  Options o = At(kT0, {"leef"});
  o.Taxonomy = std::move(*catalog);
  Result r = ProcessLine(UnknownLine("hello"), o);
  ASSERT_NE(r.Event, nullptr);
  // The line's code unknown.syslog is listed as an alias of the custom entry, so the entry's own
  // id replaces it.
  EXPECT_EQ(r.Event->Code, "custom.thing");
  EXPECT_EQ(r.Event->Action, "noted");
  EXPECT_THAT(r.LEEF, testing::StartsWith("LEEF:2.0|Acme|Lab|2.1|thing|"));

  // Without one, the built-in catalog maps the same line.
  Result builtIn = ProcessLine(UnknownLine("hello"), At(kT0, {"leef"}));
  ASSERT_NE(builtIn.Event, nullptr);
  EXPECT_EQ(builtIn.Event->Code, "unknown.syslog");
}

TEST(EncodeOutputs, ExactNamesAndOrderFree) {
  Result r = ProcessLine(kSSHFail, At(kT0));
  ASSERT_NE(r.Event, nullptr);
  auto catalog = defaultTaxonomyCatalog();
  // Only "ecs" and the second "leef" match exactly. The padded, capitalised and unknown names are
  // skipped without an error, which leaves two entries.
  auto out = EncodeOutputs(*r.Event, catalog.get(), {"ecs", " leef", "CEF", "leef", "xml"});
  ASSERT_EQ(out.size(), 2u);
  // The same event is encoded again, with the same id and catalog, so the texts can be compared in
  // full.
  EXPECT_EQ(out.at("leef"), r.LEEF);
  EXPECT_EQ(out.at("ecs"), r.ECS);
  // Here an empty list yields nothing, unlike in ProcessLine, where it stands for the default
  // formats.
  EXPECT_TRUE(EncodeOutputs(*r.Event, catalog.get(), {}).empty());
}

// Whatever bytes arrive, the line yields a result whose wire form is valid
// JSON (invalid UTF-8 is replaced when written, never passed through).
TEST(ProcessLine, ArbitraryBytesYieldValidResults) {
  using namespace std::string_literals;
  const std::string big(1 << 20, 'x');
  // Entries with NUL bytes need the s suffix; a plain literal would be cut at the first NUL when
  // converted to a string.
  const std::string lines[] = {
      "\0\0\0"s,
      "<13>1 2024-03-01T08:15:00Z h a - - bad \xff\xfe utf8 \0 inside"s,
      "LEEF:\xc3(",
      "<13>1 2024-03-01T08:15:00Z h a - - LEEF:\xff",
      "{\"@timestamp\":\"\xff\",\"event\":{\"a\":1}}",
      "<13>1 2024-03-01T08:15:00Z h a - - " + big,
      "EventID=4625 " + big,
      "{" + big,
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    Result r = ProcessLine(line, At(kT0));
    EXPECT_NE(StatusText(r.Status), "");
    // The parser rejects invalid UTF-8 as well as bad syntax, so this fails if a raw \xff reaches
    // the output.
    auto doc = nlohmann::json::parse(ToJSON(r), nullptr, false);
    EXPECT_FALSE(doc.is_discarded());
  }
}

// The built-in catalog must be loaded once even when the very first calls
// race. The check runs in a fresh copy of this test program (the
// "threadsafe" death-test style re-executes it), so no earlier test has
// loaded the catalog yet.
TEST(DefaultTaxonomyCatalog, FirstCallsFromManyThreadsShareOneCatalog) {
  // Has to be set before EXPECT_EXIT, which reads the style when it starts the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 only if all threads and one later call got the same
  // non-null catalog with entries in it.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::shared_ptr<taxonomy::Catalog>> got(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // i is captured by value because the loop goes on changing it while the threads run.
          threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, so that the first calls overlap as
            // closely as possible.
            start.arrive_and_wait();
            // Each thread writes only its own slot and the slots are read after the joins, so the
            // vector needs no lock.
            got[i] = defaultTaxonomyCatalog();
          });
        }
        for (auto& t : threads) t.join();
        bool same = got[0] != nullptr && got[0]->EntryCount() > 0;
        for (const auto& c : got) same = same && c == got[0];
        same = same && defaultTaxonomyCatalog() == got[0];
        std::exit(same ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmarsh::lab
