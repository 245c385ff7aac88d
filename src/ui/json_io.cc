/*
 * Builds JSON responses and turns request bodies into typed fields. The response helpers end in
 * the callback form of writeJSONStatus, which runs the callback against the response body before
 * returning. On the way in, decodeJSONBody yields an object, and the decodeField overloads and
 * objectField look members up through findField. A decodeField overload assigns its output only
 * after the type check has passed, so a failed call leaves the caller's value as it was. No state
 * is shared between calls.
 */
#include "ui/json_io.h"

#include <spanstream>

#include "base/strings.h"

namespace quillmarsh::ui {

// The callback has finished by the time this returns, so it may capture the caller's locals by
// reference, as the overloads below do.
Response writeJSONStatus(int status, const JSONBody& body) {
  Response r;
  r.status = status;
  r.Set("Content-Type", "application/json");
  base::JsonWriter w(r.body, 2);
  body(w);
  r.body.push_back('\n');
  return r;
}

Response writeJSONStatus(int status, const nlohmann::json& value) {
  return writeJSONStatus(status, [&](base::JsonWriter& w) { w.Value(value); });
}

Response writeJSONError(int status, std::string_view message) {
  return writeJSONStatus(status, [&](base::JsonWriter& w) {
    w.BeginObject();
    w.Member("error", message);
    w.EndObject();
  });
}

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ", which
// says nothing to an API client.
std::string decoderMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    size_t close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return "json: " + std::string(m);
}


base::Error typeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return base::Error("json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into field \"" +
                     std::string(field) + "\" of type " + std::string(want));
}

}  // namespace

const char* jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating-point values are separate types in nlohmann but share one name
    // here.
    default: return "number";
  }
}

base::Result<nlohmann::json> decodeJSONBody(std::string_view body, std::string_view what) {
  // Nearly every body is exactly one value: the plain parse reads it several
  // times faster than the stream reader, which is left for bodies with
  // something after the value (ignored) and for the error messages.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Stream extraction stops after the first value and throws on bad input. For {"a":1} x the plain
  // parse is discarded, then this pass yields {"a":1}; an empty body throws and becomes the
  // returned error.
  if (v.is_discarded()) {
    try {
      std::ispanstream in(std::span<const char>(body.data(), body.size()));
      in >> v;
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(decoderMessage(e));
    }
  }
  // An empty object lets later field lookups find nothing, so a null body leaves the caller's
  // defaults in place.
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) {
    return base::Fail("json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into " +
                      std::string(what));
  }
  return v;
}

// The result points into obj, so it is valid only while obj lives and that member is not removed
// or replaced.
const nlohmann::json* findField(const nlohmann::json& obj, std::string_view field) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins over one that only folds to the name.
  auto exact = obj.find(std::string(field));
  const nlohmann::json* found = exact != obj.end() ? &*exact : nullptr;
  if (found == nullptr) {
    // Keys are visited in byte order, not body order: for "lines", a body with both "Lines" and
    // "LINES" yields "LINES".
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (base::EqualFoldSimple(it.key(), field)) {
        found = &it.value();
        break;
      }
    }
  }
  // An exact key holding null still wins: {"lines":null,"Lines":["a"]} counts as absent for
  // "lines".
  return found == nullptr || found->is_null() ? nullptr : found;
}

base::Result<const nlohmann::json*> objectField(const nlohmann::json& obj, std::string_view field) {
  const nlohmann::json* v = findField(obj, field);
  if (v != nullptr && !v->is_object()) return base::Fail(typeError(*v, field, "object"));
  return v;
}

base::Status decodeField(const nlohmann::json& obj, std::string_view field, std::string& out) {
  const nlohmann::json* v = findField(obj, field);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Fail(typeError(*v, field, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status decodeField(const nlohmann::json& obj, std::string_view field,
                         std::optional<std::string>& out) {
  // The string overload returns Ok for an absent member too, so without this check out would be
  // set to an empty string instead of staying as it is.
  if (findField(obj, field) == nullptr) return base::Ok();
  std::string v;
  if (base::Status st = decodeField(obj, field, v); !st) return st;
  out = std::move(v);
  return base::Ok();
}

base::Status decodeField(const nlohmann::json& obj, std::string_view field,
                         std::vector<std::string>& out) {
  const nlohmann::json* v = findField(obj, field);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Fail(typeError(*v, field, "list of strings"));
  // Collected aside so that a bad item halfway through leaves out untouched. Success replaces the
  // old list, and [] empties it.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const nlohmann::json& item : *v) {
    if (item.is_null()) {
      // A null item keeps its position as an empty string: ["a",null] gives "a" and "".
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      // The error names the type of the offending item, so ["a",5] reports a number, not an array.
      return base::Fail(typeError(item, field, "list of strings"));
    }
  }
  out = std::move(items);
  return base::Ok();
}

base::Status decodeField(const nlohmann::json& obj, std::string_view field, bool& out) {
  const nlohmann::json* v = findField(obj, field);
  if (v == nullptr) return base::Ok();
  // Nothing is coerced: 1 and "true" are both refused.
  if (!v->is_boolean()) return base::Fail(typeError(*v, field, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

}  // namespace quillmarsh::ui
