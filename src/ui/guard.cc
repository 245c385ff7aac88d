/*
 * Wraps a handler so that each request passes up to three header checks before the inner handler
 * sees it; the first that fails answers 403. The Host check applies only in loopback mode and
 * shares its name test with the listen address check. The wrapper keeps no state between requests.
 */
#include "ui/guard.h"

#include <arpa/inet.h>

#include <string>

#include "base/address.h"
#include "base/strings.h"
#include "ui/json_io.h"

namespace quillmarsh::ui {

namespace {

bool isLoopbackName(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The host of a Host header value: "[::1]:8080" -> "::1", "a:80" -> "a".
std::string_view hostPart(std::string_view v) {
  if (v.starts_with('[')) {
    size_t end = v.find(']');
    return end == std::string_view::npos ? v : v.substr(1, end - 1);
  }
  size_t colon = v.rfind(':');
  return colon == std::string_view::npos ? v : v.substr(0, colon);
}

Response forbidden(std::string_view why) { return PlainError(403, why); }

}  // namespace

bool isLoopbackHost(std::string_view host_header) {
  return isLoopbackName(hostPart(base::TrimSpace(host_header)));
}

bool isLoopbackListenAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  return hp && !hp->host.empty() && isLoopbackName(hp->host);
}

Handler GuardLocalOrigin(Handler inner, bool loopback_only) {
  return [inner = std::move(inner), loopback_only](const Request& req) -> Response {
    std::string_view host = req.Header("Host");
    if (loopback_only && req.HasHeader("Host") && !isLoopbackHost(host)) {
      return forbidden("forbidden: unexpected Host header");
    }
    if (req.HasHeader("Origin")) {
      std::string_view origin = base::TrimSpace(req.Header("Origin"));
      if (!base::EqualFold(origin, "http://" + std::string(host))) {
        return forbidden("forbidden: cross-origin request");
      }
    }
    if (base::EqualFold(req.Header("Sec-Fetch-Site"), "cross-site")) {
      // The method is checked too, since a cross-site form POST is also a navigation.
      bool navigation = (req.method == "GET" || req.method == "HEAD") &&
                        base::EqualFold(req.Header("Sec-Fetch-Mode"), "navigate");
      if (!navigation) return forbidden("forbidden: cross-site request");
    }
    return inner(req);
  };
}

}  // namespace quillmarsh::ui
