/*
 * Checks the JSON form of a Result in both directions: ToJSON writes it and ResultFromJSON reads
 * it back. Some results are filled in by hand to pin exact text, while others come from
 * ProcessLine, so that the members present follow from a real input line. Exact strings are
 * compared where spacing and escapes matter, and parsed documents where only members and values
 * do. Parsing uses ordered_json, so the order in which members were written survives into the
 * checks.
 */
#include "lab/result.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lab/process.h"

namespace quillmarsh::lab {
namespace {

using ::testing::ElementsAreArray;
using json = nlohmann::ordered_json;

// Returns the top-level keys in the order they stand in the text. This relies on the ordered json
// alias: plain nlohmann::json sorts its keys, and a wrong member order would then go unnoticed.
std::vector<std::string> KeysOf(const std::string& text) {
  json doc = json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ResultJSON, ErrorResultCompact) {
  // A line of white space only is an error result, not an empty answer. Its raw text comes out
  // trimmed to "", and class is still written with both members empty, while syslog, event and the
  // output formats are left out.
  Result r = ProcessLine("  \t", Options{});
  EXPECT_EQ(ToJSON(r), R"({"ok":false,"status":"error","raw":"","errors":["empty line"],)"
                       R"("class":{"family":"","parser_id":""}})");
}

TEST(ResultJSON, EveryMemberIndentedByTwoSpaces) {
  Result r;
  r.OK = true;
  r.Status = lab::ResultStatus::Parsed;
  r.Raw = "a<b";
  r.Errors = {"ecs: x"};
  // Whole seconds in UTC, whatever zone and fraction the header carried.
  r.Syslog = SyslogView{
      "rfc5424", 14, "web01", "app", *base::Time::ParseRFC3339("2024-01-01T02:00:00.750+02:00"),
      "m"};
  r.Class = {"linux_auth", "openssh"};
  r.LEEF = "L";
  r.CEF = "C";
  // Member order and values of the document are kept; it is an object in
  // the answer, not a string.
  r.ECS = R"({"z":1,"a":{"b":[1,"x&y"]},"e":{}})";
  EXPECT_EQ(ToJSON(r, 2), R"({
  "ok": true,
  "status": "parsed",
  "raw": "a\u003cb",
  "errors": [
    "ecs: x"
  ],
  "syslog": {
    "format": "rfc5424",
    "pri": 14,
    "hostname": "web01",
    "app_name": "app",
    "timestamp": "2024-01-01T00:00:00Z",
    "message": "m"
  },
  "class": {
    "family": "linux_auth",
    "parser_id": "openssh"
  },
  "leef": "L",
  "cef": "C",
  "ecs": {
    "z": 1,
    "a": {
      "b": [
        1,
        "x\u0026y"
      ]
    },
    "e": {}
  }
})");
}

TEST(ResultJSON, EncoderDocumentsAreCopiedIntoCompactAnswersOnly) {
  // The copy is taken on trust: a text flagged as the encoder's goes out
  // as it is in a compact answer, so the flag must never be set on text
  // from elsewhere (the document here is not in the writer's form, which
  // shows which path wrote it).
  const std::string doc = R"({"a": "x&y"})";
  struct Case {
    bool from_encoder;
    int indent;
    std::string want_ecs;
  };
  // Only the first case keeps the space after the colon and the bare &, which proves a straight
  // copy. Without the flag the text is parsed and written anew. With indent 2 the flag makes no
  // difference, since copied text would not follow the indentation.
  const Case cases[] = {
      {true, 0, R"("ecs":{"a": "x&y"})"},
      {false, 0, R"("ecs":{"a":"x\u0026y"})"},
      {true, 2, "\"ecs\": {\n    \"a\": \"x\\u0026y\"\n  }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from_encoder << " " << c.indent);
    Result r;
    r.ECS = doc;
    r.ECSFromEncoder = c.from_encoder;
    EXPECT_NE(ToJSON(r, c.indent).find(c.want_ecs), std::string::npos) << ToJSON(r, c.indent);
  }
}

TEST(ResultJSON, MembersAndOmissions) {
  const std::string ssh =
      "<38>1 2024-03-01T09:15:00.123+01:00 web01 sshd 4242 - - Failed password for root from "
      "203.0.113.5 port 51000 ssh2";
  const std::string ecsBody =
      "<14>1 2024-03-01T08:15:00Z web01 filebeat - - "
      R"({"@timestamp":"2024-03-01T08:15:00.000Z","event":{"code":"x"}})";
  Options o;
  o.IngestedAt = *base::Time::ParseRFC3339("2024-03-01T08:15:01Z");
  struct Case {
    std::string line;
    std::vector<std::string> formats;
    std::vector<std::string> keys;
  };
  // An empty format list yields leef, cef and ecs for the ssh line, while {"cef"} drops the other
  // two but keeps event. Lines already in LEEF or ECS form give just that one output and no event.
  const Case cases[] = {
      {ssh, {}, {"ok", "status", "raw", "syslog", "class", "event", "leef", "cef", "ecs"}},
      {ssh, {"cef"}, {"ok", "status", "raw", "syslog", "class", "event", "cef"}},
      {"LEEF:2.0|a|b|1|e|k=v", {}, {"ok", "status", "raw", "class", "leef"}},
      {ecsBody, {}, {"ok", "status", "raw", "syslog", "class", "ecs"}},
      {"", {}, {"ok", "status", "raw", "errors", "class"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    o.Formats = c.formats;
    Result r = ProcessLine(c.line, o);
    const std::string text = ToJSON(r);
    EXPECT_THAT(KeysOf(text), ElementsAreArray(c.keys));
    json doc = json::parse(text);
    if (r.Event) {
      // Equality of ordered_json objects depends on member order, so the embedded event must match
      // the model's own encoding in order as well as in values.
      EXPECT_EQ(doc["event"], json::parse(model::ToJSON(*r.Event)));
    }
    if (!r.ECS.empty()) {
      EXPECT_TRUE(doc["ecs"].is_object());
      EXPECT_EQ(doc["ecs"], json::parse(r.ECS));
    }
  }

  // The options still hold the format list of the last case above, which is empty.
  Result r = ProcessLine(ssh, o);
  json doc = json::parse(ToJSON(r));
  // 09:15:00.123+01:00 is moved to UTC and loses its fraction, giving 08:15:00Z.
  EXPECT_EQ(doc["syslog"]["timestamp"], "2024-03-01T08:15:00Z");
  EXPECT_EQ(doc["class"], json::parse(R"({"family":"linux_auth","parser_id":"openssh"})"));
}

TEST(ResultJSON, DecodeRoundTrip) {
  Options o;
  o.IngestedAt = *base::Time::ParseRFC3339("2024-03-01T08:15:01Z");
  const std::string lines[] = {
      "<38>1 2024-03-01T09:15:00+01:00 web01 sshd 4242 - - Failed password for root from "
      "203.0.113.5 port 51000 ssh2",
      "<14>1 2024-03-01T08:15:00Z web01 filebeat - - "
      R"({"@timestamp":"2024-03-01T08:15:00.000Z","event":{"z":1,"a":2},"m":"<&>"})",
      "plain text without header",
      " ",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Result r = ProcessLine(line, o);
    const std::string text = ToJSON(r, 2);
    auto back = ResultFromJSON(json::parse(text));
    // ASSERT leaves the test here, so a failed decode is never dereferenced below.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(ToJSON(*back, 2), text);
    EXPECT_EQ(back->OK, r.OK);
    EXPECT_EQ(back->Status, r.Status);
    EXPECT_EQ(back->Raw, r.Raw);
    EXPECT_EQ(back->Errors, r.Errors);
    EXPECT_EQ(back->LEEF, r.LEEF);
    EXPECT_EQ(back->CEF, r.CEF);
    // The ECS text was read from an indented answer, yet must equal the original byte for byte, so
    // decoding has to restore the compact form.
    EXPECT_EQ(back->ECS, r.ECS);
    EXPECT_EQ(back->Syslog.has_value(), r.Syslog.has_value());
    // Presence is enough here, because the comparison of the re-encoded text already covers the
    // event's contents.
    EXPECT_EQ(back->Event != nullptr, r.Event != nullptr);
  }
}

TEST(ResultJSON, DecodedEcsKeepsWhatTheClientSent) {
  struct Case {
    std::string ecs;   // the member as sent
    std::string kept;  // the ECS text after decoding
  };
  // Spacing between tokens is dropped, but member order and inner nulls stay. Strings and arrays
  // are accepted too, and a top-level null decodes to empty text.
  const Case cases[] = {
      {R"({"z":1,"a":{"y":true,"b":null}})", R"({"z":1,"a":{"y":true,"b":null}})"},
      {R"({ "z" : 1 , "a" : 2 })", R"({"z":1,"a":2})"},
      {R"("a string")", R"("a string")"},
      {R"([3,1,2])", R"([3,1,2])"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ecs);
    auto r =
        ResultFromJSON(json::parse(R"({"ok":true,"status":"passthrough","ecs":)" + c.ecs + "}"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ECS, c.kept);
    if (!c.kept.empty()) {
      EXPECT_EQ(json::parse(ToJSON(*r))["ecs"], json::parse(c.ecs));
    }
  }
}

TEST(ResultJSON, DecodeAbsentAndBadMembers) {
  // Unknown keys are ignored, and absent members leave their defaults, so even a missing status is
  // no error.
  auto minimal = ResultFromJSON(json::parse(R"({"unknown_key":1})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->OK);
  EXPECT_EQ(minimal->Status, ResultStatus::None);
  EXPECT_FALSE(minimal->Syslog.has_value());
  EXPECT_EQ(minimal->Event, nullptr);

  // One bad member, at any depth shown here, rejects the whole result. Status names are
  // case-sensitive: "parsed" decodes, "PARSED" does not.
  for (const char* bad :
       {R"([1])", R"("x")", R"({"ok":"yes"})", R"({"status":5})", R"({"status":"PARSED"})",
        R"({"status":"maybe"})", R"({"errors":"x"})",
        R"({"errors":[1]})", R"({"syslog":{"pri":"14"}})",
        R"({"syslog":{"timestamp":"yesterday"}})", R"({"syslog":"rfc5424"})", R"({"class":["a"]})",
        R"({"class":{"family":1}})", R"({"leef":["x"]})", R"({"event":{"@timestamp":5}})"}) {
    EXPECT_FALSE(ResultFromJSON(json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quillmarsh::lab
