#include "ui/parse_request.h"

#include <array>
#include <optional>

#include <simdjson.h>

#include "base/strings.h"
#include "ui/json_io.h"

namespace quillmarsh::ui {

base::Result<ParseRequest> decodeParseRequestPlain(std::string_view body) {
  auto doc = decodeJSONBody(body, "parse request");
  if (!doc) return base::Fail(doc.error());
  ParseRequest pr;
  for (base::Status st : {decodeField(*doc, "lines", pr.lines), decodeField(*doc, "peer_ip", pr.peer_ip),
                          decodeField(*doc, "formats", pr.formats),
                          decodeField(*doc, "response", pr.response)}) {
    if (!st) return base::Fail(st.error());
  }
  return pr;
}

namespace {

// Bodies above this go to the plain decoder, so that no worker thread keeps
// a parser sized for the largest body it ever saw.
constexpr size_t kFastPathMaxBytes = 4 << 20;

constexpr std::array<std::string_view, 4> kFields = {"lines", "peer_ip", "formats", "response"};

// A list of strings, nulls read as empty strings as the plain decoder does.
bool readStrings(simdjson::dom::element v, std::vector<std::string>& out) {
  simdjson::dom::array arr;
  if (v.get_array().get(arr)) return false;
  std::vector<std::string> items;
  items.reserve(arr.size());
  for (simdjson::dom::element item : arr) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    std::string_view s;
    if (item.get_string().get(s)) return false;
    items.emplace_back(s);
  }
  out = std::move(items);
  return true;
}

}  // namespace

bool decodeParseRequestFast(std::string_view body, ParseRequest& out) {
  if (body.size() > kFastPathMaxBytes) return false;
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size()).get(root)) return false;
  ParseRequest pr;
  if (root.is_null()) {
    out = std::move(pr);
    return true;
  }
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return false;
  std::array<bool, kFields.size()> seen{};
  for (simdjson::dom::key_value_pair member : obj) {
    std::optional<size_t> field;
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (member.key == kFields[i]) field = i;
    }
    if (!field) {
      // A key that only folds to a field's name, or an exact key repeated,
      // follows the plain decoder's precedence rules: leave it to them.
      for (std::string_view name : kFields) {
        if (base::EqualFoldSimple(member.key, name)) return false;
      }
      continue;
    }
    if (seen[*field]) return false;
    seen[*field] = true;
    if (member.value.is_null()) continue;
    std::string_view s;
    switch (*field) {
      case 0:
        if (!readStrings(member.value, pr.lines)) return false;
        break;
      case 2:
        if (!readStrings(member.value, pr.formats)) return false;
        break;
      case 1:
      case 3:
        if (member.value.get_string().get(s)) return false;
        (*field == 1 ? pr.peer_ip : pr.response) = std::string(s);
        break;
    }
  }
  out = std::move(pr);
  return true;
}

base::Result<ParseRequest> decodeParseRequest(std::string_view body) {
  ParseRequest pr;
  if (decodeParseRequestFast(body, pr)) return pr;
  return decodeParseRequestPlain(body);
}

}  // namespace quillmarsh::ui
