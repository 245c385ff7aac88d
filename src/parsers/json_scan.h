// A one-pass reader for JSON text in the plain shape shippers write, for the
// parsers that read a few members of an object without building a tree:
// strings without escapes, integers and decimal fractions without exponents,
// true, false, null, and arrays and objects nested a few levels.
//
//   jsonScanner s(text);
//   std::string_view key;
//   if (s.Eat('{') && s.String(key) && s.Eat(':') ...)
//
// A read that answers false leaves the position where it was. Every read
// answers false on text outside that shape, valid JSON included
// (escapes, exponents, long numbers, invalid UTF-8, deep nesting); the caller
// then hands the text to the full decoder. What it accepts, the full decoder
// accepts and reads the same way, which is what lets the two stand in for
// each other.
//
// Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quillmarsh::parsers {

// One code point of UTF-8 at s[i]; {-1, 1} for a byte that does not start a
// well-formed sequence (overlong forms and surrogates included).
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

class jsonScanner {
 public:
  explicit jsonScanner(std::string_view s) : s_(s) {}

  // Skips JSON white space (space, tab, line feed, carriage return).
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // White space, then c (the white space stays skipped when c is absent).
  bool Eat(char c) {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // White space, then c, which is left unread.
  bool Peek(char c) {
    SkipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  // True when nothing but white space is left.
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }

  // White space, then a string without escapes; v views its content. The
  // bytes must be UTF-8 without control characters, as JSON requires.
  bool String(std::string_view& v);

  // White space, then -?(0|[1-9]\d{0,17}) not followed by a fraction or an
  // exponent; v views it as written.
  bool Integer(std::string_view& v);

  // White space, then a number: an integer as above with an optional
  // fraction of at most 32 digits. v views it as written.
  bool Number(std::string_view& v);

  // White space, then true, false or null; v views the word.
  bool Literal(std::string_view& v);

  // White space, then any value of the plain shape, objects and arrays
  // nested at most depth levels (0: scalars only); v views the value as
  // written (a string with its quotes).
  bool Value(std::string_view& v, int depth);

 private:
  size_t integerEnd(size_t i) const;

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace quillmarsh::parsers
