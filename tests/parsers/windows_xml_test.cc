/*
 * Checks how Windows event text is split, decoded and read, and how JSON log objects are read.
 * Event XML is first cut out of surrounding text, then decoded into a struct whose named data
 * items become a map. Flat key=value text takes a separate path, from token positions to a map.
 * Small converters for times, account names, process ids and JSON members turn the resulting
 * strings into final values. Most tests walk a table of inputs and expected results, with a trace
 * naming the row that failed.
 */
#include "parsers/windows_xml.h"

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

#include "windows_testing.h"

namespace quillmarsh::parsers {
namespace {

using testing::ReadFixture;

constexpr std::string_view kNS = "http://schemas.microsoft.com/win/2004/08/events/event";

// Puts the namespace attribute directly after the tag name, because extraction needs that marker:
// a plain <Event> yields no body in the table below.
std::string EventXML(std::string_view inner) {
  return "<Event xmlns=\"" + std::string(kNS) + "\">" + std::string(inner) + "</Event>";
}

TEST(ExtractWindowsEventXMLBodies, SplitsAnExportIntoItsEvents) {
  std::string text = ReadFixture("windows_security_export.xml");
  ASSERT_FALSE(text.empty());
  std::vector<std::string> bodies = ExtractWindowsEventXMLBodies(text);
  // Fatal on a mismatch, because bodies[0] and bodies[1] are indexed below.
  ASSERT_EQ(bodies.size(), 2u);
  for (const std::string& b : bodies) {
    EXPECT_TRUE(b.starts_with("<Event xmlns=")) << b.substr(0, 40);
    EXPECT_TRUE(b.ends_with("</Event>"));
    EXPECT_EQ(b.find("<Events>"), std::string::npos);
  }
  EXPECT_NE(bodies[0].find("<EventID>4688</EventID>"), std::string::npos);
  EXPECT_NE(bodies[1].find("<EventID>4625</EventID>"), std::string::npos);
  // The first body ends at the first end tag, not at the second event's.
  EXPECT_EQ(bodies[0].find("4625"), std::string::npos);
  // Given several events, normalizing returns just the first one, without the wrapper around it.
  EXPECT_EQ(NormalizeWindowsEventXMLBody(text), bodies[0]);
}

TEST(ExtractWindowsEventXMLBodies, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  std::string one = EventXML("<System><EventID>1</EventID></System>");
  // A body runs from a marked opening tag to the next </Event>. In the nested row the inner <Event
  // a="1"> therefore starts no second body, and the single end tag closes the outer one. An event
  // without an end tag is left out and does not disturb the one found before it. EventData shares
  // the first letters of the tag name but must not match.
  const Case cases[] = {
      {"no namespace marker", "<Event><System><EventID>1</EventID></System></Event>", {}},
      {"empty", "", {}},
      {"blank", " \n\t ", {}},
      {"surrounding text and blanks", "  <13>May  1 host app: " + one + "  trailing\n", {one}},
      {"unclosed event skipped",
       one + "\n" + "<Event xmlns=\"" + std::string(kNS) + "\"><System>",
       {one}},
      {"tab after the tag name",
       "<Event\txmlns=\"" + std::string(kNS) + "\"></Event>",
       {"<Event\txmlns=\"" + std::string(kNS) + "\"></Event>"}},
      {"an opening tag inside an element starts none",
       "<Event xmlns=\"" + std::string(kNS) + "\"><Event a=\"1\"></Event>",
       {"<Event xmlns=\"" + std::string(kNS) + "\"><Event a=\"1\"></Event>"}},
      {"only EventData opening tags",
       "<EventData xmlns=\"" + std::string(kNS) + "\"></EventData>",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractWindowsEventXMLBodies(c.text), c.want);
  }
}

TEST(NormalizeWindowsEventXMLBody, WithoutMarkerReturnsTrimmedText) {
  // With no marked event to cut out, the whole input comes back with blanks and line ends removed
  // from both sides, whether it looks like XML or not.
  EXPECT_EQ(NormalizeWindowsEventXMLBody("  <Event><System/></Event>\r\n"),
            "<Event><System/></Event>");
  EXPECT_EQ(NormalizeWindowsEventXMLBody("\n EventID=4625 TargetUserName=bob \n"),
            "EventID=4625 TargetUserName=bob");
}

TEST(IsWindowsEventXMLExportOnly, Cases) {
  std::string exportText = ReadFixture("windows_security_export.xml");
  ASSERT_FALSE(exportText.empty());
  std::string one = EventXML("<System><EventID>1</EventID></System>");
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // The answer is true when at least one event is present and nothing but blanks and Events
  // wrapper lines remains once the events are taken out. An XML declaration counts as leftover
  // text, so it turns the answer to false.
  const Case cases[] = {
      {"export with wrapper", exportText, true},
      {"export with blank lines", "\n\n" + exportText + "\n  \n", true},
      {"wrapper with attributes", "<Events xmlns:x=\"urn:x\">\n" + one + "\n</Events>\n", true},
      {"single event", one, true},
      {"self-closing structure line", "<Events/>\n" + one, true},
      {"xml declaration first", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + exportText, false},
      {"syslog line left over", exportText + "<13>May  1 10:00:00 host app: hello\n", false},
      {"text beside an event", "note: " + one, false},
      {"no events", "<Events>\n</Events>\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list makes the function find the events itself, which is why a lone event passes
    // here with no list given.
    EXPECT_EQ(IsWindowsEventXMLExportOnly(c.text, {}), c.want);
  }
  // A caller's own extraction is used as given.
  EXPECT_TRUE(IsWindowsEventXMLExportOnly(exportText, ExtractWindowsEventXMLBodies(exportText)));
  // The given list replaces the function's own search. This event does not occur in the export, so
  // nothing is removed, the real events count as leftover text and the answer is false.
  EXPECT_FALSE(IsWindowsEventXMLExportOnly(exportText, {one}));
}

TEST(IsWindowsEventXMLExportOnly, OnePassAgreesWithTheRule) {
  // The one-pass walk must answer as removing each event at its first
  // occurrence in what is left does, also where that occurrence is not
  // where the event was found.
  const std::string one = EventXML("<System><EventID>1</EventID></System>");
  const std::string two = EventXML("<System><EventID>2</EventID></System>");
  // Has no namespace marker, so extraction would not find it; it takes part as an event when a
  // list names it.
  const std::string bare = "<Event>x</Event>";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> events;
  };
  // Rows where removal order or repetition matters. In "an event formed by a removal", taking the
  // first event out of "<Eve" + one + "nt>x</Event>" joins the ends into "<Event>x</Event>", which
  // is the second listed event and can then be removed too. Where the list holds more copies than
  // the text, the extra entries find nothing to remove.
  const Case cases[] = {
      {"wrapped export", "<Events>\n" + one + "\n" + two + "\n</Events>\n", {}},
      {"mixed", "<13>May  1 10:00:00 host app: hi\n" + one + "\n", {}},
      {"given out of order", one + "\n" + two, {two, one}},
      {"an event twice", one + "\nnote\n" + one, {one, one}},
      {"listed twice, present once", one, {one, one}},
      {"a text that is no event", "note\n" + one, {"note", one}},
      {"an event formed by a removal", "<Eve" + one + "nt>x</Event>", {one, bare}},
      {"an event inside another's place", bare + "\n" + bare, {bare, bare, bare}},
      {"empty entries", one, {"", one, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asserts agreement between the two functions, not a fixed answer; the table in the previous
    // test pins the answers themselves.
    EXPECT_EQ(IsWindowsEventXMLExportOnly(c.text, c.events),
              IsWindowsEventXMLExportOnlyPlain(c.text, c.events));
  }

  // Order matters: the list of events below is drawn from the first four entries, so it can also
  // hold "<Events>", which is no event. "<Eve" and "nt>" are there so that a removal between them
  // can form a new tag.
  const std::string pieces[] = {one, two, bare, "<Events>", "</Events>", "\n", "<Eve", "nt>",
                                "note", "<?xml version=\"1.0\"?>", "<Events/>", " "};
  // A fixed seed with plain modulo draws gives the same inputs on every run, so a failure can be
  // repeated.
  std::mt19937 rng(4624);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Counts down to zero inclusive, so a text has 1 to 8 pieces and is never empty.
    for (int n = static_cast<int>(rng() % 8); n >= 0; --n) text += pieces[rng() % std::size(pieces)];
    std::vector<std::string> events;
    // When this draw is even the list stays empty and both functions must find the events
    // themselves; otherwise it gets 1 to 4 entries, repeats allowed.
    if (rng() % 2) {
      for (int n = static_cast<int>(rng() % 4); n >= 0; --n) events.push_back(pieces[rng() % 4]);
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(IsWindowsEventXMLExportOnly(text, events), IsWindowsEventXMLExportOnlyPlain(text, events));
  }
}

TEST(DecodeWinEventXML, ReadsTheFieldsByLocalName) {
  std::string text = ReadFixture("windows_security_4624.xml");
  ASSERT_FALSE(text.empty());
  auto x = decodeWinEventXML(text);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->System.Provider.Name, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(x->System.EventID, "4624");
  EXPECT_EQ(x->System.TimeCreated.SystemTime, "2024-05-01T10:15:30.1234567Z");
  EXPECT_EQ(x->System.Computer, "DC01.corp.example.com");
  EXPECT_EQ(x->System.Channel, "Security");
  // The list keeps document order, and its size is checked before the first entry is read.
  ASSERT_EQ(x->EventData.Data.size(), 21u);
  EXPECT_EQ(x->EventData.Data[0].Name, "SubjectUserSid");
  auto data = winEventDataMap(x->EventData);
  EXPECT_EQ(data["TargetUserName"], "alice");
  EXPECT_EQ(data["LogonProcessName"], "NtLmSsp ");  // values are not trimmed

  // A namespace prefix on every element changes nothing.
  std::string prefixed =
      "<e:Event xmlns:e=\"" + std::string(kNS) +
      "\"><e:System><e:EventID Qualifiers=\"0\">7036</e:EventID><e:Computer>SRV1</e:Computer>"
      "<e:TimeCreated e:SystemTime=\"2024-05-01T00:00:00Z\"/></e:System><e:EventData>"
      "<e:Data e:Name=\"param1\">Print Spooler</e:Data></e:EventData></e:Event>";
  // Attributes match by local name as well: e:SystemTime and e:Name are read like their plain
  // forms.
  auto p = decodeWinEventXML(prefixed);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->System.EventID, "7036");
  EXPECT_EQ(p->System.Computer, "SRV1");
  EXPECT_EQ(p->System.TimeCreated.SystemTime, "2024-05-01T00:00:00Z");
  EXPECT_EQ(winEventDataMap(p->EventData).at("param1"), "Print Spooler");
}

TEST(DecodeWinEventXML, TextAndDataMapRules) {
  auto x =
      decodeWinEventXML(EventXML("<System><EventID> 4688\n</EventID></System><EventData>"
                                 "<Data Name=\"CommandLine\">a &amp; b &lt;c&gt; &#x41;</Data>"
                                 "<Data Name=\"Blank\"> </Data>"
                                 "<Data Name=\"Cdata\"><![CDATA[<raw & text>]]> tail</Data>"
                                 "<Data Name=\"Nested\">own<b>inner</b>text</Data>"
                                 "<Data>unnamed</Data><Data Name=\"\">empty name</Data>"
                                 "<Data Name=\"Dup\">first</Data><Data Name=\"Dup\">second</Data>"
                                 "<Data Name=\"Crlf\">l1\r\nl2</Data>"
                                 "</EventData>"));
  ASSERT_TRUE(x.has_value());
  // Element text is kept as written, including blanks and the line end, so a caller that compares
  // or converts an id must trim it first.
  EXPECT_EQ(x->System.EventID, " 4688\n");
  auto data = winEventDataMap(x->EventData);
  // Nine Data elements give six entries: the one without a name and the one with an empty name are
  // dropped, and the two named Dup share one key.
  EXPECT_EQ(data.size(), 6u);
  EXPECT_EQ(data["CommandLine"], "a & b <c> A");
  EXPECT_EQ(data["Blank"], " ");
  // A CDATA section and the plain text after it join into one value, and markup characters inside
  // the section stay literal.
  EXPECT_EQ(data["Cdata"], "<raw & text> tail");
  // Text on both sides of a child element is joined, while the child's own text is left out.
  EXPECT_EQ(data["Nested"], "owntext");
  EXPECT_EQ(data["Dup"], "second");
  // XML line-end handling turns a carriage return plus line feed into a single line feed.
  EXPECT_EQ(data["Crlf"], "l1\nl2");
}

TEST(DecodeWinEventXML, RejectsWhatIsNotAnEventDocument) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Each row must fail as a whole, with no partly filled result. The wrapper row shows that an
  // export has to be split into events before decoding. The mismatched end tag differs only in
  // letter case. The NUL row passes its length, 38, because building the string from a plain
  // literal would stop at the NUL.
  const Case cases[] = {
      {"empty", ""},
      {"plain text", "EventID=4624"},
      {"other root", "<Record xmlns=\"" + std::string(kNS) + "\"><System/></Record>"},
      {"events wrapper root", "<Events>" + EventXML("") + "</Events>"},
      {"mismatched end tag", EventXML("<System><EventID>1</EventId></System>")},
      {"unclosed root", "<Event xmlns=\"" + std::string(kNS) + "\"><System>"},
      {"unquoted attribute", "<Event><Data Name=x>1</Data></Event>"},
      {"NUL inside", EventXML(std::string("<System><EventID>1\0</EventID></System>", 38))},
      {"control byte", EventXML("<System><EventID>\x01</EventID></System>")},
      {"invalid UTF-8", EventXML("<System><Computer>WS\xff\xfe</Computer></System>")},
      {"truncated UTF-8", EventXML("<System><Computer>WS\xc3</Computer></System>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeWinEventXML(c.text).has_value());
  }
}

TEST(DecodeWinEventXML, IgnoresWhatFollowsTheRoot) {
  std::string ev = EventXML("<System><EventID>11</EventID></System>");
  // Text in front of the root is skipped too, and broken markup after the root's end tag does no
  // harm. Errors inside the root still fail, as the rejection table shows.
  for (const std::string& text : {"forwarded: " + ev, ev + " trailing text", ev + " <broken",
                                  ev + "</Event>", "<?xml version=\"1.0\"?>\n" + ev}) {
    SCOPED_TRACE(text);
    auto x = decodeWinEventXML(text);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->System.EventID, "11");
  }
}

TEST(WindowsKVTokens, PositionsAndKeyRules) {
  std::string_view text = "EventID=4625 a;b=2 \"q=1\" Key_9=x\tz=";
  std::vector<WindowsKVToken> tokens = windowsKVTokens(text);
  // Two candidates are refused: "a;b" holds a character not allowed in a key, and "q=1" stands
  // inside quotes.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].key, "EventID");
  EXPECT_EQ(tokens[0].keyStart, 0u);
  // The value starts just after the equals sign: "EventID" fills positions 0 to 6 and the sign is
  // at 7.
  EXPECT_EQ(tokens[0].valueStart, 8u);
  EXPECT_EQ(tokens[1].key, "Key_9");
  EXPECT_EQ(tokens[1].keyStart, text.find("Key_9"));
  EXPECT_EQ(tokens[2].key, "z");
  // An empty value at the end starts at the text's size, one past the last character, so it must
  // not be read without a bounds check.
  EXPECT_EQ(tokens[2].valueStart, text.size());
}

TEST(ParseWindowsKeyValues, Cases) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string text;
    Map want;
  };
  // A value extends to the next valid key, not to the next blank. "Account Name=bob" therefore
  // leaves "Account" at the end of Message and makes "Name" the key. A quote that is never closed
  // hides the later keys, so "b=2 c=3" stays in the value of a.
  const Case cases[] = {
      {"three items",
       "EventID=4625 TargetUserName=bob IpAddress=10.0.0.9",
       {{"EventID", "4625"}, {"TargetUserName", "bob"}, {"IpAddress", "10.0.0.9"}}},
      {"values run on to the next key",
       "EventID=4625 Message=An account failed to log on. Account Name=bob",
       {{"EventID", "4625"}, {"Message", "An account failed to log on. Account"}, {"Name", "bob"}}},
      {"quoted value keeps spaces and loses quotes",
       "CommandLine=\"cmd.exe /c dir x=1\" ParentProcessName=explorer.exe",
       {{"CommandLine", "cmd.exe /c dir x=1"}, {"ParentProcessName", "explorer.exe"}}},
      {"key after a semicolon is not a key", "a=1;b=2 c=3", {{"a", "1;b=2"}, {"c", "3"}}},
      {"unmatched quote stops key detection", "a=x\"y b=2 c=3", {{"a", "x\"y b=2 c=3"}}},
      {"repeated key keeps the last value", "k=1 k=2", {{"k", "2"}}},
      {"empty value at the end", "a=1 b=", {{"a", "1"}, {"b", ""}}},
      {"tabs and line ends separate", "a=1\tb=2\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"no equals sign", "just some text", {}},
      {"key running to the end", "abc", {}},
      {"text before the first key is dropped", "Security: EventID=4688", {{"EventID", "4688"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseWindowsKeyValues(c.text), c.want);
  }
}

TEST(ParseWinEventTime, Cases) {
  struct Case {
    std::string text;
    int64_t unix;  // 0 means the zero time
    int32_t nanos;
  };
  // The first three rows name the same second: 12:15:30 at +02:00 is 10:15:30 UTC. Seven fraction
  // digits scale to nanoseconds, so .1234567 becomes 123456700, and a tenth digit does not count.
  // A missing zone, a space in place of the T, or a day that does not exist gives the zero time
  // instead of an error.
  const Case cases[] = {
      {"2024-05-01T10:15:30.1234567Z", 1714558530, 123456700},
      {"  2024-05-01T10:15:30Z \n", 1714558530, 0},
      {"2024-05-01T12:15:30.5+02:00", 1714558530, 500000000},
      {"2024-05-01T10:15:30.1234567891Z", 1714558530, 123456789},
      {"", 0, 0},
      {"   ", 0, 0},
      {"2024-05-01 10:15:30", 0, 0},
      {"2024-05-01T10:15:30", 0, 0},
      {"2024-02-30T10:15:30Z", 0, 0},
      {"yesterday", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Time t = parseWinEventTime(c.text);
    // Zero can serve as the marker because no row names the Unix epoch itself.
    if (c.unix == 0) {
      EXPECT_TRUE(t.IsZero());
      continue;
    }
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanos(), c.nanos);
    // The result is in UTC even when the input carries another offset.
    EXPECT_EQ(t.Offset(), 0);
  }
}

TEST(WinAccount, Cases) {
  struct Case {
    std::string domain, user, want;
  };
  // Both parts are trimmed, and "-" counts as absent. Without a domain the user stands alone;
  // without a user the result is empty, even if a domain is given. Blanks inside a name stay.
  const Case cases[] = {
      {"CORP", "alice", "CORP\\alice"},
      {" CORP ", " alice ", "CORP\\alice"},
      {"-", "alice", "alice"},
      {"", "alice", "alice"},
      {"CORP", "-", ""},
      {"CORP", "", ""},
      {"CORP", "  ", ""},
      {"NT AUTHORITY", "SYSTEM", "NT AUTHORITY\\SYSTEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + "|" + c.user);
    EXPECT_EQ(winAccount(c.domain, c.user), c.want);
  }
}

TEST(ParseWinPID, Cases) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Zero stands both for a real 0 and for text that cannot be used. Hexadecimal needs the 0x
  // prefix: 0x1a4 is 256 + 160 + 4 = 420. Decimal reading stops at the first other character, so
  // "12abc" gives 12. Values above 0x7fffffff are refused, although the return type could hold
  // them.
  const Case cases[] = {
      {"-", 0},
      {"", 0},
      {"  ", 0},
      {"1234", 1234},
      {" 1234 ", 1234},
      {"0x1a4", 420},
      {"0X1A4", 420},
      {"0x0", 0},
      {"0xzz", 0},
      {"0x", 0},
      {"12abc", 12},
      {"-5", 0},
      {"0x7fffffff", 2147483647},
      {"0x80000000", 0},
      {"0x--1", 0},
      {"0x1a4 ", 420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseWinPID(c.text), c.want);
  }
}

TEST(StringValue, Cases) {
  auto obj = decodeJSONObject(R"({
    "s": "text", "i": 4624, "neg": -7, "f": 4624.0, "frac": 1.5, "big": 1e21,
    "huge": 18446744073709551615, "tiny": 1.5e-7, "negfrac": -2.25, "t": true, "b": false, "n": null,
    "arr": ["a", 1], "obj": {"k": "v"}, "quoted": " \"x\" ",
    "event": {"code": "4624"}, "event.code": "4625"})");
  ASSERT_TRUE(obj.has_value());
  struct Case {
    std::string name, want;
  };
  // Numbers are written without an exponent, and a whole number loses its ".0". The huge value
  // goes through a double, which explains the rounded last digits. Null and a missing member both
  // give an empty string, so callers cannot tell them apart. Arrays and objects come back as
  // compact JSON.
  const Case cases[] = {
      {"s", "text"},
      {"i", "4624"},
      {"neg", "-7"},
      {"f", "4624"},
      {"frac", "1.5"},
      {"big", "1000000000000000000000"},
      {"huge", "18446744073709552000"},
      {"tiny", "0.00000015"},
      {"negfrac", "-2.25"},
      {"t", "true"},
      {"b", "false"},
      {"n", ""},
      {"missing", ""},
      {"arr", R"(["a",1])"},
      {"obj", R"({"k":"v"})"},
      {"quoted", " \"x\" "},
      {"event.code", "4625"},  // a literal member name, not a path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stringValue(*obj, c.name), c.want);
  }
}

TEST(DecodeJSONObject, OnlyWholeWellFormedObjects) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The deep row has balanced brackets, so it is the nesting alone that makes it fail. The NUL row
  // gives its length, 11, to keep the bytes after the NUL.
  const Case cases[] = {
      {"object", R"({"a":1})", true},
      {"array", R"([{"a":1}])", false},
      {"string", R"("a")", false},
      {"truncated", R"({"a":"b)", false},
      {"trailing garbage", R"({"a":1} x)", false},
      {"two objects", R"({"a":1}{"b":2})", false},
      {"NUL in a string", std::string("{\"a\":\"x\0y\"}", 11), false},
      {"comment", "{\"a\":1 /* c */}", false},
      {"too deep", "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeJSONObject(c.text).has_value(), c.ok);
  }
  // Invalid UTF-8 inside a string does not cost the whole object.
  auto j = decodeJSONObject("{\"user.name\":\"b\xffob\",\"n\":1}");
  ASSERT_TRUE(j.has_value());
  // The single bad byte becomes U+FFFD, three bytes in UTF-8. This is more lenient than the XML
  // decoder, which rejects the whole event for invalid UTF-8.
  EXPECT_EQ(stringValue(*j, "user.name"), "b\xEF\xBF\xBDob");
  EXPECT_EQ(stringValue(*j, "n"), "1");
}

}  // namespace
}  // namespace quillmarsh::parsers
