/*
 * Exercises a whole server in process, from request target to response bytes, without opening a
 * socket. Each test fills a Config, often through HeadlessServer or InteractiveServer, gets a
 * server from NewServer and passes it requests with Send. ExpectPlain, Body and NDJSONLines then
 * check or take apart plain text, JSON documents and line streams. Uploads are put together from
 * Part, FilePart and ValuePart, and a complete one ends in kClose. Capture tests run Process,
 * CaptureOf and ServerWithCapture in that order, since export wants a stopped capture with events
 * in it. Tests share constants but no server or store.
 */
#include "ui/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/resources.h"
#include "base/strings.h"
#include "lab/process.h"
#include "ops/capture.h"
#include "ops/metrics.h"
#include "ui/endpoints.h"
#include "ui/listener.h"

namespace quillmarsh::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests paste this line unescaped into JSON string literals, so it must stay free of quotes and
// backslashes. They also count on it being recognised: its status has to be "parsed", with LEEF,
// CEF and ECS output available.
const std::string kSSHFail =
    "<38>1 2024-03-01T08:15:00Z web01 sshd 4242 - - Failed password for root from 203.0.113.5 "
    "port 51000 ssh2";
// Differs from kSSHFail in time, process id, user, address and port, so two results in the wrong
// order show up when their raw text is compared.
const std::string kSSHFail2 =
    "<38>1 2024-03-01T08:15:01Z web01 sshd 4243 - - Failed password for admin from 203.0.113.6 "
    "port 51001 ssh2";

// The token has to equal the AuthToken that HeadlessServer sets. Tests that run both modes send it
// to both; the interactive server has no token configured and answers the same with it.
const HeaderField kAuth{"Authorization", "Bearer tok"};

// The target is handed over as written, query and percent escapes included, so splitting, cleaning
// and decoding it are part of what is tested. The body is not tied to the method: a GET may carry
// one too, as in the route tables.
Response Send(const Server& s, std::string method, std::string target, std::string body = {},
              std::vector<HeaderField> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return s.Handler()(req);
}

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable, terminated buffer,
  // which tmpl.data() gives. path_ is set only after that, when tmpl holds the real name. If the
  // call fails the constructor throws, and the destructor does not run for a path that was never
  // made.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-server-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing. An
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The stream creates the file but no directories, so a test that writes below a subdirectory
  // makes that first. Binary mode keeps the bytes as given.
  void Write(const fs::path& rel, std::string_view content) const {
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// The headless API: token set, interactive routes absent, no live stores.
std::shared_ptr<Server> HeadlessServer() {
  // APIOnly and AuthToken together give the protected API. Metrics is set, so the metrics endpoint
  // has counters to list; Capture and Listener stay unset, which is why listener start and stop
  // answer 503 here.
  Config cfg;
  cfg.APIOnly = true;
  cfg.AuthToken = "tok";
  cfg.Redact = true;
  cfg.Metrics = std::make_shared<ops::Metrics>();
  return NewServer(cfg);
}

// The browser and desktop modes without any store: every endpoint's
// "absent" answer.
std::shared_ptr<Server> InteractiveServer(std::string samples_dir = "/nonexistent/samples") {
  // AuthToken stays unset, so no request needs a header. The default samples directory does not
  // exist, which the sample listing answers with an empty list and not with an error.
  Config cfg;
  cfg.Redact = true;
  cfg.SamplesDir = std::move(samples_dir);
  return NewServer(cfg);
}

// Pass the message without its line end: the newline is added here and the whole body is compared,
// so extra text on either side fails as well.
void ExpectPlain(const Response& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, std::string(message) + "\n");
}

json Body(const Response& r) {
  // The false turns off exceptions: bad input gives a discarded value, and the check below can
  // then print the body that did not parse.
  json j = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// The lines of an NDJSON body, each parsed; fails on a non-final empty line.
std::vector<json> NDJSONLines(const Response& r) {
  std::vector<json> out;
  std::string_view rest = r.body;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    EXPECT_NE(nl, std::string_view::npos) << "last line without newline";
    // Without this break the loop would never end: npos + 1 wraps to 0, so remove_prefix would
    // take nothing away and the same text would be searched again.
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    EXPECT_FALSE(line.empty());
    // Each line is parsed alone, so a document spread over several lines fails here even if the
    // body as a whole would be readable.
    json j = json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
    out.push_back(std::move(j));
  }
  return out;
}

// Builds one multipart section: the delimiter line, the headers, an empty line, then the content.
// The CRLF at the end belongs to the next delimiter and not to the content, so an uploaded file
// does not gain a line end from it.
std::string Part(std::string_view headers, std::string_view body) {
  return "--qmb\r\n" + std::string(headers) + "\r\n\r\n" + std::string(body) + "\r\n";
}
// The filename parameter is what makes this part a file. The same name sent through ValuePart,
// without a file name, is answered with "missing file".
std::string FilePart(std::string_view content) {
  return Part(R"(Content-Disposition: form-data; name="file"; filename="in.log")", content);
}
std::string ValuePart(std::string_view name, std::string_view value) {
  return Part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"", value);
}
// The two dashes after the boundary mark the end of the form. Leaving this off gives the truncated
// upload that ParseFileRefusals expects to be refused.
const std::string kClose = "--qmb--\r\n";
// The boundary named here has to match the "qmb" written into Part and kClose; change the three
// together.
const HeaderField kMultipart{"Content-Type", "multipart/form-data; boundary=qmb"};

// Shows that the token is judged before routing. /api/v1/siem/no/such/route has no handler, yet it
// answers 401 without the token and 404 with it; /api/v1/parse/ likewise gives 401 first and its
// redirect only to a caller with the token.
TEST(Server, HeadlessRouteTable) {
  auto srv = HeadlessServer();
  struct Case {
    std::string method;
    std::string target;
    bool token;
    int want;
  };
  const Case cases[] = {
      // Open whatever the token.
      {"GET", "/api/v1/health", false, 200},
      {"GET", "/api/v1/metrics", false, 200},
      // Protected, with and without a route.
      {"POST", "/api/v1/parse", false, 401},
      {"POST", "/api/v1/parse/file", false, 401},
      {"POST", "/api/v1/parse/push", false, 401},
      {"GET", "/api/v1/listener/status", false, 401},
      {"POST", "/api/v1/listener/start", false, 401},
      {"POST", "/api/v1/listener/stop", false, 401},
      {"GET", "/api/v1/listener/nothing", false, 401},
      {"GET", "/api/v1/siem/settings", false, 401},
      {"POST", "/api/v1/siem/test/splunk", false, 401},
      {"GET", "/api/v1/siem/no/such/route", false, 401},
      {"POST", "/api/v1/intake/listeners", false, 401},
      {"GET", "/api/v1/intake/listeners/x%2F..%2Fhealth", false, 401},
      // Other spellings of a protected path are protected too.
      {"POST", "/api/v1/parse/", false, 401},
      {"POST", "/api/v1/./parse", false, 401},
      {"POST", "/api/v1/p%61rse", false, 401},
      // With the token the routes answer; those with nothing configured
      // behind them say so.
      {"GET", "/api/v1/listener/status", true, 200},
      {"POST", "/api/v1/listener/start", true, 503},
      {"POST", "/api/v1/listener/stop", true, 503},
      {"POST", "/api/v1/parse/file", true, 400},
      {"GET", "/api/v1/siem/no/such/route", true, 404},
      {"POST", "/api/v1/parse/", true, 301},
      {"POST", "/api/v1/./parse", true, 301},
      // The interactive routes and the page do not exist here.
      {"GET", "/api/v1/events", false, 404},
      {"GET", "/api/v1/samples", false, 404},
      {"GET", "/api/v1/config", false, 404},
      {"PUT", "/api/v1/config", false, 404},
      {"GET", "/api/v1/capture/events", false, 404},
      {"GET", "/api/v1/capture/export", false, 404},
      {"GET", "/", false, 404},
      {"GET", "/static/", false, 404},
      {"GET", "/api/v1/events", true, 404},
      {"GET", "/", true, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.token ? " with token" : ""));
    // Each row sends "{}", whatever its method. For /api/v1/parse/file with the token that means a
    // request without a multipart content type, hence the 400 in the table.
    Response r = Send(*srv, c.method, c.target, "{}",
                      c.token ? std::vector<HeaderField>{kAuth} : std::vector<HeaderField>{});
    EXPECT_EQ(r.status, c.want) << r.body;
    // The refusal is indented JSON, unlike the plain text of the 404 and 405 answers, and it is
    // compared byte for byte.
    if (c.want == 401) {
      EXPECT_EQ(r.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.body, "{\n  \"error\": \"unauthorized\"\n}\n");
    }
    if (c.want == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    // Both redirecting rows are spellings of the parse path, so one fixed location is enough. A
    // row that redirects elsewhere would need its target in the table.
    if (c.want == 301) {
      EXPECT_EQ(r.Get("Location"), "/api/v1/parse");
    }
  }
}

// The same kind of table for the mode with the page and without a token. Endpoints that only
// report answer 200 with nothing behind them, while those that need a missing store or controller,
// such as capture export or listener start, answer 503.
TEST(Server, InteractiveRouteTable) {
  auto srv = InteractiveServer();
  struct Case {
    std::string method;
    std::string target;
    int want;
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", 200},
      {"GET", "/api/v1/metrics", 200},
      {"POST", "/api/v1/parse", 200},
      {"POST", "/api/v1/parse/file", 400},
      {"GET", "/api/v1/listener/status", 200},
      {"POST", "/api/v1/listener/start", 503},
      {"POST", "/api/v1/listener/stop", 503},
      {"GET", "/api/v1/events", 200},
      {"GET", "/api/v1/samples", 200},
      {"GET", "/api/v1/config", 200},
      {"PUT", "/api/v1/config", 503},
      {"GET", "/api/v1/capture/events", 200},
      {"GET", "/api/v1/capture/export", 503},
      {"GET", "/", 200},
      {"GET", "/static/", 200},
      {"GET", "/static", 301},
      // No token is asked for anywhere, and paths without routes reach the
      // page handler, which knows only "/".
      {"POST", "/api/v1/intake/listeners", 404},
      {"GET", "/api/v1/siem/no/such/route", 404},
      {"GET", "/api/v1/nothing", 404},
      {"GET", "/index.html", 404},
      {"GET", "/static/no-such-file.js", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = Send(*srv, c.method, c.target, "{}");
    EXPECT_EQ(r.status, c.want) << r.body;
    // These paths end in different handlers, the page's and the static files' among them, but a
    // client must see one and the same 404.
    if (c.want == 404) ExpectPlain(r, 404, "404 page not found");
  }
}

TEST(Server, BearerTokenMustMatchExactly) {
  // listener/status suits this test: it is protected, takes GET and answers 200 with no controller
  // configured, so the status depends on the header alone.
  auto srv = HeadlessServer();
  struct Case {
    std::string authorization;
    bool want_ok;
  };
  // White space around the token is dropped, but the scheme word is matched by case. "Bearer to"
  // and "Bearer tok2" are one character short and one too long, so matching by prefix in either
  // direction would fail a row.
  const Case cases[] = {
      {"Bearer tok", true},
      {"Bearer tok  ", true},
      {"Bearer  tok", true},
      {"bearer tok", false},
      {"BEARER tok", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer    ", false},
      {"Bearer to", false},
      {"Bearer tok2", false},
      {"Basic dG9rOnRvaw==", false},
      {"tok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.authorization + "]");
    Response r = Send(*srv, "GET", "/api/v1/listener/status", "",
                      {{"Authorization", c.authorization}});
    EXPECT_EQ(r.status, c.want_ok ? 200 : 401) << r.body;
  }
  // No header at all.
  EXPECT_EQ(Send(*srv, "GET", "/api/v1/listener/status").status, 401);
}

TEST(Server, EncodedLetterReachesTheParserWithTheToken) {
  auto srv = HeadlessServer();
  // %61 is "a". An escaped letter is decoded for matching and goes straight to the handler,
  // whereas "/api/v1/./parse" is redirected first. The empty object has no lines, so the results
  // are null.
  Response r = Send(*srv, "POST", "/api/v1/p%61rse", "{}", {kAuth});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"results\": null\n}\n");
}

// HEAD counts as a method of its own: /api/v1/health and /api/v1/samples serve GET and still
// refuse it. The message is expected for HEAD as well, because Send sees the handler's Response
// before any transport could drop the body.
TEST(Server, OtherMethodsGetPlain405) {
  auto srv = InteractiveServer();
  struct Case {
    std::string method;
    std::string target;
  };
  const Case cases[] = {
      {"DELETE", "/api/v1/health"},  {"POST", "/api/v1/health"},
      {"HEAD", "/api/v1/health"},    {"GET", "/api/v1/parse"},
      {"PUT", "/api/v1/parse"},      {"GET", "/api/v1/parse/file"},
      {"POST", "/api/v1/metrics"},   {"POST", "/api/v1/listener/status"},
      {"GET", "/api/v1/listener/start"}, {"GET", "/api/v1/listener/stop"},
      {"POST", "/api/v1/events"},    {"HEAD", "/api/v1/samples"},
      {"POST", "/api/v1/config"},    {"DELETE", "/api/v1/config"},
      {"PATCH", "/api/v1/config"},   {"POST", "/api/v1/capture/events"},
      {"DELETE", "/api/v1/capture/export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ExpectPlain(Send(*srv, c.method, c.target, "{}"), 405, "method not allowed");
  }
  // The headless API answers the same for its open routes.
  ExpectPlain(Send(*HeadlessServer(), "DELETE", "/api/v1/health"), 405, "method not allowed");
}

TEST(Server, ServesThePageAtRootAndUnderStatic) {
  // The expected page is read from the program's own resources, so editing the page does not break
  // this test. Both assertions come before page is dereferenced.
  std::optional<std::string_view> page = resources::find("static/index.html");
  ASSERT_TRUE(page.has_value()) << "the program is built without its page";
  ASSERT_FALSE(page->empty());

  auto srv = InteractiveServer();
  // The root serves the page whatever the method, unlike the API endpoints, which answer a method
  // they do not take with 405.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    Response r = Send(*srv, method, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, *page);
  }
  // A query does not make it another page.
  EXPECT_EQ(Send(*srv, "GET", "/?tab=lab").body, *page);

  Response dir = Send(*srv, "GET", "/static/");
  EXPECT_EQ(dir.status, 200);
  EXPECT_EQ(dir.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(dir.body, *page);

  // Without its slash the directory is a redirect, not a second address of the page.
  Response bare = Send(*srv, "GET", "/static");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Get("Location"), "/static/");
}

TEST(Server, HealthAndMetrics) {
  auto srv = HeadlessServer();
  Response h = Send(*srv, "GET", "/api/v1/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  // Without a listener controller the status is the never-started one, its
  // capture all zero.
  EXPECT_EQ(h.body,
            "{\n"
            "  \"listener\": {\n"
            "    \"running\": false,\n"
            "    \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"capture\": {\n"
            "      \"active\": false,\n"
            "      \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"count\": 0,\n"
            "      \"max_events\": 0,\n"
            "      \"full\": false\n"
            "    }\n"
            "  },\n"
            "  \"status\": \"ok\"\n"
            "}\n");

  // Counts are raised before the server exists; it reads them through the shared Metrics object. A
  // counter that was never raised is still listed, as "errors": 0 shows.
  Config cfg;
  cfg.Metrics = std::make_shared<ops::Metrics>();
  cfg.Metrics->IncParsed();
  cfg.Metrics->IncParsed();
  cfg.Metrics->IncUnknown();
  cfg.Metrics->IncDropped();
  for (int i = 0; i < 5; ++i) cfg.Metrics->IncEmitted();
  // The server is a temporary that lives until this statement ends. Send returns the Response by
  // value, so m stays usable afterwards.
  Response m = Send(*NewServer(cfg), "GET", "/api/v1/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body,
            "{\n"
            "  \"dropped\": 1,\n"
            "  \"emitted\": 5,\n"
            "  \"errors\": 0,\n"
            "  \"parsed\": 2,\n"
            "  \"unknown\": 1\n"
            "}\n");

  // With no Metrics object the endpoint still answers 200, with an empty object in place of zeros.
  Response none = Send(*InteractiveServer(), "GET", "/api/v1/metrics");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Body(none), json::object());
}

// A missing, null or empty formats member means the mode's default: all three outputs in
// interactive mode, LEEF and ECS in headless mode. A list that names formats replaces the default
// and does not add to it, so headless with "cef" gives CEF and nothing else.
TEST(Server, ParseUsesTheModesDefaultFormats) {
  struct Case {
    std::string_view name;
    bool headless;
    std::string formats_json;  // "" for none
    bool want_leef, want_cef, want_ecs;
  };
  const Case cases[] = {
      {"interactive, none named", false, "", true, true, true},
      {"interactive, empty list", false, R"(,"formats":[])", true, true, true},
      {"headless, none named", true, "", true, false, true},
      {"headless, null", true, R"(,"formats":null)", true, false, true},
      {"headless, cef asked for", true, R"(,"formats":["cef"])", false, true, false},
      {"interactive, ecs only", false, R"(,"formats":["ecs"])", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = c.headless ? HeadlessServer() : InteractiveServer();
    // formats_json carries its own leading comma, so it can be appended after the lines member or
    // left out, and the body is valid JSON either way.
    Response r = Send(*srv, "POST", "/api/v1/parse",
                      R"({"lines":[")" + kSSHFail + "\"]" + c.formats_json + "}", {kAuth});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), "application/json");
    json body = Body(r);
    // body is not const, so looking up a missing "results" yields null and fails this check. The
    // size check then has to stop the test before element 0 is read.
    ASSERT_TRUE(body["results"].is_array());
    ASSERT_EQ(body["results"].size(), 1u);
    const json& res = body["results"][0];
    EXPECT_EQ(res["ok"], true);
    EXPECT_EQ(res["status"], "parsed");
    EXPECT_EQ(res["raw"], kSSHFail);
    // Presence is compared in both directions: a format that was not asked for must be absent from
    // the result, not present and empty.
    EXPECT_EQ(res.contains("leef"), c.want_leef);
    EXPECT_EQ(res.contains("cef"), c.want_cef);
    EXPECT_EQ(res.contains("ecs"), c.want_ecs);
    if (c.want_leef) {
      EXPECT_TRUE(res["leef"].get<std::string>().starts_with("LEEF:"));
    }
    if (c.want_cef) {
      EXPECT_TRUE(res["cef"].get<std::string>().starts_with("CEF:"));
    }
    // ECS is the document itself, not a string holding it.
    if (c.want_ecs) {
      EXPECT_TRUE(res["ecs"].is_object());
    }
  }
}

TEST(Server, ParseAnswersJSONOrNDJSON) {
  auto srv = InteractiveServer();
  // Only the member is built here, without braces, so each case can add a "response" member behind
  // it. The second record is not syslog, which shows that it gets its own result next to the good
  // one.
  const std::string two = R"("lines":[")" + kSSHFail + R"(","not syslog at all"])";
  struct Case {
    std::string_view name;
    std::string target;
    std::string body;
    bool want_ndjson;
  };
  // The body and the query can each ask for a line stream, in any mix of case. Another value is no
  // error: it gives the ordinary JSON document.
  const Case cases[] = {
      {"plain", "/api/v1/parse", "{" + two + "}", false},
      {"body asks", "/api/v1/parse", "{" + two + R"(,"response":"ndjson"})", true},
      {"body asks in capitals", "/api/v1/parse", "{" + two + R"(,"response":"NDJSON"})", true},
      {"query asks", "/api/v1/parse?response=ndjson", "{" + two + "}", true},
      {"query asks in capitals", "/api/v1/parse?response=NdJson", "{" + two + "}", true},
      {"body asks for something else", "/api/v1/parse", "{" + two + R"(,"response":"json"})",
       false},
      {"query asks for something else", "/api/v1/parse?response=json", "{" + two + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Send(*srv, "POST", c.target, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<json> results;
    if (c.want_ndjson) {
      EXPECT_EQ(r.Get("Content-Type"), "application/x-ndjson");
      // One compact document per line.
      EXPECT_EQ(r.body.find("\n "), std::string::npos);
      results = NDJSONLines(r);
    } else {
      EXPECT_EQ(r.Get("Content-Type"), "application/json");
      // The indentation is part of the expected answer. In the line stream above, a line break
      // followed by a space would be a sign of it, and there it must not occur.
      EXPECT_TRUE(r.body.starts_with("{\n  \"results\": [\n    {\n")) << r.body.substr(0, 40);
      // The parsed document needs a name. operator[] returns a reference into it, and looping over
      // Body(r)["results"] directly could leave that reference pointing into a destroyed
      // temporary.
      json body = Body(r);
      for (const json& res : body["results"]) results.push_back(res);
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["raw"], kSSHFail);
    EXPECT_EQ(results[1]["raw"], "not syslog at all");
    // A line that fails does not fail the request.
    EXPECT_EQ(results[0]["ok"], true);
  }
}

TEST(Server, ParseKeepsInputOrderInLargeBatches) {
  // Large batches are processed a chunk at a time on several cores; the
  // answer must still list every record's result in input order.
  auto srv = InteractiveServer();
  json lines = json::array();
  // Each record carries its index, so swapped results are seen in the raw text. Records 0, 3, 6
  // and so on up to 300 are recognisable, 101 in all; the other 200 are not, which gives the
  // status a pattern to follow as well.
  for (int i = 0; i < 301; ++i) {
    lines.push_back(i % 3 == 0 ? kSSHFail + " #" + std::to_string(i) : "record " + std::to_string(i));
  }
  json req = json::object();
  req["lines"] = lines;
  const std::string body = req.dump();
  for (std::string target : {"/api/v1/parse", "/api/v1/parse?response=ndjson"}) {
    SCOPED_TRACE(target);
    Response r = Send(*srv, "POST", target, body);
    ASSERT_EQ(r.status, 200);
    std::vector<json> results;
    // The reader is chosen by the answer's content type. Were the wrong type sent, the body would
    // be read the wrong way and the checks below would fail.
    if (r.Get("Content-Type") == "application/x-ndjson") {
      results = NDJSONLines(r);
    } else {
      const json all = Body(r);
      for (const json& res : all["results"]) results.push_back(res);
    }
    // Must hold before the loop, which uses one index for both results and lines.
    ASSERT_EQ(results.size(), lines.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i]["raw"], lines[i]);
      EXPECT_EQ(results[i]["status"], i % 3 == 0 ? "parsed" : "unknown") << i;
    }
  }
}

TEST(Server, ParseWithoutLinesHasNullResults) {
  auto srv = InteractiveServer();
  // Blank lines give no results, so a list of nothing else answers like an absent one. The \t
  // stands in a raw string: it reaches the server as a JSON escape and becomes a tab only on
  // decoding. All five bodies must give null, not an empty list.
  for (std::string body : {R"({"lines":[]})", "{}", "null", R"({"lines":null})",
                           R"({"lines":[""," ","\t"]})"}) {
    SCOPED_TRACE(body);
    Response r = Send(*srv, "POST", "/api/v1/parse", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\n  \"results\": null\n}\n");
  }
  // Asked for as a line stream, no results is an empty body.
  Response nd = Send(*srv, "POST", "/api/v1/parse?response=ndjson", "{}");
  EXPECT_EQ(nd.status, 200);
  // The type still says line stream although no line was written.
  EXPECT_EQ(nd.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(nd.body, "");
}

TEST(Server, ParseRefusesBodiesThatDoNotDecode) {
  auto srv = InteractiveServer();
  struct Case {
    std::string body;
    std::string_view want_in_message;
  };
  // The first three bodies are not a complete JSON object and need only some error text. In the
  // others a member has the wrong type, and the message must name that member.
  const Case cases[] = {
      {"", ""},
      {"{\"lines\":", ""},
      {"[\"a\"]", ""},
      {R"({"lines":"one line"})", "lines"},
      {R"({"lines":[1]})", "lines"},
      {R"({"peer_ip":7})", "peer_ip"},
      {R"({"formats":"leef"})", "formats"},
      {R"({"response":true})", "response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = Send(*srv, "POST", "/api/v1/parse", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    // More than one byte, because the closing newline alone would not be a message.
    EXPECT_GT(r.body.size(), 1u);
    EXPECT_TRUE(r.body.ends_with("\n"));
    EXPECT_NE(r.body.find(c.want_in_message), std::string::npos) << r.body;
  }
}

TEST(Server, ParseFileUpload) {
  // Two records with an empty line between them and a newline at the end. Neither the gap nor the
  // end may count as a record, so two results are expected and not three or four.
  const std::string file = kSSHFail + "\n\n" + kSSHFail2 + "\n";
  struct Case {
    std::string_view name;
    bool headless;
    std::string target;
    std::string body;
    bool want_ndjson;
    bool want_leef, want_cef, want_ecs;
  };
  // Two rows place formats or response after the file part and still expect them to apply, so the
  // records cannot be processed before the whole form is read. "cef,leef" in headless mode also
  // shows a named list replacing the default: CEF appears and ECS goes.
  const Case cases[] = {
      {"interactive defaults", false, "/api/v1/parse/file", FilePart(file) + kClose, false, true,
       true, true},
      {"headless defaults", true, "/api/v1/parse/file", FilePart(file) + kClose, false, true,
       false, true},
      {"empty formats value", false, "/api/v1/parse/file",
       ValuePart("formats", "") + FilePart(file) + kClose, false, true, true, true},
      {"formats value split at commas", true, "/api/v1/parse/file",
       FilePart(file) + ValuePart("formats", "cef,leef") + kClose, false, true, true, false},
      {"form asks for a line stream", false, "/api/v1/parse/file",
       FilePart(file) + ValuePart("response", "NDJSON") + kClose, true, true, true, true},
      {"query asks for a line stream", false, "/api/v1/parse/file?response=ndjson",
       FilePart(file) + kClose, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = c.headless ? HeadlessServer() : InteractiveServer();
    // Both headers go to both modes; the interactive server does not ask for the token.
    Response r = Send(*srv, "POST", c.target, c.body, {kMultipart, kAuth});
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<json> results;
    if (c.want_ndjson) {
      EXPECT_EQ(r.Get("Content-Type"), "application/x-ndjson");
      results = NDJSONLines(r);
    } else {
      EXPECT_EQ(r.Get("Content-Type"), "application/json");
      json body = Body(r);
      for (const json& res : body["results"]) results.push_back(res);
    }
    // One record per non-blank line, in file order.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["raw"], kSSHFail);
    EXPECT_EQ(results[1]["raw"], kSSHFail2);
    for (const json& res : results) {
      EXPECT_EQ(res["status"], "parsed");
      EXPECT_EQ(res.contains("leef"), c.want_leef);
      EXPECT_EQ(res.contains("cef"), c.want_cef);
      EXPECT_EQ(res.contains("ecs"), c.want_ecs);
    }
  }
}

TEST(Server, ParseFileRefusals) {
  // Two kinds of refusal are told apart: a form that can be read but holds no file gives exactly
  // "missing file", and a request that cannot be read as a form gives some other text. Both are
  // 400.
  auto srv = InteractiveServer();
  // Without a "file" part, or with one that is a plain value (no file name).
  for (std::string body : {ValuePart("formats", "leef") + kClose,
                           ValuePart("file", kSSHFail) + kClose}) {
    ExpectPlain(Send(*srv, "POST", "/api/v1/parse/file", body, {kMultipart}), 400,
                "missing file");
  }
  // The last two rows are damaged forms: one stops before the closing boundary, the other has a
  // part header without its colon.
  struct Case {
    std::string_view name;
    std::vector<HeaderField> headers;
    std::string body;
  };
  const Case cases[] = {
      {"no content type", {}, FilePart(kSSHFail) + kClose},
      {"JSON body", {{"Content-Type", "application/json"}}, R"({"lines":["x"]})"},
      {"no boundary", {{"Content-Type", "multipart/form-data"}}, FilePart(kSSHFail) + kClose},
      {"no closing boundary", {kMultipart}, FilePart(kSSHFail)},
      {"malformed part headers", {kMultipart},
       Part("Content-Disposition form-data", "x") + kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Send(*srv, "POST", "/api/v1/parse/file", c.body, c.headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    // An unreadable upload must not be reported as one that merely lacks a file.
    EXPECT_NE(r.body, "missing file\n");
    EXPECT_GT(r.body.size(), 1u);
  }
}

TEST(Server, ParseFileTakesAtMostTenMiB) {
  auto srv = InteractiveServer();
  // An upload with no content, built only to measure the framing. It takes 75 bytes and kClose 9,
  // so a body of 10,485,760 bytes leaves 10,485,676 for the file.
  const std::string head = FilePart("");
  // A file of blank lines: the whole body is exactly at the limit, and the
  // records (none) cost nothing to process.
  auto body_of = [&](size_t size) {
    // size must be at least the framing's 84 bytes: the subtraction is unsigned and would wrap to
    // a huge length below that.
    std::string pad(size - head.size() - kClose.size(), '\n');
    std::string body = FilePart(pad) + kClose;
    EXPECT_EQ(body.size(), size);
    return body;
  };
  Response at_limit = Send(*srv, "POST", "/api/v1/parse/file", body_of(kMaxUploadBytes), {kMultipart});
  EXPECT_EQ(at_limit.status, 200) << at_limit.body.substr(0, 200);
  EXPECT_EQ(at_limit.body, "{\n  \"results\": null\n}\n");

  // The limit applies to the whole body, framing included. One byte more is refused with 400, like
  // other bad uploads.
  Response over = Send(*srv, "POST", "/api/v1/parse/file", body_of(kMaxUploadBytes + 1), {kMultipart});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.Get("Content-Type"), "text/plain; charset=utf-8");
  // The two requests are sized from the constant and would pass with another limit; this line pins
  // it to 10,485,760 bytes.
  EXPECT_EQ(kMaxUploadBytes, 10u * 1024 * 1024);
}

TEST(Server, SamplesListAndRead) {
  TempDir tmp;
  // The served directory sits one level down, which leaves a parent inside the test's own tree for
  // the secret file and for names that try to climb.
  fs::create_directory(tmp.path() / "golden");
  tmp.Write("golden/a.in.txt", "<13>sample a\n");
  tmp.Write("golden/b.txt", "not a sample");
  tmp.Write("golden/zz.in.txt.bak", "not a sample either");
  // Listing goes by name alone, so this directory appears as "c" below, while reading it gives
  // 404.
  fs::create_directory(tmp.path() / "golden" / "c.in.txt");
  // Outside the samples directory: no name may reach it.
  tmp.Write("secret.in.txt", "secret");
  auto srv = InteractiveServer((tmp.path() / "golden").string());

  // A name is listed when it ends in ".in.txt", and is shown without that ending. That leaves out
  // b.txt, and also zz.in.txt.bak, where the ending is not last.
  Response list = Send(*srv, "GET", "/api/v1/samples");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            "{\n"
            "  \"samples\": [\n"
            "    {\n"
            "      \"name\": \"a\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"c\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  struct Case {
    std::string query;
    std::string want_name;  // "" when a 404 is expected
  };
  // The expected answers follow from the last path element alone: "../a" and "/etc/../x/a" both
  // serve a.in.txt from the samples directory, and "../secret" finds nothing because there is no
  // such sample there. Escaped slashes are decoded first, so they make no difference. The
  // ".in.txt" ending may be given or left off.
  const Case cases[] = {
      {"name=a", "a"},
      {"name=a.in.txt", "a.in.txt"},
      {"name=../a", "../a"},
      {"name=..%2Fa", "../a"},
      {"name=%2Fetc%2F..%2Fx%2Fa", "/etc/../x/a"},
      {"name=../secret", ""},
      {"name=..%2F..%2Fsecret", ""},
      {"name=missing", ""},
      {"name=b", ""},
      // A directory named like a sample is not readable content.
      {"name=c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Send(*srv, "GET", "/api/v1/samples?" + c.query);
    if (c.want_name.empty()) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.find("secret\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    // The name comes back as it was asked for after decoding, not reduced to the file that was
    // read. Comparing parsed values leaves key order out of it.
    EXPECT_EQ(Body(r), (json{{"content", "<13>sample a\n"}, {"name", c.want_name}}));
  }
  // An empty name is the listing.
  EXPECT_EQ(Send(*srv, "GET", "/api/v1/samples?name=").body, list.body);
}

TEST(Server, SamplesOfEmptyOrMissingDirectory) {
  // A directory that exists but holds no sample answers null, a missing one an empty list. The
  // bodies are compared as text, so the difference is kept.
  TempDir tmp;
  tmp.Write("only.txt", "x");
  EXPECT_EQ(Send(*InteractiveServer(tmp.path().string()), "GET", "/api/v1/samples").body,
            "{\n  \"samples\": null\n}\n");
  EXPECT_EQ(Send(*InteractiveServer((tmp.path() / "nope").string()), "GET", "/api/v1/samples").body,
            "{\n  \"samples\": []\n}\n");
}

TEST(Server, EventAndCaptureEndpointsWithoutStores) {
  // With nothing configured the two listings differ: events is null here, while the capture's
  // events are an empty list beside zeroed stats.
  auto srv = InteractiveServer();
  Response events = Send(*srv, "GET", "/api/v1/events?limit=5");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body, "{\n  \"events\": null\n}\n");

  Response cap = Send(*srv, "GET", "/api/v1/capture/events");
  EXPECT_EQ(cap.status, 200);
  EXPECT_EQ(cap.body,
            "{\n"
            "  \"events\": [],\n"
            "  \"stats\": {\n"
            "    \"active\": false,\n"
            "    \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"count\": 0,\n"
            "    \"max_events\": 0,\n"
            "    \"full\": false\n"
            "  }\n"
            "}\n");

  // The missing capture is reported before the format is looked at, so even "nonsense" gives 503
  // and not 400.
  for (std::string target : {"/api/v1/capture/export", "/api/v1/capture/export?format=ecs",
                             "/api/v1/capture/export?format=nonsense"}) {
    SCOPED_TRACE(target);
    ExpectPlain(Send(*srv, "GET", target), 503, "capture not available");
  }
}

// Runs each line by itself with default options and keeps the input order, so result i belongs to
// line i.
std::vector<lab::Result> Process(const std::vector<std::string>& lines) {
  std::vector<lab::Result> out;
  for (const std::string& line : lines) out.push_back(lab::ProcessLine(line, lab::Options{}));
  return out;
}

// A capture holding these results, stopped (exportable).
std::shared_ptr<ops::CaptureSession> CaptureOf(const std::vector<lab::Result>& results) {
  auto cap = ops::NewCaptureSession(nullptr, 10000);
  // Appending takes place between Start and Stop, and each append must report a stored value. Stop
  // cannot be left out: export answers 409 while a capture is active. With no results this gives a
  // stopped but empty capture.
  cap->Start();
  for (const lab::Result& r : results) EXPECT_TRUE(cap->Append("192.0.2.7", r).has_value());
  cap->Stop();
  return cap;
}

// The capture is shared, so the endpoints report on the very session the test filled.
std::shared_ptr<Server> ServerWithCapture(std::shared_ptr<ops::CaptureSession> cap) {
  Config cfg;
  cfg.Capture = std::move(cap);
  cfg.SamplesDir = "/nonexistent/samples";
  return NewServer(cfg);
}

TEST(Server, CaptureExportFormats) {
  const std::vector<lab::Result> results = Process({kSSHFail, kSSHFail2});
  const lab::Result& r1 = results[0];
  const lab::Result& r2 = results[1];
  // If these were empty, an export that wrote nothing but line breaks could match what is expected
  // below.
  ASSERT_FALSE(r1.LEEF.empty());
  ASSERT_FALSE(r2.ECS.empty());
  auto srv = ServerWithCapture(CaptureOf(results));

  struct Case {
    std::string query;
    std::string_view want_type;
    std::string_view want_file;
  };
  // No format and an empty one both mean LEEF. The type and the download name change together with
  // the format.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8", "capture.leef.txt"},
      {"?format=", "text/plain; charset=utf-8", "capture.leef.txt"},
      {"?format=leef", "text/plain; charset=utf-8", "capture.leef.txt"},
      {"?format=ecs", "application/x-ndjson", "capture.ecs.jsonl"},
      {"?format=both", "application/zip", "capture.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Send(*srv, "GET", "/api/v1/capture/export" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), c.want_type);
    EXPECT_EQ(r.Get("Content-Disposition"),
              "attachment; filename=\"" + std::string(c.want_file) + "\"");
    if (c.want_file == "capture.leef.txt") {
      // Records are joined by a newline, with none after the last.
      EXPECT_EQ(r.body, r1.LEEF + "\n" + r2.LEEF);
    } else if (c.want_file == "capture.ecs.jsonl") {
      std::vector<std::string_view> lines = base::Split(r.body, "\n");
      ASSERT_EQ(lines.size(), 2u) << r.body;
      // Compared as parsed documents, so spacing and key order may differ from the stored text.
      EXPECT_EQ(json::parse(lines[0]), json::parse(r1.ECS));
      EXPECT_EQ(json::parse(lines[1]), json::parse(r2.ECS));
    } else {
      // These four bytes open a ZIP archive's first entry. Entry names are stored uncompressed in
      // the archive's headers, so both can be looked up in the raw body without unpacking it.
      EXPECT_TRUE(r.body.starts_with(std::string("PK\x03\x04", 4)));
      EXPECT_NE(r.body.find("capture.leef.txt"), std::string::npos);
      EXPECT_NE(r.body.find("capture.ecs.jsonl"), std::string::npos);
    }
  }

  // The format is compared exactly.
  for (std::string bad : {"LEEF", "Ecs", "zip", "leef,ecs"}) {
    SCOPED_TRACE(bad);
    ExpectPlain(Send(*srv, "GET", "/api/v1/capture/export?format=" + bad), 400,
                "format must be leef, ecs, or both");
  }
}

TEST(Server, CaptureExportRefusesActiveOrEmptyCapture) {
  auto active = ops::NewCaptureSession(nullptr, 10000);
  active->Start();
  // One event is stored, so the refusal below comes from the capture being active and not from it
  // being empty.
  ASSERT_TRUE(active->Append("192.0.2.7", lab::ProcessLine(kSSHFail, lab::Options{})).has_value());
  auto srv = ServerWithCapture(active);
  // The active state is checked before the format: "LEEF" gives 409 here and 400 on a stopped
  // capture.
  for (std::string q : {"", "?format=ecs", "?format=both", "?format=LEEF"}) {
    SCOPED_TRACE(q);
    ExpectPlain(Send(*srv, "GET", "/api/v1/capture/export" + q), 409,
                "stop listener before export");
  }

  // A capture that never ran and one that stopped without events give the same 404.
  auto never_started = ServerWithCapture(ops::NewCaptureSession(nullptr, 10000));
  auto stopped_empty = ServerWithCapture(CaptureOf({}));
  for (const auto& s : {never_started, stopped_empty}) {
    for (std::string q : {"", "?format=ecs", "?format=both"}) {
      SCOPED_TRACE(q);
      ExpectPlain(Send(*s, "GET", "/api/v1/capture/export" + q), 404, "capture session empty");
    }
  }
}

TEST(Server, CaptureEventsPassLimitAndOffset) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 5; ++i) lines.push_back("<13>1 2024-03-01T08:15:00Z h app - - line " + std::to_string(i));
  auto srv = ServerWithCapture(CaptureOf(Process(lines)));
  struct Case {
    std::string query;
    std::vector<int> want;  // line numbers
  };
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5}},
      {"?limit=2&offset=1", {4, 5}},
      {"?limit=2", {4, 5}},
      {"?offset=3", {4, 5}},
      {"?limit=0", {1, 2, 3, 4, 5}},
      {"?limit=abc&offset=xyz", {1, 2, 3, 4, 5}},
      {"?offset=99", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Send(*srv, "GET", "/api/v1/capture/events" + c.query);
    ASSERT_EQ(r.status, 200);
    json body = Body(r);
    ASSERT_TRUE(body["events"].is_array());
    std::vector<std::string> got;
    for (const json& e : body["events"]) got.push_back(e["raw"]);
    std::vector<std::string> want;
    // Line numbers in the table start at 1, indices into lines at 0.
    for (int n : c.want) want.push_back(lines[n - 1]);
    EXPECT_EQ(got, want);
    // The stats describe the whole capture and not the part returned, so the count stays 5 even
    // when offset=99 leaves no events.
    EXPECT_EQ(body["stats"]["count"], 5);
    EXPECT_EQ(body["stats"]["max_events"], 10000);
    EXPECT_EQ(body["stats"]["active"], false);
  }
}

TEST(Server, ConfigWithoutSettingsStore) {
  Config cfg;
  cfg.SamplesDir = "/nonexistent/samples";
  cfg.DefaultReceiver.UDPAddr = "127.0.0.1:5514";
  cfg.DefaultReceiver.TCPAddr = "127.0.0.1:5515";
  cfg.DefaultReceiver.TLSAddr = "127.0.0.1:6514";
  // With no capture and no store, the answer falls back to 10000 events, the dark theme and an
  // empty settings path. The receiver addresses come straight from the Config.
  Response r = Send(*NewServer(cfg), "GET", "/api/v1/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\n"
            "  \"default_tcp\": \"127.0.0.1:5515\",\n"
            "  \"default_tls\": \"127.0.0.1:6514\",\n"
            "  \"default_udp\": \"127.0.0.1:5514\",\n"
            "  \"listener_enabled\": false,\n"
            "  \"max_capture_events\": 10000,\n"
            "  \"settings_path\": \"\",\n"
            "  \"theme\": \"dark\"\n"
            "}\n");

  // The capture's own limit and the controller's presence show through.
  cfg.Capture = ops::NewCaptureSession(nullptr, 250);
  // Needs the capture assigned just before, which it shares with the server. The callback does
  // nothing: no listener is started, and only the controller's presence counts.
  cfg.Listener = std::make_shared<ListenerController>(cfg.Capture, [](auto&) {});
  json with = Body(Send(*NewServer(cfg), "GET", "/api/v1/config"));
  EXPECT_EQ(with["max_capture_events"], 250);
  EXPECT_EQ(with["listener_enabled"], true);
  EXPECT_EQ(with["theme"], "dark");

  // Without a store a change is refused before the body is looked at.
  for (std::string body : {R"({"theme":"light"})", "", "not json"}) {
    SCOPED_TRACE(body);
    ExpectPlain(Send(*NewServer(cfg), "PUT", "/api/v1/config", body), 503,
                "settings not available");
  }
}

TEST(Server, ListenerControlWithoutController) {
  auto srv = InteractiveServer();
  for (std::string target : {"/api/v1/listener/start", "/api/v1/listener/stop"}) {
    // An absent controller is reported for a usable body and for none alike.
    for (std::string body : {R"({"udp":"127.0.0.1:0"})", ""}) {
      SCOPED_TRACE(target + " " + body);
      ExpectPlain(Send(*srv, "POST", target, body), 503, "listener control not available");
    }
  }
  // Status, unlike start and stop, answers 200 without a controller and describes a listener that
  // never ran.
  Response st = Send(*srv, "GET", "/api/v1/listener/status");
  EXPECT_EQ(st.status, 200);
  json body = Body(st);
  EXPECT_EQ(body["running"], false);
  EXPECT_EQ(body["started_at"], "0001-01-01T00:00:00Z");
  // An address that is not in use is left out of the answer, not sent as an empty value.
  EXPECT_FALSE(body.contains("udp"));
}

}  // namespace
}  // namespace quillmarsh::ui
