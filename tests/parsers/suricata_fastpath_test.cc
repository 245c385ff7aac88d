// The Suricata parser's one-pass EVE reader against the full JSON decoder it
// stands in for: the parser's plain form beside it in src/ (an nlohmann tree
// for every record, ParseSuricataPlain), and both run on corpus lines, hand-picked
// records and thousands of random mutations. The one-pass reader must also
// really take the plain records, or the test proves nothing about it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "differential_testing.h"
#include "mutation_testing.h"
#include "parsers/json_scan.h"
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {
namespace {

using testing::EventText;
using testing::LoadCorpusMessages;
using testing::Mutator;

const base::Time kIngested = base::Time::FromUnix(1709287200);
constexpr std::string_view kPeer = "192.0.2.1";

void expectSame(const syslog::Message& msg, int& fastHits) {
  auto got = ParseSuricata(msg, kIngested, kPeer);
  ASSERT_TRUE(got.has_value());
  auto want = ParseSuricataPlain(msg, kIngested, kPeer);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(EventText(**got), EventText(**want)) << msg.Message;
  std::string_view text = msg.Message;
  EveAlert eve;
  if (size_t b = text.find('{'); b != std::string_view::npos && scanEVEAlert(text.substr(b), eve)) {
    ++fastHits;
    // Whatever the one-pass reader accepts, the decoder accepts too.
    ASSERT_FALSE(nlohmann::json::parse(text.substr(b), nullptr, false).is_discarded()) << text;
  }
}

syslog::Message withBody(std::string body) {
  syslog::Message msg;
  msg.Hostname = "fw01";
  msg.AppName = "suricata";
  msg.Message = std::move(body);
  return msg;
}

TEST(SuricataFastEVE, MatchesTheDecoderOnCorpusAndMutations) {
  const std::vector<std::string> extra = {
      "\"alert\":{\"severity\":1.25}", "\"alert\":\"x\"", "\"src_ip\":1", "\"severity\":-3",
      "\"severity\":1e2",              "\"severity\":\"2\"", ":{", "[", "]", "\\\"", "\\u00e9",
      "\"proto\":null",                "{\"a\":[1,{\"b\":[]}]}", "1.", ".5", "-", "01", "\"",
      "\"signature\":\"s\"",           "9999999999999999999", "\x01"};
  Mutator m(762, extra);
  int fast = 0, total = 0;
  for (const syslog::Message& msg : LoadCorpusMessages("suricata")) {
    expectSame(msg, fast);
    ++total;
    syslog::Message variant = msg;
    for (int k = 0; k < 400; ++k, ++total) {
      variant.Message = m.Mutate(msg.Message);
      expectSame(variant, fast);
    }
  }
  // Mutations that keep the record plain are common enough that the
  // one-pass reader answered for a good share of the texts.
  EXPECT_GT(fast, total / 5);
}

TEST(SuricataFastEVE, HandPickedRecords) {
  const std::vector<std::string> bodies = {
      // Duplicates: the last member wins, also when its type differs.
      R"({"src_ip":"a","src_ip":"b","alert":{"signature":"x","severity":1},"alert":{"severity":2}})",
      R"({"alert":{"signature":"x","severity":3},"alert":"gone","dest_ip":"d","dest_ip":7})",
      R"({"alert":{"severity":2,"severity":"high","signature":"s","signature":null}})",
      // Numbers in the forms the reader takes and those it leaves alone.
      R"({"alert":{"severity":-0}})",
      R"({"alert":{"severity":0.15}})",
      R"({"alert":{"severity":1.0000000000000000000000000000001}})",
      R"({"alert":{"severity":922337203685477580}})",
      R"({"alert":{"severity":1e400}})",
      R"({"alert":{"severity":2E0}})",
      R"({"alert":{"severity":123456789012345678901234567890}})",
      // Escapes, invalid UTF-8, control bytes, deep nesting.
      R"({"alert":{"signature":"ET \"quoted\" \u00e9"},"proto":"T\u0043P"})",
      "{\"alert\":{\"signature\":\"bad \xff byte\"}}",
      "{\"alert\":{\"signature\":\"tab\there\"}}",
      R"({"x":[[[[[[[[[[[[1]]]]]]]]]]]],"src_ip":"deep"})",
      R"({"x":[[[[[[[1]]]]]]],"src_ip":"shallow"})",
      // Not one object: trailing text, a second object, an array, truncation.
      R"({"src_ip":"a"} tail)",
      R"({"src_ip":"a"}{"src_ip":"b"})",
      R"({"src_ip":"a"}   )",
      R"(alert [{"src_ip":"a"}])",
      R"({"src_ip":"a")",
      R"({"src_ip":"a",})",
      R"({})",
      "alert without json",
      "",
  };
  int fast = 0;
  for (const std::string& b : bodies) expectSame(withBody(b), fast);
  for (const std::string& b : bodies) expectSame(withBody("prefix " + b), fast);
  EXPECT_GT(fast, 0);
}

// The scanner on its own: plain text is read, and anything it refuses
// leaves the position where it was, so that another read can try there.
TEST(JSONScanner, ReadsAndRefuses) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view value;
  } cases[] = {
      {R"( "abc" )", true, R"("abc")"},
      {R"("a\"b")", false, ""},
      {"\"\xc3\xa9\"", true, "\"\xc3\xa9\""},
      {"\"\xc0\xaf\"", false, ""},        // overlong
      {"\"\xed\xa0\x80\"", false, ""},    // surrogate
      {"-12.50", true, "-12.50"},
      {"12.", false, ""},
      {"012", false, ""},
      {"-", false, ""},
      {"1e5", false, ""},
      {"123456789012345678", true, "123456789012345678"},
      {"1234567890123456789", false, ""},
      {"true", true, "true"},
      {"nul", false, ""},
      {R"({"a":[1,"b",{"c":null}]})", true, R"({"a":[1,"b",{"c":null}]})"},
      {R"({"a":[1,]})", false, ""},
      {R"({"a" 1})", false, ""},
      {"[[[1]]]", true, "[[[1]]]"},
      {"[[[[1]]]]", false, ""},  // deeper than the depth of 3 used here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    jsonScanner js(c.text);
    std::string_view v;
    ASSERT_EQ(js.Value(v, 3), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_TRUE(js.AtEnd());
    } else {
      EXPECT_TRUE(js.Peek(c.text.substr(c.text.find_first_not_of(' '))[0]));
    }
  }
  // A failed integer must not leave a sign behind for the literal reader.
  jsonScanner js("-true");
  std::string_view v;
  EXPECT_FALSE(js.Integer(v));
  EXPECT_FALSE(js.Literal(v));
}

}  // namespace
}  // namespace quillmarsh::parsers::opnsense
