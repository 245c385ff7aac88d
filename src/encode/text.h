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
// Event values are mostly long runs without a special byte, so the scan
// tests sixteen bytes at a time (with SSE2; eight elsewhere) and copies each
// clean run with one append.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quillmarsh::encode {

class EscapeRule {
 public:
  struct Escape {
    char byte;    // the byte as it appears in a value
    char letter;  // written after the backslash instead
  };

  consteval EscapeRule(std::initializer_list<Escape> escapes) {
    if (escapes.size() == 0 || escapes.size() > splats_.size()) {
      throw "EscapeRule: between one and six special bytes";
    }
    for (const Escape& e : escapes) letters_[static_cast<unsigned char>(e.byte)] = e.letter;
    // Unused places repeat the first byte, so that every place can always be
    // compared and the scan needs no count.
    size_t k = 0;
    for (const Escape& e : escapes) splats_[k++].fill(e.byte);
    for (; k < splats_.size(); ++k) splats_[k].fill(escapes.begin()->byte);
  }

  // The letter that replaces c, or 0 when c is written as it is.
  char Letter(char c) const { return letters_[static_cast<unsigned char>(c)]; }

  // The first byte in [p, end) that has a letter, or end.
  const char* FindSpecial(const char* p, const char* end) const;

 private:
  std::array<char, 256> letters_{};
  // Each byte that has a letter, sixteen times over: ready to be compared
  // with sixteen bytes of a value in one instruction.
  alignas(16) std::array<std::array<char, 16>, 6> splats_{};
};

// Appends s with every special byte of rule replaced by "\" and its letter.
void AppendEscaped(std::string& out, std::string_view s, const EscapeRule& rule);

// The event id both formats derive from an event code: every "." becomes
// "_" and the rest is escaped by rule ("." must be neither a special byte
// nor a letter of rule).
void AppendEventID(std::string& out, std::string_view code, const EscapeRule& rule);

// Appends a decimal integer.
void AppendInt(std::string& out, int64_t n);

// Makes room for n more bytes in one step, so that writing a record does not
// grow the buffer several times over. Capacity at least doubles, so a caller
// appending many records into one buffer still sees amortised growth.
void Reserve(std::string& out, size_t n);

}  // namespace quillmarsh::encode
