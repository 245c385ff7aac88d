// The API's request handlers, one per route. Internal to the server: each
// takes the server's configuration and answers one request; none keeps
// state of its own.
#pragma once

#include <string>
#include <vector>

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

Response handleIndex(const Request& req);
Response serveStatic(const Request& req);

}  // namespace quillmarsh::ui
