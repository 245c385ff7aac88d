#include "parsers/common.h"
#include "parsers/key_values_plain.h"

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/regex.h"
#include "differential_testing.h"
#include "fixture_lines.h"
#include "mutation_testing.h"
#include "syslog/message.h"

namespace quillmarsh::parsers {
namespace {

syslog::Message SampleMessage(std::string_view host) {
  syslog::Message m;
  m.PRI = 38;
  m.Timestamp = *base::Time::ParseRFC3339("2024-03-01T10:00:00.5+02:00");
  m.Hostname = host;
  m.AppName = "myapp";
  m.Message = "hello world";
  m.Raw = "<38>... hello world";
  return m;
}

TEST(BaseEventTest, FillsFromMessage) {
  const base::Time ingested = *base::Time::ParseRFC3339("2024-03-01T09:00:01Z");
  EventPtr ev = baseEvent(SampleMessage("web01"), ingested, "192.0.2.7");
  EXPECT_EQ(ev->Created.RFC3339Nano(), "2024-03-01T10:00:00.5+02:00");
  EXPECT_EQ(ev->Ingested, ingested);
  EXPECT_EQ(ev->Message, "hello world");
  EXPECT_EQ(ev->Raw, "<38>... hello world");
  EXPECT_EQ(ev->SyslogPRI, 38);
  EXPECT_EQ(ev->Host.Name, "web01");  // kept even though the peer differs
  EXPECT_EQ(ev->Host.IP, "");
  EXPECT_EQ(ev->Process.Name, "myapp");
  EXPECT_EQ(ev->Severity, 50);
  EXPECT_EQ(ev->Code, "");
  EXPECT_FALSE(ev->SourceEvent.has_value());
  EXPECT_TRUE(ev->Category.empty());
  EXPECT_FALSE(ev->ID.empty());

  EXPECT_EQ(baseEvent(SampleMessage(""), ingested, "192.0.2.7")->Host.Name, "192.0.2.7");
}

TEST(ParseUnknownTest, FallbackIdentity) {
  auto r = ParseUnknown(SampleMessage(""), base::Time::Now(), "10.0.0.1");
  ASSERT_TRUE(r.has_value());
  const model::Event& ev = **r;
  EXPECT_EQ(ev.Code, "unknown.syslog");
  EXPECT_EQ(ev.Severity, 30);
  EXPECT_EQ(ev.Observer.Vendor, "Unknown");
  EXPECT_EQ(ev.Observer.Product, "syslog");
  EXPECT_EQ(ev.Observer.Type, "");
  EXPECT_TRUE(ev.Category.empty());
  EXPECT_EQ(ev.Action, "");
  EXPECT_EQ(ev.Outcome, "");
  EXPECT_EQ(ev.Host.Name, "10.0.0.1");
  ASSERT_TRUE(ev.SourceEvent.has_value());
  const model::SourceEvent want{"unknown", "unknown.syslog",     "", "Unknown", "syslog",
                                "syslog",  "Unclassified syslog"};
  EXPECT_EQ(ev.SourceEvent->SourceKey, want.SourceKey);
  EXPECT_EQ(ev.SourceEvent->Alias, want.Alias);
  EXPECT_EQ(ev.SourceEvent->NativeID, want.NativeID);
  EXPECT_EQ(ev.SourceEvent->Provider, want.Provider);
  EXPECT_EQ(ev.SourceEvent->Module, want.Module);
  EXPECT_EQ(ev.SourceEvent->Dataset, want.Dataset);
  EXPECT_EQ(ev.SourceEvent->Name, want.Name);
}

TEST(ParseGenericKVTest, Table) {
  using KV = std::map<std::string, std::string>;
  const struct {
    std::string_view body;
    KV want;
  } cases[] = {
      {R"(a=1 b="x y" a=2)", {{"a", "2"}, {"b", "x y"}}},
      {"no pairs here", {}},
      {"", {}},
      {R"(Key=V event_type=CloudDetection)", {{"Key", "V"}, {"event_type", "CloudDetection"}}},
      // The key is the word run right before '='.
      {"foo-bar=1", {{"bar", "1"}}},
      // An unquoted value runs to the next blank and keeps inner '='.
      {"a=b=c d=e", {{"a", "b=c"}, {"d", "e"}}},
      // Nothing but blanks after '=' is no pair.
      {"key= value", {}},
      // An unclosed quote is an unquoted value; quotes are stripped from its ends.
      {R"(k="open x=1)", {{"k", "open"}, {"x", "1"}}},
      {R"(e="")", {{"e", ""}}},
      // A quoted value may span a line break.
      {"m=\"a\nb\" n=2", {{"m", "a\nb"}, {"n", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parseGenericKV(c.body), c.want);
  }
}

// The key=value scanner stands in for the expression (\w+)=("[^"]*"|\S+):
// on every input it must find the matches that repeated searches find.
TEST(ScanKeyValuesTest, FindsWhatTheExpressionFinds) {
  const std::string cases[] = {
      "a=1 b=2",
      "a=\"x y\" b=\"unclosed c=3",
      "=x a== b=\"\" c=\"q\"tail d",
      "key-with-dash=1 k.v=2 x=\ty z=\v",
      "\"a=1\" b=\"multi\nline\" c=",
      "devname=\"fw 1\" srcip=10.0.0.1 msg=\"a=b\" action=deny",
      std::string("n\0=1 a=\xff\xfe b\xc3\xa9=2", sizeof("n\0=1 a=\xff\xfe b\xc3\xa9=2") - 1),
      "a=b=c d==e ==f g=h=i",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::vector<std::pair<std::string, std::string>> want, got;
    ScanKeyValuesPlain(text,
                       [&](std::string_view k, std::string_view v) { want.emplace_back(k, v); });
    scanKeyValues(text, [&](std::string_view k, std::string_view v) { got.emplace_back(k, v); });
    EXPECT_EQ(got, want);
  }
}

// The pairs repeated searches with the expression the scanner stands in for
// find: the reference for the tests below.
std::vector<std::pair<std::string, std::string>> expressionPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  ScanKeyValuesPlain(text, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

std::vector<std::pair<std::string, std::string>> scannedPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  scanKeyValues(text, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

// Whole records of the key=value families, random edits of them, and random
// texts over the bytes that matter must all give what the expression gives.
TEST(ScanKeyValuesTest, AgreesWithTheExpressionOnRecordsAndEdits) {
  std::vector<std::string> samples;
  for (const syslog::Message& m : testing::LoadCorpusMessages("fortigate")) {
    samples.push_back(m.Message);
  }
  for (const auto& [name, line] : testing::LoadNamedLines("fortigate_traffic.log")) {
    samples.push_back(line);
  }
  samples.push_back(
      "event=1 agentComputerName=\"ws 7\" threatName=Eicar sourceIp=10.1.1.1 "
      "classification=Malware rawData=\"a=b c=d\" x=");
  ASSERT_GT(samples.size(), 50u);

  auto check = [](const std::string& text) {
    ASSERT_EQ(scannedPairs(text), expressionPairs(text)) << text;
  };
  for (const std::string& s : samples) check(s);

  testing::Mutator mutator(7, {"a=", "=\"", "\" ", "\x0b", "\x0c", "k_1=v"});
  for (int round = 0; round < 20; ++round) {
    for (const std::string& s : samples) check(mutator.Mutate(s));
  }

  // Random texts from few bytes: every arrangement of keys, gaps, quotes
  // and block edges turns up.
  std::mt19937 rng(11);
  const std::string alphabet = std::string("ab_9=\"  \t\n\x0b\r\xc3-", 14) + std::string(1, '\0');
  for (int t = 0; t < 4000; ++t) {
    std::string text(rng() % 200, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    check(text);
  }
}

// Texts made of runs up to three blocks long of one byte kind each: keys,
// values and gaps that start, end and stop anywhere within or across the
// scanner's 16-byte probes, among the bytes just outside the word ranges.
TEST(ScanKeyValuesTest, AgreesWithTheExpressionOnLongRuns) {
  const std::string kinds[] = {
      "azAZ09_",                         // word bytes
      std::string(" \t\n\f\r\v", 6),      // \s and \v, which is not
      "\"",  "=",
      "@[`{/:^-.",                       // just outside the word ranges
      std::string("\x80\xc3\xa9\xff\x00", 5),  // high bytes and NUL
  };
  std::mt19937 rng(23);
  for (int t = 0; t < 4000; ++t) {
    std::string text;
    for (size_t runs = rng() % 10; runs > 0; --runs) {
      const std::string& kind = kinds[rng() % std::size(kinds)];
      for (size_t len = rng() % 48; len > 0; --len) text += kind[rng() % kind.size()];
    }
    ASSERT_EQ(scannedPairs(text), expressionPairs(text)) << text;
  }
}

// Every key length and value length across the 16 bytes the scanner probes
// at a pair's start: the ends of key and value fall on every position in and
// past that window, for plain values, quoted ones and quotes never closed,
// followed by each kind of byte that may or may not end them.
TEST(ScanKeyValuesTest, AgreesWithTheExpressionForEveryPairShape) {
  const std::string ends[] = {" ", "\t", std::string("\v"), "\"", "=", "", " k=1"};
  for (size_t key_len = 1; key_len <= 18; ++key_len) {
    for (size_t value_len = 0; value_len <= 34; ++value_len) {
      for (int shape = 0; shape < 3; ++shape) {
        std::string value;
        for (size_t k = 0; k < value_len; ++k) value += "a=.-1 "[k % (shape == 0 ? 5 : 6)];
        if (shape > 0) value = "\"" + value;
        if (shape == 1) value += "\"";
        for (const std::string& end : ends) {
          for (size_t lead = 0; lead < 3; ++lead) {
            const std::string text =
                std::string(lead, '-') + std::string(key_len, 'k') + "=" + value + end + " z=9";
            ASSERT_EQ(scannedPairs(text), expressionPairs(text)) << text;
          }
        }
      }
    }
  }
}

TEST(SplitHostPortTest, Table) {
  const struct {
    std::string_view in, host, port;
  } cases[] = {
      {"proxy.example.com:443", "proxy.example.com", "443"},
      {"http://example.com/x", "http", "//example.com/x"},
      {"https://example.com:8443/x", "https://example.com", "8443/x"},
      {"example.com", "example.com", ""},
      {"[::1]:80", "[::1]", "80"},
      {"a:b:", "a:b", ""},
      {"", "", ""},
      {" h : 1", " h ", " 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = splitHostPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(SplitCommaTest, LenientCSV) {
  using V = std::vector<std::string>;
  const struct {
    std::string_view in;
    V want;
  } cases[] = {
      {R"(a,"b,c",d)", {"a", "b,c", "d"}},
      {"", {""}},
      {"   ", {""}},
      {"\n\n", {""}},
      {"\r", {""}},
      {" a , b ,c ", {"a", "b", "c"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {R"(a,"say ""hi""",b)", {"a", "say \"hi\"", "b"}},
      // A quote inside an unquoted field is an ordinary character.
      {R"(a,b"c,d)", {"a", "b\"c", "d"}},
      // A quote followed by anything but a quote, comma or line end stays,
      // and the field stays open.
      {R"("ab"cd,e)", {"ab\"cd,e"}},
      {R"( "q,1" ,z)", {"q,1\" ,z"}},
      {R"("a"x"b",c)", {"a\"x\"b", "c"}},
      // An unclosed quoted field runs to the end of the text.
      {R"(x,"unterminated,y)", {"x", "unterminated,y"}},
      {"x,\"open\nnext,line", {"x", "open\nnext,line"}},
      // Only the first record counts; empty lines in front are skipped.
      {"a,b\nc,d", {"a", "b"}},
      {"\n\na,b\nc", {"a", "b"}},
      {"a,b\r\nc", {"a", "b"}},
      {"a,\"b\"\r\nc", {"a", "b"}},
      {"a,b\r", {"a", "b"}},
      // A quoted field may hold line breaks; the record goes on after it.
      {"a,\"multi\r\nline\",c\nnext", {"a", "multi\nline", "c"}},
      {"1,2024/01/01 00:00:00,001,TRAFFIC,end,",
       {"1", "2024/01/01 00:00:00", "001", "TRAFFIC", "end", ""}},
      // Unicode blanks are white space for skipping and trimming.
      {"\xC2\xA0"
       "a\xC2\xA0"
       ",b",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitComma(c.in), c.want);
  }
}

TEST(AtoiTest, LeadingDigits) {
  const struct {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"443", 443},
      {"", 0},
      {"80abc", 80},
      {"8080/tcp", 8080},
      {"-5", 0},
      {" 7", 0},
      {"+7", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      // Too many digits for 64 bits: the largest value, not a wrapped one.
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoi(c.in), c.want);
  }
}

// Large and hostile inputs to the shared routines.
TEST(CommonRoutinesTest, ArbitraryBytes) {
  std::string kv;
  while (kv.size() < (1u << 20)) kv += std::string_view("k=v \xFF=\"\0", 8);
  auto m = parseGenericKV(kv);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m["k"], "v");

  std::string csv;
  while (csv.size() < (1u << 20)) csv += std::string_view("a,\"b\"\"c\xFF,\0", 10);
  auto fields = splitComma(csv);
  EXPECT_EQ(fields.size(), 2u);  // the second field's quote never closes
  EXPECT_EQ(fields[0], "a");

  std::string digits(1 << 20, '9');
  EXPECT_EQ(atoi(digits), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(splitHostPort(std::string_view("a\0:b", 4)).second, "b");
}

}  // namespace
}  // namespace quillmarsh::parsers
