// Text helpers shared by the encoders: backslash escaping (LEEF and CEF),
// integers and buffer sizing.
//
// Both formats write a few special bytes as a backslash and one letter
// ("\" -> "\\", line feed -> "\n", "=" -> "\=", ...). Which bytes, and which
// letter each gets, is the format's own rule, built once at compile time:
//
//   constexpr EscapeRule kValueRule({{'\\', '\\'}, {'\n', 'n'}, {'=', '='}});
//   AppendEscaped(out, value, kValueRule);
//
// An encoder that writes a whole record sizes it once and writes through a
// plain pointer, without a capacity check per piece:
//
//   AppendWritten(out, bound, [&](char* o) {
//     o = WriteEscaped<kValueRule>(o, value);   // room: 2 * value.size()
//     return WriteInt(o, n);                     // room: kMaxIntSize
//   });
//
// Event values are mostly runs without a special byte, so the scan tests
// sixteen bytes at a time (with SSE2) and copies each clean block with one
// store. Naming the rule as a template argument lets the compiler compare
// against its bytes as constants; the plain overloads take any rule.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Long values (messages) are scanned 32 bytes at a time where the processor
// has AVX2.
#include "base/cpu.h"

namespace quillmarsh::encode {

class EscapeRule {
 public:
  struct Escape {
    char byte;    // the byte as it appears in a value
    char letter;  // written after the backslash instead
  };

  consteval EscapeRule(std::initializer_list<Escape> escapes) {
    if (escapes.size() == 0 || escapes.size() > specials_.size()) {
      throw "EscapeRule: between one and six special bytes";
    }
    for (const Escape& e : escapes) {
      if (e.letter == 0) throw "EscapeRule: a special byte needs a letter";
      letters_[static_cast<unsigned char>(e.byte)] = e.letter;
      escapes_[static_cast<unsigned char>(e.byte)] = {'\\', e.letter};
      specials_[count_++] = e.byte;
    }
    // Two specials that differ only in bit 0x20 ("\\" and "|") are found by
    // one comparison of the byte with that bit set.
    std::array<bool, 6> grouped{};
    for (size_t i = 0; i < count_; ++i) {
      if (grouped[i]) continue;
      Group g{specials_[i], 0};
      for (size_t j = i + 1; j < count_; ++j) {
        if (!grouped[j] && (specials_[i] ^ specials_[j]) == 0x20) {
          g = {static_cast<char>(specials_[i] | 0x20), 0x20};
          grouped[j] = true;
          break;
        }
      }
      groups_[group_count_++] = g;
    }
    // The specials by their low four bits, for a table lookup per block
    // (AVX2 has the byte shuffle for it): a slot no special takes holds a
    // byte with other low bits, which no input byte that looks it up equals.
    std::array<int, 16> taken{};
    for (size_t i = 0; i < 16; ++i) {
      nibbles_[0][i] = nibbles_[1][i] = static_cast<char>(i ^ 1);
    }
    for (size_t i = 0; i < count_; ++i) {
      const auto low = static_cast<size_t>(specials_[i] & 0x0F);
      if (taken[low] == 2) {
        nibble_tables_ = 0;
        return;
      }
      nibbles_[static_cast<size_t>(taken[low]++)][low] = specials_[i];
      if (taken[low] > nibble_tables_) nibble_tables_ = taken[low];
    }
  }

  // The letter that replaces c, or 0 when c is written as it is.
  char Letter(char c) const { return letters_[static_cast<unsigned char>(c)]; }
  const char* Letters() const { return letters_.data(); }

  // "\\" and the letter that replace each special byte, for one two-byte
  // copy per escape.
  const std::array<char, 2>* Escapes() const { return escapes_.data(); }

  // The special bytes: Special(0) .. Special(size() - 1).
  constexpr size_t size() const { return count_; }
  constexpr char Special(size_t i) const { return specials_[i]; }

  // The special bytes as comparisons: byte c is special when, for some
  // group, (c | Bits) == Value.
  struct Group {
    char Value;
    char Bits;
  };
  constexpr size_t groups() const { return group_count_; }
  constexpr Group GroupAt(size_t i) const { return groups_[i]; }

  // How many 16-byte tables, indexed by a byte's low four bits, hold every
  // special byte (1 or 2); 0 when three specials share their low bits.
  // Byte c is special when Nibbles(t)[c & 0x0F] == c for one of them.
  constexpr int nibbleTables() const { return nibble_tables_; }
  const char* Nibbles(size_t t) const { return nibbles_[t].data(); }

  // The first byte in [p, end) that has a letter, or end.
  const char* FindSpecial(const char* p, const char* end) const;

 private:
  std::array<char, 256> letters_{};
  std::array<std::array<char, 2>, 256> escapes_{};
  std::array<char, 6> specials_{};
  size_t count_ = 0;
  std::array<Group, 6> groups_{};
  size_t group_count_ = 0;
  std::array<std::array<char, 16>, 2> nibbles_{};
  int nibble_tables_ = 0;
};

// The room WriteInt needs: the most bytes it writes ("-9223372036854775808"),
// which also covers the whole 8-byte stores it makes.
inline constexpr size_t kMaxIntSize = 20;

namespace detail {

// The eight decimal digits of x < 10^8, most significant first (in memory
// order), as byte values 0..9. Two digit groups are split per step in all
// lanes at once: 4+4, then 2+2 in each half, then 1+1; each quotient by
// 100 or 10 is a multiply and a shift, exact for the ranges involved
// (x * 10486 >> 20 == x / 100 for x < 10^4, x * 103 >> 10 == x / 10 for
// x < 100).
inline uint64_t eightDigits(uint64_t x) {
  uint64_t v = (x / 10000) | ((x % 10000) << 32);
  uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007F;
  v = hundreds | ((v - hundreds * 100) << 16);
  const uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000F;
  return tens | ((v - tens * 10) << 8);
}

inline constexpr uint64_t kAsciiZeros = 0x3030303030303030;

// Writes 1 <= x < 10^8 without leading zeros; stores eight bytes at o.
inline char* writeShort(char* o, uint64_t x) {
  const uint64_t digits = eightDigits(x);
  // The leading zero digits are the low zero bytes.
  const int skip = std::countr_zero(digits) / 8;
  const uint64_t text = (digits >> (8 * skip)) + kAsciiZeros;
  std::memcpy(o, &text, 8);
  return o + (8 - skip);
}

// Writes exactly eight digits of x < 10^8, leading zeros included.
inline char* writeEight(char* o, uint64_t x) {
  const uint64_t text = eightDigits(x) + kAsciiZeros;
  std::memcpy(o, &text, 8);
  return o + 8;
}

}  // namespace detail

// Writes a decimal integer at o; returns the end of what was written. o
// needs room for kMaxIntSize bytes whatever the number: short numbers are
// written with one 8-byte store.
inline char* WriteInt(char* o, int64_t n) {
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    *o++ = '-';
    u = 0 - u;
  }
  if (u < 10) {
    *o = static_cast<char>('0' + u);
    return o + 1;
  }
  constexpr uint64_t k8 = 100000000;
  if (u < k8) return detail::writeShort(o, u);
  // Up to 20 digits: a head of at most four, then groups of eight.
  const uint64_t low = u % k8;
  u /= k8;
  if (u >= k8) {
    o = detail::writeShort(o, u / k8);
    o = detail::writeEight(o, u % k8);
  } else {
    o = detail::writeShort(o, u);
  }
  return detail::writeEight(o, low);
}

namespace detail {

#if defined(__SSE2__)
// A bit per lane of v that holds one of the rule's special bytes.
template <const EscapeRule& R>
inline int specialLanes(__m128i v) {
  auto test = [v](EscapeRule::Group g) {
    const __m128i x = g.Bits != 0 ? _mm_or_si128(v, _mm_set1_epi8(g.Bits)) : v;
    return _mm_cmpeq_epi8(x, _mm_set1_epi8(g.Value));
  };
  __m128i hit = test(R.GroupAt(0));
  for (size_t i = 1; i < R.groups(); ++i) hit = _mm_or_si128(hit, test(R.GroupAt(i)));
  return _mm_movemask_epi8(hit);
}

inline int specialLanes(__m128i v, const EscapeRule& rule) {
  __m128i hit = _mm_setzero_si128();
  for (size_t i = 0; i < rule.size(); ++i) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(rule.Special(i))));
  }
  return _mm_movemask_epi8(hit);
}
#endif

// The escaping itself; lanes(v) marks the special bytes of a 16-byte block.
//
// Room: each input byte becomes at most two output bytes, and a whole block
// is stored before its first special byte is known. That store never passes
// o + 2 * size: it happens only while at least 16 input bytes are left, and
// what was written so far is at most twice what was read.
template <class Lanes>
inline char* writeEscaped(char* o, const char* p, const char* end, const EscapeRule& rule,
                          Lanes lanes) {
  const char* const letters = rule.Letters();
#if defined(__SSE2__)
  const std::array<char, 2>* const escapes = rule.Escapes();
  // Most values are shorter than a block and take a single test here.
  if (end - p >= 16) {
    if (end - p >= 32) {
      // While another block follows, sixteen bytes may be read after any byte
      // of this one: every special byte of the block is served from one mask,
      // each followed by a copy of the sixteen bytes after it, which the next
      // escape or the next block overwrites where needed. Byte i of the block
      // goes to o + i, o moving on by one per escape. Room: the copy after
      // byte i ends at most 2 * i + 18 bytes after where the block's output
      // began, within the 2 * 32 bytes left.
      const char* const last = end - 32;  // where the last such block starts
      do {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        for (auto mask = static_cast<unsigned>(lanes(v)); mask != 0; mask &= mask - 1) {
          const auto i = static_cast<unsigned>(std::countr_zero(mask));
          std::memcpy(o + i, &escapes[static_cast<unsigned char>(p[i])], 2);
          ++o;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i + 1),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)));
        }
        p += 16;
        o += 16;
      } while (p <= last);
    }
    // The last block or two: a special byte restarts the block after it.
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const auto mask = static_cast<unsigned>(lanes(v));
      if (mask == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const auto i = static_cast<unsigned>(std::countr_zero(mask));
      p += i;
      o += i;
      std::memcpy(o, &escapes[static_cast<unsigned char>(*p)], 2);
      o += 2;
      ++p;
    }
  }
  // Fewer than 16 bytes left. From 4 on, two overlapping loads from both
  // ends fill a block with real bytes only; without a special byte the same
  // two pieces are stored back.
  const size_t left = static_cast<size_t>(end - p);
  if (left >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, end - 8, 8);
    if (lanes(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head))) == 0) {
      std::memcpy(o, &head, 8);
      std::memcpy(o + left - 8, &tail, 8);
      return o + left;
    }
  } else if (left >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, end - 4, 4);
    const auto h = static_cast<int>(head), t = static_cast<int>(tail);
    if (lanes(_mm_set_epi32(t, h, t, h)) == 0) {
      std::memcpy(o, &head, 4);
      std::memcpy(o + left - 4, &tail, 4);
      return o + left;
    }
  }
#else
  (void)lanes;
#endif
  // One to three bytes (short words, protocol names, numbers kept as text):
  // the first, the middle and the last cover them all.
  if (const size_t n = static_cast<size_t>(end - p); n - 1 < 3) {
    const size_t mid = n / 2;
    if ((letters[static_cast<unsigned char>(p[0])] | letters[static_cast<unsigned char>(p[mid])] |
         letters[static_cast<unsigned char>(p[n - 1])]) == 0) {
      o[0] = p[0];
      o[mid] = p[mid];
      o[n - 1] = p[n - 1];
      return o + n;
    }
  }
  // Byte by byte. o[1] is written even for a plain byte: the room for two
  // bytes per input byte covers it, and the next byte overwrites it.
  for (; p != end; ++p) {
    const char letter = letters[static_cast<unsigned char>(*p)];
    o[0] = letter != 0 ? '\\' : *p;
    o[1] = letter;
    o += letter != 0 ? 2 : 1;
  }
  return o;
}

#if defined(QM_AVX2_AT_RUNTIME)
// specialLanes over a 32-byte block.
template <const EscapeRule& R>
[[gnu::target("avx2")]] inline unsigned specialLanes256(__m256i v) {
  if constexpr (R.nibbleTables() != 0) {
    // A lookup by the low four bits and one comparison per table, instead
    // of a comparison per special byte.
    const __m256i low = _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
    const __m256i first = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(R.Nibbles(0))));
    __m256i hit = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(first, low), v);
    if constexpr (R.nibbleTables() == 2) {
      const __m256i second = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(R.Nibbles(1))));
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_shuffle_epi8(second, low), v));
    }
    return static_cast<unsigned>(_mm256_movemask_epi8(hit));
  }
  __m256i hit = _mm256_setzero_si256();
  for (size_t i = 0; i < R.groups(); ++i) {
    const EscapeRule::Group g = R.GroupAt(i);
    const __m256i x = g.Bits != 0 ? _mm256_or_si256(v, _mm256_set1_epi8(g.Bits)) : v;
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(g.Value)));
  }
  return static_cast<unsigned>(_mm256_movemask_epi8(hit));
}

// The dense loop of writeEscaped over 32-byte blocks, while another 32
// bytes follow the block: p moves past what was taken, and the rest is left
// to writeEscaped. The same room argument holds with 32 for 16: the copy
// after byte i of a block ends at most 2 * i + 34 bytes after where the
// block's output began, within the 2 * 64 bytes left.
template <const EscapeRule& R>
[[gnu::target("avx2"), gnu::noinline]] char* escapeBlocksAVX2(char* o, const char*& p,
                                                               const char* end) {
  const std::array<char, 2>* const escapes = R.Escapes();
  const char* const last = end - 64;  // where the last such block starts
  const char* q = p;
  do {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
    for (unsigned mask = specialLanes256<R>(v); mask != 0; mask &= mask - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(mask));
      std::memcpy(o + i, &escapes[static_cast<unsigned char>(q[i])], 2);
      ++o;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i + 1),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 1)));
    }
    q += 32;
    o += 32;
  } while (q <= last);
  p = q;
  return o;
}
#endif

// WriteEscaped with the choice of block width made by the caller: wide
// takes 32-byte blocks for a long value, and must only be set where the
// processor has AVX2. For tests that hold both widths against each other.
template <const EscapeRule& R>
inline char* writeEscapedAs(char* o, std::string_view s, [[maybe_unused]] bool wide) {
  const char* p = s.data();
  const char* const end = p + s.size();
#if defined(QM_AVX2_AT_RUNTIME)
  if (wide && end - p >= 64) o = escapeBlocksAVX2<R>(o, p, end);
#endif
#if defined(__SSE2__)
  auto lanes = [](__m128i v) { return detail::specialLanes<R>(v); };
#else
  auto lanes = [] {};
#endif
  return detail::writeEscaped(o, p, end, R, lanes);
}

}  // namespace detail

// Writes s at o with every special byte of rule replaced by "\" and its
// letter; o needs room for 2 * s.size() bytes. Returns the end of what was
// written.
template <const EscapeRule& R>
inline char* WriteEscaped(char* o, std::string_view s) {
  return detail::writeEscapedAs<R>(o, s, s.size() >= 64 && base::HasAVX2());
}
char* WriteEscaped(char* o, std::string_view s, const EscapeRule& rule);

namespace detail {
// Every "." in [p, end) becomes "_".
void replaceDots(char* p, char* end);
}  // namespace detail

// The event id both formats derive from an event code: every "." becomes
// "_" and the rest is escaped by rule ("." must be neither a special byte
// nor a letter of rule). Room as for WriteEscaped.
//
// Escaping neither removes nor adds a ".", so the dots are replaced in what
// was written.
template <const EscapeRule& R>
inline char* WriteEventID(char* o, std::string_view code) {
  char* const end = WriteEscaped<R>(o, code);
  detail::replaceDots(o, end);
  return end;
}
char* WriteEventID(char* o, std::string_view code, const EscapeRule& rule);

// Appends s with every special byte of rule replaced by "\" and its letter.
void AppendEscaped(std::string& out, std::string_view s, const EscapeRule& rule);
void AppendEventID(std::string& out, std::string_view code, const EscapeRule& rule);

// Appends a decimal integer.
void AppendInt(std::string& out, int64_t n);

// Makes room for n more bytes in one step, so that writing a record does not
// grow the buffer several times over. Capacity at least doubles, so a caller
// appending many records into one buffer still sees amortised growth.
void Reserve(std::string& out, size_t n);

namespace detail {
// The calling thread's buffer of kScratchSize bytes, for a record written
// before its length is known.
inline constexpr size_t kScratchSize = 32 * 1024;
char* scratch();
}  // namespace detail

// Appends what write(char* at) writes from at on; write returns the end of
// what it wrote, at most bound bytes on from at. The buffer grows as
// Reserve grows it.
//
// A bound is a worst case (every value byte escaped), about twice what is
// usually written. Where out has that room already (records appended to a
// batch), or the bound is small enough for malloc's per-thread cache, the
// record is written in place. Otherwise it is written into the thread's
// scratch buffer and appended from there: an empty string then gets exactly
// the record's length, an allocation that is often still served from that
// cache where the bound's would not be, and one that does not hold twice its
// memory while the record is kept. A bound beyond the scratch buffer (a huge
// value) is reserved in out, and the unused tail cut off when it is large.
// write must not use AppendWritten itself (it would write over the scratch
// buffer).
template <class Write>
void AppendWritten(std::string& out, size_t bound, Write write) {
  constexpr size_t kSmallBound = 1000;
  const size_t old = out.size();
  if (out.capacity() - old < bound && bound > kSmallBound && bound <= detail::kScratchSize) {
    char* const buf = detail::scratch();
    out.append(buf, static_cast<size_t>(write(buf) - buf));
    return;
  }
  out.resize_and_overwrite(old + bound, [&](char* buf, size_t) {
    return static_cast<size_t>(write(buf + old) - buf);
  });
  constexpr size_t kKeptSlack = 64 * 1024;
  if (old == 0 && out.capacity() - out.size() > out.size() / 2 + kKeptSlack) out.shrink_to_fit();
}

}  // namespace quillmarsh::encode
