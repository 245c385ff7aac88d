// Turning what an intake session captured into the texts a client takes
// away: LEEF lines and/or ECS documents, joined by line feeds.
//
//   intake::FinalizeRequest req;
//   req.formats = {"leef", "ecs"};
//   auto resp = intake::finalizeCapture(*capture, req);
//   resp->line_count;        // lines in the returned text
//   resp->detected_format;   // "LEEF", "ECS" or "unknown"
//
// Two modes: a request naming formats gets exactly those; an older client
// that names none gets "leef_text" only, converted to LEEF unless it says
// convert_to_leef false. When no captured line has a LEEF form (say, ECS
// documents sent as they were), the raw lines come back in its place rather
// than nothing.
//
// Thread-safe: pure functions over a capture that guards itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillmarsh::ops {
class CaptureSession;
}

namespace quillmarsh::intake {

// The body of a finalize request. bucket, storage_path and filename are
// accepted from older clients and not used.
struct FinalizeRequest {
  std::string bucket;
  std::string storage_path;
  std::string filename;
  std::optional<bool> convert_to_leef;  // legacy mode only; absent means true
  std::vector<std::string> formats;     // non-empty selects the formats mode
};

struct FinalizeResponse {
  bool ok = false;
  std::string leef_text;  // omitted when empty
  std::string ecs_text;   // omitted when empty
  int64_t line_count = 0;
  std::string detected_format;  // "LEEF", "ECS" or "unknown"
};

// {"ok":..., ["leef_text":...,] ["ecs_text":...,] "line_count":..., "detected_format":...}
void WriteJSON(base::JsonWriter& w, const FinalizeResponse& r);

// 0 for an empty text, else the line feeds plus one.
int64_t countLines(std::string_view text);

struct FormatChoice {
  bool leef = false;
  bool ecs = false;
};
// Entries trimmed and lowered, empty ones skipped; "leef" and "ecs" only,
// and at least one of them, else ErrInvalidFormats.
[[nodiscard]] base::Result<FormatChoice> parseFinalizeFormats(const std::vector<std::string>& formats);

// The lines of the LEEF text when LEEF was asked for and there is one,
// else of the ECS text, else of the LEEF text.
int64_t finalizeLineCount(bool leef_selected, std::string_view leef_text, std::string_view ecs_text);
// "LEEF" for a non-empty text that really is LEEF (not the raw fallback),
// else "ECS" for a non-empty ECS export, else "unknown".
std::string finalizeDetectedFormat(std::string_view leef_text, bool leef_is_leef,
                                   bool ecs_ok, std::string_view ecs_text);

// Either mode, as the request selects. Errors: ErrCaptureEmpty when there is
// nothing to return, ErrInvalidFormats for a bad format list, or an export's
// own error.
[[nodiscard]] base::Result<FinalizeResponse> finalizeCapture(const ops::CaptureSession& capture,
                                                             const FinalizeRequest& req);

}  // namespace quillmarsh::intake
