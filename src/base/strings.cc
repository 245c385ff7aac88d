#include "base/strings.h"

#include <cstring>

#include <algorithm>
#include <charconv>

namespace quillmarsh::base {
namespace {

// Byte length of a Unicode space character that starts s, or 0.
size_t UnicodeSpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (IsAsciiSpace(s[0])) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Byte length of a Unicode space character that ends s, or 0.
size_t UnicodeSpaceBefore(std::string_view s) {
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= len && UnicodeSpaceAt(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace


std::string_view TrimLeftSpace(std::string_view s) {
  while (size_t n = UnicodeSpaceAt(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (size_t n = UnicodeSpaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts start and end with an ASCII byte that is no space; then there
  // is nothing to trim, since every other space is a sequence of bytes from
  // 0x80 up. Every line and body is trimmed, most of them twice.
  auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !IsAsciiSpace(c); };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return TrimRightSpace(TrimLeftSpace(s));
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  // FindFold looks for the needle's rarest byte in both spellings with
  // memchr and compares only around those; it wants the needle in lower
  // case. The redaction check runs this on every message.
  if (std::none_of(needle.begin(), needle.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return FindFold(haystack, Needle(needle)) != std::string_view::npos;
  }
  const std::string lowered = ToLower(needle);
  return FindFold(haystack, Needle(lowered)) != std::string_view::npos;
}

size_t Find(std::string_view h, const Needle& needle, size_t from) {
  const std::string_view n = needle.text;
  if (from > h.size() || n.size() > h.size() - from) return std::string_view::npos;
  if (n.empty()) return from;
  const size_t at = needle.anchor;
  const char anchor = n[at];
  // The anchor of a match starting at i sits at i + at; the last start that
  // leaves room for the needle bounds the bytes memchr has to look at.
  const char* p = h.data() + from + at;
  const char* const last = h.data() + (h.size() - n.size()) + at;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, anchor, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) break;
    const char* const start = p - at;
    if (start[needle.check] == n[needle.check] && std::memcmp(start, n.data(), n.size()) == 0) {
      return static_cast<size_t>(start - h.data());
    }
    ++p;
  }
  return std::string_view::npos;
}

namespace {

// The needle's bytes at `start`, ASCII letters of the text folded to lower
// case (the needle holds lower-case letters only).
bool EqualsLowered(const char* start, std::string_view n) {
  for (size_t i = 0; i < n.size(); ++i) {
    if (Lower(start[i]) != n[i]) return false;
  }
  return true;
}

}  // namespace

size_t FindFold(std::string_view h, const Needle& needle, size_t from) {
  const std::string_view n = needle.text;
  if (from > h.size() || n.size() > h.size() - from) return std::string_view::npos;
  if (n.empty()) return from;
  const size_t at = needle.anchor;
  const char anchor = n[at];
  const char check = n[needle.check];
  const char* const p = h.data() + from + at;
  const char* const last = h.data() + (h.size() - n.size()) + at;
  auto try_at = [&](const char* a) {
    const char* const start = a - at;
    return Lower(start[needle.check]) == check && EqualsLowered(start, n);
  };
  // The next sighting of the anchor at or after q, in one spelling.
  auto next = [last](const char* q, char c) -> const char* {
    if (q > last) return nullptr;
    return static_cast<const char*>(std::memchr(q, c, static_cast<size_t>(last - q) + 1));
  };
  // A letter anchor has two spellings; memchr follows each, and the earlier
  // sighting is tried first. The anchor is the needle's rarest byte, so two
  // quick passes cost less than one that tests both spellings bytewise.
  const bool letter = anchor >= 'a' && anchor <= 'z';
  const char other = letter ? static_cast<char>(anchor - ('a' - 'A')) : anchor;
  const char* lo = next(p, anchor);
  const char* up = letter ? next(p, other) : nullptr;
  while (lo != nullptr || up != nullptr) {
    const char* const q = (up == nullptr || (lo != nullptr && lo < up)) ? lo : up;
    if (try_at(q)) return static_cast<size_t>(q - at - h.data());
    if (q == lo) {
      lo = next(q + 1, anchor);
    } else {
      up = next(q + 1, other);
    }
  }
  return std::string_view::npos;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Cut CutAt(std::string_view s, std::string_view sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Folds one character for EqualFoldSimple; returns the folded byte and how
// many input bytes it took.
std::pair<char, size_t> foldAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 'A' && c <= 'Z') return {static_cast<char>(c + 32), 1};
  // U+017F LATIN SMALL LETTER LONG S folds to "s"; U+212A KELVIN SIGN to "k".
  if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
    return {'s', 2};
  }
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    return {'k', 3};
  }
  return {static_cast<char>(c), 1};
}

}  // namespace

bool EqualFoldSimple(std::string_view s, std::string_view ascii_name) {
  size_t i = 0, j = 0;
  while (i < s.size() && j < ascii_name.size()) {
    auto [a, na] = foldAt(s, i);
    auto [b, nb] = foldAt(ascii_name, j);
    if (a != b) return false;
    i += na;
    j += nb;
  }
  return i == s.size() && j == ascii_name.size();
}

}  // namespace quillmarsh::base
