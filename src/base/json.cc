#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "simd/simd.h"

namespace quillmarsh::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

namespace json_internal {

constexpr std::array<simd::Replacement, 256> kReplacements = [] {
  std::array<simd::Replacement, 256> t{};
  for (int c = 0; c < 0x80; ++c) {
    if (IsPlainJsonByte(static_cast<unsigned char>(c))) continue;
    char letter = 0;
    switch (c) {
      case '"': letter = '"'; break;
      case '\\': letter = '\\'; break;
      case '\n': letter = 'n'; break;
      case '\r': letter = 'r'; break;
      case '\t': letter = 't'; break;
      case '\b': letter = 'b'; break;
      case '\f': letter = 'f'; break;
      default: break;
    }
    if (letter != 0) {
      t[c] = {{'\\', letter}, 2};
    } else {
      t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    }
  }
  return t;
}();

}  // namespace json_internal

namespace {

// Length of the valid UTF-8 sequence at p (which is before end), or 0 when
// it is not valid.
size_t Utf8Len(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t left = static_cast<size_t>(end - p);
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (left > 1 && cont(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// The first special byte in [p, end), or end. Strings are mostly long plain
// runs, which the vector scan takes sixteen bytes at a time.
const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
  return reinterpret_cast<const unsigned char*>(simd::Find<json_internal::kSpecials>(
      reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
}

// Room asked for beyond six bytes per input byte: an escape may be stored
// with one eight-byte write.
constexpr size_t kEscapeStoreSlack = 2;
static_assert(JsonStringRoom(1) >= 2 + 6 + kEscapeStoreSlack);

// What PutMultiByte wrote and took.
struct MultiByte {
  char* end;     // the end of what was written
  size_t taken;  // the input bytes it stands for
};

// The escaped form of the sequence at p, which starts with a byte from 0x80
// up, written at w. Rare in most texts, so kept out of the loops that walk
// the special bytes of a block.
[[gnu::noinline]] MultiByte PutMultiByte(const unsigned char* p, const unsigned char* end,
                                         char* w) {
  const size_t len = Utf8Len(p, end);
  if (len == 0) {
    std::memcpy(w, "\\ufffd", 6);
    return {w + 6, 1};
  }
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
    std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    return {w + 6, 3};
  }
  std::memcpy(w, p, len);  // valid UTF-8 is written as it is
  return {w + len, len};
}

// Writes the escaped form of the characters that start in [pos, stop) at w
// and returns the end of what it wrote: each plain run copied whole, each
// special byte escaped. A UTF-8 sequence that starts before stop is taken
// whole (it may reach up to three bytes past stop, never past end); pos is
// left after the last character written. w needs six bytes of room per byte
// taken plus kEscapeStoreSlack, which the last escape may overwrite past
// the returned end.
char* EscapeChunk(const unsigned char*& pos, const unsigned char* const stop,
                  const unsigned char* const end, char* w) {
  const auto* p = reinterpret_cast<const char*>(pos);
  const auto* const last = reinterpret_cast<const char*>(stop);
  while (p < last) {
    const simd::Escaped e =
        simd::Escape<json_internal::kSpecials>(p, last, w, json_internal::kReplacements.data());
    p = e.in;
    w = e.out;
    if (p >= last) break;
    // A byte from 0x80 up, which the table leaves to us.
    const MultiByte m = PutMultiByte(reinterpret_cast<const unsigned char*>(p), end, w);
    w = m.end;
    p += m.taken;
  }
  pos = reinterpret_cast<const unsigned char*>(p);
  return w;
}

// No input byte grows into more than six output bytes (\u003c, \ufffd).
constexpr size_t kMaxEscapeGrowth = 6;

// Escaping goes in pieces of this many input bytes, so that the room asked
// for in advance (six times the piece) stays small even for a huge text.
constexpr size_t kEscapePiece = 512;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  const unsigned char* p = SkipPlain(begin, end);
  // The text goes straight into the string's buffer, with one size check per
  // piece instead of one per run and escape.
  const auto plain = static_cast<size_t>(p - begin);
  if (p == end) {
    const size_t at = out.size();
    // The size given to the callback is not used: this library passes the
    // grown capacity there, not the size asked for.
    const size_t n = at + plain + 2;
    out.resize_and_overwrite(n, [&](char* buf, size_t) {
      buf[at] = '"';
      if (plain != 0) std::memcpy(buf + at + 1, s.data(), plain);  // s.data() may be null
      buf[n - 1] = '"';
      return n;
    });
    return;
  }
  bool first = true;
  while (p != end) {
    const auto left = static_cast<size_t>(end - p);
    const unsigned char* const stop = p + std::min(left, kEscapePiece);
    const size_t room = (first ? 1 + plain : 0) +
                        kMaxEscapeGrowth * std::min(left, kEscapePiece + 3) + kEscapeStoreSlack + 1;
    const size_t at = out.size();
    out.resize_and_overwrite(at + room, [&](char* buf, size_t) {
      char* w = buf + at;
      if (first) {
        *w++ = '"';
        std::memcpy(w, s.data(), plain);
        w += plain;
      }
      w = EscapeChunk(p, stop, end, w);
      if (p == end) *w++ = '"';
      return static_cast<size_t>(w - buf);
    });
    first = false;
  }
}

char* json_internal::PutJsonStringRest(const char* p, const char* end, char* w) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  const auto* const e = reinterpret_cast<const unsigned char*>(end);
  return EscapeChunk(q, e, e, w);
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no infinities or NaN
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = exp_form ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exp_form) {
    // 1e-07 -> 1e-7: a negative single-digit exponent loses its zero.
    std::string t(text);
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
    out += t;
    return;
  }
  out += text;
}

void JsonWriter::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back() != 0) out_.push_back(',');
  has_member_.back() = 1;
  if (indent_ > 0) Newline(has_member_.size());
}

void JsonWriter::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  has_member_.push_back(0);
}

void JsonWriter::Close(char c) {
  const bool had_members = has_member_.back() != 0;
  has_member_.pop_back();
  if (indent_ > 0 && had_members) Newline(has_member_.size());
  out_.push_back(c);
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::Key(JsonKey key) {
  std::string_view text = key.text();  // ,"name":
  if (indent_ > 0) {
    BeforeValue();
    out_.append(text.substr(1));
    out_.push_back(' ');
  } else {
    // The separator and the name in one append; BeforeValue's work, inline.
    const bool comma = !has_member_.empty() && has_member_.back() != 0;
    if (!has_member_.empty()) has_member_.back() = 1;
    out_.append(comma ? text : text.substr(1));
  }
  after_key_ = true;
}

void JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Timestamp(const Time& t, int digits) {
  BeforeValue();
  // Digits and RFC 3339 punctuation only: nothing to escape.
  out_.push_back('"');
  t.AppendRFC3339(out_, digits);
  out_.push_back('"');
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

namespace {

// Copies the JSON string starting at json[i] (its opening quote) to out,
// escaping what the writer's rules escape and keeping the escapes already
// there; i ends past the closing quote. False for a string that is not
// well formed.
bool copyJsonString(std::string_view json, size_t& i, std::string& out) {
  const auto* const end = reinterpret_cast<const unsigned char*>(json.data() + json.size());
  out.push_back('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(json.data());
  for (++i; i < json.size();) {
    // The plain run up to the next byte that needs a look, in one append.
    const size_t plain = static_cast<size_t>(SkipPlain(begin + i, end) - begin) - i;
    out.append(json.substr(i, plain));
    i += plain;
    if (i == json.size()) break;
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == '"') {
      out.push_back('"');
      ++i;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= json.size()) return false;
      out.append(json.substr(i, 2));
      i += 2;
    } else if (c < 0x20) {
      return false;
    } else if (c == '<' || c == '>' || c == '&') {
      out.append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
      ++i;
    } else {
      const auto* p = reinterpret_cast<const unsigned char*>(json.data() + i);
      const size_t len = Utf8Len(p, end);
      if (len == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(json.substr(i, len));
        i += len;
      }
    }
  }
  return false;
}

bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view w) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < w.size() && IsDigitByte(w[i])) ++i;
    return i > from;
  };
  if (i < w.size() && w[i] == '-') ++i;
  if (i < w.size() && w[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < w.size() && w[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == w.size();
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool JsonWriter::Document(std::string_view json) {
  const size_t mark = out_.size();
  const std::string saved_members = has_member_;
  const bool saved_after_key = after_key_;
  auto fail = [&] {
    out_.resize(mark);
    has_member_ = saved_members;
    after_key_ = saved_after_key;
    return false;
  };

  BeforeValue();
  const size_t base = has_member_.size();
  // What the next token may be.
  enum class Want { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose, kNothing };
  Want want = Want::kValue;
  std::string open;           // the containers open within the document
  bool just_opened = false;   // an empty container closes on the same line
  auto lineBreak = [&] {
    if (indent_ > 0) Newline(base + open.size());
  };
  auto afterValue = [&] { want = open.empty() ? Want::kNothing : Want::kCommaOrClose; };

  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (isJsonSpace(c)) {
      ++i;
      continue;
    }
    const bool closing = (c == '}' || c == ']');
    if (closing) {
      const bool may = want == Want::kCommaOrClose || (c == ']' && want == Want::kValueOrClose) ||
                       (c == '}' && want == Want::kKeyOrClose);
      if (!may || open.empty() || open.back() != (c == '}' ? '{' : '[')) return fail();
      open.pop_back();
      if (!just_opened) lineBreak();
      out_.push_back(c);
      just_opened = false;
      ++i;
      afterValue();
      continue;
    }
    if (just_opened) {
      lineBreak();
      just_opened = false;
    }
    switch (want) {
      case Want::kValue:
      case Want::kValueOrClose:
        if (c == '{' || c == '[') {
          out_.push_back(c);
          open.push_back(c);
          just_opened = true;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          ++i;
        } else if (c == '"') {
          if (!copyJsonString(json, i, out_)) return fail();
          afterValue();
        } else {
          // A number or a literal: a run of the characters they are made of.
          size_t j = i;
          while (j < json.size() && (std::isalnum(static_cast<unsigned char>(json[j])) ||
                                     json[j] == '-' || json[j] == '+' || json[j] == '.')) {
            ++j;
          }
          const std::string_view word = json.substr(i, j - i);
          if (!isJsonNumber(word) && word != "true" && word != "false" && word != "null") {
            return fail();
          }
          out_.append(word);
          i = j;
          afterValue();
        }
        break;
      case Want::kKeyOrClose:
      case Want::kKey:
        if (c != '"' || !copyJsonString(json, i, out_)) return fail();
        want = Want::kColon;
        break;
      case Want::kColon:
        if (c != ':') return fail();
        out_.push_back(':');
        if (indent_ > 0) out_.push_back(' ');
        want = Want::kValue;
        ++i;
        break;
      case Want::kCommaOrClose:
        if (c != ',') return fail();
        out_.push_back(',');
        lineBreak();
        want = open.back() == '{' ? Want::kKey : Want::kValue;
        ++i;
        break;
      case Want::kNothing:
        return fail();
    }
  }
  if (want != Want::kNothing) return fail();
  return true;
}

void JsonWriter::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) Member(k, v);
  EndObject();
}

void JsonWriter::StringArray(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  EndArray();
}

template <typename J>
void JsonWriter::WriteAny(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: Null(); break;
    case nlohmann::json::value_t::boolean: Bool(v.template get<bool>()); break;
    case nlohmann::json::value_t::number_integer: Int(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: Uint(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: Double(v.template get<double>()); break;
    case nlohmann::json::value_t::string: String(v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& e : v) WriteAny(e);
      EndArray();
      break;
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        WriteAny(it.value());
      }
      EndObject();
      break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: Null(); break;
  }
}

void JsonWriter::Value(const nlohmann::json& v) { WriteAny(v); }
void JsonWriter::Value(const nlohmann::ordered_json& v) { WriteAny(v); }

std::string ToJson(const nlohmann::json& v, int indent) {
  std::string out;
  JsonWriter w(out, indent);
  w.Value(v);
  return out;
}

}  // namespace quillmarsh::base
