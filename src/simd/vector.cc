// The SSE2 forms of the scans in simd.h. SSE2 is part of every x86-64, so
// no processor check is needed; a build for another target gets the scalar
// forms under these names.
#include <bit>
#include <cstring>
#include <type_traits>

#include "simd/simd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Long texts are escaped 32 bytes at a time where the processor has AVX2;
// that code is compiled for that target alone and taken only after a check.
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define QM_SIMD_AVX2 1
#include <immintrin.h>
#endif

namespace quillmarsh::simd::vector {

#if defined(__SSE2__)
namespace {

// The n < 16 bytes at p in the low lanes of a block, reading only those
// bytes; the other lanes hold copies of some of them (callers mask them off).
// Two loads that overlap in the middle cover 4 to 15 bytes.
__m128i loadShort(const char* p, size_t n) {
  uint64_t lo = 0, hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, p, 8);
    if (n > 8) {
      std::memcpy(&hi, p + n - 8, 8);
      hi >>= 8 * (16 - n);  // byte b of hi is now p[8 + b]
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    lo = a | ((uint64_t{b} >> (8 * (8 - n))) << 32);  // byte 4 + j is p[4 + j]
  } else {
    for (size_t k = 0; k < n; ++k) lo |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  }
  return _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
}

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

unsigned bitsOf(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }

// The set's test over a block, for a set of G groups (see ByteSet): one
// compare per group and one for the ranges, where the set has them. Made
// for each G and kept in registers, so that a short text costs a few
// instructions and the loops over long ones load nothing but the text;
// withTest picks the one a set needs.
template <int G, bool Ranged>
class SetTest {
 public:
  explicit SetTest(const ByteSet& set) : flip_(load16(set.flip)), limit_(load16(set.limit)) {
    for (int g = 0; g < G; ++g) {
      or_[g] = load16(set.lanes[g][0]);
      eq_[g] = load16(set.lanes[g][1]);
    }
  }

  [[gnu::always_inline]] unsigned operator()(__m128i v) const {
    __m128i hit = _mm_setzero_si128();
    if constexpr (Ranged) hit = _mm_cmplt_epi8(_mm_xor_si128(v, flip_), limit_);
    for (int g = 0; g < G; ++g) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, or_[g]), eq_[g]));
    }
    return bitsOf(hit);
  }

  // For the wide loop.
  const __m128i* ors() const { return or_; }
  const __m128i* eqs() const { return eq_; }
  __m128i flip() const { return flip_; }
  __m128i limit() const { return limit_; }
  static constexpr int kGroups = G;
  static constexpr bool kRanged = Ranged;

 private:
  __m128i or_[G == 0 ? 1 : G];
  __m128i eq_[G == 0 ? 1 : G];
  __m128i flip_, limit_;
};

template <bool Ranged, typename F>
[[gnu::always_inline]] inline decltype(auto) withGroups(const ByteSet& set, F&& f) {
  switch (set.groups) {
    case 0:
      return f(SetTest<0, Ranged>(set));
    case 1:
      return f(SetTest<1, Ranged>(set));
    case 2:
      return f(SetTest<2, Ranged>(set));
    case 3:
      return f(SetTest<3, Ranged>(set));
    case 4:
      return f(SetTest<4, Ranged>(set));
    case 5:
      return f(SetTest<5, Ranged>(set));
    case 6:
      return f(SetTest<6, Ranged>(set));
    case 7:
      return f(SetTest<7, Ranged>(set));
    default:
      return f(SetTest<8, Ranged>(set));
  }
}

// Calls f with the test made for set.
template <typename F>
[[gnu::always_inline]] inline decltype(auto) withTest(const ByteSet& set, F&& f) {
  return set.Ranged() ? withGroups<true>(set, f) : withGroups<false>(set, f);
}

struct ByteTest {
  __m128i c;
  unsigned operator()(__m128i v) const { return bitsOf(_mm_cmpeq_epi8(v, c)); }
};

// The lanes of c whose byte lies in [lo, lo + count): adding 0x80 - lo turns
// the unsigned range test into one signed compare.
__m128i rangeLanes(__m128i c, char lo, int count) {
  const __m128i shifted = _mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + count)));
}

struct WordTest {
  unsigned operator()(__m128i c) const {
    // Setting bit 5 maps A-Z onto a-z and nothing else into a-z.
    const __m128i letter = rangeLanes(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 26);
    return bitsOf(_mm_or_si128(_mm_or_si128(letter, rangeLanes(c, '0', 10)),
                               _mm_cmpeq_epi8(c, _mm_set1_epi8('_'))));
  }
};

template <typename Test>
uint64_t mask(const char* p, size_t n, const Test& test) {
  if (n == 16) return test(load16(p));  // the parsers' probes
  uint64_t m = 0;
  size_t i = 0;
  for (; n - i >= 16; i += 16) m |= uint64_t{test(load16(p + i))} << i;
  if (i < n) {
    const size_t left = n - i;
    m |= uint64_t{test(loadShort(p + i, left)) & ((1u << left) - 1)} << i;
  }
  return m;
}

}  // namespace

uint64_t Mask(const char* p, size_t n, const ByteSet& set) {
  return withTest(set, [&](const auto& test) { return mask(p, n, test); });
}

uint64_t ByteMask(const char* p, size_t n, char c) { return mask(p, n, ByteTest{_mm_set1_epi8(c)}); }

uint64_t WordMask(const char* p, size_t n) { return mask(p, n, WordTest{}); }

namespace {

template <typename Test>
const char* find(const char* p, const char* end, const Test& test) {
  const auto n = static_cast<size_t>(end - p);
  if (n < 16) {
    const unsigned m = test(loadShort(p, n)) & ((1u << n) - 1);
    return m != 0 ? p + std::countr_zero(m) : end;
  }
  for (; end - p >= 16; p += 16) {
    if (const unsigned m = test(load16(p)); m != 0) return p + std::countr_zero(m);
  }
  if (p == end) return end;
  // Fewer than sixteen bytes are left: the last sixteen of the text, with
  // the bits of the bytes already seen shifted out.
  const char* const last = end - 16;
  const unsigned m = test(load16(last)) >> (p - last);
  return m != 0 ? p + std::countr_zero(m) : end;
}

}  // namespace

const char* Find(const char* p, const char* end, const ByteSet& set) {
  return withTest(set, [&](const auto& test) { return find(p, end, test); });
}

template <int Groups, bool Ranged>
uint64_t MaskShaped(const char* p, size_t n, const ByteSet& set) {
  return mask(p, n, SetTest<Groups, Ranged>(set));
}

template <int Groups, bool Ranged>
const char* FindShaped(const char* p, const char* end, const ByteSet& set) {
  return find(p, end, SetTest<Groups, Ranged>(set));
}

namespace {

// Copies exactly n < 16 bytes, in two overlapping pieces where n >= 4.
void copyShort(char* out, const char* p, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else {
    for (size_t k = 0; k < n; ++k) out[k] = p[k];
  }
}

template <typename Test>
[[gnu::always_inline]] inline const char* copyPlain(const char* p, const char* end, char* out,
                                                    const Test& test) {
  // While sixteen bytes are left, the whole block is stored (out has room
  // for them) and the part past the plain run left for the caller to
  // overwrite.
  while (end - p >= 16) {
    const __m128i v = load16(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    if (const unsigned m = test(v); m != 0) return p + std::countr_zero(m);
    p += 16;
    out += 16;
  }
  const auto n = static_cast<size_t>(end - p);
  const unsigned m = (test(loadShort(p, n)) & ((1u << n) - 1)) | (1u << n);
  const auto run = static_cast<size_t>(std::countr_zero(m));
  copyShort(out, p, run);
  return p + run;
}

}  // namespace

const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set) {
  return withTest(set, [&](const auto& test) { return copyPlain(p, end, out, test); });
}

#if defined(QM_SIMD_AVX2)
namespace {

// The dense loop of Escape over 32-byte blocks, while another 32 bytes
// follow the block; the same room argument with 32 for 16. Stops at the
// first byte the caller handles, or where fewer than 64 bytes are left.
template <typename Test>
[[gnu::target("avx2")]] Escaped escapeWide(const char* p, const char* stop, char* w,
                                           const Test& narrow, const Replacement* with) {
  constexpr int G = Test::kGroups;
  __m256i ors[G == 0 ? 1 : G], eqs[G == 0 ? 1 : G];
  for (int g = 0; g < G; ++g) {
    ors[g] = _mm256_broadcastsi128_si256(narrow.ors()[g]);
    eqs[g] = _mm256_broadcastsi128_si256(narrow.eqs()[g]);
  }
  const __m256i flip = _mm256_broadcastsi128_si256(narrow.flip());
  const __m256i limit = _mm256_broadcastsi128_si256(narrow.limit());
  while (stop - p >= 64) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
    // The set's test as SetTest does it, on 32 lanes.
    __m256i hit = _mm256_setzero_si256();
    if constexpr (Test::kRanged) hit = _mm256_cmpgt_epi8(limit, _mm256_xor_si256(v, flip));
    for (int g = 0; g < G; ++g) {
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_or_si256(v, ors[g]), eqs[g]));
    }
    char* ws = w;
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)); mask != 0;
         mask &= mask - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(mask));
      const Replacement& r = with[static_cast<unsigned char>(p[i])];
      if (r.len == 0) return {p + i, ws + i};
      std::memcpy(ws + i, &r, 8);
      ws += r.len - 1;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws + i + 1),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)));
    }
    w = ws + 32;
    p += 32;
  }
  return {p, w};
}

}  // namespace
#endif

namespace {

// Most texts are short and plain (names, addresses, ids, codes), and so is
// the end of a long one. Whether a text holds a byte of the set does not
// depend on where its bytes sit in the block, so below 32 bytes the text is
// loaded as two pieces from its two ends, overlapping where needed, which
// cover it and nothing outside it: one test (two from 16 bytes up), and
// the same two pieces stored when none of its bytes is in the set. Below
// four bytes the table is quicker.
template <typename Test>
[[gnu::always_inline]] inline bool copyIfPlain(const char* p, size_t n, char* w, const ByteSet& set,
                                               const Test& test) {
  if (n >= 16) {
    const __m128i head = load16(p), tail = load16(p + n - 16);
    if ((test(head) | test(tail)) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + n - 16), tail);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    if (test(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head))) != 0) {
      return false;
    }
    std::memcpy(w, &head, 8);
    std::memcpy(w + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    const auto h = static_cast<int>(head), t = static_cast<int>(tail);
    if (test(_mm_set_epi32(t, h, t, h)) != 0) return false;
    std::memcpy(w, &head, 4);
    std::memcpy(w + n - 4, &tail, 4);
  } else {
    // Up to three bytes: by the table.
    for (size_t k = 0; k < n; ++k) {
      if (set.Has(static_cast<unsigned char>(p[k]))) return false;
    }
    for (size_t k = 0; k < n; ++k) w[k] = p[k];
  }
  return true;
}

// Escape for texts of 32 bytes or more, or shorter ones with a byte to
// escape.
// The test is made again from the set: passing the caller's by reference
// would make every call, short or not, store it to memory first.
template <typename Test>
[[gnu::noinline]] Escaped escapeLong(const char* p, const char* stop, char* w, const ByteSet& set,
                                     const Replacement* with) {
  const Test test(set);
#if defined(QM_SIMD_AVX2)
  if (stop - p >= 64 && simd::HasAVX2()) {
    const Escaped e = escapeWide(p, stop, w, test, with);
    // With 64 bytes still left, the wide loop stopped at the caller's byte;
    // otherwise the narrow loops below take the rest.
    if (stop - e.in >= 64) return e;
    p = e.in;
    w = e.out;
  }
#endif
  // While another block follows, sixteen bytes may be read after any byte
  // of this one: the block is stored, then every special byte of it is
  // served from one mask, each escape followed by a copy of the sixteen
  // bytes after it, which the next escape or the next block overwrites
  // where needed. Byte i of the block goes to ws + i, ws moving on by what
  // each escape adds. Room: the copy after byte i ends at most 16 * (longest
  // replacement - 1) + 17 bytes past where the block's output began, within
  // the room of the 32 bytes left.
  while (stop - p >= 32) {
    const __m128i v = load16(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    unsigned mask = test(v);
    if (mask == 0) {
      p += 16;
      w += 16;
      continue;
    }
    char* ws = w;
    do {
      const auto i = static_cast<unsigned>(std::countr_zero(mask));
      const Replacement& r = with[static_cast<unsigned char>(p[i])];
      if (r.len == 0) return {p + i, ws + i};  // the caller's byte: all before it is in place
      std::memcpy(ws + i, &r, 8);
      ws += r.len - 1;
      mask &= mask - 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ws + i + 1), load16(p + i + 1));
    } while (mask != 0);
    w = ws + 16;
    p += 16;
  }
  // The last bytes: taken whole when plain, else plain runs copied in one
  // step each and escapes written exactly.
  if (copyIfPlain(p, static_cast<size_t>(stop - p), w, set, test)) return {stop, w + (stop - p)};
  while (p != stop) {
    const char* const special = copyPlain(p, stop, w, test);
    w += special - p;
    p = special;
    if (p == stop) break;
    const Replacement& r = with[static_cast<unsigned char>(*p)];
    if (r.len == 0) break;
    for (uint8_t k = 0; k < r.len; ++k) *w++ = r.text[k];
    ++p;
  }
  return {p, w};
}

template <typename Test>
[[gnu::always_inline]] inline Escaped escape(const char* p, const char* stop, char* w,
                                             const ByteSet& set, const Replacement* with) {
  const Test test(set);
  if (const auto n = static_cast<size_t>(stop - p); n < 32 && copyIfPlain(p, n, w, set, test)) {
    return {stop, w + n};
  }
  return escapeLong<Test>(p, stop, w, set, with);
}

}  // namespace

Escaped Escape(const char* p, const char* stop, char* w, const ByteSet& set,
               const Replacement* with) {
  return withTest(set, [&](const auto& test) {
    return escape<std::remove_cvref_t<decltype(test)>>(p, stop, w, set, with);
  });
}

template <int Groups, bool Ranged>
Escaped EscapeShaped(const char* p, const char* stop, char* w, const ByteSet& set,
                     const Replacement* with) {
  return escape<SetTest<Groups, Ranged>>(p, stop, w, set, with);
}

#else

uint64_t Mask(const char* p, size_t n, const ByteSet& set) { return scalar::Mask(p, n, set); }
uint64_t ByteMask(const char* p, size_t n, char c) { return scalar::ByteMask(p, n, c); }
uint64_t WordMask(const char* p, size_t n) { return scalar::WordMask(p, n); }
const char* Find(const char* p, const char* end, const ByteSet& set) {
  return scalar::Find(p, end, set);
}
const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set) {
  return scalar::CopyPlain(p, end, out, set);
}
Escaped Escape(const char* p, const char* stop, char* w, const ByteSet& set,
               const Replacement* with) {
  return scalar::Escape(p, stop, w, set, with);
}
template <int Groups, bool Ranged>
Escaped EscapeShaped(const char* p, const char* stop, char* w, const ByteSet& set,
                     const Replacement* with) {
  return scalar::Escape(p, stop, w, set, with);
}
template <int Groups, bool Ranged>
uint64_t MaskShaped(const char* p, size_t n, const ByteSet& set) {
  return scalar::Mask(p, n, set);
}
template <int Groups, bool Ranged>
const char* FindShaped(const char* p, const char* end, const ByteSet& set) {
  return scalar::Find(p, end, set);
}

#endif

// Every shape a set can have: up to eight groups, with or without ranges.
#define QM_SHAPE(G, R)                                                                 \
  template uint64_t MaskShaped<G, R>(const char*, size_t, const ByteSet&);             \
  template const char* FindShaped<G, R>(const char*, const char*, const ByteSet&);     \
  template Escaped EscapeShaped<G, R>(const char*, const char*, char*, const ByteSet&, \
                                      const Replacement*);
#define QM_SHAPES(G) QM_SHAPE(G, false) QM_SHAPE(G, true)
QM_SHAPES(0)
QM_SHAPES(1)
QM_SHAPES(2)
QM_SHAPES(3)
QM_SHAPES(4)
QM_SHAPES(5)
QM_SHAPES(6)
QM_SHAPES(7)
QM_SHAPES(8)
#undef QM_SHAPES
#undef QM_SHAPE

}  // namespace quillmarsh::simd::vector
