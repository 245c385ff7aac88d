/*
 * Turns a lab result into JSON text and reads such JSON back into a result. Writing goes from
 * ToJSON through WriteJSON, which leaves out optional parts that are empty; reading goes through
 * ResultFromJSON, which checks types field by field and stops at the first failure. Both
 * directions take their status names from StatusText, so a name changed there changes for writer
 * and reader alike. Nothing is shared between calls.
 */
#include "lab/result.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace quillmarsh::lab {

std::string_view StatusText(ResultStatus s) {
  switch (s) {
    case ResultStatus::Parsed: return "parsed";
    case ResultStatus::Unknown: return "unknown";
    case ResultStatus::Passthrough: return "passthrough";
    case ResultStatus::Error: return "error";
    // None shares the empty text with values outside the enum, so the switch needs no default.
    case ResultStatus::None: break;
  }
  return "";
}

std::optional<ResultStatus> ParseResultStatus(std::string_view text) {
  // Searches by comparing against StatusText, so a new enumerator must be added to this list as
  // well as to the switch, or its text will be written but not read back. Empty text yields None.
  for (ResultStatus s : {ResultStatus::None, ResultStatus::Parsed, ResultStatus::Unknown,
                         ResultStatus::Passthrough, ResultStatus::Error}) {
    if (text == StatusText(s)) return s;
  }
  return std::nullopt;
}

void WriteJSON(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.Member("ok", r.OK);
  w.Member("status", StatusText(r.Status));
  w.Member("raw", r.Raw);
  if (!r.Errors.empty()) {
    w.Key("errors");
    w.StringArray(r.Errors);
  }
  if (r.Syslog) {
    const SyslogView& s = *r.Syslog;
    w.Key("syslog");
    w.BeginObject();
    w.Member("format", s.Format);
    w.Member("pri", s.PRI);
    w.Member("hostname", s.Hostname);
    w.Member("app_name", s.AppName);
    // Converted to UTC first, so the sender's original offset does not show in the output.
    w.Member("timestamp", s.Timestamp.UTC().RFC3339());
    w.Member("message", s.Message);
    w.EndObject();
  }
  // Written even when both names are empty, unlike the optional sections around it.
  w.Key("class");
  w.BeginObject();
  w.Member("family", r.Class.Family);
  w.Member("parser_id", r.Class.ParserID);
  w.EndObject();
  if (r.Event) {
    w.Key("event");
    model::WriteJSON(w, *r.Event);
  }
  if (!r.LEEF.empty()) w.Member("leef", r.LEEF);
  if (!r.CEF.empty()) w.Member("cef", r.CEF);
  if (!r.ECS.empty()) {
    w.Key("ecs");
    // The document is written as the JSON value it is, numbers and keys as
    // they stand. Text that is not JSON (only possible for a hand-made
    // result) is kept as a string so that the output stays valid JSON.
    if (r.ECSFromEncoder && w.indent() == 0) {
      // Copies the encoder's text byte for byte without going through Document; limited to indent
      // 0 because copied text would not take on an indented layout.
      w.Raw(r.ECS);
    } else if (!w.Document(r.ECS)) {
      w.String(r.ECS);
    }
  }
  w.EndObject();
}

std::string ToJSON(const Result& r, int indent) {
  std::string out;
  base::JsonWriter w(out, indent);
  WriteJSON(w, r);
  return out;
}

namespace {

using json = nlohmann::ordered_json;

}  // namespace

base::Result<Result> ResultFromJSON(const json& j) {
  if (!j.is_object()) return base::Fail("result is not a JSON object");
  Result r;
  if (auto s = base::ReadBool(j, "ok", r.OK); !s) return base::Fail(s.error());
  std::string status;
  if (auto s = base::ReadString(j, "status", status); !s) return base::Fail(s.error());
  if (auto st = ParseResultStatus(status)) {
    r.Status = *st;
  } else {
    return base::Fail(
        "\"status\" is not one of \"parsed\", \"unknown\", \"passthrough\" and \"error\"");
  }
  for (auto [key, field] : {std::pair{"raw", &r.Raw},
                            std::pair{"leef", &r.LEEF}, std::pair{"cef", &r.CEF}}) {
    if (auto s = base::ReadString(j, key, *field); !s) return base::Fail(s.error());
  }
  if (auto s = base::ReadStrings(j, "errors", r.Errors); !s) return base::Fail(s.error());
  // An absent or null section leaves its field as it was constructed; any other non-object is an
  // error.
  if (auto it = j.find("syslog"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"syslog\" is not an object");
    SyslogView s;
    // All six reads run before any is checked, and the loop then reports the first failure in this
    // order.
    base::Status st[] = {
        base::ReadString(*it, "format", s.Format),     base::ReadInt(*it, "pri", s.PRI),
        base::ReadString(*it, "hostname", s.Hostname), base::ReadString(*it, "app_name", s.AppName),
        base::ReadTime(*it, "timestamp", s.Timestamp), base::ReadString(*it, "message", s.Message),
    };
    for (auto& one : st) {
      if (!one) return base::Fail(base::Wrap("syslog", one.error()));
    }
    r.Syslog = s;
  }
  if (auto it = j.find("class"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"class\" is not an object");
    if (auto s = base::ReadString(*it, "family", r.Class.Family); !s) return base::Fail(s.error());
    if (auto s = base::ReadString(*it, "parser_id", r.Class.ParserID); !s)
      return base::Fail(s.error());
  }
  if (auto it = j.find("event"); it != j.end() && !it->is_null()) {
    auto ev = model::EventFromJSON(nlohmann::json(*it));
    if (!ev) return base::Fail(base::Wrap("event", ev.error()));
    r.Event = std::make_shared<const model::Event>(std::move(*ev));
  }
  if (auto it = j.find("ecs"); it != j.end() && !it->is_null()) {
    // Dumped compactly from ordered_json, so members keep their order but the original white space
    // is lost. The replace handler substitutes invalid UTF-8 where the default would throw.
    r.ECS = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return r;
}

}  // namespace quillmarsh::lab
