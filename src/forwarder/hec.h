// The Splunk HTTP Event Collector client: LEEF lines, one request per line,
// to <URL>/services/collector/event.
//
//   forwarder::SplunkHEC hec{.URL = "https://splunk:8088", .Token = token, .Index = "main"};
//   forwarder::SendResult r = hec.SendEvents(lines);   // counts and the first error
//   base::Status ok = hec.Ping();
//
// A value is made for one push or one connection test and used from one
// thread. Each send makes its own HTTP client, and its requests go out one
// after another on that client's kept-alive connection. The token is sent only in the Authorization header and is
// never part of a result or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "forwarder/http_client.h"

namespace quillmarsh::forwarder {

// What one send achieved. Sent and Failed count the lines (or documents)
// accepted and refused; Error is the first failure met, empty if none.
struct SendResult {
  int64_t Sent = 0;
  int64_t Failed = 0;
  std::string Error = {};
};

// The line every connection test sends.
inline constexpr std::string_view kHECPingLine =
    "LEEF:2.0|QuillMarsh|Test|1.0|ping|name=connection test";

// The request body for one line: {"time":...,"event":...} with "index" and
// "sourcetype" added when non-empty, compact.
std::string hecPayload(int64_t unix_seconds, std::string_view line, std::string_view index,
                       std::string_view sourcetype);

// The endpoint for a base URL: trailing "/" removed, then the collector path.
std::string hecEndpoint(std::string_view base_url);

struct SplunkHEC {
  std::string URL = {};
  std::string Token = {};  // secret
  std::string Index = {};
  std::string Sourcetype = {};
  bool InsecureSkipTLS = false;
  std::chrono::milliseconds Timeout = kHTTPTimeout;  // per request

  // Sends every non-empty line; empty ones are skipped and counted nowhere.
  // A 2xx answer counts a line as sent; anything else, or a transport
  // failure, as failed. Never fails as a whole.
  SendResult SendEvents(const std::vector<std::string>& lines);
  // Sends kHECPingLine; success when it was accepted.
  [[nodiscard]] base::Status Ping();
};

}  // namespace quillmarsh::forwarder
