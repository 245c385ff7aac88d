// The hand-written readers for event XML, flat shipper JSON and event
// element extraction against the plain forms beside them in src/: the
// pugixml tree reader, nlohmann's JSON decoder and the opening-tag regular
// expression; and the reader's vector byte scans against their byte loops.
// Both sides run on sample bodies and on thousands of random mutations of
// them; whenever the fast reader answers, the answer has to be the
// reference's.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "parsers/windows_xml.h"
#include "parsers/windows_xml_fast.h"
#include "mutation_testing.h"
#include "windows_testing.h"

namespace quillmarsh::parsers {
namespace {

// ---- Comparison helpers. ----

std::string describe(const std::optional<WinEventXML>& x) {
  if (!x) return "<none>";
  std::string s = "P=" + x->System.Provider.Name + "|ID=" + x->System.EventID +
                  "|T=" + x->System.TimeCreated.SystemTime + "|C=" + x->System.Computer +
                  "|Ch=" + x->System.Channel;
  for (const WinEventDataField& f : x->EventData.Data) s += "|" + f.Name + "=" + f.Value;
  return s;
}

std::vector<std::string> sampleBodies(bool json) {
  std::vector<std::string> out;
  const std::string text = testing::ReadFixture("windows_bodies.txt");
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    if ((line.front() == '{') == json) out.emplace_back(line);
  }
  return out;
}

using testing::Mutator;

constexpr int kMutationsPerBody = 400;

// ---- Event XML. ----

void expectSameXML(const std::string& body, int& fastHits) {
  std::optional<WinEventXML> want = decodeWinEventXMLPlain(body);
  std::optional<WinEventXML> fast = scanWinEventXML(body);
  if (fast) {
    ++fastHits;
    ASSERT_EQ(describe(fast), describe(want)) << "fast reader differs on: " << body;
  }
  ASSERT_EQ(describe(decodeWinEventXML(body)), describe(want)) << "decoder differs on: " << body;
}

TEST(WindowsFastXML, MatchesTheTreeReaderOnSamplesAndMutations) {
  std::vector<std::string> bodies = sampleBodies(false);
  for (const char* f : {"windows_security_4624.xml", "sysmon_1.xml", "sysmon_3.xml"}) {
    bodies.push_back(std::string(WindowsEventXMLBodyView(testing::ReadFixture(f))));
  }
  ASSERT_GE(bodies.size(), 20u);
  int sampleHits = 0;
  for (const std::string& b : bodies) expectSameXML(b, sampleHits);
  // Every sample has the plain shape, so none may need the full parser.
  EXPECT_EQ(sampleHits, static_cast<int>(bodies.size()));

  Mutator m(20240501);
  int hits = 0, total = 0;
  for (const std::string& b : bodies) {
    for (int k = 0; k < kMutationsPerBody; ++k, ++total) {
      expectSameXML(m.Mutate(b), hits);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Many mutations leave a readable document: the fast reader must have
  // answered on a good share of them, and declined on others.
  EXPECT_GT(hits, total / 10);
  EXPECT_LT(hits, total);
}

TEST(WindowsFastXML, HandPickedShapes) {
  const std::string ns = "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">";
  const std::string cases[] = {
      ns + "</Event>",
      "<Event/>",
      "<Event />  \n",
      "<Event></Event>x",
      "<Event></Event><Event></Event>",
      "<Record></Record>",
      ns + "<System><EventID>1</EventID><EventID>2</EventID></System></Event>",
      ns + "<System/><System><EventID>3</EventID></System></Event>",
      ns + "<System><Provider Name='a' Name='b'/><TimeCreated x:SystemTime=\"t&amp;1\"/></System>"
           "</Event>",
      ns + "<System><Provider Name='a&#x20AC;&#65;&gt;'/></System></Event>",
      ns + "<System><Provider Name='a&#xd800;'/></System></Event>",
      ns + "<System><Provider Name=\"a<b\"/></System></Event>",
      ns + "<System><Computer>A<x>B</x>C</Computer></System></Event>",
      ns + "<EventData><Data Name=\"a\"/><Data>v</Data><Data Name=\"a\">w</Data>"
           "<Data Name=\"n\"><Data Name=\"inner\">i</Data>o</Data></EventData></Event>",
      ns + "<EventData><Data Name=\"a\">x]]>y</Data></EventData></Event>",
      ns + "<EventData><Data Name=\"a\">x\r\ny</Data></EventData></Event>",
      ns + "<EventData><Data Name=\"a\">&#13;&#9;&#x10FFFF;</Data></EventData></Event>",
      ns + "<EventData><Data Name=\"a\">&#x110000;&#1114112;</Data></EventData></Event>",
      ns + "<EventData><Data Name=\"a\">&unknown;&amp</Data></EventData></Event>",
      ns + "<EventData ><Data\nName = 'a' >v</Data ></EventData\t></Event >",
      ns + "<EventData><Data Name=\"a\"x=\"1\">v</Data></EventData></Event>",
      ns + "<EventData><Data Name=\"a\"/ ></EventData></Event>",
      ns + "<EventData><Dat\xc3\xa9 Name=\"a\">v</Dat\xc3\xa9></EventData></Event>",
      ns + "<EventData><Data Name=\"a\">v</Data></Eventdata></Event>",
      ns + "<EventData><Data Name=\"a\">v</Data></EventData></Event></Event>",
      "<a:Event><a:EventData><b:Data c:Name=\"n\">v</b:Data></a:EventData></a:Event>",
      "<:Event></:Event>",
      "<Event:></Event:>",
      "<Event1></Event1>",
      // Values split by child elements, with references in some pieces.
      ns + "<System><Computer>a&amp;b<x/>c&lt;d<y>skip</y>e</Computer>"
           "<Channel>p<q/>&#x41;</Channel></System></Event>",
      ns + "<EventData><Data Name='n&amp;m'>x<b/>&amp;<b/>y<b/>z</Data>"
           "<Data Name=\"k\">&quot;<i/>&quot;</Data><Data Name=\"e\"><b/>only</Data>"
           "</EventData></Event>",
      ns + "<System><Provider Name=''/><EventID></EventID><TimeCreated SystemTime=\"&amp;\"/>"
           "</System></Event>",
      // A carriage return outside the values read, and inside one.
      ns + "<System\r\n><EventID>5</EventID><Level>a\r\nb</Level></System></Event>",
      ns + "<System><EventID>5\r\n</EventID></System></Event>",
  };
  int hits = 0;
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    expectSameXML(c, hits);
  }
  EXPECT_GT(hits, 10);
}

// The reader takes a <Data Name="..."> tag directly under the event data in
// one step; every tag that only nearly has that form, or stands elsewhere,
// must still read as the tree reader reads it.
TEST(WindowsFastXML, DataTagShortcutAndItsNeighbours) {
  const std::string ns = "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">";
  auto data = [&](const std::string& inner) { return ns + "<EventData>" + inner + "</EventData></Event>"; };
  const std::string cases[] = {
      data("<Data Name=\"a\">v</Data><Data Name=\"\">e</Data><Data Name=\"b\"></Data>"),
      data("<Data Name=\"a\" >v</Data>"),
      data("<Data Name=\"a\"/><Data Name=\"b\">w</Data>"),
      data("<Data Name=\"a\" Name=\"b\">v</Data>"),
      data("<Data Name=\"a\"x>v</Data>"),
      data("<Data Name='a'>v</Data>"),
      data("<Data Name=\"a'b\">v</Data>"),
      data("<Data Name=\"a<b\">v</Data>"),
      data("<Data Name=\"a&amp;b&#65;\">v&lt;</Data>"),
      data("<Data Name=\"a&bogus;\">v</Data>"),
      data("<Data Name=\"a\r\nb\">v</Data>"),
      data("<Data Name=\"a\">v<Data Name=\"in\">w</Data>x</Data>"),
      data("<Data Name=\"a\">v</Data ><Data Name=\"b\">w</Datax>"),
      data("<Data Name=\"a\">v</Dat>"),
      data("<DataX Name=\"a\">v</DataX><x:Data Name=\"b\">w</x:Data>"),
      ns + "<System><Data Name=\"a\">v</Data></System><EventData/></Event>",
      ns + "<Data Name=\"a\">v</Data></Event>",
      ns + "<EventData/><EventData><Data Name=\"a\">v</Data></EventData></Event>",
      data("<Data Name=\"a\">v</Data>\n <Data Name=\"b\">w</Data>x<Data Name=\"c\">&amp;</Data>"),
      data("<Data Name=\"a\">v</Data></Data>"),
      ns + "<EventData><Data Name=\"a\">v</Data>",
      ns + "<EventData><Data Name=\"a\">v</Data",
      ns + "<EventData><Data Name=\"a\">v</",
      ns + "<EventData><Data Name=\"a\">v",
      ns + "<EventData><Data Name=\"a\">",
      ns + "<EventData><Data Name=\"a\"",
      ns + "<EventData><Data Name=\"a",
      ns + "<EventData><Data Name=\"",
  };
  int hits = 0;
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    expectSameXML(c, hits);
  }
  EXPECT_GT(hits, 5);
}

// Every byte offset of a body, with a byte or character that the character
// check has to see wherever it falls in a 16-byte block.
TEST(WindowsFastXML, OddCharactersAtEveryOffset) {
  const std::string body =
      std::string(WindowsEventXMLBodyView(testing::ReadFixture("sysmon_3.xml")));
  ASSERT_GT(body.size(), 200u);
  const std::string pieces[] = {"\x01", "\xff", "\xc3\xa9", "\xf0\x9d\x84\x9e", "&amp;", "\r"};
  // Two pieces an offset, one of each parity in the list, so that each
  // piece still meets every position within a block.
  int hits = 0;
  for (size_t at = 0; at <= body.size(); ++at) {
    for (size_t k : {at % 6, (at + 3) % 6}) {
      std::string variant = body;
      variant.insert(at, pieces[k]);
      expectSameXML(variant, hits);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(hits, static_cast<int>(body.size() / 2));
}

TEST(WindowsFastXML, ViewsStayValidAfterDecoding) {
  const std::string body =
      "<Event><System><Computer>h&amp;1<x/>.corp</Computer></System><EventData>"
      "<Data Name=\"A\">plain</Data><Data Name=\"B&amp;\">&lt;tag&gt;</Data><Data>anon</Data>"
      "<Data Name=\"A\">second</Data></EventData></Event>";
  WinEventXMLView x;
  ASSERT_TRUE(decodeWinEventXMLView(body, x));
  EXPECT_EQ(x.Computer, "h&1.corp");
  ASSERT_EQ(x.Data.size(), 4u);
  EXPECT_EQ(x.Data[0].Value, "plain");
  EXPECT_EQ(x.Data[1].Name, "B&");
  EXPECT_EQ(x.Data[1].Value, "<tag>");
  EXPECT_EQ(x.Data[2].Name, "");
  EXPECT_EQ(x.Data[3].Value, "second");
  // Text standing as written is viewed in the body, not copied.
  EXPECT_GE(x.Data[0].Value.data(), body.data());
  EXPECT_LT(x.Data[0].Value.data(), body.data() + body.size());

  // A text the fast reader declines (a comment) is read by the full parser,
  // whose result the views then point into.
  const std::string commented = "<Event><!-- c --><System><EventID>7</EventID></System></Event>";
  ASSERT_TRUE(decodeWinEventXMLView(commented, x));
  EXPECT_EQ(x.EventID, "7");
  EXPECT_TRUE(x.Data.empty());

  // A failed decode leaves nothing of an earlier one behind.
  EXPECT_FALSE(decodeWinEventXMLView("<Event><System>", x));
  EXPECT_EQ(x.EventID, "");
}

TEST(WindowsNameSet, FindsEachNameAndNothingElse) {
  static constexpr WinNameSet<8> kNames({"User", "Image", "ProcessId", "ParentProcessId",
                                         "SourceIp", "SourcePort", "Ip", "a"});
  const std::string_view names[] = {"User", "Image", "ProcessId", "ParentProcessId",
                                    "SourceIp", "SourcePort", "Ip", "a"};
  for (size_t k = 0; k < std::size(names); ++k) {
    EXPECT_EQ(kNames.Find(names[k]), static_cast<int>(k));
  }
  for (std::string_view other : {"", "user", "Users", "Use", "SourceIP", "b", "ParentProcessI",
                                 "ProcessId ", "DestinationIp"}) {
    EXPECT_EQ(kNames.Find(other), -1) << other;
  }
  std::array<std::string_view, 8> v{};
  kNames.Take(v, "User", "first");
  kNames.Take(v, "Other", "ignored");
  kNames.Take(v, "User", "second");
  kNames.Take(v, "", "unnamed");
  EXPECT_EQ(v[0], "second");
  for (size_t k = 1; k < v.size(); ++k) EXPECT_EQ(v[k], "") << k;
}

// Thirty-two names crowd the table to half full: every probe chain still
// ends, and every name is found where it was put.
TEST(WindowsNameSet, FullSetOfSimilarNames) {
  static constexpr auto kList = [] {
    std::array<std::string_view, 32> a{};
    constexpr std::string_view kPool =
        "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9c0c1c2c3c4c5c6c7c8c9d0d1";
    for (size_t k = 0; k < a.size(); ++k) a[k] = kPool.substr(2 * k, 2);
    return a;
  }();
  static constexpr WinNameSet<32> kNames(kList);
  for (size_t k = 0; k < kList.size(); ++k) EXPECT_EQ(kNames.Find(kList[k]), static_cast<int>(k));
  for (std::string_view other : {"a", "e0", "a00", "d2", "0a"}) {
    EXPECT_EQ(kNames.Find(other), -1) << other;
  }
}

// ---- The byte scans under the reader. ----

TEST(WindowsXMLScan, CharacterClassTable) {
  struct Case {
    std::string_view text;
    XMLText want;
  };
  const Case kCases[] = {
      {"", XMLText::kPlain},
      {"<a>plain text</a>", XMLText::kPlain},
      {"tab\tand\nline", XMLText::kPlain},
      {"caf\xc3\xa9 \xf4\x8f\xbf\xbf", XMLText::kPlain},  // U+10FFFF is allowed
      {"a &amp; b", XMLText::kMarked},
      {"line\r\n", XMLText::kMarked},
      {std::string_view("nul\0here", 8), XMLText::kInvalid},
      {"\x01", XMLText::kInvalid},
      {"\x1f", XMLText::kInvalid},
      {"\xff", XMLText::kInvalid},                 // not UTF-8
      {"\xc3", XMLText::kInvalid},                 // cut short
      {"\xc0\xaf", XMLText::kInvalid},             // overlong
      {"\xed\xa0\x80", XMLText::kInvalid},         // a surrogate
      {"\xef\xbf\xbe", XMLText::kInvalid},         // U+FFFE
      {"&\x01", XMLText::kInvalid},                // invalid wins over marked
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ClassifyXMLTextScalar(c.text), c.want);
    // Each case also inside a 16-byte block and across two.
    for (size_t pad : {0u, 7u, 15u, 16u, 31u}) {
      const std::string padded = std::string(pad, 'x') + std::string(c.text) + std::string(20, 'y');
      EXPECT_EQ(ClassifyXMLText(padded), c.want) << "pad " << pad;
    }
  }
}

// Random texts from the bytes each scan stops at, mutated samples, and every
// start offset: the vector forms give exactly what their byte loops give.
TEST(WindowsXMLScan, VectorFormsAgreeWithByteLoops) {
  std::vector<std::string> texts = sampleBodies(false);
  std::mt19937 rng(11);
  const std::string alphabet = std::string("aZ09_.:-<>\"'/ =&\r\n\t\x80\xc3\xa9\xff") +
                               std::string(1, '\0') + "</Event></Even";
  for (int k = 0; k < 400; ++k) {
    std::string t;
    const size_t len = rng() % 70;
    for (size_t i = 0; i < len; ++i) {
      // Mostly name bytes, so that runs cross block boundaries.
      t += rng() % 4 != 0 ? "abcXYZ019_.:-"[rng() % 13] : alphabet[rng() % alphabet.size()];
    }
    texts.push_back(t);
  }
  Mutator m(5);
  for (size_t i = 0, n = texts.size(); i < n; ++i) texts.push_back(m.Mutate(texts[i]));
  for (const std::string& t : texts) {
    ASSERT_EQ(ClassifyXMLText(t), ClassifyXMLTextScalar(t)) << t;
    for (size_t i = 0; i <= t.size(); ++i) {
      ASSERT_EQ(XMLNameEnd(t, i), XMLNameEndScalar(t, i)) << i << " in " << t;
      for (char q : {'"', '\''}) {
        ASSERT_EQ(QuoteOrTagEnd(t, i, q), QuoteOrTagEndScalar(t, i, q)) << i << " in " << t;
      }
      ASSERT_EQ(FindEventClose(t, i), FindEventCloseScalar(t, i)) << i << " in " << t;
    }
  }
}

// ---- Element extraction. ----

TEST(WindowsFastExtract, MatchesTheRegularExpression) {
  std::vector<std::string> texts;
  for (const std::string& b : sampleBodies(false)) {
    texts.push_back("<13>May  1 host app: " + b + " trailing");
    texts.push_back("<Events>\n" + b + "\n" + b + "\n</Events>");
  }
  texts.push_back(testing::ReadFixture("windows_security_export.xml"));
  const std::string marker(kWinEventNamespaceMarker);
  for (std::string_view sep : {" ", "\t", "\n", "\r", "\f", "\v", ">", "x", ""}) {
    texts.push_back(marker + " <Event" + std::string(sep) + "a></Event> <Event");
  }
  // The end tag at every place within and across 16-byte blocks, near
  // look-alikes ("<Level>" ends seven bytes on too) and at the very end.
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string fill(pad, 'x');
    texts.push_back(marker + "<Event>" + fill + "</Level></Events></Event>");
    texts.push_back(marker + "<Event>" + fill + "</Event" + fill + "</Event>" + fill);
    texts.push_back(fill + "<Event " + marker + "></Event");
  }
  Mutator m(7);
  const size_t base = texts.size();
  for (size_t i = 0; i < base; ++i) {
    for (int k = 0; k < 100; ++k) texts.push_back(m.Mutate(texts[i]));
  }
  for (const std::string& t : texts) {
    std::vector<std::string> want = ExtractWindowsEventXMLBodiesPlain(t);
    ASSERT_EQ(ExtractWindowsEventXMLBodies(t), want) << t;
    std::string normal = want.empty() ? std::string(base::TrimSpace(t)) : want.front();
    ASSERT_EQ(std::string(WindowsEventXMLBodyView(t)), normal) << t;
    ASSERT_EQ(NormalizeWindowsEventXMLBody(t), normal) << t;
  }
}

// ---- Flat JSON. ----

void expectSameJSON(const std::string& text, int& fastHits) {
  WinFields flat;
  if (!scanFlatJSONObject(text, flat)) return;
  ++fastHits;
  std::optional<nlohmann::json> obj = decodeJSONObject(text);
  ASSERT_TRUE(obj.has_value()) << "fast reader took what the decoder rejects: " << text;
  size_t named = 0;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (it.key().empty()) continue;
    ++named;
    ASSERT_EQ(std::string(flat.Get(it.key())), stringValue(*obj, it.key()))
        << "member " << it.key() << " of: " << text;
  }
  // Duplicates count once in the object but every time in the flat list.
  ASSERT_GE(flat.Size(), named) << text;
}

TEST(WindowsFastJSON, MatchesTheDecoderOnSamplesAndMutations) {
  std::vector<std::string> bodies = sampleBodies(true);
  bodies.push_back(testing::ReadFixture("windows_security_winlogbeat.json"));
  ASSERT_GE(bodies.size(), 10u);
  int sampleHits = 0;
  for (const std::string& b : bodies) expectSameJSON(b, sampleHits);
  EXPECT_GE(sampleHits, static_cast<int>(bodies.size()) - 1);

  Mutator m(99);
  int hits = 0, total = 0;
  for (const std::string& b : bodies) {
    for (int k = 0; k < kMutationsPerBody; ++k, ++total) {
      expectSameJSON(m.Mutate(b), hits);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(hits, total / 10);
}

TEST(WindowsFastJSON, HandPickedShapes) {
  struct Case {
    std::string text;
    bool fast;
  };
  const Case cases[] = {
      {"{}", true},
      {" {\"a\" : \"x\" ,\n\"b\":-0,\"c\":0,\"d\":-12,\"e\":true,\"f\":false,\"g\":null} ", true},
      {"{\"a\":\"1\",\"a\":\"2\"}", true},
      {"{\"\":\"1\",\"a\":\"\xc3\xa9\"}", true},
      {"{\"a\":123456789012345678}", true},
      {"{\"a\":1234567890123456789}", false},
      {"{\"a\":1.5}", false},
      {"{\"a\":1e3}", false},
      {"{\"a\":01}", false},
      {"{\"a\":\"x\\\\y\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":[1]}", false},
      {"{\"a\":{}}", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1}x", false},
      {"{\"a\":nul}", false},
      {"{\"a\":truex}", false},
      {"[1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WinFields flat;
    EXPECT_EQ(scanFlatJSONObject(c.text, flat), c.fast);
    int hits = 0;
    expectSameJSON(c.text, hits);
  }
  WinFields flat;
  ASSERT_TRUE(scanFlatJSONObject("{\"a\":\"1\",\"b\":-0,\"a\":\"2\",\"n\":null}", flat));
  EXPECT_EQ(flat.Get("a"), "2");
  EXPECT_EQ(flat.Get("b"), "0");
  EXPECT_EQ(flat.Get("n"), "");
  EXPECT_EQ(flat.Get("missing"), "");
}

}  // namespace
}  // namespace quillmarsh::parsers
