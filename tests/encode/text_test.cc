#include "encode/text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmarsh::encode {
namespace {

constexpr EscapeRule kRule({{'\\', '\\'}, {'=', '='}, {'\n', 'n'}});
// As many special bytes as a rule may have.
constexpr EscapeRule kFullRule(
    {{'a', 'A'}, {'b', 'B'}, {'c', 'C'}, {'d', 'D'}, {'e', 'E'}, {'\xff', 'F'}});

std::string Escaped(std::string_view s, const EscapeRule& rule) {
  std::string out;
  AppendEscaped(out, s, rule);
  return out;
}

// Values are scanned in blocks of 16 and 8 bytes and then byte by byte, so
// each special byte is tried at every offset of a block and at the very end.
TEST(TextTest, EscapesAtEveryOffset) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\", "\\\\"}, {"=", "\\="}, {"\n", "\\n"}, {"==", "\\=\\="}, {"a\n=\\b", "a\\n\\=\\\\b"},
  };
  for (const auto& [in, want] : cases) {
    for (size_t before = 0; before <= 34; ++before) {
      for (size_t after : {0, 1, 7, 8, 15, 16, 17}) {
        SCOPED_TRACE(::testing::Message() << want << " after " << before << " before " << after);
        const std::string pre(before, 'x');
        const std::string post(after, 'y');
        EXPECT_EQ(Escaped(pre + in + post, kRule), pre + want + post);
      }
    }
  }
}

TEST(TextTest, RuleWithTheMostSpecialBytes) {
  EXPECT_EQ(Escaped("abcdef\xff\xfe-abcdefabcdefabcdef", kFullRule),
            "\\A\\B\\C\\D\\Ef\\F\xfe-\\A\\B\\C\\D\\Ef\\A\\B\\C\\D\\Ef\\A\\B\\C\\D\\Ef");
  // Other high bytes and NUL are not special in this rule.
  EXPECT_EQ(Escaped(std::string("\x7f\x80\xfe\0", 4), kFullRule), std::string("\x7f\x80\xfe\0", 4));
}

TEST(TextTest, AppendsAfterExistingText) {
  std::string out = "key=";
  AppendEscaped(out, "v=1", kRule);
  AppendEscaped(out, "", kRule);
  EXPECT_EQ(out, "key=v\\=1");
}

TEST(TextTest, EventID) {
  constexpr EscapeRule kPipe({{'|', '|'}});
  const std::pair<std::string, std::string> cases[] = {
      {"iam.authentication.failed", "iam_authentication_failed"},
      {"a|b.c", "a\\|b_c"},
      {"..", "__"},
      {"", ""},
      {"no_dots", "no_dots"},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    std::string out = "|";
    AppendEventID(out, code, kPipe);
    EXPECT_EQ(out, "|" + want);  // text before it keeps its dots and pipes
  }
  std::string out = "v1.0|";
  AppendEventID(out, "x.y", kPipe);
  EXPECT_EQ(out, "v1.0|x_y");
}

TEST(TextTest, AppendInt) {
  std::string out;
  for (int64_t v : {int64_t{0}, int64_t{-7}, int64_t{1704067200000}, INT64_MIN, INT64_MAX}) {
    AppendInt(out, v);
    out.push_back(' ');
  }
  EXPECT_EQ(out, "0 -7 1704067200000 -9223372036854775808 9223372036854775807 ");
}

// Numbers are written in groups of eight digits with whole 8-byte stores;
// every length, every group boundary and both ends of the range against the
// standard formatting, each in exactly the promised room (a sanitizer build
// sees any store past it).
TEST(TextTest, WriteIntMatchesStandardFormatting) {
  std::vector<int64_t> values = {0, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min() + 1};
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t d : {-1, 0, 1}) {
      values.push_back(p + d);
      values.push_back(-(p + d));
      values.push_back(10 * p - 1);
      values.push_back(-(10 * p - 1));
    }
  }
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const auto r = static_cast<int64_t>(rng());
    values.push_back(r);
    values.push_back(r >> (rng() % 64));  // every length equally often
  }
  for (int64_t v : values) {
    char want[32];
    const std::string expected(want, std::to_chars(want, want + sizeof want, v).ptr);
    auto room = std::make_unique<char[]>(kMaxIntSize);
    const std::string got(room.get(), WriteInt(room.get(), v));
    ASSERT_EQ(got, expected);
  }
}

// A record is written in place where the string has room for its bound or
// the bound is small, and through the thread's scratch buffer otherwise; a
// bound beyond that buffer is reserved in the string. All give the same
// bytes, appended after what the string held.
TEST(TextTest, AppendWrittenInPlaceThroughScratchAndBeyond) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{40}, size_t{1000}, size_t{16 * 1024},
                   size_t{16 * 1024 + 1}, size_t{100 * 1024}}) {
    SCOPED_TRACE(n);
    std::string value(n, 'v');
    for (size_t i = 0; i < n; i += 7) value[i] = '=';
    std::string want = "head|";
    for (char c : value) want += c == '=' ? std::string("\\=") : std::string(1, c);

    std::string fresh = "head|";
    AppendEscaped(fresh, value, kRule);
    EXPECT_EQ(fresh, want);

    std::string roomy = "head|";
    roomy.reserve(4 * n + 64);
    const char* const before = roomy.data();
    AppendEscaped(roomy, value, kRule);
    EXPECT_EQ(roomy, want);
    EXPECT_EQ(roomy.data(), before);  // written in place, not moved
  }
}

// An empty string gets about the record's length, not the worst-case bound
// of twice the value: a kept record does not hold twice its memory.
TEST(TextTest, AppendWrittenSizesAnEmptyStringToTheRecord) {
  for (size_t n : {size_t{600}, size_t{5000}, size_t{15 * 1024}}) {
    std::string out;
    AppendEscaped(out, std::string(n, 'v'), kRule);
    EXPECT_EQ(out.size(), n);
    EXPECT_LT(out.capacity(), 2 * n);
  }
}

// Escapes text with rule R into exactly the promised room, through both the
// template form and the form that takes any rule, and compares each with
// escaping byte by byte. (The suite runs once more with QM_SIMD=off, which
// holds the scalar scan to the same answers.)
template <const EscapeRule& R>
void ExpectBothFormsMatchBytewise(const std::string& text) {
  std::string want;
  for (char c : text) {
    if (const char l = R.Letter(c); l != 0) {
      want += '\\';
      want += l;
    } else {
      want += c;
    }
  }
  for (bool fixed : {false, true}) {
    auto room = std::make_unique<char[]>(2 * text.size());
    const char* const end =
        fixed ? WriteEscaped<R>(room.get(), text) : WriteEscaped(room.get(), text, R);
    const char* const begin = room.get();
    ASSERT_EQ(std::string(begin, end), want) << "fixed " << fixed << " length " << text.size();
  }
}

// Both forms against a byte-by-byte statement of the rule, on texts of
// every length up to a few blocks with special bytes from dense to absent,
// each written into exactly the promised room (a sanitizer build sees any
// store past it).
TEST(TextTest, BothFormsMatchBytewiseEscaping) {
  std::mt19937 rng(7);
  const std::string alphabet = "\\=\nab|\t\xff";
  for (int i = 0; i < 4000; ++i) {
    const size_t n = rng() % 300;
    const unsigned density = rng() % 5;  // specials per eight bytes, about
    std::string text(n, 'x');
    for (char& c : text) {
      if (rng() % 8 < density) c = alphabet[rng() % alphabet.size()];
    }
    ASSERT_NO_FATAL_FAILURE(ExpectBothFormsMatchBytewise<kRule>(text));
  }
}

// Rules whose special bytes share their low four bits or differ only in
// bit 0x20 ("\\" and "|"), and control and high bytes as specials.
constexpr EscapeRule kTwoTableRule({{'\\', '\\'}, {'|', '|'}, {'=', '='}, {'\n', 'n'}, {'\r', 'r'}});
constexpr EscapeRule kSharedLowBitsRule({{'\x0c', 'a'}, {'\x1c', 'b'}, {'\xfc', 'c'}, {'\x01', 'd'}});

template <const EscapeRule& R>
void CheckOnEveryByte(uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 600; ++i) {
    const size_t n = 64 + rng() % 200;
    std::string text(n, 'x');
    // Every byte value, at random places, from sparse to dense.
    const unsigned density = 1 + rng() % 8;
    for (char& c : text) {
      if (rng() % 8 < density) c = static_cast<char>(rng() % 256);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectBothFormsMatchBytewise<R>(text));
  }
}

TEST(TextTest, ScanFindsExactlyTheSpecialBytesOfEveryRule) {
  CheckOnEveryByte<kRule>(1);
  CheckOnEveryByte<kFullRule>(2);
  CheckOnEveryByte<kTwoTableRule>(3);
  CheckOnEveryByte<kSharedLowBitsRule>(4);
}

}  // namespace
}  // namespace quillmarsh::encode
