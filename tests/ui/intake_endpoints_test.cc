// The intake routes through the API handler, against a real intake manager
// on loopback ports free at the start of each test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "intake/manager.h"
#include "ui/endpoints.h"
#include "ui/server.h"

namespace quillmarsh::ui {
namespace {

using nlohmann::json;

// The first of n consecutive ports that were free on 127.0.0.1 a moment ago.
int freePortBlock(int n) {
  // A try fails when a neighbouring port is taken or the block would run past the last port. Each
  // new try lets the kernel pick another starting point.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The sockets stay open until the whole block has been probed, so the ports found so far
    // remain reserved in the meantime.
    std::vector<int> held;
    int base = 0;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 asks the kernel for a free port, and the following rounds ask for its neighbours by
      // number. With a base of 40000 and n of 2, the second round tries 40001.
      a.sin_port = htons(static_cast<uint16_t>(i == 0 ? 0 : base + i));
      // The order matters: bind is reached only with a valid socket.
      ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (ok && i == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        base = ntohs(a.sin_port);
        // Port numbers end at 65535. A base of 65535 with n of 2 would need 65536, which the cast
        // to 16 bits in the next round would turn into 0, a request for a random port.
        ok = base + n - 1 <= 65535;
      }
      // Does not depend on ok, so a socket whose bind failed is closed as well.
      if (fd >= 0) held.push_back(fd);
    }
    // Closed before returning, because the intake manager has to bind the same ports itself.
    for (int fd : held) ::close(fd);
    if (ok) return base;
  }
  return -1;
}

// A server and an intake manager wired together, with the manager limited to a small block of
// ports. Requests are handed straight to the server's handler, so no HTTP connection is involved.
struct Fixture {
  explicit Fixture(int ports = 2) {
    intake::Config c;
    first = freePortBlock(ports);
    c.PortMin = first;
    // The range includes both ends, hence the minus 1: two ports from 40000 are 40000 and 40001.
    c.PortMax = first + ports - 1;
    mgr = intake::NewManager(c, {});
    Config cfg;
    cfg.APIOnly = true;
    cfg.Intake = mgr;
    cfg.AuthToken = "tok";
    srv = NewServer(cfg);
  }
  // The manager is shared with the server's configuration, so dropping this pointer need not end
  // it. Closing it here makes the shutdown explicit.
  ~Fixture() { mgr->Close(); }

  // No body and an empty body are different requests: the first carries no Content-Length, the
  // second declares a length of 0. The token added to each request must match the one in the
  // constructor.
  Response send(std::string method, std::string target, std::optional<std::string> body = {},
                std::vector<HeaderField> headers = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.headers.push_back({"Authorization", "Bearer tok"});
    if (body) {
      req.body = *body;
      req.headers.push_back({"Content-Length", std::to_string(body->size())});
    }
    return srv->Handler()(req);
  }

  // The lowest port of the block, which the tests expect the first session to get.
  int first = -1;
  std::shared_ptr<intake::Manager> mgr;
  std::shared_ptr<Server> srv;
};

// Calls the error writer directly, so statuses that are hard to provoke through a server, such as
// 503 for a closed manager, are covered too. The address-in-use rows carry no identity and are
// recognised by their text in either case of the first letter. Whatever is left becomes 500.
TEST(IntakeEndpoints, ErrorStatusesByIdentityThenText) {
  struct Case {
    base::Error err;
    int want;
  };
  const Case kCases[] = {
      {intake::ErrSessionNotFound, 404},
      {intake::ErrInvalidSessionID, 404},
      {intake::ErrTooManySessions, 429},
      {intake::ErrNoPortsAvailable, 503},
      {intake::ErrManagerClosed, 503},
      {intake::ErrCaptureEmpty, 400},
      {intake::ErrInvalidTTL, 400},
      {intake::ErrInvalidState, 400},
      {intake::ErrInvalidFormats, 400},
      // Identity survives wrapping, and wins over a text that mentions bind.
      {base::Wrap("finalize", intake::ErrCaptureEmpty), 400},
      {base::Wrap("bind retry", intake::ErrTooManySessions), 429},
      {base::Error("listen tcp 127.0.0.1:9200: bind: Address already in use"), 409},
      {base::Error("address already in use"), 409},
      // A look-alike text without the identity is not the error.
      {base::Error("intake session not found"), 500},
      {base::Error("session id: random source: failure"), 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err.message());
    Response r = writeIntakeError(c.err);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.Get("Content-Type"), "application/json");
    // Compares the whole document, so any further member would fail the test. Wrapped errors keep
    // their full message.
    EXPECT_EQ(json::parse(r.body), (json{{"error", c.err.message()}}));
  }
}

// A missing body, an empty one, null and {} all ask for the defaults. A ttl that is no 64-bit
// signed integer is reported as invalid json, while a readable one of zero or less is reported as
// an invalid ttl. The chunked row has no length, but its header announces a body, so it is not
// treated as "no body".
TEST(IntakeEndpoints, CreateBodies) {
  Fixture f;
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::vector<HeaderField> headers;
    int want_status;
    std::string want_error;  // empty: a session is made
  };
  const Case kCases[] = {
      {"no body", std::nullopt, {}, 200, ""},
      {"declared empty body", "", {}, 200, ""},
      {"null", "null", {}, 200, ""},
      {"empty object", "{}", {}, 200, ""},
      {"ttl given, key case folded", R"({"TTL_Seconds": 60})", {}, 200, ""},
      {"ttl null", R"({"ttl_seconds": null})", {}, 200, ""},
      {"ttl zero", R"({"ttl_seconds": 0})", {}, 400, "invalid ttl_seconds"},
      {"ttl negative", R"({"ttl_seconds": -1})", {}, 400, "invalid ttl_seconds"},
      {"ttl as text", R"({"ttl_seconds": "60"})", {}, 400, "invalid json"},
      {"ttl with a fraction", R"({"ttl_seconds": 1.5})", {}, 400, "invalid json"},
      {"ttl past 64 bits", R"({"ttl_seconds": 18446744073709551615})", {}, 400, "invalid json"},
      {"malformed", "{", {}, 400, "invalid json"},
      {"not an object", "[1]", {}, 400, "invalid json"},
      {"chunked without a length", std::nullopt, {{"Transfer-Encoding", "chunked"}}, 400,
       "invalid json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response r = f.send("POST", "/api/v1/intake/listeners", c.body, c.headers);
    ASSERT_EQ(r.status, c.want_status) << r.body;
    json doc = json::parse(r.body);
    if (!c.want_error.empty()) {
      EXPECT_EQ(doc, (json{{"error", c.want_error}}));
      continue;
    }
    EXPECT_EQ(doc["state"], "listening");
    // Each earlier session has been cancelled by now, so the lowest port is free again and must be
    // handed out again.
    EXPECT_EQ(doc["port"], f.first);
    // Nothing has been sent to the port, so the member is left out and not given as null.
    EXPECT_FALSE(doc.contains("last_received_at"));
    // Free the port for the next case.
    Response cancel = f.send("POST", "/api/v1/intake/listeners/" + doc["id"].get<std::string>() +
                                         "/cancel");
    // Stops the test here, because a session left running would hold the port that the next row
    // expects.
    ASSERT_EQ(cancel.status, 200) << cancel.body;
    EXPECT_EQ(json::parse(cancel.body)["state"], "cancelled");
  }
}

// The rows share one session and depend on their order. Unreadable finalize bodies leave it alive,
// as the GET with 200 after them shows, while the finalize with a bad format ends it and the last
// GET finds nothing.
TEST(IntakeEndpoints, RoutesMethodsAndLookups) {
  Fixture f;
  Response created = f.send("POST", "/api/v1/intake/listeners");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["id"];
  const std::string base = "/api/v1/intake/listeners/" + id;
  // Member order of the view as clients see it, two-space indented.
  EXPECT_EQ(created.body.substr(0, 9), "{\n  \"id\":");
  // Compares positions in the text because json objects of this library sort their keys when
  // parsed, which would hide the order sent.
  EXPECT_LT(created.body.find("\"connection_count\""), created.body.find("\"expires_at\""));

  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int want_status;
    // Read according to the status: the Allow header for 405, the error text for other failures,
    // and unused for 200.
    std::string want_error_or_allow;
  };
  // "abc" is refused as an id by its form, whereas "abcdefghij" is well formed but unknown, and
  // both give 404 with different texts. The escaped slashes in "x%2F..%2Fhealth" must not split
  // the path, so it is judged as one id and does not lead to the health route.
  const Case kCases[] = {
      {"DELETE", base, std::nullopt, 405, "GET, HEAD"},
      {"GET", base + "/cancel", std::nullopt, 405, "POST"},
      {"GET", "/api/v1/intake/listeners", std::nullopt, 405, "POST"},
      {"GET", "/api/v1/intake/listeners/abc", std::nullopt, 404, "invalid session id"},
      {"GET", "/api/v1/intake/listeners/abc.defgh", std::nullopt, 404, "invalid session id"},
      {"GET", "/api/v1/intake/listeners/x%2F..%2Fhealth", std::nullopt, 404,
       "invalid session id"},
      {"GET", "/api/v1/intake/listeners/abcdefghij", std::nullopt, 404,
       "intake session not found"},
      {"POST", base + "/finalize", R"({"formats": "leef"})", 400, "invalid json"},
      {"POST", base + "/finalize", R"({"convert_to_leef": "yes"})", 400, "invalid json"},
      {"POST", base + "/finalize", "{", 400, "invalid json"},
      {"GET", base, std::nullopt, 200, ""},
      // A bad format still ends the session.
      {"POST", base + "/finalize", R"({"formats": ["leef", "xml"]})", 400, "invalid formats"},
      {"GET", base, std::nullopt, 404, "intake session not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = f.send(c.method, c.target, c.body);
    // An ASSERT, since later rows rely on the state the earlier ones leave behind.
    ASSERT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 405) {
      EXPECT_EQ(r.Get("Allow"), c.want_error_or_allow);
    } else if (c.want_status != 200) {
      EXPECT_EQ(json::parse(r.body), (json{{"error", c.want_error_or_allow}}));
    } else {
      EXPECT_EQ(json::parse(r.body)["id"], id);
    }
  }
}

TEST(IntakeEndpoints, FinalizeWithoutBodyIsLegacyLEEF) {
  Fixture f;
  Response created = f.send("POST", "/api/v1/intake/listeners");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["id"];
  // Nothing was sent: a legacy finalize finds the capture empty, and the
  // session is gone afterwards.
  Response r = f.send("POST", "/api/v1/intake/listeners/" + id + "/finalize");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "capture session empty"}}));
  // Cancelling gives 404 although finalize itself failed, which shows that the failure did not
  // keep the session.
  EXPECT_EQ(f.send("POST", "/api/v1/intake/listeners/" + id + "/cancel").status, 404);
}

// Leaving Intake unset means the routes do not exist, so even the correct method gets 404. No
// token is configured here, so the request carries none.
TEST(IntakeEndpoints, AbsentWithoutManager) {
  Config cfg;
  cfg.APIOnly = true;
  auto srv = NewServer(cfg);
  Request req;
  req.method = "POST";
  req.target = "/api/v1/intake/listeners";
  EXPECT_EQ(srv->Handler()(req).status, 404);
}

}  // namespace
}  // namespace quillmarsh::ui
