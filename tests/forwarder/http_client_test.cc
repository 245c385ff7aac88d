#include "forwarder/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "fake_http.h"

namespace quillmarsh::forwarder {
namespace {

using namespace std::chrono_literals;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::NewSelfSignedServerContext;
using testing::RecordedRequest;

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy from the caller's environment may change what these tests see.
class NoProxyEnv {
  ScopedEnv a_{"http_proxy", std::nullopt}, b_{"HTTP_PROXY", std::nullopt},
      c_{"https_proxy", std::nullopt}, d_{"HTTPS_PROXY", std::nullopt},
      e_{"no_proxy", std::nullopt}, f_{"NO_PROXY", std::nullopt}, g_{"all_proxy", std::nullopt},
      h_{"ALL_PROXY", std::nullopt};
};

FakeReply ok(const RecordedRequest&) { return {200, "fine"}; }

TEST(HTTPClient, SelfSignedCertificateNeedsTheSkipFlag) {
  NoProxyEnv env;
  FakeHTTPServer tls(ok, NewSelfSignedServerContext());
  {
    auto client = newHTTPClient(false, 10s);
    auto resp = client->Do("GET", tls.URL() + "/", {}, "");
    ASSERT_FALSE(resp.has_value()) << "status " << resp->status;
    EXPECT_TRUE(resp.error().message().starts_with("Get \"" + tls.URL() + "/\": "))
        << resp.error().message();
    EXPECT_TRUE(base::ContainsFold(resp.error().message(), "certificate")) << resp.error().message();
    EXPECT_TRUE(tls.Requests().empty());
  }
  auto client = newHTTPClient(true, 10s);
  auto resp = client->Do("POST", tls.URL() + "/x", {{"Content-Type", "text/plain"}}, "hello");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "fine");
  ASSERT_EQ(tls.Requests().size(), 1u);
  EXPECT_EQ(tls.Requests()[0].body, "hello");
}

// /hop/N answers with a redirect to /hop/N+1 until /hop/<chain>, which
// answers 200.
struct RedirectCase {
  const char* name;
  int chain;           // redirects before the 200
  int code;            // status of every redirect
  const char* method;  // of the first request
  int want_status;
  size_t want_requests;
  const char* want_later_method;  // of the requests after the first
  bool want_later_body;
};

TEST(HTTPClient, FollowsTwoRedirectsAndReturnsTheThird) {
  NoProxyEnv env;
  const RedirectCase cases[] = {
      {"one 302", 1, 302, "POST", 200, 2, "GET", false},
      {"two 302", 2, 302, "POST", 200, 3, "GET", false},
      {"three 302: the third comes back", 3, 302, "POST", 302, 3, "GET", false},
      {"five 301", 5, 301, "PUT", 301, 3, "GET", false},
      {"303 of a GET", 2, 303, "GET", 200, 3, "GET", false},
      {"two 307 repeat POST and body", 2, 307, "POST", 200, 3, "POST", true},
      {"three 308 repeat PUT", 3, 308, "PUT", 308, 3, "PUT", true},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTPServer srv([&](const RecordedRequest& r) {
      int n = std::stoi(r.target.substr(std::string_view("/hop/").size()));
      if (n < c.chain) {
        return FakeReply{c.code, "moved " + std::to_string(n), {{"Location", "/hop/" + std::to_string(n + 1)}}};
      }
      return FakeReply{200, "arrived"};
    });
    auto client = newHTTPClient(false, 10s);
    auto resp = client->Do(c.method, srv.URL() + "/hop/0",
                           {{"Content-Type", "application/json"}, {"Authorization", "Splunk t"}},
                           "{\"a\":1}");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, c.want_status);
    if (c.want_status != 200) {
      EXPECT_EQ(resp->body, "moved 2");
    }
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), c.want_requests);
    EXPECT_EQ(reqs[0].method, c.method);
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].target, "/hop/" + std::to_string(i));
      EXPECT_EQ(reqs[i].method, c.want_later_method);
      EXPECT_EQ(reqs[i].body, c.want_later_body ? "{\"a\":1}" : "");
      // Same host: the credentials go along.
      EXPECT_EQ(reqs[i].Header("Authorization"), "Splunk t");
    }
  }
}

TEST(HTTPClient, RedirectToAnotherHostDropsTheAuthorization) {
  NoProxyEnv env;
  FakeHTTPServer other(ok);
  // "localhost" is another host name than "127.0.0.1", even where both reach
  // the same machine.
  std::string elsewhere = "http://localhost:" + std::to_string(other.Port()) + "/landing";
  FakeHTTPServer srv([&](const RecordedRequest&) {
    return FakeReply{307, "", {{"Location", elsewhere}}};
  });
  auto client = newHTTPClient(false, 10s);
  auto resp = client->Do("POST", srv.URL() + "/", {{"Authorization", "Splunk secret-token"}}, "x");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(other.Requests()[0].body, "x");
}

TEST(HTTPClient, ProxyFromTheEnvironment) {
  struct Case {
    const char* var;
    const char* host;  // of the destination URL
    bool want_proxied;
  };
  const Case cases[] = {
      {"http_proxy", "collector.example.invalid", true},
      {"HTTP_PROXY", "collector.example.invalid", true},
      // A collector on this machine is reached directly, proxy or not.
      {"http_proxy", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " " + c.host);
    NoProxyEnv clean;
    FakeHTTPServer proxy([](const RecordedRequest&) { return FakeReply{201, "via proxy"}; });
    FakeHTTPServer direct([](const RecordedRequest&) { return FakeReply{202, "direct"}; });
    ScopedEnv set(c.var, proxy.URL());
    auto client = newHTTPClient(false, 10s);
    std::string url = std::string("http://") + c.host + ":" + std::to_string(direct.Port()) +
                      "/services/collector/event";
    auto resp = client->Do("POST", url, {{"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    if (c.want_proxied) {
      EXPECT_EQ(resp->status, 201);
      ASSERT_EQ(proxy.Requests().size(), 1u);
      // A proxy is asked for the whole URL.
      EXPECT_EQ(proxy.Requests()[0].target, url);
      EXPECT_EQ(proxy.Requests()[0].body, "{}");
      EXPECT_TRUE(direct.Requests().empty());
    } else {
      EXPECT_EQ(resp->status, 202);
      EXPECT_TRUE(proxy.Requests().empty());
      EXPECT_EQ(direct.Requests().size(), 1u);
    }
  }
}

TEST(HTTPClient, ServerThatNeverAnswersEndsAtTheTimeLimit) {
  NoProxyEnv env;
  FakeHTTPServer silent([](const RecordedRequest&) { return FakeReply{.hang = true}; });
  auto client = newHTTPClient(false, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = client->Do("POST", silent.URL() + "/services/collector/event", {}, "{}");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::ContainsFold(resp.error().message(), "timed out")) << resp.error().message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(silent.Requests().size(), 1u);
}

TEST(HTTPClient, TheLimitCoversTheWholeRedirectChain) {
  NoProxyEnv env;
  // Each hop is quick on its own, the last never answers: the limit is for
  // the whole request, not renewed at every hop.
  FakeHTTPServer srv([](const RecordedRequest& r) {
    if (r.target == "/2") return FakeReply{.hang = true};
    return FakeReply{302, "", {{"Location", r.target == "/0" ? "/1" : "/2"}}};
  });
  auto client = newHTTPClient(false, 400ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = client->Do("GET", srv.URL() + "/0", {}, "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + srv.URL() + "/2\": "))
      << resp.error().message();
}

TEST(HTTPClient, RequestsOfOneClientShareOneConnection) {
  NoProxyEnv env;
  FakeHTTPServer srv(ok);
  auto client = newHTTPClient(false, 10s);
  for (int i = 0; i < 20; ++i) {
    auto resp = client->Do(i % 2 ? "PUT" : "POST", srv.URL() + "/n", {}, std::to_string(i));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
  }
  auto get = client->Do("GET", srv.URL() + "/", {}, "");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(srv.Requests().size(), 21u);
  EXPECT_EQ(srv.Connections(), 1);
  // The GET after PUTs carries no leftover body.
  EXPECT_EQ(srv.Requests().back().method, "GET");
  EXPECT_EQ(srv.Requests().back().body, "");
}

TEST(HTTPClient, RefusedAndMalformedDestinations) {
  NoProxyEnv env;
  int closed_port = testing::ClosedLoopbackPort();
  struct Case {
    std::string url;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x",
       "Post \"http://127.0.0.1:" + std::to_string(closed_port) + "/x\": "},
      // A password written into the URL stays out of the message.
      {"http://user:pa55word@127.0.0.1:" + std::to_string(closed_port) + "/x",
       "Post \"http://127.0.0.1:" + std::to_string(closed_port) + "/x\": "},
      {"file:///etc/passwd", "Post \"file:///etc/passwd\": unsupported protocol scheme"},
      {"not a url", "Post \"not a url\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = newHTTPClient(false, 5s)->Do("POST", c.url, {}, "x");
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().message().starts_with(c.want_prefix)) << resp.error().message();
    EXPECT_EQ(resp.error().message().find("pa55word"), std::string::npos);
  }
}

TEST(HTTPClient, HeaderValueWithALineBreakIsRefused) {
  NoProxyEnv env;
  FakeHTTPServer srv(ok);
  auto resp = newHTTPClient(false, 5s)->Do(
      "POST", srv.URL() + "/", {{"Authorization", "Splunk abc\r\nX-Injected: 1"}}, "x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("invalid header field value for \"Authorization\""),
            std::string::npos);
  EXPECT_EQ(resp.error().message().find("abc"), std::string::npos);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(RedactSecret, ReplacesEveryOccurrence) {
  EXPECT_EQ(redactSecret("my-token said my-token", "my-token"), "*** said ***");
  EXPECT_EQ(redactSecret("nothing here", ""), "nothing here");
  // Too short to tell apart from ordinary text.
  EXPECT_EQ(redactSecret("status 403: forbidden", "st"), "status 403: forbidden");
}

}  // namespace
}  // namespace quillmarsh::forwarder
