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
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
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
#include "simd/simd.h"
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
[[nodiscard]] base::Result<EventPtr> ParseUnknown(const syslog::Message& msg, base::Time ingested,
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
[[nodiscard]] bool splitPlainComma(std::string_view text, std::vector<std::string_view>& out,
                                   size_t max_fields = static_cast<size_t>(-1));

// base::TrimSpace for the fields of a record: one that starts and ends with
// a visible ASCII byte has nothing to trim, which spares nearly every field
// the Unicode-aware trim.
inline std::string_view trimField(std::string_view f) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (f.empty() || (visible(f.front()) && visible(f.back()))) return f;
  return base::TrimSpace(f);
}

// Sets the observer's three texts in place: a reused event keeps their
// room, where assigning a new ObserverInfo built three texts (one of them
// long enough to need an allocation) and moved them in.
inline void setObserver(model::Event& ev, std::string_view vendor, std::string_view product,
                        std::string_view type) {
  ev.Observer.Vendor = vendor;
  ev.Observer.Product = product;
  ev.Observer.Type = type;
}

// Sets the categories in place: a reused event keeps the room of its list
// and of its texts, where assigning a braced list built new texts first.
inline void setCategory(model::Event& ev, std::initializer_list<std::string_view> names) {
  ev.Category.resize(names.size());
  size_t k = 0;
  for (std::string_view name : names) ev.Category[k++] = name;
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

// One field of a hand matcher, as (X+)lit reads it: a nonempty run of pred
// bytes from i, followed by lit (an empty lit asks for nothing after it).
// On success the run goes to field and i moves past lit; on failure i and
// field are unspecified.
template <typename Pred>
bool Field(std::string_view s, size_t& i, Pred pred, std::string_view lit,
           std::string_view& field) {
  const size_t e = RunEnd(s, i, pred);
  if (e == i || !At(s, e, lit)) return false;
  field = s.substr(i, e - i);
  i = e + lit.size();
  return true;
}

// The same for ([^c]+)lit, where the field ends at the next c that stop
// finds.
inline bool FieldTo(std::string_view s, size_t& i, ForwardFind& stop, std::string_view lit,
                    std::string_view& field) {
  const size_t e = stop.From(i);
  if (e == std::string_view::npos || e == i || !At(s, e, lit)) return false;
  field = s.substr(i, e - i);
  i = e + lit.size();
  return true;
}

// Offsets of the first \s byte, the first byte outside \w and the first
// byte c among the 16 at p, or 16 when there is none. The caller makes sure
// all 16 bytes lie inside its text.
inline constexpr simd::ByteSet kSpaceSet({' ', '\t', '\n', '\f', '\r'});
// base::IsAsciiSpace: \s and \v.
inline constexpr simd::ByteSet kAsciiSpaceSet({' ', '\t', '\n', '\v', '\f', '\r'});
inline unsigned FirstOf16(uint64_t bits) {
  return static_cast<unsigned>(std::countr_zero(bits | 0x10000u));
}
inline unsigned FirstSpace16(const char* p) { return FirstOf16(simd::Mask<kSpaceSet>(p, 16)); }
inline unsigned FirstAsciiSpace16(const char* p) {
  return FirstOf16(simd::Mask<kAsciiSpaceSet>(p, 16));
}
inline unsigned FirstNonWord16(const char* p) { return FirstOf16(~simd::WordMask(p, 16)); }
inline unsigned FirstByte16(const char* p, char c) { return FirstOf16(simd::ByteMask(p, 16, c)); }

// RunEnd for the runs a key=value record is made of, 16 bytes a step: keys
// and values are mostly a few to a few dozen bytes, so one probe usually
// settles a run that a byte loop would walk through one by one.
template <unsigned (*First)(const char*), typename Pred>
size_t BlockRunEnd(std::string_view s, size_t i, Pred pred) {
  while (s.size() - i >= 16) {
    const unsigned k = First(s.data() + i);
    i += k;
    if (k < 16) return i;
  }
  return RunEnd(s, i, pred);
}
inline size_t WordEnd(std::string_view s, size_t i) {
  return BlockRunEnd<FirstNonWord16>(s, i, IsWord);
}
inline size_t NonSpaceEnd(std::string_view s, size_t i) {
  return BlockRunEnd<FirstSpace16>(s, i, NotSpace);
}

// memcmp(a, b, n) == 0 for the short names parsers compare (tags, ids),
// done in place: a library call costs more than such a comparison. Reads
// only the n bytes of each side.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto load4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) {
      if (load8(a + k) != load8(b + k)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// s.find(c, i), with a short distance settled without a call.
inline size_t FindByte(std::string_view s, size_t i, char c) {
  if (s.size() - i >= 16) {
    const unsigned k = FirstByte16(s.data() + i, c);
    if (k < 16) return i + k;
    i += 16;
  }
  return s.find(c, i);
}

// The 16 bytes at p, asked for masks of the bytes of a kind: bit k stands
// for byte k. The caller makes sure all 16 bytes lie inside its text; a
// default block is 16 NULs.
inline constexpr char kNulBlock[16] = {};
class Block16 {
 public:
  Block16() = default;
  explicit Block16(const char* p) : p_(p) {}
  unsigned NonWord() const { return static_cast<unsigned>(~simd::WordMask(p_, 16) & 0xFFFFu); }
  unsigned Space() const { return static_cast<unsigned>(simd::Mask<kSpaceSet>(p_, 16)); }
  unsigned Byte(char b) const { return static_cast<unsigned>(simd::ByteMask(p_, 16, b)); }

 private:
  const char* p_ = kNulBlock;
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
//
// One probe of the 16 bytes at a pair's start gives the end of its key
// and, for the short pairs records are mostly made of, the end of its value
// too; only runs past those 16 bytes take more probes. The single bytes
// between pairs are read one by one, as building masks over bytes that a
// quoted value's search skips anyway costs more than it saves.
template <typename Fn>
void scanKeyValues(std::string_view text, Fn&& fn) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (!scan::IsWord(text[i])) {
      ++i;
      continue;
    }
    const size_t key_start = i;
    // The masks cover [key_start, window_end); an empty window near the
    // end of the text, where 16 bytes are not there to read.
    scan::Block16 block;
    size_t window_end = key_start;
    if (n - i >= 16) {
      block = scan::Block16(text.data() + i);
      window_end = i + 16;
      // Bit 0 is clear: text[i] is a word byte.
      const unsigned nonword = block.NonWord();
      i = nonword != 0 ? i + static_cast<size_t>(std::countr_zero(nonword))
                       : scan::WordEnd(text, window_end);
    } else {
      // text[i] is a word byte: the search starts past it, so every turn
      // moves on.
      i = scan::WordEnd(text, i + 1);
    }
    // Every later start inside this run ends at the same byte, so a failed
    // run is skipped whole.
    if (i >= n || text[i] != '=') continue;
    const size_t value_start = i + 1;
    if (value_start >= n || scan::IsSpace(text[value_start])) {
      i = value_start;
      continue;
    }
    // The first byte from `from` on with a bit in mask, else what rest
    // finds from the end of the window on.
    auto next = [&](auto mask, size_t from, auto rest) -> size_t {
      if (from < window_end) {
        const unsigned bits = mask() >> (from - key_start);
        if (bits != 0) return from + static_cast<size_t>(std::countr_zero(bits));
        from = window_end;
      }
      return rest(from);
    };
    size_t value_end = npos;
    if (text[value_start] == '"') {
      const size_t close = next([&block] { return block.Byte('"'); }, value_start + 1,
                                [text](size_t from) { return scan::FindByte(text, from, '"'); });
      if (close != npos) value_end = close + 1;
    }
    if (value_end == npos) {
      value_end = next([&block] { return block.Space(); }, value_start + 1,
                       [text](size_t from) { return scan::NonSpaceEnd(text, from); });
    }
    fn(text.substr(key_start, i - key_start), text.substr(value_start, value_end - value_start));
    i = value_end;
  }
}

}  // namespace quillmarsh::parsers
