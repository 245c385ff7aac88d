/*
 * Exports a capture as LEEF, ECS or raw text and packs the result with a line count and a format
 * label. finalizeCapture picks one of two paths; both get LEEF through exportLEEFWithFallback,
 * whose flag tells real LEEF from raw lines and so steers the label. Nothing is kept between
 * calls, and a failure returns an error without a partial response.
 */
#include "intake/finalize.h"

#include <algorithm>

#include "base/strings.h"
#include "intake/errors.h"
#include "ops/capture.h"

namespace quillmarsh::intake {

namespace {

struct LEEFText {
  std::string text;
  bool is_leef = false;  // false: the raw lines stand in for it
};

// The capture's empty error becomes the intake one, which the API answers
// with 400; any other export failure passes through unchanged.
base::Error translate(const base::Error& e) {
  return e.Is(ops::ErrCaptureEmpty) ? ErrCaptureEmpty : e;
}

// Only the empty error leads to the raw export; a different LEEF failure is returned as it is. An
// error from the raw export is passed on untranslated, so both callers run the result through
// translate.
base::Result<LEEFText> exportLEEFWithFallback(const ops::CaptureSession& cap) {
  base::Result<std::string> leef = cap.ExportLEEF();
  if (leef) return LEEFText{std::move(*leef), true};
  if (!leef.error().Is(ops::ErrCaptureEmpty)) return base::Fail(leef.error());
  base::Result<std::string> raw = cap.ExportRaw();
  if (!raw) return base::Fail(raw.error());
  return LEEFText{std::move(*raw), false};
}

base::Result<FinalizeResponse> finalizeLegacy(const ops::CaptureSession& cap,
                                              const FinalizeRequest& req) {
  const bool convert = req.convert_to_leef.value_or(true);
  base::Result<LEEFText> text;
  if (convert) {
    text = exportLEEFWithFallback(cap);
  } else {
    base::Result<std::string> raw = cap.ExportRaw();
    if (raw) {
      text = LEEFText{std::move(*raw), false};
    } else {
      text = base::Fail(raw.error());
    }
  }
  if (!text) return base::Fail(translate(text.error()));
  FinalizeResponse r;
  r.ok = true;
  r.line_count = countLines(text->text);
  r.detected_format = convert && text->is_leef && r.line_count > 0 ? "LEEF" : "unknown";
  r.leef_text = std::move(text->text);
  return r;
}

base::Result<FinalizeResponse> finalizeWithFormats(const ops::CaptureSession& cap,
                                                   const FinalizeRequest& req) {
  base::Result<FormatChoice> choice = parseFinalizeFormats(req.formats);
  if (!choice) return base::Fail(choice.error());
  LEEFText leef;
  if (choice->leef) {
    base::Result<LEEFText> l = exportLEEFWithFallback(cap);
    if (!l) return base::Fail(translate(l.error()));
    leef = std::move(*l);
  }
  std::string ecs;
  bool ecs_ok = false;
  // An empty ECS export is tolerated when the LEEF text has content, even raw lines; ecs_ok then
  // stays false and ecs_text is left out of the JSON.
  if (choice->ecs) {
    base::Result<std::string> e = cap.ExportECS();
    if (e) {
      ecs = std::move(*e);
      ecs_ok = true;
    } else if (!e.error().Is(ops::ErrCaptureEmpty)) {
      return base::Fail(e.error());
    } else if (!(choice->leef && !leef.text.empty())) {
      // No ECS and nothing else to hand back either.
      return base::Fail(ErrCaptureEmpty);
    }
  }
  FinalizeResponse r;
  r.ok = true;
  // Both helpers read the texts, so they must run before the moves below. When LEEF was not
  // chosen, leef is still empty here and both fall through to the ECS text.
  r.line_count = finalizeLineCount(choice->leef, leef.text, ecs);
  r.detected_format = finalizeDetectedFormat(leef.text, leef.is_leef, ecs_ok, ecs);
  r.leef_text = std::move(leef.text);
  r.ecs_text = std::move(ecs);
  return r;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const FinalizeResponse& r) {
  w.BeginObject();
  w.Member("ok", r.ok);
  if (!r.leef_text.empty()) w.Member("leef_text", r.leef_text);
  if (!r.ecs_text.empty()) w.Member("ecs_text", r.ecs_text);
  w.Member("line_count", r.line_count);
  w.Member("detected_format", r.detected_format);
  w.EndObject();
}

int64_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  // A trailing line feed counts as one more line: "a\nb" gives 2, "a\nb\n" gives 3.
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

base::Result<FormatChoice> parseFinalizeFormats(const std::vector<std::string>& formats) {
  FormatChoice c;
  for (const std::string& f : formats) {
    std::string name = base::ToLower(base::TrimSpace(f));
    if (name.empty()) continue;
    if (name == "leef") {
      c.leef = true;
    } else if (name == "ecs") {
      c.ecs = true;
    } else {
      return base::Fail(ErrInvalidFormats);
    }
  }
  if (!c.leef && !c.ecs) return base::Fail(ErrInvalidFormats);
  return c;
}

int64_t finalizeLineCount(bool leef_selected, std::string_view leef_text, std::string_view ecs_text) {
  // The two texts are not added up: 3 LEEF lines and 5 ECS lines give 3.
  if (leef_selected && !leef_text.empty()) return countLines(leef_text);
  if (!ecs_text.empty()) return countLines(ecs_text);
  return countLines(leef_text);
}

std::string finalizeDetectedFormat(std::string_view leef_text, bool leef_is_leef, bool ecs_ok,
                                   std::string_view ecs_text) {
  // Raw fallback text beside a non-empty ECS export is labelled "ECS", while finalizeLineCount
  // still counts the raw lines.
  if (!leef_text.empty() && leef_is_leef) return "LEEF";
  if (ecs_ok && !ecs_text.empty()) return "ECS";
  return "unknown";
}

base::Result<FinalizeResponse> finalizeCapture(const ops::CaptureSession& capture,
                                               const FinalizeRequest& req) {
  // The list's size decides, not its content: a list holding just " " takes the formats path and
  // fails there with ErrInvalidFormats instead of getting the legacy default.
  if (!req.formats.empty()) return finalizeWithFormats(capture, req);
  return finalizeLegacy(capture, req);
}

}  // namespace quillmarsh::intake
