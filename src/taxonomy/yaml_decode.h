// Typed reading of yaml-cpp nodes into plain records, with the error texts
// the configuration files report.
//
// The rules: unknown keys are ignored and a null value leaves a field empty,
// but a value of the wrong shape (a list where a string belongs, a word or a
// quoted number where an integer belongs) is an error naming its line. A
// record type T gets decoded by an overload `Status decode(const YAML::Node&,
// T&)` in T's own namespace, usually written with DecodeStruct:
//
//   Status decode(const YAML::Node& n, Asset& a) {
//     return yamldecode::DecodeStruct(n, "asset", [&](const std::string& k, const YAML::Node& v) {
//       return k == "ip" ? yamldecode::decode(v, a.IP) : base::Ok(); });
//   }
//
// Header-only so that every unit that reads YAML shares it without a link
// dependency. yaml-cpp may throw while parsing; callers parse inside a
// try/catch and pass the error through YamlError.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace quillmarsh::yamldecode {

using base::Status;

inline std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return "scalar `" + n.Scalar() + "`";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!null";
  }
}

inline base::Error TypeError(const YAML::Node& n, std::string_view want) {
  return base::Error("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + KindName(n) +
                     " into " + std::string(want));
}

// The error for an exception thrown by YAML::Load (syntax, nesting depth).
inline base::Error YamlError(const YAML::Exception& e) {
  if (e.mark.is_null()) return base::Error("yaml: " + e.msg);
  return base::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
}

inline Status decode(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (!n.IsScalar()) return base::Fail(TypeError(n, "string"));
  out = n.Scalar();
  return base::Ok();
}

// An integer must be a plain (unquoted) YAML integer: decimal with an
// optional sign, or 0x / 0o prefixed.
inline Status decode(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return base::Ok();
  }
  if (!n.IsScalar() || n.Tag() == "!") return base::Fail(TypeError(n, "int"));
  std::string_view s = n.Scalar();
  if (auto v = base::ParseInt(s)) {
    out = *v;
    return base::Ok();
  }
  uint64_t radix = s.starts_with("0x") ? 16 : s.starts_with("0o") ? 8 : 0;
  if (radix != 0 && s.size() > 2 && s.size() <= 17) {
    uint64_t v = 0;
    for (char c : s.substr(2)) {
      uint64_t d = 99;
      if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
      if (c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
      if (c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
      if (d >= radix) return base::Fail(TypeError(n, "int"));
      v = v * radix + d;
    }
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v);
      return base::Ok();
    }
  }
  return base::Fail(TypeError(n, "int"));
}

template <typename T>
Status decode(const YAML::Node& n, std::vector<T>& out);
template <typename V, typename Cmp>
Status decode(const YAML::Node& n, std::map<std::string, V, Cmp>& out);

template <typename T>
Status decode(const YAML::Node& n, std::vector<T>& out) {
  out.clear();
  if (n.IsNull()) return base::Ok();
  if (!n.IsSequence()) return base::Fail(TypeError(n, "list"));
  out.reserve(n.size());
  for (const YAML::Node& item : n) {
    T v{};
    if (auto st = decode(item, v); !st) return st;
    out.push_back(std::move(v));
  }
  return base::Ok();
}

template <typename V, typename Cmp>
Status decode(const YAML::Node& n, std::map<std::string, V, Cmp>& out) {
  out.clear();
  if (n.IsNull()) return base::Ok();
  if (!n.IsMap()) return base::Fail(TypeError(n, "map"));
  for (const auto& kv : n) {
    std::string key;
    if (auto st = decode(kv.first, key); !st) return st;
    V v{};
    if (auto st = decode(kv.second, v); !st) return st;
    out.insert_or_assign(std::move(key), std::move(v));
  }
  return base::Ok();
}

// Walks the keys of a mapping, handing each value to fn(key, value), which
// returns a Status. A null node is an empty mapping; anything else that is
// not a mapping is an error naming `what`.
template <typename Fn>
Status DecodeStruct(const YAML::Node& n, std::string_view what, Fn fn) {
  if (n.IsNull()) return base::Ok();
  if (!n.IsMap()) return base::Fail(TypeError(n, what));
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    if (Status st = fn(kv.first.Scalar(), kv.second); !st) return st;
  }
  return base::Ok();
}

}  // namespace quillmarsh::yamldecode
