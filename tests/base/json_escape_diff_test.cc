// AppendJsonString writes straight into the string's buffer, piece by piece,
// and PutJsonString into a caller's buffer. This checks both against a plain
// byte-by-byte escaper with the same rules, on hand-picked texts, texts that
// put multi-byte sequences across the piece boundaries, and many random
// mutations.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quillmarsh::base {
namespace {

// The reference: one byte (or one UTF-8 sequence) at a time, one append each.
size_t RefUtf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (left > 1 && cont(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void RefAppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t len = RefUtf8Len(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && s.substr(i, 3) == "\xe2\x80\xa8") {
      out += "\\u2028";
      i += 3;
    } else if (len == 3 && s.substr(i, 3) == "\xe2\x80\xa9") {
      out += "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

// Both escapers after the same prefix, in strings with the same capacity.
void ExpectSame(std::string_view s, std::string_view prefix = "{\"k\":", size_t reserve = 0) {
  std::string want(prefix);
  RefAppendJsonString(want, s);
  std::string got(prefix);
  got.reserve(reserve);
  AppendJsonString(got, s);
  ASSERT_EQ(got, want) << "input of " << s.size() << " bytes, capacity " << reserve;
  // PutJsonString from a copy of exactly the text's size into a buffer of
  // exactly the room it claims to need, both on the heap so that a sanitizer
  // build sees any read past the text or write past the room.
  const auto text = std::make_unique<char[]>(s.size());
  if (!s.empty()) std::memcpy(text.get(), s.data(), s.size());
  const auto room = std::make_unique<char[]>(JsonStringRoom(s.size()));
  char* const put_end = PutJsonString(room.get(), std::string_view(text.get(), s.size()));
  ASSERT_LE(put_end - room.get(), static_cast<std::ptrdiff_t>(JsonStringRoom(s.size())));
  ASSERT_EQ(std::string(prefix) + std::string(room.get(), put_end), want)
      << "PutJsonString, " << s.size() << " bytes";
}

// Pieces are 512 input bytes: sequences placed around 512 and 1024.
TEST(JsonEscapeDiff, SequencesAcrossPieceBoundaries) {
  const std::string_view inserts[] = {
      "\xc3\xa9",          "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80",          "\xf0\x9f\x98",     "\xff",             "\"",           "<",
      std::string_view("\0", 1), "\xed\xa0\x80", "\xf4\x90\x80\x80",
  };
  for (size_t base : {size_t{512}, size_t{1024}, size_t{1536}}) {
    for (size_t shift = 0; shift < 8; ++shift) {
      for (std::string_view ins : inserts) {
        for (bool lead_escape : {false, true}) {
          // A leading escape makes the pieces start right after it.
          std::string s = lead_escape ? "<" : "";
          s.append(base - 4 + shift - s.size(), 'a');
          s.append(ins);
          s.append(40, 'b');
          s.append(ins);  // and once at the very end
          ExpectSame(s);
          ExpectSame(s.substr(0, base + shift - 1));
        }
      }
    }
  }
}

TEST(JsonEscapeDiff, HandPickedTexts) {
  const std::string texts[] = {
      "",
      "plain",
      std::string(5000, '<'),
      std::string(3000, '\xff'),
      std::string(2000, '"') + std::string(2000, 'x'),
      "<Event xmlns=\"http://schemas.microsoft.com\"><Data Name=\"a\">b&amp;c</Data></Event>",
  };
  for (const std::string& t : texts) {
    for (size_t reserve : {size_t{0}, size_t{64}, t.size() * 7 + 16}) ExpectSame(t, "[", reserve);
  }
  std::string euro;
  for (int i = 0; i < 700; ++i) euro += "\xe2\x82\xac\xe2\x80\xa8";
  ExpectSame(euro);
}

// Blocks are tested sixteen bytes at a time with one mask per block, the
// bytes left after an escape are copied ahead, and the last bytes go through
// the tail: every byte value at every place of a few blocks, in a plain and
// in a dense neighbourhood, shows that the mask marks exactly the bytes that
// need escaping and that each path writes them.
TEST(JsonEscapeDiff, EveryByteAtEveryPlace) {
  for (const char filler : {'a', '<'}) {
    for (const size_t len : {size_t{16}, size_t{33}, size_t{40}}) {
      for (size_t at = 0; at < len; ++at) {
        for (int b = 0; b < 0x100; ++b) {
          std::string s(len, filler);
          s[at] = static_cast<char>(b);
          ASSERT_NO_FATAL_FAILURE(ExpectSame(s, "")) << "byte " << b << " at " << at;
        }
      }
    }
  }
}

// Short texts are tested whole with one or two overlapping loads and copied
// when plain, longer ones end with a load that overlaps bytes already seen:
// every length around those boundaries, plain and with every byte value at
// every place, and with a multi-byte sequence ending at every place.
TEST(JsonEscapeDiff, EveryLengthAroundTheLoadSizes) {
  for (size_t len = 0; len <= 49; ++len) {
    ASSERT_NO_FATAL_FAILURE(ExpectSame(std::string(len, 'a'), ""));
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 0x100; ++b) {
        std::string s(len, 'a');
        s[at] = static_cast<char>(b);
        ASSERT_NO_FATAL_FAILURE(ExpectSame(s, "")) << "byte " << b << " at " << at << " of " << len;
      }
      for (std::string_view seq : {std::string_view("\xc3\xa9"), std::string_view("\xe2\x80\xa8"),
                                   std::string_view("\xf0\x9f\x98\x80")}) {
        std::string s(len, 'a');
        s.replace(at, std::min(seq.size(), len - at), seq.substr(0, len - at));
        ASSERT_NO_FATAL_FAILURE(ExpectSame(s, "")) << "sequence at " << at << " of " << len;
      }
    }
  }
}

// Runs of special bytes, with and without plain bytes between them, and
// multi-byte sequences (valid, invalid, U+2028/U+2029) right next to them,
// at every alignment and followed by every tail length: the escapes inside
// one block, a sequence that ends past its block, and the hand-over to the
// tail near the end of the text.
TEST(JsonEscapeDiff, DenseSpecialsAtEveryAlignment) {
  const std::string_view patterns[] = {
      "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<",
      "<a>b&c\"d\\e\nf\x01g<h>i&j\"k\\l",
      "&amp;&lt;&gt;&quot;<Data Name=\"x\">y</Data>",
      "<\xe2\x80\xa8>\xe2\x80\xa9&",
      "\xff<\xfe>\x80&\xc0\"",
      "\xc3\xa9<\xc3\xa9&\xe2\x82\xac>\xf0\x9f\x98\x80\"",
      "<\xe2\x80>\xf0\x9f\x98&\xe2\"\xed\xa0\x80\\",
      "ab<cdefghijklmnopq>rstuvwxyzABCDEFGHIJ&KLMN",
      "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac<",
  };
  for (std::string_view pattern : patterns) {
    for (size_t lead = 0; lead < 32; ++lead) {
      for (size_t tail = 0; tail <= 17; ++tail) {
        std::string s(lead, 'x');
        s.append(pattern);
        s.append(tail, 'y');
        ASSERT_NO_FATAL_FAILURE(ExpectSame(s, ""))
            << "pattern " << pattern << " lead " << lead << " tail " << tail;
        // The same text cut short, so that a sequence or a run of escapes
        // is what ends it.
        ASSERT_NO_FATAL_FAILURE(ExpectSame(s.substr(0, lead + pattern.size() - 1), ""));
      }
    }
  }
}

// Random texts built from the bytes that matter, and random mutations of a
// realistic line, appended to strings of varied size and capacity.
TEST(JsonEscapeDiff, RandomMutations) {
  std::mt19937_64 rng(20260214);
  const std::string special_bytes = std::string("<>&\"\\\n\r\t\b\f\x7f\x01 a", 14) +
                                    std::string(1, '\0') + "\xc2\xc3\xe0\xe2\xed\xef\xf0\xf4\xf5\xff"
                                    "\x80\x8f\x90\x9f\xa0\xa8\xa9\xbf";
  const std::string line =
      "<134>1 2024-02-14T10:00:00Z fw01 kernel - - - msg=\"Deny\" src=10.0.0.1 "
      "user=\"caf\xc3\xa9\" path=C:\\Windows\\x <Data Name='x'>&lt;</Data>\xe2\x80\xa8 end";
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 6000; ++round) {
    std::string s;
    if (round % 2 == 0) {
      const size_t len = pick(round % 10 == 0 ? 3000 : 80);
      for (size_t i = 0; i < len; ++i) {
        s.push_back(pick(3) == 0 ? special_bytes[pick(special_bytes.size())]
                                 : static_cast<char>('a' + pick(26)));
      }
    } else {
      s = line;
      if (round % 7 == 1) {
        while (s.size() < 1500) s += line;
      }
      for (size_t k = pick(6); k > 0 && !s.empty(); --k) {
        const size_t at = pick(s.size());
        switch (pick(4)) {
          case 0: s.insert(at, 1, special_bytes[pick(special_bytes.size())]); break;
          case 1: s.erase(at, 1); break;
          case 2: s[at] = static_cast<char>(rng()); break;
          default: s.resize(at); break;
        }
      }
    }
    const std::string prefix(pick(40), 'p');
    ExpectSame(s, prefix, pick(2) == 0 ? 0 : prefix.size() + pick(4 * s.size() + 64));
  }
}

}  // namespace
}  // namespace quillmarsh::base
