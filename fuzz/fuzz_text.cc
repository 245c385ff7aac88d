// The text routines that work several bytes at a time, each held against a
// plain byte-by-byte statement of what it promises: LEEF/CEF backslash
// escaping, the event id, ASCII case-insensitive comparison and search, and
// the JSON string writer (whose output must read back as the same text).
// The first input byte picks where the text starts, so the wide loads meet
// every alignment and every tail length. Any difference stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "encode/text.h"

using namespace quillmarsh;

namespace {

[[noreturn]] void wrong(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s differs from its plain statement for [%.*s]\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// One rule with a single special byte and one with the most a rule takes.
constexpr encode::EscapeRule kOne({{'=', '='}});
constexpr encode::EscapeRule kSix(
    {{'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'|', '|'}, {'=', '='}, {'\t', 't'}});

std::string plainEscaped(std::string_view s, const encode::EscapeRule& rule) {
  std::string out;
  encode::AppendEscapedPlain(out, s, rule);
  return out;
}

void checkEscaping(std::string_view s, const encode::EscapeRule& rule) {
  const char* special = rule.FindSpecial(s.data(), s.data() + s.size());
  const char* plain = s.data();
  while (plain != s.data() + s.size() && rule.Letter(*plain) == 0) ++plain;
  if (special != plain) wrong("FindSpecial", s);

  std::string out = "prefix";
  encode::AppendEscaped(out, s, rule);
  if (out != "prefix" + plainEscaped(s, rule)) wrong("AppendEscaped", s);

  // The event id: dots become underscores, then the rule applies; a rule that
  // escapes neither "." nor "_" leaves that order without effect.
  std::string id;
  encode::AppendEventID(id, s, rule);
  std::string dotted(s);
  for (char& c : dotted) {
    if (c == '.') c = '_';
  }
  if (id != plainEscaped(dotted, rule)) wrong("AppendEventID", s);
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool plainEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool plainContainsFold(std::string_view h, std::string_view n) {
  for (size_t i = 0; i + n.size() <= h.size(); ++i) {
    if (plainEqualFold(h.substr(i, n.size()), n)) return true;
  }
  return false;
}

void checkFolding(std::string_view needle, std::string_view hay) {
  if (base::EqualFold(needle, hay) != plainEqualFold(needle, hay)) wrong("EqualFold", hay);
  if (base::HasPrefixFold(hay, needle) !=
      (hay.size() >= needle.size() && plainEqualFold(hay.substr(0, needle.size()), needle))) {
    wrong("HasPrefixFold", hay);
  }
  if (base::ContainsFold(hay, needle) != plainContainsFold(hay, needle)) {
    wrong("ContainsFold", hay);
  }
  std::string lower(hay), upper(hay);
  for (char& c : lower) c = lowerASCII(c);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  if (base::ToLower(hay) != lower) wrong("ToLower", hay);
  if (base::ToUpper(hay) != upper) wrong("ToUpper", hay);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

void checkJSONString(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  for (char c : out) {
    if (c == '<' || c == '>' || c == '&') wrong("AppendJsonString (raw < > &)", s);
  }
  if (out.find("\xE2\x80\xA8") != std::string::npos ||
      out.find("\xE2\x80\xA9") != std::string::npos) {
    wrong("AppendJsonString (raw U+2028/U+2029)", s);
  }
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_string()) wrong("AppendJsonString (not a JSON string)", s);
  const auto& back = doc.get_ref<const std::string&>();
  if (!validUTF8(back)) wrong("AppendJsonString (invalid UTF-8 written)", s);
  if (validUTF8(s) && back != s) wrong("AppendJsonString (text changed)", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The text starts 0 to 15 bytes into the rest, ending where the input ends.
  std::string_view s = rest.substr(std::min<size_t>(sel & 0x0F, rest.size()));

  checkEscaping(s, kOne);
  checkEscaping(s, kSix);

  // Needle: the first (sel >> 4) + 1 bytes, capped; the haystack is the rest.
  const size_t k = std::min<size_t>((sel >> 4) + 1, s.size());
  checkFolding(s.substr(0, k), s.substr(k));
  checkFolding(s.substr(0, k), s);

  checkJSONString(s);
  return 0;
}
