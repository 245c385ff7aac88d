#include "receiver/framer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarsh::receiver {
namespace {

using ::testing::ElementsAre;

struct Framed {
  std::vector<std::string> messages;
  uint64_t malformed = 0;
};

// Feeds the stream in pieces of `piece` bytes (0: all at once), then ends it.
Framed frame(std::string_view stream, size_t max, size_t piece = 0) {
  Framer f(max);
  Framed out;
  auto emit = [&](std::string_view m) {
    out.messages.emplace_back(m);
    return true;
  };
  if (piece == 0) piece = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const std::string_view part = stream.substr(at, piece);
    EXPECT_EQ(f.Feed(part, emit), part.size());
  }
  f.Finish(emit);
  out.malformed = f.Malformed();
  return out;
}

TEST(Framer, ReadsLinesAndOctetCountedFrames) {
  struct Case {
    std::string name;
    std::string stream;
    size_t max;
    std::vector<std::string> want;
    uint64_t want_malformed = 0;
  };
  const std::string sshd = "<38>1 2024-03-01T08:15:00Z web01 sshd 42 - - Accepted publickey";
  const std::vector<Case> cases = {
      {"lines as ever", "a\r\nb\n\nc", 64, {"a", "b", "", "c"}},
      {"one frame", std::to_string(sshd.size()) + " " + sshd, 1024, {sshd}},
      {"frames back to back, line feeds inside kept",
       "9 <13>hello13 <13>two\nlines", 64, {"<13>hello", "<13>two\nlines"}},
      {"frame, line, frame on one connection", "5 <1>xy<2>line\n3 <3>", 64,
       {"<1>xy", "<2>line", "<3>"}},
      {"a line that begins with digits stays a line", "2024-03-01 app: up\n", 64,
       {"2024-03-01 app: up"}},
      {"digits and a space without '<' stay a line", "12 apples\n", 64, {"12 apples"}},
      {"a run of digits longer than any length is a line", "1234567890\n", 64, {"1234567890"}},
      {"digits alone until the end of the stream", "123", 64, {"123"}},
      {"a leading zero is no length: a line, counted", "09 <13>hello\n", 64,
       {"09 <13>hello"}, 1},
      {"more digits than the bound has: a line, counted", "100000 <13>x\n", 65536,
       {"100000 <13>x"}, 1},
      {"a frame of one byte", "1 <\n", 64, {"<", ""}},
      {"an over-long frame is cut and its rest skipped", "12 <13>abcdefgh<1>n\n", 10,
       {"<13>abcdef", "<1>n"}},
      {"an over-long line is cut and its rest skipped", "abcdefghij\nk\n", 4, {"abcd", "k"}},
      {"a frame cut short by the end of the stream", "20 <13>short", 64, {"<13>short"}},
      {"a line of exactly the bound before CR LF", "abcd\r\n", 4, {"abcd"}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(c.name + " / piece " + std::to_string(piece));
      const Framed got = frame(c.stream, c.max, piece);
      EXPECT_EQ(got.messages, c.want);
      EXPECT_EQ(got.malformed, c.want_malformed);
    }
  }
}

TEST(Framer, PausesAfterAMessageAndResumesWithTheRest) {
  Framer f(64);
  std::vector<std::string> got;
  const std::string stream = "a\n5 <1>bcc\nd\n";
  std::string_view rest = stream;
  while (!rest.empty()) {
    // Take one message per call.
    const size_t used = f.Feed(rest, [&](std::string_view m) {
      got.emplace_back(m);
      return false;
    });
    ASSERT_GT(used, 0u);
    rest.remove_prefix(used);
  }
  EXPECT_THAT(got, ElementsAre("a", "<1>bc", "c", "d"));
}

TEST(Framer, GivesBackTheBufferOfALongMessage) {
  Framer f(1 << 20);
  const std::string big(200000, 'x');
  size_t n = 0;
  f.Feed(big + "\n", [&](std::string_view m) {
    n = m.size();
    return true;
  });
  EXPECT_EQ(n, big.size());
  EXPECT_EQ(f.Held(), 0u);
  EXPECT_LE(f.Capacity(), 64u);
}

}  // namespace
}  // namespace quillmarsh::receiver
