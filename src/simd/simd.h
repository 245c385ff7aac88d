// Byte scans sixteen bytes at a time, for the loops that walk long texts
// (JSON string escaping, the LEEF and CEF escapes, the key=value and CSV
// scanners). The other units ask it for bit masks or for the first byte of a
// set, through the plain declarations below, and include no intrinsics.
// Two loops keep vector code of their own because it is fused with their
// logic and measured slower through this unit: the classifier's anchor
// letter scan and the Windows event XML reader. Each has its byte loop
// beside it, which a test holds it against and QM_SIMD=off runs.
//
//   static constexpr simd::ByteSet kStops({',', '"'});
//   uint64_t m = simd::Mask(p, n, kStops);     // bit k: p[k] is a stop (n <= 64)
//   const char* q = simd::Find(p, end, kStops); // the first stop, or end
//   q = simd::Find<kStops>(p, end);              // the same, for a fixed set
//
// The vector forms are made for each shape of set (how many compares its
// bytes take, whether it has ranges); the forms with the set as a template
// argument call the one for their set's shape directly, which the callers
// that scan every field of a line use.
//
// Every routine has a scalar form in simd::scalar, the rule it stands for,
// and the vector form in simd::vector; tests hold the two against each other.
// The unprefixed routines take the vector form unless the environment names
// QM_SIMD=off when the program starts (read once), which runs every caller on
// the scalar forms: the test suite runs once more so, to show that the
// answers do not depend on the vector code.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace quillmarsh::simd {

// A set of bytes a scan looks for: up to eight bytes named one by one, and
// optionally every control byte (0x00 to 0x1F) and every byte from 0x80 up.
// Made once, at compile time, for each set a caller scans for: the scalar
// form reads its table, the vector form its ready-made lanes. Some 560
// bytes: keep sets static (a constexpr local that is not static is built
// on the stack at every call).
struct ByteSet {
  char bytes[8] = {};
  uint8_t count = 0;
  bool controls = false;
  bool high = false;
  bool table[256] = {};  // table[c]: c is in the set
  // For the vector form, which tests a block against each group of named
  // bytes with one compare and against the ranges with one more. A group is
  // one byte, or two that differ in a single bit: c is in group g when
  // (c | lanes[g][0]) == lanes[g][1], the first lane holding that bit (or
  // nothing) and the second the byte with it set. Named bytes the ranges
  // already hold need no group. The ranges: (c ^ flip) < limit, signed.
  uint8_t groups = 0;
  alignas(16) char lanes[8][2][16] = {};
  alignas(16) char flip[16] = {};
  alignas(16) char limit[16] = {};

  constexpr ByteSet(std::initializer_list<char> list, bool with_controls = false,
                    bool with_high = false)
      : ByteSet(list.begin(), list.size(), with_controls, with_high) {}

  constexpr ByteSet(const char* named, size_t n, bool with_controls = false,
                    bool with_high = false)
      : controls(with_controls), high(with_high) {
    for (const char* const end = named + n; named != end; ++named) {
      const char c = *named;
      if (count == sizeof bytes) throw "ByteSet: at most eight bytes";
      bytes[count++] = c;
      table[static_cast<unsigned char>(c)] = true;
    }
    for (int c = 0; c < 0x20; ++c) table[c] = table[c] || controls;
    for (int c = 0x80; c < 0x100; ++c) table[c] = table[c] || high;
    // The groups, pairing each byte with the first later one a bit apart;
    // a byte named twice, or held by a range, is skipped.
    bool grouped[8] = {};
    for (size_t i = 0; i < count; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      const bool in_range = (controls && c < 0x20) || (high && c >= 0x80);
      for (size_t j = 0; j < i && !in_range && !grouped[i]; ++j) {
        grouped[i] = bytes[j] == bytes[i];
      }
      if (in_range || grouped[i]) continue;
      grouped[i] = true;
      unsigned char bit = 0;
      for (size_t j = i + 1; j < count && bit == 0; ++j) {
        const auto d = static_cast<unsigned char>(bytes[j]);
        const auto diff = static_cast<unsigned char>(c ^ d);
        const bool d_in_range = (controls && d < 0x20) || (high && d >= 0x80);
        if (!grouped[j] && !d_in_range && diff != 0 && (diff & (diff - 1)) == 0) {
          bit = diff;
          grouped[j] = true;
        }
      }
      for (int k = 0; k < 16; ++k) {
        lanes[groups][0][k] = static_cast<char>(bit);
        lanes[groups][1][k] = static_cast<char>(c | bit);
      }
      ++groups;
    }
    // Signed: c < 0x20 holds the control bytes and, being negative, every
    // byte from 0x80 up; flipping the top bit first leaves only the control
    // bytes below 0xA0; nothing is below -128, the limit of no range.
    const char f = controls && !high ? static_cast<char>(0x80) : 0;
    const char l =
        controls ? (high ? 0x20 : static_cast<char>(0xA0)) : (high ? 0 : static_cast<char>(0x80));
    for (int k = 0; k < 16; ++k) {
      flip[k] = f;
      limit[k] = l;
    }
  }

  constexpr bool Has(unsigned char c) const { return table[c]; }
  constexpr bool Empty() const { return count == 0 && !controls && !high; }
  constexpr bool Ranged() const { return controls || high; }
};

// What an escaper writes for a byte of its set: up to seven bytes, padded
// so that it can be stored with one eight-byte write; len 0 marks a byte the
// caller handles itself (a UTF-8 sequence, say).
struct Replacement {
  char text[7] = {};
  uint8_t len = 0;
};

// A word byte, RE2's \w: [0-9A-Za-z_].
constexpr bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

namespace detail {
// Set false before main when QM_SIMD=off; read by every call below.
extern bool vector_on;
}  // namespace detail

// Whether the vector forms are in use: true unless QM_SIMD=off was set when
// the program started, or the build has no vector forms.
inline bool Enabled() { return detail::vector_on; }

// Whether the processor runs AVX2 code (asked once). Loops with a 32-byte
// form compile it for that target alone and take it only where this holds.
bool HasAVX2();

// Bit k set when byte p[k] (k < n, n <= 64) is in set; the bits from n up
// are clear. Reads exactly the n bytes at p.
uint64_t Mask(const char* p, size_t n, const ByteSet& set);
// Bit k set when p[k] == c; as Mask otherwise.
uint64_t ByteMask(const char* p, size_t n, char c);
// Bit k set when p[k] is a word byte; as Mask otherwise.
uint64_t WordMask(const char* p, size_t n);
// The first byte in [p, end) that is in set, or end.
const char* Find(const char* p, const char* end, const ByteSet& set);
// Find, copying the bytes before the one found to out. out needs room for
// end - p bytes; bytes past the copied run within that room may be
// overwritten. Escapers copy a plain run and find its end in one pass.
const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set);

// Where an escape stopped reading (stop, or a byte the caller handles) and
// the end of what it wrote.
struct Escaped {
  const char* in;
  char* out;
};

// Copies [p, stop) to w with every byte of set replaced by with[byte],
// until stop or a byte of set whose replacement is empty. Every byte of set
// that has a replacement must have one of at least two bytes. w needs room
// for (stop - p) times the longest replacement plus eight bytes; bytes past
// the end written within that room may be overwritten.
Escaped Escape(const char* p, const char* stop, char* w, const ByteSet& set,
               const Replacement* with);

namespace scalar {
uint64_t Mask(const char* p, size_t n, const ByteSet& set);
uint64_t ByteMask(const char* p, size_t n, char c);
uint64_t WordMask(const char* p, size_t n);
const char* Find(const char* p, const char* end, const ByteSet& set);
const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set);
Escaped Escape(const char* p, const char* stop, char* w, const ByteSet& set,
               const Replacement* with);
}  // namespace scalar

// The vector forms (SSE2 on x86-64; the scalar forms where the build has no
// vector unit).
namespace vector {
uint64_t Mask(const char* p, size_t n, const ByteSet& set);
uint64_t ByteMask(const char* p, size_t n, char c);
uint64_t WordMask(const char* p, size_t n);
const char* Find(const char* p, const char* end, const ByteSet& set);
const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set);
Escaped Escape(const char* p, const char* stop, char* w, const ByteSet& set,
               const Replacement* with);
// The forms made for one shape of set, its number of groups and whether it
// has ranges (set.groups, set.Ranged()); made for every shape.
template <int Groups, bool Ranged>
uint64_t MaskShaped(const char* p, size_t n, const ByteSet& set);
template <int Groups, bool Ranged>
const char* FindShaped(const char* p, const char* end, const ByteSet& set);
template <int Groups, bool Ranged>
Escaped EscapeShaped(const char* p, const char* stop, char* w, const ByteSet& set,
                     const Replacement* with);
}  // namespace vector

inline uint64_t Mask(const char* p, size_t n, const ByteSet& set) {
  return Enabled() ? vector::Mask(p, n, set) : scalar::Mask(p, n, set);
}
inline uint64_t ByteMask(const char* p, size_t n, char c) {
  return Enabled() ? vector::ByteMask(p, n, c) : scalar::ByteMask(p, n, c);
}
inline uint64_t WordMask(const char* p, size_t n) {
  return Enabled() ? vector::WordMask(p, n) : scalar::WordMask(p, n);
}
inline const char* Find(const char* p, const char* end, const ByteSet& set) {
  return Enabled() ? vector::Find(p, end, set) : scalar::Find(p, end, set);
}
inline const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set) {
  return Enabled() ? vector::CopyPlain(p, end, out, set) : scalar::CopyPlain(p, end, out, set);
}
inline Escaped Escape(const char* p, const char* stop, char* w, const ByteSet& set,
                      const Replacement* with) {
  return Enabled() ? vector::Escape(p, stop, w, set, with) : scalar::Escape(p, stop, w, set, with);
}
// The same for a set fixed when the program is compiled: the call goes
// straight to the vector form made for the set's shape, which saves
// looking it up in the calls the parsers and escapers make for every
// field, most of them over a few bytes.
template <const ByteSet& Set>
inline uint64_t Mask(const char* p, size_t n) {
  return Enabled() ? vector::MaskShaped<Set.groups, Set.Ranged()>(p, n, Set)
                   : scalar::Mask(p, n, Set);
}
template <const ByteSet& Set>
inline const char* Find(const char* p, const char* end) {
  return Enabled() ? vector::FindShaped<Set.groups, Set.Ranged()>(p, end, Set)
                   : scalar::Find(p, end, Set);
}
template <const ByteSet& Set>
inline Escaped Escape(const char* p, const char* stop, char* w, const Replacement* with) {
  return Enabled() ? vector::EscapeShaped<Set.groups, Set.Ranged()>(p, stop, w, Set, with)
                   : scalar::Escape(p, stop, w, Set, with);
}

}  // namespace quillmarsh::simd
