// IsECSLine reads JSON as a stream of parse events instead of building a
// document. This checks it against the document-based check on hand-picked
// texts and many random mutations of them.
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lab/process.h"

namespace quillmarsh::lab {
namespace {

// The reference: parse the whole document, then look at its members.
bool RefIsECSLine(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.front() != '{') return false;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto ts = doc.find("@timestamp");
  if (ts == doc.end() || !ts->is_string() || ts->get_ref<const std::string&>().empty()) {
    return false;
  }
  auto ev = doc.find("event");
  return ev != doc.end() && ev->is_object() && !ev->empty();
}

const std::string kSeeds[] = {
    R"({"@timestamp":"2024-01-01T00:00:00.000Z","event":{"id":"1","code":"x"},"message":"m"})",
    R"({"event":{"a":1},"@timestamp":"t"})",
    R"({"@timestamp":"","event":{"a":1}})",
    R"({"@timestamp":"t","event":{}})",
    R"({"@timestamp":"t","event":[1]})",
    R"({"@timestamp":1,"event":{"a":1}})",
    R"({"@timestamp":"t","event":{"a":1},"event":{}})",
    R"({"@timestamp":"t","event":{},"event":{"a":{"b":[]}}})",
    R"({"@timestamp":"t","@timestamp":"","event":{"a":1}})",
    R"({"@timestamp":["t"],"event":{"a":1}})",
    R"({"x":{"@timestamp":"t","event":{"a":1}},"event":{"k":null}})",
    R"({"\u0040timestamp":"t","ev\u0065nt":{"a":true}})",
    R"({"@timestamp":"t","event":{"a":1}} trailing)",
    R"({"@timestamp":"t","event":{"a":1})",
    R"([{"@timestamp":"t","event":{"a":1}}])",
    R"({"@timestamp":"t","nested":[{"event":{}}],"event":{"z":-1.5e3}})",
    "{\"@timestamp\":\"t\xff\",\"event\":{\"a\":1}}",
    R"(  {"@timestamp":"t","event":{"a":1}}  )",
    R"({"winlog":{"event_id":4625},"@timestamp":"2024-01-01T00:00:00Z","event":{"code":"4625"}})",
    // Dotted keys, as winlogbeat writes them: no "event" member at all.
    R"({"@timestamp":"2024-01-01T00:00:00Z","event.provider":"Security","event.code":4625})",
    R"({"@timestamp":"t","event.kind":"event","ev\u0065nt":{"a":1}})",
    R"({"@timestamp":"t","event.kind":"event"})",
    R"({"@timestamp" :"t","kind":"event" ,"event"
: {"a":1}})",
    "{\"@timestamp\"\t:\"t\",\"event\"\r\n:{\"a\":1}}",
};

TEST(EcsLineDiff, HandPickedTexts) {
  for (const std::string& s : kSeeds) EXPECT_EQ(IsECSLine(s), RefIsECSLine(s)) << s;
  EXPECT_TRUE(IsECSLine(kSeeds[0]));
  EXPECT_FALSE(IsECSLine(kSeeds[6]));  // the last "event" is empty
  EXPECT_TRUE(IsECSLine(kSeeds[7]));
}

TEST(EcsLineDiff, RandomMutations) {
  std::mt19937 rng(4242);
  const std::string bytes = std::string("{}[]\":,@\\ 0a-e.tnl\t\r\n") + std::string(1, '\0') + "\xff";
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = kSeeds[pick(std::size(kSeeds))];
    for (size_t k = pick(4); k > 0 && !s.empty(); --k) {
      const size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s.insert(at, 1, bytes[pick(bytes.size())]); break;
        case 1: s.erase(at, 1); break;
        case 2: s[at] = bytes[pick(bytes.size())]; break;
        default: s.resize(at); break;
      }
    }
    const bool want = RefIsECSLine(s);
    ASSERT_EQ(IsECSLine(s), want) << s;
    matched += want;
  }
  // Both answers must be common, or the comparison proves little.
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
}

}  // namespace
}  // namespace quillmarsh::lab
