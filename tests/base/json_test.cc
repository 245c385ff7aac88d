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
