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
//
// Parsed documents (nlohmann::json) are written with Value(); their object
// keys come out in ascending byte order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmarsh::base {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a float the way the program's readers expect: the shortest text
// that reads back to the same value, in exponent form below 1e-6 and from 1e21.
void AppendJsonDouble(std::string& out, double v);

// Not thread-safe; one writer per output buffer.
class JsonWriter {
 public:
  // indent 0 writes compact JSON; indent 2 writes two spaces per level with
  // "key": value separated by one space.
  explicit JsonWriter(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON text (written as is, on one line).
  void Raw(std::string_view json);
  void Value(const nlohmann::json& v);
  void Value(const nlohmann::ordered_json& v);

  // Convenience for the common string-keyed members.
  void Member(std::string_view key, std::string_view v) { Key(key); String(v); }
  void Member(std::string_view key, const char* v) { Key(key); String(v); }
  void Member(std::string_view key, int64_t v) { Key(key); Int(v); }
  void Member(std::string_view key, int v) { Key(key); Int(v); }
  void Member(std::string_view key, bool v) { Key(key); Bool(v); }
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
  std::vector<int> counts_;  // members written so far, per open container
  bool after_key_ = false;
};

// Convenience: a parsed document as compact or indented text.
std::string ToJson(const nlohmann::json& v, int indent = 0);

}  // namespace quillmarsh::base
