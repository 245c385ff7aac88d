// The lab result: everything one input line became, and its JSON wire form.
//
// A Result is what the parser lab shows per line, what the parse API returns,
// what the live ring and the capture summarise, and what the push endpoint
// receives back from clients, so it is both encoded and decoded.
//
//   lab::Result r = lab::ProcessLine(line, opts);
//   std::string json = lab::ToJSON(r, 2);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/event.h"

namespace quillmarsh::lab {

struct SyslogView {
  std::string Format;
  int64_t PRI = 0;
  std::string Hostname;
  std::string AppName;
  base::Time Timestamp;  // written in UTC with whole seconds
  std::string Message;
};

// What became of a line. The wire form writes it as its text; a result that
// has none yet (a hand-made one, or "not a passthrough" from
// PassthroughResult) has the empty text.
enum class ResultStatus { None, Parsed, Unknown, Passthrough, Error };

// "", "parsed", "unknown", "passthrough" or "error".
std::string_view StatusText(ResultStatus s);
// The status a text names; nullopt for any other text.
[[nodiscard]] std::optional<ResultStatus> ParseResultStatus(std::string_view text);

struct ClassView {
  std::string Family;
  std::string ParserID;
};

struct Result {
  bool OK = false;
  ResultStatus Status = ResultStatus::None;
  std::string Raw;
  std::vector<std::string> Errors;
  std::optional<SyslogView> Syslog;
  ClassView Class;
  // Read-only once the result is made; shared so copies of a result are cheap.
  std::shared_ptr<const model::Event> Event;
  std::string LEEF;
  std::string CEF;
  // The ECS document as JSON text; written into the wire form as a raw JSON
  // value, not as a string.
  std::string ECS;
  // Set by line processing when ECS came from the ECS encoder, which writes
  // with the program's JSON writer: the text is then already in the writer's
  // compact form, and a compact answer copies it instead of rewriting it
  // token by token. Not part of the wire form.
  bool ECSFromEncoder = false;
};

void WriteJSON(base::JsonWriter& w, const Result& r);
std::string ToJSON(const Result& r, int indent = 0);

// Reads the wire form back; "ecs" keeps whatever JSON value the client sent
// (member order included, hence the order-preserving document type).
base::Result<Result> ResultFromJSON(const nlohmann::ordered_json& j);

}  // namespace quillmarsh::lab
