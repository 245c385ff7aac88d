// Small text routines shared by every unit. All work on bytes; "space" means
// the ASCII white space characters unless a function says otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::base {

// Removes ASCII white space (space, \t, \n, \v, \f, \r) and the Unicode
// space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Removes every leading and trailing character that occurs in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);

// Inline: scanners ask these for every byte.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// to = from, for a view that does not point into to. Into a string with room
// enough this is one copy made here, without assign's overlap checks or a
// call into the library: records that are reused refill their texts so.
//
// The size handed to the operation is not used: GCC 12's library passes the
// grown capacity there, not the size asked for, when the string had to grow.
inline void CopyText(std::string& to, std::string_view from) {
  to.resize_and_overwrite(from.size(), [from](char* p, size_t) {
    if (!from.empty()) std::memcpy(p, from.data(), from.size());
    return from.size();
  });
}

std::string ToLower(std::string_view s);  // ASCII only
std::string ToUpper(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// ASCII case-insensitive substring test; true for an empty needle.
bool ContainsFold(std::string_view haystack, std::string_view needle);
// Equality with an ASCII name under Unicode simple case folding, as JSON
// keys are matched to field names and format names to "leef", "cef" and
// "ecs": ASCII letters in either case, and the two non-ASCII letters that
// fold onto ASCII ones, U+017F LONG S ("s") and U+212A KELVIN SIGN ("k").
bool EqualFoldSimple(std::string_view s, std::string_view ascii_name);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// How common each byte is in log lines, for picking the byte a search looks
// for: printable ASCII from the most to the least frequent in a mixed corpus
// of firewall, proxy, DNS, mail, audit and Windows event lines. Bytes missing
// here (controls, non-ASCII, a few rare signs) count as rarer still.
inline constexpr std::string_view kBytesByFrequency =
    "0e t1a2\"orisn4,3d=c5.8p69m7:l-><D/ufyvbECTNASgwFxIPhBRk\nLOW_UHM\\[]Gq+()Z;{}jKV@zJX?#QY$'";

struct ByteRarity {
  uint8_t rank[256];  // larger is rarer
  constexpr ByteRarity() : rank{} {
    for (uint8_t& r : rank) r = 255;
    for (size_t i = 0; i < kBytesByFrequency.size(); ++i) {
      rank[static_cast<unsigned char>(kBytesByFrequency[i])] = static_cast<uint8_t>(i);
    }
  }
};
inline constexpr ByteRarity kByteRarity;

// A needle with the two bytes a search looks at first: `anchor`, its rarest
// byte, which memchr finds, and `check`, the rarest of the others (the
// anchor again for a one-byte needle), compared before the whole needle.
// Constant needles are prepared at compile time:
//   static constexpr base::Needle kTag("DHCPACK on ");
struct Needle {
  std::string_view text;
  size_t anchor = 0;
  size_t check = 0;

  constexpr explicit Needle(std::string_view n) : text(n) {
    auto rank = [&](size_t i) { return kByteRarity.rank[static_cast<unsigned char>(n[i])]; };
    for (size_t i = 1; i < n.size(); ++i) {
      if (rank(i) > rank(anchor)) anchor = i;
    }
    check = anchor;
    for (size_t i = 0; i < n.size(); ++i) {
      if (i != anchor && (check == anchor || rank(i) > rank(check))) check = i;
    }
  }
};

// Position of the first occurrence of the needle in `haystack` at or after
// `from`, or npos: always the answer std::string_view::find gives. Quicker
// on log text, where find looks for the needle's first byte (often a common
// one such as 'e', ',' or '"') and compares at each sighting: this looks for
// the needle's rarest byte with memchr and compares only around those.
size_t Find(std::string_view haystack, const Needle& needle, size_t from = 0);
inline size_t Find(std::string_view haystack, std::string_view needle, size_t from = 0) {
  return Find(haystack, Needle(needle), from);
}
// Find(haystack, needle) != npos; true for an empty needle.
inline bool Contains(std::string_view haystack, const Needle& needle) {
  return Find(haystack, needle) != std::string_view::npos;
}
inline bool Contains(std::string_view haystack, std::string_view needle) {
  return Find(haystack, Needle(needle)) != std::string_view::npos;
}

// Find with ASCII letters compared case-insensitively: the position of the
// first occurrence in `haystack` of any spelling of the needle that differs
// only in the case of ASCII letters. The needle must hold no upper-case ASCII
// letter (its letters are the lower-case forms looked for).
size_t FindFold(std::string_view haystack, const Needle& needle, size_t from = 0);

// Splits at every occurrence of sep (sep non-empty); n pieces for n-1 seps.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Splits around runs of ASCII white space; no empty pieces.
std::vector<std::string_view> Fields(std::string_view s);
// Splits at the first sep: {before, after, found}.
struct Cut {
  std::string_view before, after;
  bool found = false;
};
Cut CutAt(std::string_view s, std::string_view sep);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Strict base-10 integer: optional sign, digits only, no overflow.
[[nodiscard]] std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace quillmarsh::base
