// JSON in and out of the API: every answer goes through the program's JSON
// writer (two-space indentation, "<", ">" and "&" escaped, a final newline),
// and request bodies are read the forgiving way API clients expect: keys
// matched without regard to case, unknown keys ignored, anything after the
// first value ignored.
//
//   return writeJSON([&](base::JsonWriter& w) { WriteJSON(w, status); });
//   auto body = decodeJSONBody(req.body);            // empty body: an error
//   base::Status st = decodeField(*body, "lines", req.lines);
//
// Thread-safe: pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "ui/http.h"

namespace quillmarsh::ui {

using JSONBody = std::function<void(base::JsonWriter&)>;

// Status, "Content-Type: application/json", the value indented by two
// spaces and a newline.
Response writeJSONStatus(int status, const JSONBody& body);
inline Response writeJSON(const JSONBody& body) { return writeJSONStatus(200, body); }
// An ad-hoc object; its keys come out in byte order.
Response writeJSONStatus(int status, const nlohmann::json& value);
inline Response writeJSON(const nlohmann::json& value) { return writeJSONStatus(200, value); }
// {"error": message}
Response writeJSONError(int status, std::string_view message);

// The first JSON value of a request body. An empty body fails with the
// decoder's end-of-input message; trailing bytes are ignored. The value must
// be an object or null (null decodes as an empty object).
[[nodiscard]] base::Result<nlohmann::json> decodeJSONBody(std::string_view body, std::string_view what);

// Decodes the member of obj named like `field` (an exact key first, else one
// equal under base::EqualFoldSimple) into out; out stays as it is
// when the member is absent or null. A value of another type fails with a
// decoder error naming the field.
[[nodiscard]] base::Status decodeField(const nlohmann::json& obj, std::string_view field,
                                       std::string& out);
[[nodiscard]] base::Status decodeField(const nlohmann::json& obj, std::string_view field,
                                       std::optional<std::string>& out);
[[nodiscard]] base::Status decodeField(const nlohmann::json& obj, std::string_view field,
                                       std::vector<std::string>& out);
[[nodiscard]] base::Status decodeField(const nlohmann::json& obj, std::string_view field,
                                       bool& out);
// The JSON type of a value as decoder errors name it: "object", "array",
// "string", "bool", "null" or "number".
const char* jsonTypeName(const nlohmann::json& v);

// The member itself (for nested records), or nullptr when absent or null.
const nlohmann::json* findField(const nlohmann::json& obj, std::string_view field);
// The same for a member that must be an object when present; another type
// fails with a decoder error naming the field.
[[nodiscard]] base::Result<const nlohmann::json*> objectField(const nlohmann::json& obj,
                                                              std::string_view field);

}  // namespace quillmarsh::ui
