// Typed reading of optional members of parsed JSON objects, shared by the
// decoders of the program's wire forms (events, lab results). An absent or
// null member leaves the target as it is; a member of the wrong type is an
// error naming the key, so a corrupted document is reported rather than
// silently half-read. Works with nlohmann::json and nlohmann::ordered_json.
//
//   if (auto s = base::ReadString(j, "status", r.Status); !s) return base::Fail(s.error());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quillmarsh::base {

namespace json_read_detail {
inline Error TypeError(const char* key, const char* what) {
  return Error(std::string("\"") + key + "\" " + what);
}
template <typename J>
const J* Member(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace json_read_detail

template <typename J>
[[nodiscard]] Status ReadString(const J& j, const char* key, std::string& out) {
  const J* m = json_read_detail::Member(j, key);
  if (m == nullptr) return Ok();
  if (!m->is_string()) return Fail(json_read_detail::TypeError(key, "is not a string"));
  out = m->template get<std::string>();
  return Ok();
}

template <typename J>
[[nodiscard]] Status ReadInt(const J& j, const char* key, int64_t& out) {
  const J* m = json_read_detail::Member(j, key);
  if (m == nullptr) return Ok();
  if (!m->is_number_integer()) return Fail(json_read_detail::TypeError(key, "is not an integer"));
  out = m->template get<int64_t>();
  return Ok();
}

template <typename J>
[[nodiscard]] Status ReadBool(const J& j, const char* key, bool& out) {
  const J* m = json_read_detail::Member(j, key);
  if (m == nullptr) return Ok();
  if (!m->is_boolean()) return Fail(json_read_detail::TypeError(key, "is not a boolean"));
  out = m->template get<bool>();
  return Ok();
}

template <typename J>
[[nodiscard]] Status ReadStrings(const J& j, const char* key, std::vector<std::string>& out) {
  const J* m = json_read_detail::Member(j, key);
  if (m == nullptr) return Ok();
  if (!m->is_array()) return Fail(json_read_detail::TypeError(key, "is not an array"));
  for (const auto& e : *m) {
    if (!e.is_string()) return Fail(json_read_detail::TypeError(key, "holds a non-string"));
    out.push_back(e.template get<std::string>());
  }
  return Ok();
}

template <typename J>
[[nodiscard]] Status ReadStringMap(const J& j, const char* key,
                                   std::map<std::string, std::string>& out) {
  const J* m = json_read_detail::Member(j, key);
  if (m == nullptr) return Ok();
  if (!m->is_object()) return Fail(json_read_detail::TypeError(key, "is not an object"));
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (!it.value().is_string())
      return Fail(json_read_detail::TypeError(key, "holds a non-string"));
    out[it.key()] = it.value().template get<std::string>();
  }
  return Ok();
}

// An RFC 3339 time; an empty string leaves out unchanged.
template <typename J>
Status ReadTime(const J& j, const char* key, Time& out) {
  std::string text;
  if (auto s = ReadString(j, key, text); !s) return s;
  if (text.empty()) return Ok();
  auto t = Time::ParseRFC3339(text);
  if (!t) return Fail(json_read_detail::TypeError(key, "is not an RFC 3339 time"));
  out = *t;
  return Ok();
}

}  // namespace quillmarsh::base
