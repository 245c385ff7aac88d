/*
 * Checks that a JSON parse request decodes to the same result whichever of two decoders reads it.
 * decodeParseRequestFast reads a body or declines it, decodeParseRequestPlain is the reference,
 * and decodeParseRequest is held to the reference's answer through ExpectAgree. Bodies come from
 * hand-written tables, from random edits to one seed and from a single oversized string. The fast
 * path is also called directly where it matters whether it took the body itself.
 */
#include "ui/parse_request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::ui {
namespace {

// Both decoders' verdicts on a body: equal requests, or equal error texts.
void ExpectAgree(std::string_view body) {
  SCOPED_TRACE(testing::Message() << "body: " << body);
  auto fast = decodeParseRequest(body);
  auto plain = decodeParseRequestPlain(body);
  // Stops here on a mismatch: below, only plain is tested before both are read, so fast must be
  // known to be in the same state.
  ASSERT_EQ(fast.has_value(), plain.has_value());
  if (plain) {
    EXPECT_EQ(*fast, *plain);
  } else {
    EXPECT_EQ(fast.error().message(), plain.error().message());
  }
}

TEST(DecodeParseRequest, FastPathReadsExactBodies) {
  struct Case {
    std::string_view body;
    ParseRequest want;
  };
  const Case kCases[] = {
      {R"({"lines":["a","b"],"formats":["leef","ecs"],"peer_ip":"192.0.2.1","response":"ndjson"})",
       {{"a", "b"}, "192.0.2.1", {"leef", "ecs"}, "ndjson"}},
      // Nulls: a null member is absent, a null list element an empty line.
      {R"({"lines":["a",null],"formats":null,"peer_ip":null})", {{"a", ""}, "", {}, ""}},
      {"null", {}},
      {" {} ", {}},
      // Unknown keys are skipped whatever they hold.
      {R"({"x":{"lines":[1]},"lines":["\u003cé\n"],"y":[true,1e3]})", {{"<é\n"}, "", {}, ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    ParseRequest got;
    // Called directly because a body the fast path wrongly declined would still pass ExpectAgree,
    // with the plain decoder's answer on both sides.
    ASSERT_TRUE(decodeParseRequestFast(c.body, got));
    EXPECT_EQ(got, c.want);
    ExpectAgree(c.body);
  }
}

TEST(DecodeParseRequest, LeavesEveryOtherBodyToThePlainDecoder) {
  // Each of these is outside what the fast path reads; the answer must still
  // be the plain decoder's, errors worded alike.
  const std::string_view kBodies[] = {
      "",
      "   ",
      "{",
      R"({"lines":["a"]} trailing)",
      R"({"lines":["a"]}{"lines":["b"]})",
      R"([1,2])",
      R"("text")",
      R"({"LINES":["folded"]})",
      R"({"lines":["exact"],"Lines":["folded"]})",
      "{\"line\xC5\xBF\":[\"long s\"]}",
      R"({"lines":["a"],"lines":["b"]})",
      R"({"lines":["a"],"lines":null})",
      R"({"lines":"not a list"})",
      R"({"lines":[1]})",
      R"({"lines":[["nested"]]})",
      R"({"peer_ip":5})",
      R"({"response":["ndjson"]})",
      R"({"formats":[true]})",
      "{\"lines\":[\"\xff\"]}",
      R"({"lines":["\ud800"]})",
      R"({"lines":["\udc00\ud800"]})",
      R"({"lines":["a"],"n":1e999})",
      R"({"lines":["a"],"n":18446744073709551616})",
      "\xEF\xBB\xBF{\"lines\":[\"bom\"]}",
  };
  for (std::string_view body : kBodies) ExpectAgree(body);
}

TEST(DecodeParseRequest, AgreesOnMutatedBodies) {
  // Byte-level damage to a realistic body: whatever each decoder makes of it,
  // they must make the same.
  const std::string seed =
      R"({"lines":["<13>Feb  5 17:32:18 h sshd[1]: Failed password for root from 192.0.2.9","x\ty\u00e9"],)"
      R"("peer_ip":"192.0.2.1","formats":["leef","cef"],"response":"ndjson","extra":{"a":[1,2.5,null]}})";
  const std::string_view kAlphabet[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", "null", "1",
                                         "\\u", "\xC5\xBF", "\xff", " ", "L", "\n"};
  // The fixed seed makes the engine yield the same sequence in each run, so a failing body comes
  // back on the next one.
  std::mt19937 rng(20270104);
  for (int i = 0; i < 3000; ++i) {
    std::string body = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // at may equal body.size(), one past the last byte. Insert then appends, while erase and
      // overwrite have no byte there and leave the body as it is.
      const size_t at = rng() % (body.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < body.size()) body.erase(at, 1);
          break;
        case 1:
          body.insert(at, kAlphabet[rng() % std::size(kAlphabet)]);
          break;
        case 2:
          if (at < body.size()) body[at] = static_cast<char>(rng() % 256);
          break;
      }
    }
    ExpectAgree(body);
  }
}

TEST(DecodeParseRequest, BodiesAboveTheFastPathLimitStillDecode) {
  // 5 << 20 is 5,242,880 letters, 5,242,894 bytes with the JSON around them. The body is valid, so
  // the false below means declined, not malformed.
  std::string body = R"({"lines":[")" + std::string(5 << 20, 'a') + R"("]})";
  ParseRequest fast;
  EXPECT_FALSE(decodeParseRequestFast(body, fast));
  auto pr = decodeParseRequest(body);
  ASSERT_TRUE(pr);
  ASSERT_EQ(pr->lines.size(), 1u);
  EXPECT_EQ(pr->lines[0].size(), size_t{5 << 20});
}

}  // namespace
}  // namespace quillmarsh::ui
