/*
 * Posts text lines to a Splunk HTTP Event Collector, one JSON body per request, and tallies the
 * outcome. The send loop builds the endpoint, client, headers and timestamp once, then reuses them
 * for every line. The connection test runs through the same loop with a single line, so it
 * exercises the real path and stores an event.
 */
#include "forwarder/hec.h"

#include <chrono>

#include "base/json.h"
#include "base/strings.h"

namespace quillmarsh::forwarder {

std::string hecPayload(int64_t unix_seconds, std::string_view line, std::string_view index,
                       std::string_view sourcetype) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("time");
  w.Int(unix_seconds);
  w.Member("event", line);
  // Left out when empty, so the collector falls back to the defaults set for the token.
  if (!index.empty()) w.Member("index", index);
  if (!sourcetype.empty()) w.Member("sourcetype", sourcetype);
  w.EndObject();
  return out;
}

std::string hecEndpoint(std::string_view base_url) {
  return std::string(trimTrailingSlashes(base_url)) + "/services/collector/event";
}

SendResult SplunkHEC::SendEvents(const std::vector<std::string>& lines) {
  SendResult res;
  if (lines.empty()) return res;
  const std::string endpoint = hecEndpoint(URL);
  std::unique_ptr<HTTPClient> client = newHTTPClient(InsecureSkipTLS, Timeout);
  const HTTPHeaders headers = {{"Content-Type", "application/json"},
                               {"Authorization", "Splunk " + Token}};
  // One time for the whole send, so the lines of one push sort together.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Counts every failure but keeps only the first text, redacted because a server's answer may
  // echo the token.
  auto failed = [&](std::string msg) {
    ++res.Failed;
    if (res.Error.empty()) res.Error = redactSecret(std::move(msg), Token);
  };
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    auto resp = client->Do("POST", endpoint, headers, hecPayload(now, line, Index, Sourcetype));
    if (!resp) {
      failed(resp.error().message());
      // A transport failure does not end the loop: 10 lines to a silent server can take 10 times
      // Timeout.
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      ++res.Sent;
    } else {
      failed("hec status " + std::to_string(resp->status) + ": " +
             std::string(base::TrimSpace(resp->body)));
    }
  }
  return res;
}

base::Status SplunkHEC::Ping() {
  SendResult r = SendEvents({std::string(kHECPingLine)});
  // One line was sent, so Sent is 0 or 1.
  if (r.Sent == 1) return base::Ok();
  if (!r.Error.empty()) return base::Fail(r.Error);
  return base::Fail("hec ping failed");
}

}  // namespace quillmarsh::forwarder
