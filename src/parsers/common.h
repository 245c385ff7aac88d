// What every source parser shares: the Parser function type, the base event
// most parsers start from, the fallback parser, and small text routines.
//
//   auto ev = parsers::baseEvent(msg, ingested, peer);
//   ev->SetSourceIdentity("unknown", "unknown.syslog", "", "Unknown", "syslog", "syslog", "...");
//
// Thread-safe: parsers read only the message and shared immutable state, and
// write only the event they create.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::parsers {

using EventPtr = std::unique_ptr<model::Event>;

// Every parser: the parsed message (read only), when the line was received,
// and the sending peer's address. Returns a new event owned by the caller.
using Parser = base::Result<EventPtr> (*)(const syslog::Message& msg, base::Time ingested,
                                          std::string_view peerIP);

// A new event filled from the message: Created, Ingested, Message, Raw,
// SyslogPRI, Host.Name (the peer when the header has no host) and
// Process.Name. Identity, category, action, outcome and observer are the
// parser's to set.
EventPtr baseEvent(const syslog::Message& msg, base::Time ingested, std::string_view peerIP);

// The fallback parser for lines no other parser claims.
base::Result<EventPtr> ParseUnknown(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP);

// key=value pairs of a body: (\w+)=("[^"]*"|\S+), later keys overwrite.
// Each value as genericKVValue gives it.
std::map<std::string, std::string> parseGenericKV(std::string_view body);

// A raw key=value value as the generic records keep it: white space, then
// quotes, trimmed from both ends.
std::string_view genericKVValue(std::string_view raw);

// Splits at the last ':'; no ':' gives the whole text and an empty port.
std::pair<std::string, std::string> splitHostPort(std::string_view text);

// The first record of a lenient CSV text, every field trimmed.
std::vector<std::string> splitComma(std::string_view text);

// splitComma's fields as views into text, for a text without double quotes,
// carriage returns or line feeds: then every field is simply the trimmed run
// between commas. False (out left empty) for any other text, which needs
// splitComma. Spares a line of sixty fields as many string copies.
//
// With max_fields, at most that many fields are read, and only the part of
// the text they span must be plain: the fields of a record before its first
// quote or line break are the same whatever follows.
bool splitPlainComma(std::string_view text, std::vector<std::string_view>& out,
                     size_t max_fields = static_cast<size_t>(-1));

// base::TrimSpace for the fields of a record: one that starts and ends with
// a visible ASCII byte has nothing to trim, which spares nearly every field
// the Unicode-aware trim.
inline std::string_view trimField(std::string_view f) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (f.empty() || (visible(f.front()) && visible(f.back()))) return f;
  return base::TrimSpace(f);
}

// Leading decimal digits as a number; anything else gives 0.
int64_t atoi(std::string_view text);

// Writes a label only when the value is not empty, as labels are throughout.
inline void setLabel(model::Event& ev, std::string_view key, std::string_view value) {
  if (!value.empty()) model::PutLabel(ev.Labels, key, value);
}

// Building blocks for the hand matchers that stand in for fixed expressions
// in the parsers. Each matcher gives exactly the verdict and submatches RE2
// would (byte mode, leftmost-first); these are RE2's classes \s, \w and \d.
// Matching by hand matters because submatches force RE2 onto its slow
// engines, and the expressions ran on every line of their source.
namespace scan {

// One table lookup per byte: the scanners below test every byte of a line.
inline constexpr uint8_t kSpaceBit = 1, kWordBit = 2;
inline constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = kSpaceBit;
  for (int c = 0; c < 256; ++c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
      t[c] = kWordBit;
    }
  }
  return t;
}();
inline bool IsSpace(char c) { return kByteClass[static_cast<uint8_t>(c)] & kSpaceBit; }
inline bool NotSpace(char c) { return !IsSpace(c); }
inline bool IsWord(char c) { return kByteClass[static_cast<uint8_t>(c)] & kWordBit; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of bytes from i on that satisfy pred.
template <typename Pred>
size_t RunEnd(std::string_view s, size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// True when lit occurs at i (i may lie past the end).
inline bool At(std::string_view s, size_t i, std::string_view lit) {
  return i <= s.size() && s.substr(i).starts_with(lit);
}

// Calls try_at(pos) for each occurrence of lit, left to right, until one
// returns true; that is the leftmost match of an expression starting with lit.
template <typename Fn>
bool EachOccurrence(std::string_view s, std::string_view lit, Fn&& try_at) {
  for (size_t p = s.find(lit); p != std::string_view::npos; p = s.find(lit, p + 1)) {
    if (try_at(p)) return true;
  }
  return false;
}

// s.find(c, i) for a caller whose attempts mostly ask from growing
// positions: it remembers the last hit, so failed attempts that all run to
// the same byte (a [^)]+ over a long line) search for it once, keeping a
// matcher linear like the expression it replaces.
class ForwardFind {
 public:
  ForwardFind(std::string_view s, char c) : s_(s), c_(c) {}
  size_t From(size_t i) {
    if (!valid_ || i < from_ || (hit_ != std::string_view::npos && i > hit_)) {
      hit_ = s_.find(c_, i);
      from_ = i;
      valid_ = true;
    }
    return hit_;
  }

 private:
  std::string_view s_;
  char c_;
  bool valid_ = false;
  size_t from_ = 0, hit_ = 0;
};

}  // namespace scan

// Calls fn(key, value) for exactly the matches that repeated searches with
// the expression (\w+)=("[^"]*"|\S+) find, left to right, the value as
// matched (quotes included). A hand scanner rather than the expression: a
// key=value record holds dozens of pairs, and one search with submatches per
// pair was most of the cost of such a line. Leftmost-first: a pair starts at
// the first word run that is followed by "=" and a value; the value is the
// quoted alternative when a closing quote exists, else the run of non-space
// bytes (\s being space, \t, \n, \f and \r).
template <typename Fn>
void scanKeyValues(std::string_view text, Fn&& fn) {
  const auto word = scan::IsWord;
  const auto space = scan::IsSpace;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (!word(text[i])) {
      ++i;
      continue;
    }
    const size_t key_start = i;
    while (i < n && word(text[i])) ++i;
    // Every later start inside this run ends at the same byte, so a failed
    // run is skipped whole.
    if (i >= n || text[i] != '=') continue;
    const size_t value_start = i + 1;
    if (value_start >= n || space(text[value_start])) {
      i = value_start;
      continue;
    }
    size_t value_end = std::string_view::npos;
    if (text[value_start] == '"') {
      const size_t close = text.find('"', value_start + 1);
      if (close != std::string_view::npos) value_end = close + 1;
    }
    if (value_end == std::string_view::npos) {
      value_end = value_start;
      while (value_end < n && !space(text[value_end])) ++value_end;
    }
    fn(text.substr(key_start, i - key_start), text.substr(value_start, value_end - value_start));
    i = value_end;
  }
}

}  // namespace quillmarsh::parsers
