// The program's JSON writer.
//
// Every JSON text the program emits goes through here so that they all share
// one set of rules: members in the order they are written, "<", ">" and "&"
// as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// \ufffd, and either compact output or two-space indentation.
//
//   std::string out;
//   JsonWriter w(out);
//   w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject();   // {"a":1}
//   w.Member("b"_key, text);   // a fixed name, checked at compile time
//
// Parsed documents (nlohmann::json) are written with Value(); their object
// keys come out in ascending byte order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "simd/simd.h"

namespace quillmarsh::base {

// Whether byte c is written into a JSON string as it is: printable ASCII
// other than the quote, the backslash and the three HTML-sensitive characters.
constexpr bool IsPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// The room PutJsonString needs for a text of n bytes: the quotes, six per
// byte (the longest escape, \u003c or \ufffd, stands for one byte), and two
// more that an escape written with one eight-byte store may overwrite.
constexpr size_t JsonStringRoom(size_t n) { return 6 * n + 4; }

// Writes s as a quoted JSON string at w, the same bytes AppendJsonString
// appends, and returns the end. w must have JsonStringRoom(s.size()) bytes
// of room; bytes past the returned end within that room may be overwritten.
// For writers that keep their own buffer and check its room once per value.
// Inline because a document writes dozens of short plain texts (ids, names,
// addresses), each taken whole by one vector test.
inline char* PutJsonString(char* w, std::string_view s);

namespace json_internal {
// The bytes that are not plain: the five named ones, the control bytes and
// every byte from 0x80 up (each byte of a multi-byte sequence, which may be
// invalid UTF-8 or U+2028/9).
inline constexpr simd::ByteSet kSpecials({'"', '\\', '<', '>', '&'}, /*with_controls=*/true,
                                         /*with_high=*/true);
// The escape of each ASCII byte that is not plain ("\n", "\u003c", ...);
// the bytes from 0x80 up have none and come back to PutJsonStringRest.
extern const std::array<simd::Replacement, 256> kReplacements;
// PutJsonString from a byte from 0x80 up at p to the end of the text.
char* PutJsonStringRest(const char* p, const char* end, char* w);
}  // namespace json_internal

inline char* PutJsonString(char* w, std::string_view s) {
  const char* const end = s.data() + s.size();
  *w++ = '"';
  const simd::Escaped e =
      simd::Escape<json_internal::kSpecials>(s.data(), end, w, json_internal::kReplacements.data());
  w = e.in == end ? e.out : json_internal::PutJsonStringRest(e.in, end, e.out);
  *w++ = '"';
  return w;
}

// A member name that needs no escaping, fixed when the program is compiled:
// "host"_key. It is kept ready as the text ,"host": so that the writer puts
// out the separator and the name with one append instead of scanning the
// name for escapes, which adds up in the encoders that write dozens of fixed
// names per line. A name with a byte that needs escaping does not compile.
class JsonKey {
 public:
  // text is ,"name": (as "name"_key makes it); anything else does not compile.
  consteval explicit JsonKey(std::string_view text) : text_(text) {
    if (text.size() < 4 || !text.starts_with(",\"") || !text.ends_with("\":")) {
      throw "JsonKey: not of the form ,\"name\":";
    }
    for (char c : text.substr(2, text.size() - 4)) {
      if (!IsPlainJsonByte(static_cast<unsigned char>(c))) throw "JsonKey: name needs escaping";
    }
  }
  // ,"name":
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

namespace json_internal {
// The text of a JsonKey, built from the name literal (N counts its NUL).
template <size_t N>
struct KeyText {
  char text[N + 3] = {};
  consteval KeyText(const char (&name)[N]) {
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
};
}  // namespace json_internal

inline namespace json_literals {
template <json_internal::KeyText K>
consteval JsonKey operator""_key() {
  return JsonKey(std::string_view(K.text, sizeof K.text));
}
}  // namespace json_literals

// Appends a float the way the program's readers expect: the shortest text
// that reads back to the same value, in exponent form below 1e-6 and from 1e21.
void AppendJsonDouble(std::string& out, double v);

// Not thread-safe; one writer per output buffer.
class JsonWriter {
 public:
  // indent 0 writes compact JSON; indent 2 writes two spaces per level with
  // "key": value separated by one space.
  explicit JsonWriter(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  // Spaces per level; 0 for compact output.
  int indent() const { return indent_; }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void Key(JsonKey key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A time as an RFC 3339 string with `digits` fraction digits, as
  // Time::AppendRFC3339 writes it (digits < 0: trimmed, up to nine).
  void Timestamp(const Time& t, int digits);
  // A value that is already JSON text (written as is, on one line).
  void Raw(std::string_view json);
  // A value given as one JSON document, written in this writer's layout
  // (indented or compact) and with its strings escaped by this writer's
  // rules ("<", ">", "&", U+2028/U+2029, invalid UTF-8); numbers, key order
  // and repeated keys stay exactly as written. Parsing it into a tree would
  // lose all three and cost far more. False, with nothing written, when the
  // text is not one well-formed JSON value.
  [[nodiscard]] bool Document(std::string_view json);
  void Value(const nlohmann::json& v);
  void Value(const nlohmann::ordered_json& v);

  // Convenience for the common string-keyed members.
  void Member(std::string_view key, std::string_view v) { Key(key); String(v); }
  void Member(std::string_view key, const char* v) { Key(key); String(v); }
  void Member(std::string_view key, int64_t v) { Key(key); Int(v); }
  void Member(std::string_view key, int v) { Key(key); Int(v); }
  void Member(std::string_view key, bool v) { Key(key); Bool(v); }
  void Member(JsonKey key, std::string_view v) { Key(key); String(v); }
  void Member(JsonKey key, const char* v) { Key(key); String(v); }
  void Member(JsonKey key, int64_t v) { Key(key); Int(v); }
  void Member(JsonKey key, int v) { Key(key); Int(v); }
  void StringMap(const std::map<std::string, std::string>& m);
  void StringArray(const std::vector<std::string>& v);

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void Newline(size_t depth);
  template <typename J>
  void WriteAny(const J& v);

  std::string& out_;
  int indent_;
  // Per open container, 1 once it holds a member. A string rather than a
  // vector: the usual shallow document fits its inline buffer, so a writer
  // allocates nothing of its own.
  std::string has_member_;
  bool after_key_ = false;
};

// Convenience: a parsed document as compact or indented text.
std::string ToJson(const nlohmann::json& v, int indent = 0);

}  // namespace quillmarsh::base
