// The SSE2 forms of the scans in simd.h. SSE2 is part of every x86-64, so
// no processor check is needed; a build for another target gets the scalar
// forms under these names.
#include <bit>
#include <cstring>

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

// The set's tests: one compare per named byte, against the lanes the set
// holds ready, and the two ranges by their sign bits.
class SetTest {
 public:
  explicit SetTest(const ByteSet& set)
      : b0_(load16(set.lanes[0])), b1_(load16(set.lanes[1])), b2_(load16(set.lanes[2])),
        b3_(load16(set.lanes[3])), b4_(load16(set.lanes[4])), b5_(load16(set.lanes[5])),
        b6_(load16(set.lanes[6])), b7_(load16(set.lanes[7])), flip_(_mm_set1_epi8(set.flip)),
        limit_(_mm_set1_epi8(set.limit)), keep_(set.Empty() ? 0u : 0xFFFFu) {}

  unsigned operator()(__m128i v) const {
    const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(v, b0_), _mm_cmpeq_epi8(v, b1_));
    const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(v, b2_), _mm_cmpeq_epi8(v, b3_));
    const __m128i c = _mm_or_si128(_mm_cmpeq_epi8(v, b4_), _mm_cmpeq_epi8(v, b5_));
    const __m128i d = _mm_or_si128(_mm_cmpeq_epi8(v, b6_), _mm_cmpeq_epi8(v, b7_));
    const __m128i range = _mm_cmplt_epi8(_mm_xor_si128(v, flip_), limit_);
    return bitsOf(_mm_or_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), range)) &
           keep_;
  }

 private:
  __m128i b0_, b1_, b2_, b3_, b4_, b5_, b6_, b7_, flip_, limit_;
  unsigned keep_;
};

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

uint64_t Mask(const char* p, size_t n, const ByteSet& set) { return mask(p, n, SetTest(set)); }

uint64_t ByteMask(const char* p, size_t n, char c) { return mask(p, n, ByteTest{_mm_set1_epi8(c)}); }

uint64_t WordMask(const char* p, size_t n) { return mask(p, n, WordTest{}); }

const char* Find(const char* p, const char* end, const ByteSet& set) {
  const SetTest test(set);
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

[[gnu::always_inline]] inline const char* copyPlain(const char* p, const char* end, char* out,
                                                    const SetTest& test) {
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
  return copyPlain(p, end, out, SetTest(set));
}

#if defined(QM_SIMD_AVX2)
namespace {

bool hasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// SetTest over a 32-byte block.
[[gnu::target("avx2")]] inline unsigned wideTest(__m256i v, const __m256i* lanes, __m256i flip,
                                                 __m256i limit) {
  __m256i hit = _mm256_cmpgt_epi8(limit, _mm256_xor_si256(v, flip));
  for (int i = 0; i < 8; ++i) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, lanes[i]));
  return static_cast<unsigned>(_mm256_movemask_epi8(hit));
}

// The dense loop of Escape over 32-byte blocks, while another 32 bytes
// follow the block; the same room argument with 32 for 16. p moves past
// what was taken; false when a byte the caller handles was met (p is then
// at it and *w_out the output for it).
[[gnu::target("avx2")]] bool escapeWide(const char*& pos, const char* stop, char*& w_out,
                                        const ByteSet& set, const Replacement* with) {
  __m256i lanes[8];
  for (int i = 0; i < 8; ++i) lanes[i] = _mm256_broadcastsi128_si256(load16(set.lanes[i]));
  const __m256i flip = _mm256_set1_epi8(set.flip), limit = _mm256_set1_epi8(set.limit);
  const char* p = pos;
  char* w = w_out;
  bool done = true;
  while (stop - p >= 64) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
    unsigned mask = wideTest(v, lanes, flip, limit);
    char* ws = w;
    for (; mask != 0; mask &= mask - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(mask));
      const Replacement& r = with[static_cast<unsigned char>(p[i])];
      if (r.len == 0) {
        p += i;
        w = ws + i;
        done = false;
        break;
      }
      std::memcpy(ws + i, &r, 8);
      ws += r.len - 1;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws + i + 1),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)));
    }
    if (!done) break;
    w = ws + 32;
    p += 32;
  }
  pos = p;
  w_out = w;
  return done;
}

}  // namespace
#endif

namespace {

// Escape for texts of sixteen bytes or more, or shorter ones with a byte to
// escape; kept apart so that the short plain texts most calls bring take no
// more than a small frame.
[[gnu::noinline]] char* escapeLong(const char*& pos, const char* stop, char* w,
                                   const ByteSet& set, const Replacement* with) {
#if defined(QM_SIMD_AVX2)
  if (stop - pos >= 64 && !set.Empty() && hasAVX2() && !escapeWide(pos, stop, w, set, with)) {
    return w;
  }
#endif
  const SetTest test(set);
  const char* p = pos;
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
      if (r.len == 0) {  // the caller's byte: everything before it is in place
        pos = p + i;
        return ws + i;
      }
      std::memcpy(ws + i, &r, 8);
      ws += r.len - 1;
      mask &= mask - 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ws + i + 1), load16(p + i + 1));
    } while (mask != 0);
    w = ws + 16;
    p += 16;
  }
  // The last bytes: plain runs copied in one step each, escapes written
  // exactly.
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
  pos = p;
  return w;
}

}  // namespace

char* Escape(const char*& pos, const char* stop, char* w, const ByteSet& set,
             const Replacement* with) {
  // Most texts are short and plain (names, addresses, ids, codes): one or
  // two tests, the second of the last sixteen bytes (overlapping the first
  // sixteen below 32), and as many stores.
  const char* const p = pos;
  if (const auto n = static_cast<size_t>(stop - p); n < 32 && !set.Empty()) {
    auto hits = [&set](__m128i v) {
      auto lane = [&set](int i) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(set.lanes[i]));
      };
      __m128i hit =
          _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(set.flip)), _mm_set1_epi8(set.limit));
      for (int i = 0; i < 8; ++i) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lane(i)));
      return bitsOf(hit);
    };
    if (n < 16) {
      if ((hits(loadShort(p, n)) & ((1u << n) - 1)) == 0) {
        copyShort(w, p, n);
        pos = stop;
        return w + n;
      }
    } else {
      const __m128i head = load16(p), tail = load16(stop - 16);
      if ((hits(head) | hits(tail)) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), head);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + n - 16), tail);
        pos = stop;
        return w + n;
      }
    }
  }
  return escapeLong(pos, stop, w, set, with);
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
char* Escape(const char*& p, const char* stop, char* w, const ByteSet& set,
             const Replacement* with) {
  return scalar::Escape(p, stop, w, set, with);
}

#endif

}  // namespace quillmarsh::simd::vector
