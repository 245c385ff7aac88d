// The vector scans against their scalar forms: fixed cases for each set
// shape (named bytes, control bytes, high bytes, both ranges), every length
// and offset up to a few blocks, and random texts.
#include "simd/simd.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmarsh::simd {
namespace {

constexpr ByteSet kJson({'"', '\\', '<', '>', '&'}, true, true);
constexpr ByteSet kControlsOnly({'='}, true, false);
constexpr ByteSet kHighOnly({'"'}, false, true);
constexpr ByteSet kCsv({',', '"', '\r', '\n'});
constexpr ByteSet kEight({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
constexpr ByteSet kNone({});
// Bytes a bit apart share a group ('\\' and '|', 'a' and 'c'; 'b' is a bit
// from 'c' too, which 'a' took first); a byte named twice, or held by a
// range, takes none.
constexpr ByteSet kPairs({'\\', '|', 'a', 'c', 'b', 'a', '\n', '\x80'});
constexpr ByteSet kInRanges({'\n', '\x1F', '\xC3', '='}, true, true);
constexpr ByteSet kEightRanged({'\x01', '\x02', '\x04', '\x08', '\x10', ' ', '@', '\x7F'}, false,
                               true);
const ByteSet* const kSets[] = {&kJson, &kControlsOnly, &kHighOnly, &kCsv,        &kEight,
                                &kNone, &kPairs,        &kInRanges, &kEightRanged};

// The groups decide how many compares a block costs, so the pairing is
// held here; the answers are held by the differential tests below.
TEST(ByteSetTest, Groups) {
  EXPECT_EQ(kJson.groups, 3);         // "&  <>  \\ ; the controls and high bytes by range
  EXPECT_EQ(kPairs.groups, 5);        // \\|  ac  b  \n  \x80
  EXPECT_EQ(kInRanges.groups, 1);     // =
  EXPECT_EQ(kEight.groups, 5);        // ac  bf  de  g  h
  EXPECT_EQ(kEightRanged.groups, 8);  // no two a bit apart
  EXPECT_EQ(kNone.groups, 0);
}

TEST(ByteSetTest, Membership) {
  struct Case {
    const ByteSet* set;
    unsigned char c;
    bool want;
  };
  const Case cases[] = {
      {&kJson, '"', true},         {&kJson, 'a', false},        {&kJson, 0x00, true},
      {&kJson, 0x1F, true},        {&kJson, 0x20, false},       {&kJson, 0x7F, false},
      {&kJson, 0x80, true},        {&kJson, 0xFF, true},        {&kControlsOnly, 0x1F, true},
      {&kControlsOnly, 0x80, false}, {&kControlsOnly, '=', true}, {&kHighOnly, 0x00, false},
      {&kHighOnly, 0xC3, true},    {&kHighOnly, '"', true},     {&kCsv, '\r', true},
      {&kCsv, '\t', false},        {&kNone, 0x00, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set->Has(c.c), c.want) << int(c.c);
    // One byte through every form.
    const char b = static_cast<char>(c.c);
    EXPECT_EQ(vector::Mask(&b, 1, *c.set), c.want ? 1u : 0u) << int(c.c);
    EXPECT_EQ(scalar::Mask(&b, 1, *c.set), c.want ? 1u : 0u) << int(c.c);
  }
}

TEST(SimdTest, FixedTexts) {
  struct Case {
    std::string text;
    uint64_t want_json;  // Mask over the whole text with kJson
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 0},
      {"a\"b", 0b010},
      {std::string("x\0y", 3), 0b010},
      {"0123456789abcdef<", uint64_t{1} << 16},
      {"\xE2\x80\xA8z", 0b0111},
      {std::string(63, 'a') + "&", uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vector::Mask(c.text.data(), c.text.size(), kJson), c.want_json);
    EXPECT_EQ(scalar::Mask(c.text.data(), c.text.size(), kJson), c.want_json);
  }
  const std::string words = "ab_Z9-x y.";
  EXPECT_EQ(vector::WordMask(words.data(), words.size()), 0b0101011111u);
  EXPECT_EQ(scalar::WordMask(words.data(), words.size()), 0b0101011111u);
}

// CopyPlain in both forms: the same stop as Find, and the run before it
// copied into a buffer of exactly the promised room.
void ExpectCopyPlainAgrees(const char* p, size_t len, const ByteSet& set) {
  std::vector<char> a(len), b(len);
  const char* const va = vector::CopyPlain(p, p + len, a.data(), set);
  const char* const sb = scalar::CopyPlain(p, p + len, b.data(), set);
  ASSERT_EQ(va, scalar::Find(p, p + len, set));
  ASSERT_EQ(sb, va);
  const auto run = static_cast<size_t>(va - p);
  ASSERT_EQ(std::string(a.data(), run), std::string(p, run));
  ASSERT_EQ(std::string(b.data(), run), std::string(p, run));
}

// The forms made for a set's shape, which the escapers and parsers call
// with their fixed sets, against the scalar forms.
template <const ByteSet& S>
void ExpectShapedAgree(const char* p, size_t len) {
  const size_t n = std::min<size_t>(len, 64);
  ASSERT_EQ((vector::MaskShaped<S.groups, S.Ranged()>(p, n, S)), scalar::Mask(p, n, S));
  ASSERT_EQ((vector::FindShaped<S.groups, S.Ranged()>(p, p + len, S)), scalar::Find(p, p + len, S));
  // Every byte of the set but the high ones escaped as <hex>; the high
  // ones left to the caller.
  static const std::vector<Replacement> with = [] {
    std::vector<Replacement> t(256);
    for (int c = 0; c < 0x80; ++c) {
      if (S.Has(static_cast<unsigned char>(c)))
        t[c] = {{'<', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15], '>'}, 4};
    }
    return t;
  }();
  std::vector<char> a(4 * len + 8), b(4 * len + 8);
  const Escaped ea =
      vector::EscapeShaped<S.groups, S.Ranged()>(p, p + len, a.data(), S, with.data());
  const Escaped eb = scalar::Escape(p, p + len, b.data(), S, with.data());
  ASSERT_EQ(ea.in, eb.in);
  ASSERT_EQ(std::string(a.data(), ea.out), std::string(b.data(), eb.out));
}

void ExpectAllShapedAgree(const char* p, size_t len) {
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kJson>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kControlsOnly>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kHighOnly>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kCsv>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kEight>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kNone>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kPairs>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kInRanges>(p, len));
  ASSERT_NO_FATAL_FAILURE(ExpectShapedAgree<kEightRanged>(p, len));
}

// Every length from 0 to 70 at every start offset within a block, the text
// placed at the very end of its buffer so that a read past it would be seen
// by AddressSanitizer.
TEST(SimdTest, AllLengthsAndOffsetsAgree) {
  std::mt19937 rng(7);
  // Twenty-one bytes and the literal's closing NUL, which is part of the alphabet.
  const std::string alphabet = std::string("a,\"\\<>&=_Z9 \r\n\t\x01\x1F\x7F\x80\xC3\xFF", 22);
  for (size_t len = 0; len <= 70; ++len) {
    for (size_t off = 0; off < 16; ++off) {
      std::string text(len, 'x');
      for (char& c : text) c = alphabet[rng() % alphabet.size()];
      std::vector<char> buf(off + len);
      std::copy(text.begin(), text.end(), buf.begin() + static_cast<std::ptrdiff_t>(off));
      const char* p = buf.data() + off;
      const size_t n = std::min<size_t>(len, 64);
      SCOPED_TRACE(testing::Message() << "len " << len << " off " << off);
      for (const ByteSet* set : kSets) {
        ASSERT_EQ(vector::Mask(p, n, *set), scalar::Mask(p, n, *set));
        ASSERT_EQ(vector::Find(p, p + len, *set), scalar::Find(p, p + len, *set));
        ExpectCopyPlainAgrees(p, len, *set);
      }
      ASSERT_NO_FATAL_FAILURE(ExpectAllShapedAgree(p, len));
      ASSERT_EQ(vector::WordMask(p, n), scalar::WordMask(p, n));
      for (char c : {',', '\0', '\xFF'}) ASSERT_EQ(vector::ByteMask(p, n, c), scalar::ByteMask(p, n, c));
    }
  }
}

TEST(SimdTest, RandomBytesAgree) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    const size_t len = rng() % 200;
    std::string text(len, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 26);
    const char* p = text.data();
    const size_t n = std::min<size_t>(len, 64);
    for (const ByteSet* set : kSets) {
      ASSERT_EQ(vector::Mask(p, n, *set), scalar::Mask(p, n, *set)) << text;
      ASSERT_EQ(vector::Find(p, p + len, *set), scalar::Find(p, p + len, *set)) << text;
      ASSERT_NO_FATAL_FAILURE(ExpectCopyPlainAgrees(p, len, *set)) << text;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectAllShapedAgree(p, len)) << text;
    ASSERT_EQ(vector::WordMask(p, n), scalar::WordMask(p, n)) << text;
    const char c = static_cast<char>(rng() % 256);
    ASSERT_EQ(vector::ByteMask(p, n, c), scalar::ByteMask(p, n, c)) << text;
  }
}

// Escape in both forms with a table that escapes some bytes of the set
// into two to seven bytes and leaves the high bytes to the caller: the
// same output and the same stop, into exactly the promised room.
TEST(SimdTest, EscapeAgrees) {
  static constexpr ByteSet kSet({'"', '=', '\n'}, false, true);
  std::vector<Replacement> with(256);
  with['"'] = {{'\\', '"'}, 2};
  with['='] = {{'<', 'e', 'q', '>'}, 4};
  with['\n'] = {{'\\', 'u', '0', '0', '0', 'a', '!'}, 7};
  std::mt19937 rng(99);
  const std::string alphabet = "ab\"=\n\x80\xE2";
  for (int round = 0; round < 20000; ++round) {
    const size_t len = rng() % 120;
    const unsigned density = rng() % 9;
    std::string text(len, 'x');
    for (char& c : text) {
      if (rng() % 8 < density) c = alphabet[rng() % alphabet.size()];
    }
    std::vector<char> a(7 * len), b(7 * len);
    const Escaped ea = vector::Escape(text.data(), text.data() + len, a.data(), kSet, with.data());
    const Escaped eb = scalar::Escape(text.data(), text.data() + len, b.data(), kSet, with.data());
    ASSERT_EQ(ea.in, eb.in) << text;
    ASSERT_EQ(std::string(a.data(), ea.out), std::string(b.data(), eb.out)) << text;
    // The scalar form stops at the first high byte or at the end.
    const size_t stop = text.find_first_of("\x80\xE2");
    ASSERT_EQ(static_cast<size_t>(eb.in - text.data()), stop == std::string::npos ? len : stop);
  }
}

}  // namespace
}  // namespace quillmarsh::simd
