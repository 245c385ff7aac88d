/*
 * Checks the guard that stands before an API handler and refuses requests that come from another
 * site or under a foreign host name. Requests are built by hand and sent through the guard around
 * a counting inner handler, and the answer shows which of the two replied. Three tables look at
 * the Host, Origin and Sec-Fetch headers in turn, with the guard told whether the server is bound
 * to loopback only. A last table covers the function that decides whether a listen address is such
 * a loopback one.
 */
#include "ui/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::ui {
namespace {

// The inner handler answers 299 so that a pass is never mistaken for one of
// the guard's own answers.
constexpr int kInnerStatus = 299;

// Counts through the caller's pointer, so the count stays visible outside even if the handler is
// copied. The integer must outlive the handler.
Handler Inner(int* calls) {
  return [calls](const Request&) {
    ++*calls;
    Response r;
    r.status = kInnerStatus;
    r.body = "inner";
    return r;
  };
}

// The target is the same for each request, as the rows vary only in method and headers.
Request Req(std::string method, std::vector<HeaderField> headers) {
  Request r;
  r.method = std::move(method);
  r.target = "/api/v1/config";
  r.headers = std::move(headers);
  return r;
}

// One row for the three guard tables. loopback_only is passed to the guard as it stands, and
// want_pass says whether the inner handler should be reached.
struct Case {
  std::string_view name;
  std::string method;
  std::vector<HeaderField> headers;
  bool loopback_only;
  bool want_pass;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter and a fresh guard for each row keep one row from influencing the next.
    int calls = 0;
    Handler h = GuardLocalOrigin(Inner(&calls), c.loopback_only);
    Response r = h(Req(c.method, c.headers));
    if (c.want_pass) {
      EXPECT_EQ(r.status, kInnerStatus);
      EXPECT_EQ(r.body, "inner");
      // Exactly one call: the guard must neither answer in the handler's place nor run it twice.
      EXPECT_EQ(calls, 1);
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
      // Only the start and the final line break are fixed, which leaves room for a reason in
      // between.
      EXPECT_TRUE(r.body.starts_with("forbidden")) << r.body;
      EXPECT_TRUE(r.body.ends_with("\n")) << r.body;
      // A refused request never reaches the API.
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(GuardLocalOrigin, HostMustBeLoopbackWhileBoundToLoopback) {
  RunCases({
      {"localhost", "GET", {{"Host", "localhost"}}, true, true},
      {"localhost with port", "GET", {{"Host", "localhost:8080"}}, true, true},
      {"localhost any case", "GET", {{"Host", "LocalHost:8080"}}, true, true},
      {"name under .localhost", "GET", {{"Host", "app.localhost:8080"}}, true, true},
      {"IPv4 loopback", "GET", {{"Host", "127.0.0.1:8080"}}, true, true},
      {"anywhere in 127/8", "GET", {{"Host", "127.1.2.3:80"}}, true, true},
      {"IPv6 loopback with port", "GET", {{"Host", "[::1]:8080"}}, true, true},
      {"IPv6 loopback without port", "GET", {{"Host", "[::1]"}}, true, true},
      {"header name in any case", "GET", {{"hOsT", "127.0.0.1"}}, true, true},
      // No Host at all (HTTP/1.0 scripts, the desktop window's own scheme).
      {"no Host header", "GET", {}, true, true},
      // A rebinding page reaches the server under its own name.
      {"foreign name", "GET", {{"Host", "evil.example"}}, true, false},
      {"foreign name with port", "POST", {{"Host", "evil.example:8080"}}, true, false},
      {"localhost as a prefix", "GET", {{"Host", "localhost.evil.example"}}, true, false},
      {"loopback as a prefix", "GET", {{"Host", "127.0.0.1.evil.example"}}, true, false},
      {"ends in localhost without a dot", "GET", {{"Host", "evillocalhost"}}, true, false},
      {"other private address", "GET", {{"Host", "192.168.1.10:8080"}}, true, false},
      {"all interfaces", "GET", {{"Host", "0.0.0.0:8080"}}, true, false},
      {"IPv6 any", "GET", {{"Host", "[::]:8080"}}, true, false},
      {"empty Host", "GET", {{"Host", ""}}, true, false},
      // Bound to all interfaces the Host names whatever address the user
      // opened, so it is not checked.
      {"foreign name, not loopback-bound", "GET", {{"Host", "evil.example"}}, false, true},
      {"LAN address, not loopback-bound", "GET", {{"Host", "192.168.1.10:8080"}}, false, true},
  });
}

TEST(GuardLocalOrigin, OriginMustBeTheServersOwn) {
  RunCases({
      {"same origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}},
       true, true},
      {"same origin, localhost", "PUT", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}},
       true, true},
      {"same origin, other case", "POST",
       {{"Host", "localhost:8080"}, {"Origin", "HTTP://LOCALHOST:8080"}}, true, true},
      {"same origin, IPv6", "POST", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}},
       true, true},
      {"same origin on a LAN bind", "POST",
       {{"Host", "192.168.1.10:8080"}, {"Origin", "http://192.168.1.10:8080"}}, false, true},
      {"other site", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "https://evil.example"}},
       true, false},
      {"other port", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9090"}},
       true, false},
      {"other loopback name", "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}}, true, false},
      {"https instead of http", "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}, true, false},
      // Sandboxed frames and file: pages send "null".
      {"null origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, true, false},
      {"empty origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", ""}}, true, false},
      {"origin without Host", "POST", {{"Origin", "http://127.0.0.1:8080"}}, true, false},
      {"cross origin GET", "GET", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
       true, false},
      {"cross origin, not loopback-bound", "POST",
       {{"Host", "192.168.1.10:8080"}, {"Origin", "http://evil.example"}}, false, false},
  });
}

// A cross-site request passes only if its mode is navigate and its method is GET or HEAD, as when
// a user follows a link. A missing mode counts as a fetch and is refused. The values "same-origin"
// and "none" pass, and a server that is not bound to loopback refuses cross-site requests too.
TEST(GuardLocalOrigin, CrossSiteFetchesAreRefusedButNavigationsPass) {
  // A valid Host shared by the rows, so that the Host rule cannot be what refuses them.
  const HeaderField host{"Host", "127.0.0.1:8080"};
  RunCases({
      {"cross-site GET navigation", "GET",
       {host, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, true, true},
      {"cross-site HEAD navigation", "HEAD",
       {host, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, true, true},
      {"values in other case", "GET",
       {host, {"Sec-Fetch-Site", "Cross-Site"}, {"Sec-Fetch-Mode", "Navigate"}}, true, true},
      {"same-origin fetch", "POST", {host, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}},
       true, true},
      {"user typed the address", "GET", {host, {"Sec-Fetch-Site", "none"}}, true, true},
      // A form on another site posting here is a navigation, but not a GET.
      {"cross-site POST navigation", "POST",
       {host, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, true, false},
      {"cross-site GET fetch", "GET",
       {host, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, true, false},
      {"cross-site GET without mode", "GET", {host, {"Sec-Fetch-Site", "cross-site"}}, true, false},
      {"cross-site PUT", "PUT", {host, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
       true, false},
      {"cross-site, not loopback-bound", "POST",
       {{"Host", "192.168.1.10:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false, false},
  });
}

TEST(IsLoopbackListenAddr, OnlyAddressesThatBindToLoopback) {
  struct AddrCase {
    std::string_view addr;
    bool want;
  };
  const AddrCase cases[] = {
      {"127.0.0.1:8080", true},
      {"127.9.9.9:80", true},
      {"[::1]:0", true},
      {"localhost:80", true},
      {"LOCALHOST:80", true},
      // Empty host and the wildcard addresses bind every interface.
      {":8080", false},
      {"0.0.0.0:8080", false},
      {"[::]:8080", false},
      {"192.168.1.10:8080", false},
      {"example.com:80", false},
      // Not a listen address at all.
      {"127.0.0.1", false},
      {"", false},
      {"::1:8080", false},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(isLoopbackListenAddr(c.addr), c.want);
  }
}

}  // namespace
}  // namespace quillmarsh::ui
