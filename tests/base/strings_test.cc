#include "base/strings.h"

#include <gtest/gtest.h>

#include <random>

#include "base/error.h"

namespace quillmarsh::base {
namespace {

TEST(StringsTest, TrimSpaceHandlesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x89"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // truncated sequence is not a space
}

// Texts whose edges are plain ASCII bytes are returned as they are without
// looking further; random texts of letters, ASCII spaces, Unicode spaces and
// parts of them must trim exactly as trimming each side does.
TEST(StringsTest, TrimSpaceAgreesWithTrimmingEachSide) {
  const std::string_view pieces[] = {"a", "Z", "0", " ", "\t", "\n", "\x1f", "\xc2\xa0",
                                     "\xc2\x85", "\xe3\x80\x80", "\xe2\x80\x89", "\xe2\x80",
                                     "\xa0", "\x80", "\xc3\xa9", "\x7f"};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (size_t n = rng() % 6; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(TrimSpace(text), TrimRightSpace(TrimLeftSpace(text))) << text;
  }
}

// Into room kept from before, into a string that must grow (where the
// library hands the grown capacity to the writer) and from an empty view.
TEST(StringsTest, CopyTextLeavesExactlyTheCopy) {
  std::string to;
  for (const std::string& from : {std::string("short"), std::string(100, 'x'), std::string(),
                                  std::string(31, 'y'), std::string(1000, 'z'), std::string("a")}) {
    CopyText(to, from);
    EXPECT_EQ(to, from);
    EXPECT_EQ(to.size(), from.size());
    EXPECT_EQ(to.c_str()[to.size()], '\0');
  }
}

TEST(StringsTest, SplitAndFields) {
  EXPECT_EQ(Split("a,,b", ",").size(), 3u);
  EXPECT_EQ(Split("", ",").size(), 1u);
  auto f = Fields("  a \t b  ");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1], "b");
}

TEST(ErrorTest, WrappingKeepsIdentity) {
  const Error sentinel = Error::Sentinel("capture is empty");
  Error wrapped = Wrap("export", Wrap("zip", sentinel));
  EXPECT_EQ(wrapped.message(), "export: zip: capture is empty");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(Error("capture is empty").Is(sentinel));
  EXPECT_FALSE(Error::Sentinel("capture is empty").Is(sentinel));
  Error custom = WrapWith("failed: paths=a; inner=" + sentinel.message(), wrapped);
  EXPECT_EQ(custom.message(), "failed: paths=a; inner=capture is empty");
  EXPECT_TRUE(custom.Is(sentinel));
}

}  // namespace
}  // namespace quillmarsh::base

namespace quillmarsh::base {
namespace {

// The vectorised search against the obvious definition, on texts long
// enough for the 16-byte steps, with needles placed at every offset, at the
// very end, crossing a step boundary, and absent.
TEST(Strings, ContainsFoldAgreesWithPlainSearch) {
  std::mt19937 rng(7);
  const std::string alphabet = "aAbB,=:\"x\xff\x80 ";
  auto naive = [](std::string_view h, std::string_view n) {
    if (n.size() > h.size()) return false;
    for (size_t i = 0; i + n.size() <= h.size(); ++i) {
      if (EqualFold(h.substr(i, n.size()), n)) return true;
    }
    return n.empty();
  };
  for (int round = 0; round < 20000; ++round) {
    std::string h(rng() % 70, ' ');
    for (char& c : h) c = alphabet[rng() % alphabet.size()];
    std::string n(rng() % 6, ' ');
    for (char& c : n) c = alphabet[rng() % alphabet.size()];
    if (!n.empty() && h.size() >= n.size() && rng() % 2) {
      h.replace(rng() % (h.size() - n.size() + 1), n.size(), n);  // plant it somewhere
    }
    ASSERT_EQ(ContainsFold(h, n), naive(h, n)) << "[" << h << "] [" << n << "]";
  }
  const std::string tail = std::string(100, 'x') + "PassWord";
  EXPECT_TRUE(ContainsFold(tail, "password"));
  EXPECT_FALSE(ContainsFold(tail, "passwords"));
  // '@' and '`' differ only in bit 0x20 but are not case variants.
  EXPECT_FALSE(ContainsFold(std::string(40, 'y') + "`x", "@x"));
}

}  // namespace
}  // namespace quillmarsh::base
