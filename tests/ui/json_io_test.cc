/*
 * Pins down how JSON bodies are written and read for the UI. The writing half compares whole
 * response bodies, so indentation, key order, escaping and the final newline are all fixed. The
 * reading half follows the path of a request: decodeJSONBody turns the text into an object, then
 * decodeField finds one member by case-folded name and converts it to the type of the destination.
 * Destinations are seeded with marker values, which lets a test tell "left alone" from
 * "overwritten with the same thing".
 */
#include "ui/json_io.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace quillmarsh::ui {
namespace {

using nlohmann::json;

TEST(WriteJSONStatus, IndentsByTwoSpacesAndEndsWithANewline) {
  // nlohmann's object keeps its keys sorted, so the ad-hoc object comes out
  // in byte order whatever order it was built in.
  json v = {{"list", {1, 2}}, {"empty_list", json::array()}, {"obj", {{"k", true}}},
            {"empty_obj", json::object()}, {"none", nullptr}, {"B", "upper first"}};
  Response r = writeJSONStatus(201, v);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  // Empty containers stay on one line, while filled ones put each element on its own line, two
  // spaces deeper than the bracket.
  EXPECT_EQ(r.body,
            "{\n"
            "  \"B\": \"upper first\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"none\": null,\n"
            "  \"obj\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}\n");
}

TEST(WriteJSONStatus, EscapesHTMLCharactersInKeysAndValues) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the string as written, quotes included
  };
  // The raw strings hold the backslash sequence as it appears in the body, so "<" must come out as
  // six characters between quotes.
  const Case cases[] = {
      {"<", R"("\u003c")"},
      {">", R"("\u003e")"},
      {"&", R"("\u0026")"},
      {"<script>a&&b</script>", R"("\u003cscript\u003ea\u0026\u0026b\u003c/script\u003e")"},
      {"plain", R"("plain")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The same text serves as key and value, so a writer that escaped values but forgot keys would
    // fail here.
    Response r = writeJSON(json{{std::string(c.in), std::string(c.in)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\n  " + std::string(c.want) + ": " + std::string(c.want) + "\n}\n");
  }
}

TEST(WriteJSONStatus, WriterCallbackAndErrorShape) {
  // The overload taking a callback must give the caller's writer the same indentation and HTML
  // escaping as the one taking a json value.
  Response r = writeJSONStatus(202, [](base::JsonWriter& w) {
    w.BeginArray();
    w.String("a<b");
    w.EndArray();
  });
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[\n  \"a\\u003cb\"\n]\n");

  Response e = writeJSONError(401, "unauthorized");
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.Get("Content-Type"), "application/json");
  // Errors are an object with the single key "error", and they end in a newline like any other
  // body.
  EXPECT_EQ(e.body, "{\n  \"error\": \"unauthorized\"\n}\n");
}

TEST(DecodeJSONBody, ReadsTheFirstValueOnly) {
  struct Case {
    std::string_view body;
    json want;
  };
  const Case cases[] = {
      {R"({"lines":["a"]})", {{"lines", {"a"}}}},
      {"  \n{\"a\":1}\n", {{"a", 1}}},
      // Whatever follows the first value is never looked at.
      {R"({"a":1} trailing garbage)", {{"a", 1}}},
      {R"({"a":1}{"a":2})", {{"a", 1}}},
      {R"({"a":1}])", {{"a", 1}}},
      // A null body stands for "no fields".
      {"null", json::object()},
      {"null {", json::object()},
      {"{}", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = decodeJSONBody(c.body, "parse request");
    // The fatal assertion keeps the next line from dereferencing a result that holds an error.
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(DecodeJSONBody, RefusesEmptyBrokenAndNonObjectBodies) {
  struct Case {
    std::string_view body;
    // Text the message must contain. Empty where the wording is left to the parser: find("")
    // succeeds at position 0, so those rows ask just for some message.
    std::string_view want_in_error;
  };
  const Case cases[] = {
      {"", "end of input"},
      {" \r\n\t", "end of input"},
      {R"({"a":1)", ""},
      {R"({"a":})", ""},
      {"nul", ""},
      {"<html>", ""},
      {"[1,2]", "array"},
      {R"("text")", "string"},
      {"42", "number"},
      {"true", "bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = decodeJSONBody(c.body, "parse request");
    // The dump is evaluated when the assertion fails, which is exactly when a value exists to be
    // printed.
    ASSERT_FALSE(v.has_value()) << v->dump();
    EXPECT_FALSE(v.error().message().empty());
    EXPECT_NE(v.error().message().find(c.want_in_error), std::string::npos) << v.error().message();
  }
}

TEST(EqualFoldSimple, FoldsASCIIAndTheTwoLettersThatFoldIntoIt) {
  struct Case {
    std::string_view key;
    std::string_view field;
    bool want;
  };
  // The Kelvin sign literal is cut in two before "ey" because a hex escape swallows every hex
  // digit after it, and "e" is one.
  const Case cases[] = {
      {"lines", "lines", true},
      {"LINES", "lines", true},
      {"Peer_IP", "peer_ip", true},
      {"", "", true},
      // U+017F LATIN SMALL LETTER LONG S is an "s", U+212A KELVIN SIGN a "k".
      {"line\xC5\xBF", "lines", true},
      {"\xC5\xBF", "S", true},
      {"tls_\xE2\x84\xAA" "ey", "tls_key", true},
      {"\xE2\x84\xAA", "K", true},
      // Both sides fold.
      {"lines", "LINE\xC5\xBF", true},
      {"line", "lines", false},
      {"lines", "line", false},
      {"lines_", "lines", false},
      {"l1nes", "lines", false},
      // Neither letter folds to anything but its own ASCII letter.
      {"\xC5\xBF", "k", false},
      {"\xE2\x84\xAA", "s", false},
      // Cut-off sequences are just bytes.
      {"\xC5", "s", false},
      {"\xE2\x84", "k", false},
      // Other non-ASCII letters stay themselves.
      {"\xC3\xA9", "e", false},
      // "_" and "-" are different characters, and "@" is not "`".
      {"peer-ip", "peer_ip", false},
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    // A stream message puts quotes around both operands, which keeps the empty pair visible in a
    // failure trace.
    SCOPED_TRACE(testing::Message() << '"' << c.key << "\" vs \"" << c.field << '"');
    EXPECT_EQ(base::EqualFoldSimple(c.key, c.field), c.want);
  }
}

TEST(DecodeField, MatchesKeysWithoutRegardToCase) {
  struct Case {
    std::string_view body;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {R"({"lines":["a"]})", {"a"}},
      {R"({"LINES":["a"]})", {"a"}},
      {R"({"Lines":["a"]})", {"a"}},
      {"{\"line\xC5\xBF\":[\"a\"]}", {"a"}},
      // The exact spelling wins over one that only folds to it, in whichever
      // order the two appear.
      {R"({"LINES":["folded"],"lines":["exact"]})", {"exact"}},
      {R"({"lines":["exact"],"LINES":["folded"]})", {"exact"}},
      // Unknown keys are ignored.
      {R"({"line":["x"],"lines_":["y"]})", {"untouched"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    json obj = json::parse(c.body);
    // The seed value shows whether decodeField wrote at all: a body with no matching key must
    // succeed and leave it in place.
    std::vector<std::string> lines = {"untouched"};
    ASSERT_TRUE(decodeField(obj, "lines", lines).has_value());
    EXPECT_EQ(lines, c.want_lines);
  }

  // Folding must also work inside a longer key: the three bytes of the Kelvin sign stand for the
  // "K" of KEY while the other letters differ just in ASCII case. The literal is split because "E"
  // is a hex digit.
  json kelvin = json::parse("{\"TLS_\xE2\x84\xAA" "EY\":\"key.pem\"}");
  std::string key;
  ASSERT_TRUE(decodeField(kelvin, "tls_key", key).has_value());
  EXPECT_EQ(key, "key.pem");
}

TEST(DecodeField, NullOrAbsentLeavesTheValueAlone) {
  json obj = json::parse(R"({"peer_ip":null,"lines":null,"flag":null,"theme":null})");
  std::string peer = "keep";
  std::vector<std::string> lines = {"keep"};
  bool flag = true;
  // Starts empty, so a null member must not turn it into a present but empty text.
  std::optional<std::string> theme;
  std::string absent = "keep";
  ASSERT_TRUE(decodeField(obj, "peer_ip", peer).has_value());
  ASSERT_TRUE(decodeField(obj, "lines", lines).has_value());
  ASSERT_TRUE(decodeField(obj, "flag", flag).has_value());
  ASSERT_TRUE(decodeField(obj, "theme", theme).has_value());
  ASSERT_TRUE(decodeField(obj, "missing", absent).has_value());
  EXPECT_EQ(peer, "keep");
  EXPECT_EQ(lines, std::vector<std::string>{"keep"});
  EXPECT_TRUE(flag);
  EXPECT_FALSE(theme.has_value());
  EXPECT_EQ(absent, "keep");
}

TEST(DecodeField, DecodesEachType) {
  // The null sits inside the list here, where it is converted to an empty text; a null as the
  // whole member would leave the list alone.
  json obj = json::parse(
      R"({"peer_ip":"192.0.2.7","lines":["a",null,""],"flag":false,"theme":"light","empty":""})");
  std::string peer;
  std::vector<std::string> lines = {"old"};
  // Starts as the opposite of the value in the body, so a decode that did nothing would be caught.
  bool flag = true;
  std::optional<std::string> theme, empty;
  ASSERT_TRUE(decodeField(obj, "peer_ip", peer).has_value());
  ASSERT_TRUE(decodeField(obj, "lines", lines).has_value());
  ASSERT_TRUE(decodeField(obj, "flag", flag).has_value());
  ASSERT_TRUE(decodeField(obj, "theme", theme).has_value());
  ASSERT_TRUE(decodeField(obj, "empty", empty).has_value());
  EXPECT_EQ(peer, "192.0.2.7");
  // A list replaces the old one; a null element is an empty text.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", ""}));
  EXPECT_FALSE(flag);
  EXPECT_EQ(theme, "light");
  // Present but empty is not absent.
  EXPECT_EQ(empty, "");
}

TEST(DecodeField, WrongTypesFailNamingTheField) {
  struct Case {
    std::string_view body;
    std::string_view field;
    // Picks the destination type, and with it the decodeField overload, since one table row cannot
    // carry a C++ type.
    int kind;  // 0 text, 1 list of text, 2 flag, 3 optional text
  };
  const Case cases[] = {
      {R"({"peer_ip":5})", "peer_ip", 0},
      {R"({"peer_ip":["a"]})", "peer_ip", 0},
      {R"({"peer_ip":{}})", "peer_ip", 0},
      {R"({"PEER_IP":true})", "peer_ip", 0},
      {R"({"lines":"one line"})", "lines", 1},
      {R"({"lines":[1]})", "lines", 1},
      {R"({"lines":["a",["b"]]})", "lines", 1},
      {R"({"lines":{"a":"b"}})", "lines", 1},
      {R"({"flag":"true"})", "flag", 2},
      {R"({"flag":1})", "flag", 2},
      {R"({"theme":false})", "theme", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    json obj = json::parse(c.body);
    std::string s = "keep";
    std::vector<std::string> l = {"keep"};
    bool b = true;
    std::optional<std::string> o;
    // Declared before the switch so that the checks below are shared by all four destination
    // types.
    base::Status st;
    switch (c.kind) {
      case 0: st = decodeField(obj, c.field, s); break;
      case 1: st = decodeField(obj, c.field, l); break;
      case 2: st = decodeField(obj, c.field, b); break;
      default: st = decodeField(obj, c.field, o); break;
    }
    ASSERT_FALSE(st.has_value());
    // The message must quote the name the caller asked for, not the spelling in the body:
    // {"PEER_IP":true} has to report "peer_ip".
    EXPECT_NE(st.error().message().find("\"" + std::string(c.field) + "\""), std::string::npos)
        << st.error().message();
    // A refused member changes nothing.
    EXPECT_EQ(s, "keep");
    // For ["a",["b"]] the first element is fine and the second is refused. The list must still
    // read "keep", so elements may not reach the destination before all have been converted.
    EXPECT_EQ(l, std::vector<std::string>{"keep"});
    EXPECT_TRUE(b);
    EXPECT_FALSE(o.has_value());
  }
}

}  // namespace
}  // namespace quillmarsh::ui
