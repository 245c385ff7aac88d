#include "base/json.h"

#include <gtest/gtest.h>

namespace quillmarsh::base {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<134>a&b", R"("\u003c134\u003ea\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Strings are scanned in blocks of 16 and 8 bytes and then byte by byte, so
// every escape is tried at every offset of a block and at the very end.
TEST(JsonTest, EscapesAtEveryOffset) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"\x1f\x20", "\\u001f "},
      {"\x7f", "\x7f"},  // DEL is written as it is
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xe2\x80\xa9", R"(\u2029)"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80", R"(\ufffd\ufffd)"},  // cut short (at the end when nothing follows)
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong
      {"\xf0\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},             // U+10FFFF
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                     // U+D7FF, just below the surrogates
      {"\xc2\x80", "\xc2\x80"},
      {"\xc1\xbf", R"(\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 34; ++before) {
      for (size_t after : {0, 1, 7, 8, 15, 16, 17}) {
        SCOPED_TRACE(testing::Message() << c.want << " after " << before << " before " << after);
        const std::string pre(before, 'a');
        const std::string post(after, 'z');
        EXPECT_EQ(Quote(pre + c.in + post), "\"" + pre + c.want + post + "\"");
      }
    }
  }
}

TEST(JsonTest, LongPlainAndLongSpecialRuns) {
  const std::string plain(1000, 'p');
  EXPECT_EQ(Quote(plain), "\"" + plain + "\"");
  std::string quotes(100, '"');
  std::string want;
  for (int i = 0; i < 100; ++i) want += "\\\"";
  EXPECT_EQ(Quote(quotes), "\"" + want + "\"");
  std::string euros;
  for (int i = 0; i < 50; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(Quote(euros), "\"" + euros + "\"");
}

TEST(JsonTest, CompactAndIndentedLayout) {
  auto write = [](int indent) {
    std::string out;
    JsonWriter w(out, indent);
    w.BeginObject();
    w.Member("a", int64_t{1});
    w.Key("empty");
    w.BeginObject();
    w.EndObject();
    w.Key("list");
    w.BeginArray();
    w.String("x");
    w.Bool(true);
    w.EndArray();
    w.Key("none");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    return out;
  };
  EXPECT_EQ(write(0), R"({"a":1,"empty":{},"list":["x",true],"none":[]})");
  EXPECT_EQ(write(2),
            "{\n  \"a\": 1,\n  \"empty\": {},\n  \"list\": [\n    \"x\",\n    true\n  ],\n"
            "  \"none\": []\n}");
}

// Fixed keys ("x"_key) and timestamps take their own fast paths; the text
// they give must be what Key and String give.
TEST(JsonTest, FixedKeysAndTimestampsMatchTheGeneralForms) {
  const Time t = Time::FromUnix(1704067200, 5000000, 3600);  // 2024-01-01T01:00:00.005+01:00
  auto write = [&](int indent, bool fixed) {
    std::string out;
    JsonWriter w(out, indent);
    w.BeginObject();
    if (fixed) {
      w.Member("a"_key, "x");
      w.Key("at"_key);
      w.Timestamp(t, 3);
      w.Key("obj"_key);
      w.BeginObject();
      w.Key("first"_key);
      w.Timestamp(t.UTC(), -1);
      w.Member("n"_key, 5);
      w.EndObject();
      w.Key("list"_key);
      w.BeginArray();
      w.Timestamp(t, 0);
      w.EndArray();
    } else {
      w.Member("a", "x");
      w.Member("at", "2024-01-01T01:00:00.005+01:00");
      w.Key("obj");
      w.BeginObject();
      w.Member("first", "2024-01-01T00:00:00.005Z");
      w.Member("n", 5);
      w.EndObject();
      w.Key("list");
      w.BeginArray();
      w.String("2024-01-01T01:00:00+01:00");
      w.EndArray();
    }
    w.Member("last", "y");
    w.EndObject();
    return out;
  };
  EXPECT_EQ(write(0, true),
            R"({"a":"x","at":"2024-01-01T01:00:00.005+01:00","obj":{"first":)"
            R"("2024-01-01T00:00:00.005Z","n":5},"list":["2024-01-01T01:00:00+01:00"],"last":"y"})");
  EXPECT_EQ(write(0, true), write(0, false));
  EXPECT_EQ(write(2, true), write(2, false));
}

// The writer keeps one flag per open container; documents from parsed input
// may nest far deeper than the encoders' own.
TEST(JsonTest, DeepNesting) {
  constexpr int kDepth = 40;
  auto write = [](int indent) {
    std::string out;
    JsonWriter w(out, indent);
    for (int i = 0; i < kDepth; ++i) {
      w.BeginArray();
      w.Int(i);
    }
    for (int i = 1; i <= kDepth; ++i) {
      w.EndArray();
      if (i < kDepth) w.Int(-i);  // a sibling after every inner level
    }
    return out;
  };
  std::string want;
  for (int i = 0; i < kDepth; ++i) {
    if (i > 0) want += ',';
    want += '[';
    want += std::to_string(i);
  }
  for (int i = 1; i <= kDepth; ++i) {
    want += ']';
    if (i < kDepth) {
      want += ',';
      want += std::to_string(-i);
    }
  }
  EXPECT_EQ(write(0), want);
  EXPECT_EQ(nlohmann::json::parse(write(2)), nlohmann::json::parse(want));
  EXPECT_NE(write(2).find("\n" + std::string(2 * kDepth, ' ') + std::to_string(kDepth - 1)),
            std::string::npos);
}

// Document writes a JSON text in the writer's layout without building a
// tree. For documents that the tree keeps whole (no repeated keys, numbers
// in the writer's own spelling) it must agree byte for byte with the plain
// way: parse in order, then write the tree.
TEST(JsonTest, DocumentAgreesWithParsingAndWriting) {
  const std::string_view docs[] = {
      R"({})",
      R"([])",
      R"({"a":1,"b":[1,2,{"c":null}],"d":{"e":[]},"f":{},"g":true,"h":false})",
      R"(  { "z" : "last" , "a" : [ -1 , 2.5 , 1e+21 ] }  )",
      R"({"html":"<b>&amp;</b>","esc":"tab\t quote\" back\\ \u2028"})",
      "{\"raw\":\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"}",
      R"([[[[]]],[{}],"x",0])",
      R"("just a string <")",
      R"(42)",
      R"({"@timestamp":"2024-01-02T03:04:05.000Z","event":{"code":"x","severity":5},"labels":{"k":"v"}})",
  };
  for (std::string_view doc : docs) {
    SCOPED_TRACE(doc);
    for (int indent : {0, 2}) {
      std::string fast, plain;
      {
        JsonWriter w(fast, indent);
        w.BeginObject();
        w.Key("doc");
        ASSERT_TRUE(w.Document(doc));
        w.Member("after", "x");
        w.EndObject();
      }
      {
        JsonWriter w(plain, indent);
        w.BeginObject();
        w.Key("doc");
        w.Value(nlohmann::ordered_json::parse(doc));
        w.Member("after", "x");
        w.EndObject();
      }
      EXPECT_EQ(fast, plain) << "indent " << indent;
    }
  }
}

TEST(JsonTest, DocumentKeepsNumbersAndRepeatedKeysAsWritten) {
  struct Case {
    std::string_view doc;
    std::string_view want;  // compact
  };
  const Case cases[] = {
      {R"({"n":12345678901234567890123,"f":1.50,"e":1E2})",
       R"({"n":12345678901234567890123,"f":1.50,"e":1E2})"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
      // Escapes stay as written: the same text, spelled as the sender did.
      {R"({"u":"caf\u00e9 \/"})", R"({"u":"caf\u00e9 \/"})"},
      // Invalid UTF-8 inside a string becomes U+FFFD, as everywhere else.
      {"{\"s\":\"a\xff\"}", R"({"s":"a\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(w.Document(c.doc));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, DocumentRefusesWhatIsNotOneValueAndWritesNothing) {
  const std::string_view bad[] = {
      "",        " ",        "{",           "}",           R"({"a":})",   R"({"a" 1})",
      R"({"a":1,})", R"([1,])", R"([1 2])",  R"({1:2})",   R"({"a":1]})", R"("open)",
      "\"ctl\x01\"", R"({} {})", R"(nul)",     R"(tru)",      R"([-])",      R"({"a":1}x)",
      R"(01)",    R"(1.)",    R"(.5)",        R"(1e)",       R"(+1)",       R"(0x10)",
  };
  for (std::string_view doc : bad) {
    SCOPED_TRACE(doc);
    std::string out = "[";
    JsonWriter w(out, 2);
    w.BeginArray();
    w.Int(1);
    EXPECT_FALSE(w.Document(doc));
    w.Int(2);  // the writer carries on as if nothing had been tried
    w.EndArray();
    EXPECT_EQ(out, "[[\n  1,\n  2\n]");
  }
}

TEST(JsonTest, ParsedObjectsComeOutWithSortedKeys) {
  auto j = nlohmann::json::parse(R"({"b":1,"a":{"z":null,"y":[1.5,2]},"c":"<"})");
  EXPECT_EQ(ToJson(j), R"({"a":{"y":[1.5,2],"z":null},"b":1,"c":"\u003c"})");
}

TEST(JsonTest, Doubles) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {{0, "0"},          {1, "1"},        {1.5, "1.5"},      {-0.25, "-0.25"},
                        {1e21, "1e+21"},   {1e-7, "1e-7"},  {123456789, "123456789"},
                        {0.1, "0.1"}};
  for (const Case& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace quillmarsh::base
