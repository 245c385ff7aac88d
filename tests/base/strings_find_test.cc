#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quillmarsh::base {
namespace {

// Find must give exactly what std::string_view::find gives, whichever byte
// of the needle it looks for first: needles of every length and make-up,
// planted at the start, the end and anywhere, searched from every kind of
// starting position, including past the end.
TEST(StringsFind, AgreesWithStringViewFind) {
  std::mt19937 rng(11);
  const std::string alphabet = "ee,,\"=qQ_~\x00\xFF\xC4x";
  for (int round = 0; round < 50000; ++round) {
    std::string h(rng() % 90, ' ');
    for (char& c : h) c = alphabet[rng() % alphabet.size()];
    std::string n(rng() % 7, ' ');
    for (char& c : n) c = alphabet[rng() % alphabet.size()];
    if (!n.empty() && h.size() >= n.size()) {
      switch (rng() % 4) {
        case 0:
          h.replace(0, n.size(), n);
          break;
        case 1:
          h.replace(h.size() - n.size(), n.size(), n);
          break;
        case 2:
          h.replace(rng() % (h.size() - n.size() + 1), n.size(), n);
          break;
        default:
          break;
      }
    }
    const size_t from = rng() % (h.size() + 3);
    ASSERT_EQ(Find(h, n, from), std::string_view(h).find(n, from))
        << "[" << h << "] [" << n << "] from " << from;
    ASSERT_EQ(Contains(h, n), std::string_view(h).find(n) != std::string_view::npos);
  }
}

// FindFold must find what find finds in the text with its ASCII letters
// lowered: the first match whichever spelling of the anchor letter comes
// first, from any starting position. The signs next to the letters and the
// bytes whose bit 0x20 makes a letter ('@', '[', 0xC1) must not pass for one.
TEST(StringsFind, FindFoldAgreesWithFindOnLoweredText) {
  std::mt19937 rng(12);
  const std::string alphabet = "aAbBzZ@[`{\x01\xC1\xE1:-_ ee";
  const std::string lower_alphabet = "abz@[`{:-_ e";
  for (int round = 0; round < 30000; ++round) {
    std::string h(rng() % 300, ' ');
    for (char& c : h) c = alphabet[rng() % alphabet.size()];
    std::string n(rng() % 6, ' ');
    for (char& c : n) c = lower_alphabet[rng() % lower_alphabet.size()];
    if (!n.empty() && h.size() >= n.size() && rng() % 2 == 0) {
      std::string planted = n;
      for (char& c : planted) {
        if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 32);
      }
      h.replace(rng() % (h.size() - n.size() + 1), n.size(), planted);
    }
    const size_t from = rng() % (h.size() + 3);
    ASSERT_EQ(FindFold(h, Needle(n), from), std::string_view(ToLower(h)).find(n, from))
        << "[" << h << "] [" << n << "] from " << from;
  }
  // A long run of the anchor letter in both cases with the match at the end.
  const std::string text = std::string(1000, 'U') + std::string(1000, 'u') + "UnBoUnD";
  EXPECT_EQ(FindFold(text, Needle("unbound")), 2000u);
  EXPECT_EQ(FindFold(text, Needle("unbound"), 2001), std::string_view::npos);
  EXPECT_EQ(FindFold(text, Needle(""), 5), 5u);
}

TEST(StringsFind, NeedlePicksRareBytes) {
  constexpr Needle sysmon("Microsoft-Windows-Sysmon");
  static_assert(sysmon.text[sysmon.anchor] == 'y' || sysmon.text[sysmon.anchor] == 'W' ||
                sysmon.text[sysmon.anchor] == 'M');
  constexpr Needle one("q");
  static_assert(one.anchor == 0 && one.check == 0);
  constexpr Needle pair(",_");
  static_assert(pair.anchor == 1 && pair.check == 0);
  const std::string text = std::string(5000, 'e') + "DHCPACK on " + std::string(10, 'e');
  EXPECT_EQ(Find(text, Needle("DHCPACK on ")), 5000u);
  EXPECT_EQ(Find(text, Needle("DHCPACK on "), 5001), std::string_view::npos);
  EXPECT_EQ(Find(text, "", text.size()), text.size());
  EXPECT_EQ(Find(text, "", text.size() + 1), std::string_view::npos);
}

}  // namespace
}  // namespace quillmarsh::base

namespace quillmarsh::base {
namespace {

// Where the needle's anchor byte is common, Find goes on over many starts
// at a time: long texts thick with the anchor and the check byte, needles
// of one to nine bytes planted near the ends of such stretches or not at
// all, searched from every kind of starting position.
TEST(StringsFind, AgreesWithStringViewFindWhereTheAnchorIsCommon) {
  std::mt19937 rng(23);
  const std::string alphabet = "KKKK_x";
  for (int round = 0; round < 20000; ++round) {
    std::string h(rng() % 400, ' ');
    for (char& c : h) c = alphabet[rng() % alphabet.size()];
    std::string n(1 + rng() % 9, ' ');
    for (char& c : n) c = alphabet[rng() % alphabet.size()];
    if (h.size() >= n.size() && rng() % 2 == 0) {
      const size_t room = h.size() - n.size();
      const size_t at = rng() % 2 ? room - std::min<size_t>(room, rng() % 40) : rng() % (room + 1);
      h.replace(at, n.size(), n);
    }
    const size_t from = rng() % 3 == 0 ? 0 : rng() % (h.size() + 3);
    ASSERT_EQ(Find(h, n, from), std::string_view(h).find(n, from))
        << "[" << h << "] [" << n << "] from " << from;
  }
}

}  // namespace
}  // namespace quillmarsh::base
