// The body of POST /api/v1/parse, decoded.
//
// Two decoders give the same answer for every body. decodeParseRequestPlain
// is the rule: the generic body reader and field decoders of json_io (keys
// matched without regard to case, an exact key first, unknown keys ignored,
// anything after the first value ignored). decodeParseRequest is what the
// endpoint calls: parse requests carry thousands of lines, and the generic
// reader spent more time on a batch than the lab spent normalising it, so a
// body that simdjson validates whole and whose keys are spelled exactly is
// read straight into the request; every other body (malformed, trailing
// bytes, keys in other cases, repeated keys, values of other types) goes to
// the plain decoder, which also words every error.
//
//   auto pr = decodeParseRequest(req.body);
//   if (!pr) return PlainError(400, pr.error().message());
//
// Thread-safe: each thread keeps its own simdjson parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmarsh::ui {

struct ParseRequest {
  std::vector<std::string> lines;
  std::string peer_ip;
  std::vector<std::string> formats;
  std::string response;

  bool operator==(const ParseRequest&) const = default;
};

[[nodiscard]] base::Result<ParseRequest> decodeParseRequest(std::string_view body);
[[nodiscard]] base::Result<ParseRequest> decodeParseRequestPlain(std::string_view body);

// The fast path alone: false when it leaves the body to the plain decoder.
// Exposed so tests can tell which path answered.
[[nodiscard]] bool decodeParseRequestFast(std::string_view body, ParseRequest& out);

}  // namespace quillmarsh::ui
