// Byte scans sixteen bytes at a time, for the loops that walk long texts
// (JSON string escaping, the LEEF and CEF escapes, the key=value and CSV
// scanners). This is the only unit that holds vector intrinsics; everything
// else asks it for bit masks or for the first byte of a set, through the
// plain declarations below.
//
//   static constexpr simd::ByteSet kStops({',', '"'});
//   uint64_t m = simd::Mask(p, n, kStops);     // bit k: p[k] is a stop (n <= 64)
//   const char* q = simd::Find(p, end, kStops); // the first stop, or end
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
// form reads its table, the vector form its ready-made lanes. Some 400
// bytes: keep sets static (a constexpr local that is not static is built
// on the stack at every call).
struct ByteSet {
  char bytes[8] = {};
  uint8_t count = 0;
  bool controls = false;
  bool high = false;
  bool table[256] = {};  // table[c]: c is in the set
  // For the vector form: eight lanes of named bytes (the first one repeated
  // where fewer are named), and one signed compare for the ranges:
  // (c ^ flip) < limit.
  alignas(16) char lanes[8][16] = {};
  char flip = 0;
  char limit = 0;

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
    // A set with no named byte repeats a byte its ranges hold; an empty
    // set is told apart by Empty().
    const char pad = count != 0 ? bytes[0] : controls ? '\0' : static_cast<char>(0x80);
    for (size_t i = 0; i < 8; ++i) {
      for (char& lane : lanes[i]) lane = i < count ? bytes[i] : pad;
    }
    // Signed: c < 0x20 holds the control bytes and, being negative, every
    // byte from 0x80 up; flipping the top bit first leaves only the control
    // bytes below 0xA0; nothing is below -128.
    if (controls && high) {
      limit = 0x20;
    } else if (controls) {
      flip = static_cast<char>(0x80);
      limit = static_cast<char>(0xA0);
    } else if (high) {
      limit = 0;
    } else {
      limit = static_cast<char>(0x80);
    }
  }

  constexpr bool Has(unsigned char c) const { return table[c]; }
  constexpr bool Empty() const { return count == 0 && !controls && !high; }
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

// Copies [p, stop) to w with every byte of set replaced by with[byte],
// until stop or a byte of set whose replacement is empty; p is left there
// and the end of what was written returned. Every byte of set that has a
// replacement must have one of at least two bytes. w needs room for
// (stop - p) times the longest replacement plus eight bytes; bytes past the
// returned end within that room may be overwritten.
char* Escape(const char*& p, const char* stop, char* w, const ByteSet& set,
             const Replacement* with);

namespace scalar {
uint64_t Mask(const char* p, size_t n, const ByteSet& set);
uint64_t ByteMask(const char* p, size_t n, char c);
uint64_t WordMask(const char* p, size_t n);
const char* Find(const char* p, const char* end, const ByteSet& set);
const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set);
char* Escape(const char*& p, const char* stop, char* w, const ByteSet& set,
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
char* Escape(const char*& p, const char* stop, char* w, const ByteSet& set,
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
inline char* Escape(const char*& p, const char* stop, char* w, const ByteSet& set,
                    const Replacement* with) {
  return Enabled() ? vector::Escape(p, stop, w, set, with) : scalar::Escape(p, stop, w, set, with);
}

}  // namespace quillmarsh::simd
