// The HTTP client behind the Splunk and Elasticsearch clients: libcurl with
// the rules both services are called under.
//
//   auto client = forwarder::newHTTPClient(/*insecure_skip_tls=*/false);
//   auto resp = client->Do("POST", url, {{"Content-Type", "application/json"}}, body);
//   if (resp && resp->status / 100 == 2) { ... }
//
// - One overall time limit per request (30 seconds unless the constructor is
//   told otherwise): connecting, TLS, every redirect and the body together.
// - Server certificates are checked unless the skip flag is set; TLS 1.2 or
//   newer; only http and https URLs are ever fetched, so a destination URL
//   cannot make the program read a local file.
// - Redirects: the first two are followed; the third redirect response is
//   returned as the answer without a further request. A 301, 302 or 303
//   turns a POST or PUT into a bodiless GET, 307 and 308 repeat the request
//   as it was. The Authorization header only goes to the same host (or one of
//   its subdomains) and never from https down to plain http, so a redirect
//   cannot carry a token to somebody else.
// - Proxies come from the environment as on every Unix tool: http_proxy or
//   HTTP_PROXY for http URLs, https_proxy or HTTPS_PROXY for https, and
//   no_proxy or NO_PROXY for the exceptions, read when the client is made.
//   Loopback destinations ("localhost", 127.0.0.0/8, ::1) never go through a
//   proxy: a collector on the same machine is reached directly.
// - The connection is kept open between requests of one client, so a push of
//   many lines pays for one TCP and TLS handshake, not one per line.
//
// Thread-compatible: one client belongs to one push or test at a time; make
// one client per thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmarsh::forwarder {

inline constexpr std::chrono::milliseconds kHTTPTimeout = std::chrono::seconds(30);
inline constexpr int kMaxRedirects = 2;

struct HTTPResponse {
  int status = 0;
  std::string body;  // read whole
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

class HTTPClient {
 public:
  HTTPClient(bool insecure_skip_tls, std::chrono::milliseconds timeout);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One request with its redirects. Any answer the server gives, whatever
  // its status, is a response; no connection, a TLS failure, the time limit
  // and a malformed URL are errors, with the method and the URL (less any
  // user name and password written in it) in front of the cause.
  [[nodiscard]] base::Result<HTTPResponse> Do(std::string_view method, const std::string& url,
                                              const HTTPHeaders& headers, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::unique_ptr<HTTPClient> newHTTPClient(
    bool insecure_skip_tls, std::chrono::milliseconds timeout = kHTTPTimeout);

// text with every occurrence of secret replaced by "***". An error text may
// quote what a server answered, and a server may echo the credentials it was
// sent; nothing that leaves the clients should carry them. Secrets shorter
// than kMinRedactedSecret bytes are left alone (real HEC tokens and API keys
// are dozens of characters long).
inline constexpr size_t kMinRedactedSecret = 6;
std::string redactSecret(std::string text, std::string_view secret);

// base without its trailing "/" characters.
std::string_view trimTrailingSlashes(std::string_view base);

}  // namespace quillmarsh::forwarder
