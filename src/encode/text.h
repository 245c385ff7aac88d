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
// Event values are mostly runs without a special byte; the scan for the
// next special byte is simd::Find, sixteen bytes at a time.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "simd/simd.h"

namespace quillmarsh::encode {

class EscapeRule {
 public:
  struct Escape {
    char byte;    // the byte as it appears in a value
    char letter;  // written after the backslash instead
  };

  consteval EscapeRule(std::initializer_list<Escape> escapes) : specials_({}) {
    char named[6] = {};
    size_t count = 0;
    if (escapes.size() == 0 || escapes.size() > 6) {
      throw "EscapeRule: between one and six special bytes";
    }
    for (const Escape& e : escapes) {
      if (e.letter == 0) throw "EscapeRule: a special byte needs a letter";
      with_[static_cast<unsigned char>(e.byte)] = {{'\\', e.letter}, 2};
      named[count++] = e.byte;
    }
    specials_ = simd::ByteSet(named, count);
  }

  // The letter that replaces c, or 0 when c is written as it is: the byte
  // after the backslash of its replacement, which a plain byte lacks.
  constexpr char Letter(char c) const { return with_[static_cast<unsigned char>(c)].text[1]; }

  // The special bytes, as the set a scan looks for.
  constexpr const simd::ByteSet& Specials() const { return specials_; }

  // "\\" and the letter for each special byte, as the escaper takes them.
  constexpr const simd::Replacement* Replacements() const { return with_.data(); }

  // The first byte in [p, end) that has a letter, or end.
  const char* FindSpecial(const char* p, const char* end) const {
    return simd::Find(p, end, specials_);
  }

 private:
  std::array<simd::Replacement, 256> with_{};
  simd::ByteSet specials_;
};

// The room WriteInt needs: the most bytes it writes ("-9223372036854775808").
inline constexpr size_t kMaxIntSize = 20;

// Writes a decimal integer at o; returns the end of what was written. o
// needs room for kMaxIntSize bytes.
inline char* WriteInt(char* o, int64_t n) { return std::to_chars(o, o + kMaxIntSize, n).ptr; }

// Writes s at o with every special byte of rule replaced by "\" and its
// letter; o needs room for 2 * s.size() bytes. Returns the end of what was
// written. Inline: most values are short and plain, taken whole by one
// vector test.
inline char* WriteEscaped(char* o, std::string_view s, const EscapeRule& rule) {
  // Every special byte has its two-byte escape, so this runs to the end.
  return simd::Escape(s.data(), s.data() + s.size(), o, rule.Specials(), rule.Replacements()).out;
}
// For a rule fixed when the program is compiled: the vector form made for
// its set is called without looking the set's shape up.
template <const EscapeRule& R>
inline char* WriteEscaped(char* o, std::string_view s) {
  return simd::Escape<R.Specials()>(s.data(), s.data() + s.size(), o, R.Replacements()).out;
}

// The event id both formats derive from an event code: every "." becomes
// "_" and the rest is escaped by rule ("." must be neither a special byte
// nor a letter of rule). Room as for WriteEscaped.
char* WriteEventID(char* o, std::string_view code, const EscapeRule& rule);
template <const EscapeRule& R>
inline char* WriteEventID(char* o, std::string_view code) {
  // Escaping neither removes nor adds a ".", so the dots are replaced in
  // what was written.
  char* const end = WriteEscaped<R>(o, code);
  std::replace(o, end, '.', '_');
  return end;
}

// Appends s with every special byte of rule replaced by "\" and its letter.
void AppendEscaped(std::string& out, std::string_view s, const EscapeRule& rule);
void AppendEventID(std::string& out, std::string_view code, const EscapeRule& rule);

// The rule the escapers above stand for, one byte at a time: each byte with
// a letter in rule becomes "\" and the letter, every other byte stays. For
// the plain forms of the encoders, and the tests that hold the fast
// escapers to it.
void AppendEscapedPlain(std::string& out, std::string_view s, const EscapeRule& rule);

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
