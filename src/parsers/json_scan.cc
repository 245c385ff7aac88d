/*
 * Reads JSON values in place: each reader skips leading space, checks the value at the cursor,
 * returns a view of its source bytes and moves the cursor past it. Value picks the reader from the
 * first byte and calls itself for the members of objects and arrays. The readers take only part of
 * JSON, refusing escaped strings and exponents, so false does not prove the text malformed. On
 * refusal the cursor stays at the start of the value, so another reader can be tried there.
 */
#include "parsers/json_scan.h"

#include "simd/simd.h"

namespace quillmarsh::parsers {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first position from i on holding a byte a string reader has to look
// at: a quote, a backslash, a control byte or a byte outside ASCII. Runs of
// plain text make up most of a record, so they are skipped 16 bytes a step.
size_t plainASCIIEnd(std::string_view s, size_t i) {
  static constexpr simd::ByteSet kStops({'"', '\\'}, /*with_controls=*/true, /*with_high=*/true);
  return static_cast<size_t>(simd::Find<kStops>(s.data() + i, s.data() + s.size()) - s.data());
}

}  // namespace

// Gives the code point and its byte length, or -1 with length 1 for a malformed sequence. The
// caller must pass i below s.size(). E2 82 AC builds 0x2, 0x82, then 0x20AC.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values past
  // 0x10FFFF, so neither is accepted.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum catches overlong forms: E0 9F BF decodes to 0x7FF, below 0x800, and is refused.
  // Surrogates are not valid in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool jsonScanner::String(std::string_view& v) {
  SkipSpace();
  const size_t n = s_.size();
  if (i_ >= n || s_[i_] != '"') return false;
  size_t j = i_ + 1;
  while (j < n) {
    j = plainASCIIEnd(s_, j);
    if (j >= n) break;
    const unsigned char c = static_cast<unsigned char>(s_[j]);
    if (c == '"') {
      v = s_.substr(i_ + 1, j - i_ - 1);
      i_ = j + 1;
      return true;
    }
    // Refusing escapes means the view between the quotes is already the decoded text, with no copy
    // needed.
    if (c == '\\' || c < 0x20) return false;
    // Any other ASCII byte is plain text; without this step the loop would not advance past it.
    if (c < 0x80) {
      ++j;
      continue;
    }
    auto [cp, len] = decodeRune(s_, j);
    if (cp < 0) return false;
    j += len;
  }
  return false;
}

// The end of -?(0|[1-9]\d{0,17}) at i, or 0 when there is none there.
size_t jsonScanner::integerEnd(size_t i) const {
  // 0 can stand for no match because a match ends at least one past i. The sign is not counted as
  // a digit: -0 passes, 007 does not.
  const size_t n = s_.size();
  if (i < n && s_[i] == '-') ++i;
  const size_t digits = i;
  while (i < n && isDigit(s_[i])) ++i;
  const size_t count = i - digits;
  // Up to 18 digits every decoder holds exactly as a 64-bit integer.
  if (count == 0 || count > 18 || (count > 1 && s_[digits] == '0')) return 0;
  return i;
}

bool jsonScanner::Integer(std::string_view& v) {
  SkipSpace();
  const size_t end = integerEnd(i_);
  if (end == 0) return false;
  // Without this test 12.5 would be read as 12; the cursor has not moved, so Number can still take
  // it.
  if (end < s_.size() && (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E')) return false;
  v = s_.substr(i_, end - i_);
  i_ = end;
  return true;
}

bool jsonScanner::Number(std::string_view& v) {
  SkipSpace();
  const size_t n = s_.size();
  size_t j = integerEnd(i_);
  if (j == 0) return false;
  if (j < n && s_[j] == '.') {
    const size_t frac = ++j;
    while (j < n && isDigit(s_[j])) ++j;
    // A point needs 1 to 32 digits after it, so "1." is refused.
    if (j == frac || j - frac > 32) return false;
  }
  if (j < n && (s_[j] == 'e' || s_[j] == 'E')) return false;
  v = s_.substr(i_, j - i_);
  i_ = j;
  return true;
}

bool jsonScanner::Literal(std::string_view& v) {
  SkipSpace();
  const std::string_view rest = s_.substr(i_);
  for (std::string_view word : {std::string_view("true"), std::string_view("false"),
                                std::string_view("null")}) {
    // Only the prefix is compared: "trueish" yields true and leaves "ish" for the caller's next
    // step to reject.
    if (rest.starts_with(word)) {
      v = rest.substr(0, word.size());
      i_ += word.size();
      return true;
    }
  }
  return false;
}

// depth is how many levels of containers may still open: with 1, [1] passes and [[1]] fails, while
// plain values pass even at 0.
bool jsonScanner::Value(std::string_view& v, int depth) {
  SkipSpace();
  if (i_ >= s_.size()) return false;
  const size_t start = i_;
  const char c = s_[i_];
  if (c == '"') {
    if (!String(v)) return false;
    // String leaves the quotes out; putting them back lets a caller tell "1" from 1.
    v = s_.substr(start, i_ - start);  // quotes included
    return true;
  }
  if (c == '-' || isDigit(c)) return Number(v);
  if (c != '{' && c != '[') return Literal(v);
  if (depth <= 0) return false;
  const char close = c == '{' ? '}' : ']';
  ++i_;
  bool ok = true;
  if (!Eat(close)) {
    for (;;) {
      std::string_view part;
      if (c == '{' && !(String(part) && Eat(':'))) {
        ok = false;
        break;
      }
      if (!Value(part, depth - 1)) {
        ok = false;
        break;
      }
      // After a comma another member must follow, so [1,] fails on the closing bracket.
      if (Eat(',')) continue;
      ok = Eat(close);
      break;
    }
  }
  if (!ok) {
    // Members read before the failure have moved the cursor, so it is put back to the opening
    // bracket.
    i_ = start;
    return false;
  }
  v = s_.substr(start, i_ - start);
  return true;
}

}  // namespace quillmarsh::parsers
