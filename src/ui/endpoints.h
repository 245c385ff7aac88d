// The API's request handlers, one per route. Internal to the server: each
// takes the server's configuration and answers one request; none keeps
// state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "lab/result.h"
#include "ui/http.h"
#include "ui/router.h"
#include "ui/server.h"

namespace quillmarsh::ui {

// The plain 405 every handler gives for a method it does not serve.
Response methodNotAllowed();

// A query parameter as a decimal integer, or `fallback` when it is absent or
// not a number.
int64_t intParam(const Query& q, std::string_view name, int64_t fallback);

// The formats a request gets when it names none: "leef" and "ecs" for the
// headless API, all three in the interactive modes.
std::vector<std::string> defaultFormats(const Config& cfg);

// Largest upload the file parser takes, in bytes.
inline constexpr size_t kMaxUploadBytes = 10 << 20;

Response handleHealth(const Config& cfg, const Request& req);
Response handleParse(const Config& cfg, const Request& req);
Response handleParseFile(const Config& cfg, const Request& req);
Response handleMetrics(const Config& cfg, const Request& req);
Response handleEvents(const Config& cfg, const Request& req);
Response handleSamples(const Config& cfg, const Request& req);
Response handleConfig(const Config& cfg, const Request& req);

Response handleListenerStatus(const Config& cfg, const Request& req);
Response handleListenerStart(const Config& cfg, const Request& req);
Response handleListenerStop(const Config& cfg, const Request& req);
Response handleCaptureEvents(const Config& cfg, const Request& req);
Response handleCaptureExport(const Config& cfg, const Request& req);

Response handleParsePush(const Config& cfg, const Request& req);
Response handleSIEMSettings(const Config& cfg, const Request& req);
Response handleSIEMTestSplunk(const Config& cfg, const Request& req);
Response handleSIEMTestElastic(const Config& cfg, const Request& req);
Response handleCapturePush(const Config& cfg, const Request& req);

// One destination's outcome of a push: {"sent":..,"failed":..,"error":..},
// "error" left out when empty (the first failure, or why the destination
// was skipped).
struct TargetResult {
  int64_t sent = 0;
  int64_t failed = 0;
  std::string error = {};
};

// The answer of a push; a destination that was not asked for is absent.
struct PushResult {
  std::optional<TargetResult> splunk = std::nullopt;
  std::optional<TargetResult> elastic = std::nullopt;
};
void WriteJSON(base::JsonWriter& w, const PushResult& r);

// True when some entry, trimmed of white space, is `name` ignoring case.
bool wantsTarget(const std::vector<std::string>& targets, std::string_view name);

// Sends LEEF lines to Splunk and ECS documents to Elastic, each when named in
// targets, with the stored settings read once. A destination that is
// disabled, incomplete or failing is reported inside the result; the call
// itself fails only without a store or without a destination named. Blocks
// for as long as the clients take.
[[nodiscard]] base::Result<PushResult> pushLines(const SettingsStore* store,
                                                 const std::vector<std::string>& targets,
                                                 const std::vector<std::string>& leef,
                                                 const std::vector<std::string>& ecs);
// The LEEF and ECS forms of the results that are "ok" (encoded from their
// event with the catalog where the result lacks one), pushed with pushLines.
[[nodiscard]] base::Result<PushResult> PushLabResults(const std::vector<lab::Result>& results,
                                                      const taxonomy::Catalog* catalog,
                                                      const SettingsStore* store,
                                                      const std::vector<std::string>& targets);
// A stopped, non-empty capture, pushed with pushLines.
[[nodiscard]] base::Result<PushResult> PushCapture(const ops::CaptureSession* capture,
                                                   const SettingsStore* store,
                                                   const std::vector<std::string>& targets);

Response handleIndex(const Request& req);
Response serveStatic(const Request& req);

// The intake routes (headless API only: each expects cfg.Intake to be set).
Response handleIntakeCreate(const Config& cfg, const Request& req, const PathParams& params);
Response handleIntakeGet(const Config& cfg, const Request& req, const PathParams& params);
Response handleIntakeCancel(const Config& cfg, const Request& req, const PathParams& params);
Response handleIntakeFinalize(const Config& cfg, const Request& req, const PathParams& params);
// An intake error as a JSON error: 404, 429, 503 or 400 by the error's
// identity, 409 for a listener that could not bind, 500 otherwise.
Response writeIntakeError(const base::Error& err);

}  // namespace quillmarsh::ui
