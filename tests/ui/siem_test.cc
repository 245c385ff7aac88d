// The Splunk and Elastic endpoints through the server's handler, against
// fake collectors and clusters on loopback ports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../forwarder/fake_http.h"
#include "forwarder/hec.h"
#include "lab/process.h"
#include "ops/capture.h"
#include "taxonomy/catalog.h"
#include "ui/endpoints.h"
#include "ui/server.h"
#include "ui/settings.h"

namespace quillmarsh::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::RecordedRequest;

// TearDown searches the recorded answers for these two values, so they have to be strings no
// answer would hold by chance. They are string_views, which is why the code wraps them in
// std::string before concatenating or storing them.
constexpr std::string_view kToken = "hec-7f3a-secret-token";
constexpr std::string_view kAPIKey = "ZXKgh4P7DHDvU5IprC==";

// The two lines name different users, root here and admin in kSSH2, so a test can tell from an
// event's text which line it came from and check that order is kept. Neither holds a quote or a
// backslash, which lets a test paste one into raw JSON text unescaped.
const std::string kSSH =
    "<38>1 2024-03-01T08:15:00Z web01 sshd 4242 - - Failed password for root from 203.0.113.5 "
    "port 51000 ssh2";
const std::string kSSH2 =
    "<38>1 2024-03-01T08:15:01Z web01 sshd 4243 - - Failed password for admin from 203.0.113.6 "
    "port 51001 ssh2";

// Loads the embedded catalog on the first call and hands the same instance to later callers. A
// failed load throws out of the static's initializer, which leaves it uninitialized, so the next
// test tries again instead of getting a null catalog.
std::shared_ptr<taxonomy::Catalog> builtinCatalog() {
  static std::shared_ptr<taxonomy::Catalog> cat = [] {
    auto c = taxonomy::LoadEmbedded();
    if (!c) throw std::runtime_error(c.error().message());
    return std::shared_ptr<taxonomy::Catalog>(std::move(*c));
  }();
  return cat;
}

// A collector that accepts every event.
FakeReply hecOK(const RecordedRequest&) { return {200, R"({"text":"Success","code":0})"}; }

// A cluster that accepts the setup and every document.
FakeReply elasticOK(const RecordedRequest& r) {
  // A bulk body holds two newline-ended lines per document, an action and the document itself, so
  // half the newline count is the number of items to acknowledge: four newlines give two items
  // with status 201. The match is on the end of the target because uniqueBase() puts a path such
  // as /c1 in front.
  if (r.target.ends_with("/_bulk")) {
    json items = json::array();
    for (size_t i = 0; i < static_cast<size_t>(std::count(r.body.begin(), r.body.end(), '\n')) / 2; ++i) {
      items.push_back({{"index", {{"status", 201}}}});
    }
    return {200, json{{"errors", false}, {"items", items}}.dump()};
  }
  return {200, R"({"acknowledged":true})"};
}

// Cluster URLs unique in this process: the clients remember their setup per
// cluster for the life of the process.
std::string uniqueBase(const FakeHTTPServer& srv) {
  static std::atomic<int> n{0};
  return srv.URL() + "/c" + std::to_string(++n);
}

// Returns the "event" member of each request body in arrival order. It expects one JSON object per
// request; a body with several objects, or without an event, makes the parse or at() throw and
// fails the test.
std::vector<std::string> hecEvents(const FakeHTTPServer& hec) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : hec.Requests()) out.push_back(json::parse(r.body).at("event"));
  return out;
}

// The documents of every bulk request, in order.
std::vector<std::string> bulkDocs(const FakeHTTPServer& es) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : es.Requests()) {
    if (!r.target.ends_with("/_bulk")) continue;
    // The pieces are views into r.body, so the loop below copies the ones it keeps. Documents sit
    // at the odd indexes, after their action lines; an empty piece left by the final newline falls
    // on an even index and is skipped.
    std::vector<std::string_view> lines = base::Split(r.body, "\n");
    for (size_t i = 1; i < lines.size(); i += 2) out.emplace_back(lines[i]);
  }
  return out;
}

// Gives each test its own temporary directory and settings store, and calls the server's handler
// directly, so only the fake destinations use sockets. Settings live in store_, not in a server: a
// test can change them with configure() and build a fresh server() for the next request. Answers
// obtained through send() are collected in bodies_ and checked for leaked credentials once the
// test ends.
class SIEMEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so it needs this writable string, and
    // the finished name is read back from it.
    std::string tmpl = (fs::temp_directory_path() / "qm-siem-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    store_ = std::make_shared<SettingsStore>((dir_ / "settings.yaml").string(), Settings{});
  }
  void TearDown() override {
    // Whatever a test did, no answer showed a secret.
    for (const std::string& body : bodies_) {
      EXPECT_EQ(body.find(kToken), std::string::npos) << body;
      EXPECT_EQ(body.find(kAPIKey), std::string::npos) << body;
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Stores both destinations; an empty URL leaves that destination unset.
  void configure(const std::string& splunk_url, bool splunk_on, const std::string& elastic_url,
                 bool elastic_on) {
    // The token and API key are filled in even when a URL is empty. A destination counted as
    // incomplete in these tests is therefore incomplete because of its URL alone.
    SIEMSettingsView v;
    v.splunk = {.enabled = splunk_on, .url = splunk_url, .token = std::string(kToken)};
    v.elastic = {.enabled = elastic_on, .url = elastic_url, .api_key = std::string(kAPIKey),
                 .index = "logs-qm-test"};
    // A failed ASSERT returns from this helper only; the calling test carries on with whatever
    // settings were stored before.
    ASSERT_TRUE(store_->UpdateSIEM(v).has_value());
  }

  // Passing false leaves the settings store null, and a null capture is the default; the 503 cases
  // are built from these two switches.
  std::shared_ptr<Server> server(bool with_store = true, std::shared_ptr<ops::CaptureSession> capture = nullptr) {
    Config cfg;
    cfg.Taxonomy = builtinCatalog();
    cfg.Settings = with_store ? store_ : nullptr;
    cfg.Capture = std::move(capture);
    return NewServer(cfg);
  }

  Response send(const Server& s, std::string method, std::string target, std::string body = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    Response r = s.Handler()(req);
    // Recording the body here is what puts an answer under the check in TearDown. A request made
    // around send() would escape it.
    bodies_.push_back(r.body);
    return r;
  }

  // Plain-text answers end in a newline, which is added here, so callers pass the message without
  // it.
  static void expectPlain(const Response& r, int status, std::string_view message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, std::string(message) + "\n");
  }
  static void expectJSON(const Response& r, int status, const json& want) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), "application/json");
    // Parsing with exceptions off turns an invalid body into a discarded value, which equals
    // nothing, so the check fails and prints the body. Object comparison ignores member order; a
    // test that cares about order must look at the raw text.
    EXPECT_EQ(json::parse(r.body, nullptr, false), want) << r.body;
  }

  fs::path dir_;
  std::shared_ptr<SettingsStore> store_;
  std::vector<std::string> bodies_;
};

// DELETE also gets 503 here, not 405, which pins the order of checks: the missing store is noticed
// before the method is judged.
TEST_F(SIEMEndpoints, SettingsWithoutAStoreAnswer503ForEveryMethod) {
  auto srv = server(false);
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    expectPlain(send(*srv, method, "/api/v1/siem/settings", "{}"), 503, "siem settings not available");
  }
}

TEST_F(SIEMEndpoints, SettingsAreShownMaskedAndMaskedSecretsAreKept) {
  auto srv = server();
  expectPlain(send(*srv, "POST", "/api/v1/siem/settings", "{}"), 405, "method not allowed");

  // The body leaves gaps on purpose: an empty Splunk index, no sourcetype, and no enabled flag or
  // index for Elastic. The expected answer below shows them filled with defaults, for example ""
  // becoming "main".
  Response put = send(*srv, "PUT", "/api/v1/siem/settings", json{
      {"splunk", {{"enabled", true}, {"url", "https://splunk.example:8088"}, {"token", kToken}, {"index", ""}}},
      {"elastic", {{"url", "https://es.example:9200"}, {"api_key", kAPIKey}, {"insecure_skip_tls", true}}}}.dump());
  json masked = {
      {"splunk", {{"enabled", true}, {"url", "https://splunk.example:8088"}, {"token", "***"},
                  {"index", "main"}, {"sourcetype", "quillmarsh:leef"}, {"insecure_skip_tls", false}}},
      {"elastic", {{"enabled", false}, {"url", "https://es.example:9200"}, {"api_key", "***"},
                   {"index", "logs-quillmarsh"}, {"insecure_skip_tls", true}}}};
  expectJSON(put, 200, masked);
  expectJSON(send(*srv, "GET", "/api/v1/siem/settings"), 200, masked);
  // The mask belongs to the answer only; the store still holds the real token.
  EXPECT_EQ(store_->Get().splunk.token, kToken);

  // The masked form sent back (and an empty key) keeps both secrets.
  json back = masked;
  // One real change travels with the masked form, so the second PUT must store the new index and
  // still keep the secrets. Splunk's token goes back as "***" and Elastic's key as "", covering
  // both ways of saying unchanged.
  back["splunk"]["index"] = "security";
  back["elastic"]["api_key"] = "";
  Response again = send(*srv, "PUT", "/api/v1/siem/settings", back.dump());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body)["splunk"]["index"], "security");
  SIEMSettingsView stored = store_->Get();
  EXPECT_EQ(stored.splunk.token, kToken);
  EXPECT_EQ(stored.elastic.api_key, kAPIKey);
}

TEST_F(SIEMEndpoints, SettingsBodiesThatDoNotDecode) {
  auto srv = server();
  struct Case {
    std::string body;
    std::string want;
  };
  // A wrong type is reported with the innermost field name alone, "enabled" and not
  // "elastic.enabled". When the whole body has the wrong type there is no field to name, so the
  // message refers to the settings instead.
  const Case cases[] = {
      {R"({"splunk":"on"})", R"(json: cannot unmarshal string into field "splunk" of type object)"},
      {R"({"elastic":{"enabled":"yes"}})",
       R"(json: cannot unmarshal string into field "enabled" of type bool)"},
      {R"([1])", "json: cannot unmarshal array into SIEM settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectPlain(send(*srv, "PUT", "/api/v1/siem/settings", c.body), 400, c.want);
  }
  // Malformed JSON gets its message from the parser, so only the prefix is pinned.
  Response broken = send(*srv, "PUT", "/api/v1/siem/settings", "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("json: ")) << broken.body;
}

TEST_F(SIEMEndpoints, ConnectionTests) {
  FakeHTTPServer hec_ok(hecOK);
  FakeHTTPServer hec_bad([](const RecordedRequest&) {
    return FakeReply{400, R"({"text":"Incorrect index","code":7})"};
  });
  FakeHTTPServer es_ok(elasticOK);
  FakeHTTPServer es_forbidden([](const RecordedRequest& r) {
    // Only the template request is refused and anything else succeeds, so the error can be tied to
    // that one setup step and must start with "index template:".
    if (r.target.ends_with("/_index_template/quillmarsh-ecs")) return FakeReply{403, R"({"error":"forbidden"})"};
    return FakeReply{200, "{}"};
  });
  struct Case {
    const char* name;
    std::string target;
    std::string splunk_url, elastic_url;  // destinations stored, both disabled
    int want_status;
    json want;
  };
  // The Elastic cases take their URLs from uniqueBase() so that setup remembered from an earlier
  // cluster can't let a case skip the request it is meant to test. A missing URL is a 400, while a
  // destination that refuses is a 502 carrying its status and body.
  const Case cases[] = {
      {"splunk unset", "/api/v1/siem/test/splunk", "", "", 400, {{"error", "splunk url and token required"}}},
      {"splunk ok while disabled", "/api/v1/siem/test/splunk", hec_ok.URL(), "", 200, {{"status", "ok"}}},
      {"splunk refuses", "/api/v1/siem/test/splunk", hec_bad.URL(), "", 502,
       {{"error", R"(hec status 400: {"text":"Incorrect index","code":7})"}}},
      {"elastic unset", "/api/v1/siem/test/elastic", "", "", 400, {{"error", "elastic url and api key required"}}},
      {"elastic ok while disabled", "/api/v1/siem/test/elastic", "", uniqueBase(es_ok), 200, {{"status", "ok"}}},
      {"elastic refuses the template", "/api/v1/siem/test/elastic", "", uniqueBase(es_forbidden), 502,
       {{"error", R"(index template: status 403: {"error":"forbidden"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both destinations stay disabled throughout, so the "ok" cases show that a connection test
    // does not depend on the enabled flag.
    configure(c.splunk_url, false, c.elastic_url, false);
    expectJSON(send(*server(), "POST", c.target), c.want_status, c.want);
  }
  // Only the ping line went to the working collector.
  EXPECT_EQ(hecEvents(hec_ok), (std::vector<std::string>{std::string(forwarder::kHECPingLine)}));
  EXPECT_EQ(hec_ok.Requests()[0].Header("Authorization"), "Splunk " + std::string(kToken));

  for (const char* target : {"/api/v1/siem/test/splunk", "/api/v1/siem/test/elastic"}) {
    expectPlain(send(*server(), "GET", target), 405, "method not allowed");
    expectPlain(send(*server(false), "POST", target), 503, "siem settings not available");
  }
}

TEST_F(SIEMEndpoints, TargetsPickTheDestinations) {
  FakeHTTPServer hec(hecOK);
  FakeHTTPServer es(elasticOK);
  configure(hec.URL(), true, uniqueBase(es), true);
  // This is the tail of a JSON object and starts with a comma, since each case puts its own
  // targets array in front. Building the text by hand lets a case control exactly how the array is
  // written.
  const std::string body_rest = R"(,"lines":[")" + kSSH + R"("]})";
  struct Case {
    std::string targets;
    int want_status;
    std::vector<std::string> want_keys;  // of the answer
  };
  // Names are trimmed and compared without regard to case, so " Splunk" selects splunk. In the raw
  // string, \t is a JSON escape that the parser turns into a tab, which is trimmed as well. An
  // empty list and an unknown name end in the same error.
  const Case cases[] = {
      {R"([" Splunk"])", 200, {"splunk"}},
      {R"(["splunk","ELASTIC"])", 200, {"elastic", "splunk"}},
      {R"(["elastic\t"])", 200, {"elastic"}},
      {R"([])", 400, {"error"}},
      {R"(["qradar"])", 400, {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets);
    Response r = send(*server(), "POST", "/api/v1/parse/push", R"({"targets":)" + c.targets + body_rest);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    json j = json::parse(r.body);
    std::vector<std::string> keys;
    // The parsed object iterates in sorted key order whatever order the answer used, so want_keys
    // must be alphabetical: elastic before splunk.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.want_keys);
    if (c.want_status == 400) {
      EXPECT_EQ(j["error"], "no targets specified (use splunk and/or elastic)");
    }
  }
  // Splunk was asked for twice, Elastic twice.
  EXPECT_EQ(hec.Requests().size(), 2u);
  // Elastic is counted by documents rather than requests, because the cluster also receives setup
  // requests.
  EXPECT_EQ(bulkDocs(es).size(), 2u);
}

TEST_F(SIEMEndpoints, LabPushProcessesLinesAsLEEFAndECS) {
  FakeHTTPServer hec(hecOK);
  FakeHTTPServer es(elasticOK);
  configure(hec.URL(), true, uniqueBase(es), true);
  // The empty string between the two log lines is skipped without counting as a failure: three
  // lines go in, and each destination reports two sent and none failed.
  Response r = send(*server(), "POST", "/api/v1/parse/push",
                    json{{"targets", {"splunk", "elastic"}}, {"lines", {kSSH, "", kSSH2}}, {"peer_ip", "192.0.2.9"}}.dump());
  expectJSON(r, 200, {{"splunk", {{"sent", 2}, {"failed", 0}}}, {"elastic", {{"sent", 2}, {"failed", 0}}}});
  // The answer keeps Splunk first.
  EXPECT_LT(r.body.find("\"splunk\""), r.body.find("\"elastic\""));

  std::vector<std::string> events = hecEvents(hec);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("LEEF:2.0|")) << events[0];
  EXPECT_NE(events[0].find("root"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("admin"), std::string::npos) << events[1];
  std::vector<std::string> docs = bulkDocs(es);
  ASSERT_EQ(docs.size(), 2u);
  json doc = json::parse(docs[0]);
  EXPECT_EQ(doc["user"]["name"], "root");
  // The collector got the index and sourcetype stored with the settings.
  json payload = json::parse(hec.Requests()[0].body);
  // configure() sets neither value, so these are the defaults that the settings supply.
  EXPECT_EQ(payload["index"], "main");
  EXPECT_EQ(payload["sourcetype"], "quillmarsh:leef");
}

TEST_F(SIEMEndpoints, LabPushOfResultsAsTheyAreOrEncodedFromTheirEvent) {
  FakeHTTPServer hec(hecOK);
  FakeHTTPServer es(elasticOK);
  configure(hec.URL(), true, uniqueBase(es), true);

  // A result that carries only its event and CEF: LEEF and ECS are made
  // from the event with the server's catalog.
  lab::Options opts;
  opts.Taxonomy = builtinCatalog();
  opts.Formats = {"cef"};
  lab::Result bare = lab::ProcessLine(kSSH, opts);
  ASSERT_TRUE(bare.OK);
  // If the result already carried LEEF or ECS, the push could forward those and the test would no
  // longer show that they are made from the event.
  ASSERT_TRUE(bare.LEEF.empty() && bare.ECS.empty());
  // The expected encodings are computed separately from the same event and catalog, so the
  // comparisons below can demand identical text.
  auto enc = lab::EncodeOutputs(*bare.Event, builtinCatalog().get(), {"leef", "ecs"});

  // The members are deliberately out of alphabetical order, z before a and y before b. Parsing and
  // dumping this document through a sorting JSON type would change its text and fail the
  // comparison below. The LEEF text has nothing to do with the raw "x", so it can only arrive by
  // being passed through.
  std::string given = R"({"ok":true,"status":"passthrough","raw":"x","leef":"LEEF:2.0|X|Y|1|z|a=b","ecs":{"z":1,"a":{"y":2,"b":3}}})";
  // This result has LEEF text but ok is false, so it must be left out: three results go in and two
  // are sent.
  std::string refused = R"({"ok":false,"status":"error","raw":"y","leef":"LEEF:2.0|never"})";
  // The body is joined as text because building it with json would sort the members of the given
  // document before the server saw them. The lines array is there to show that results take
  // precedence.
  std::string body = R"({"targets":["splunk","elastic"],"lines":["ignored when results are given"],"results":[)" +
                     given + "," + refused + "," + lab::ToJSON(bare) + "]}";
  Response r = send(*server(), "POST", "/api/v1/parse/push", body);
  expectJSON(r, 200, {{"splunk", {{"sent", 2}, {"failed", 0}}}, {"elastic", {{"sent", 2}, {"failed", 0}}}});
  EXPECT_EQ(hecEvents(hec), (std::vector<std::string>{"LEEF:2.0|X|Y|1|z|a=b", enc["leef"]}));
  // The client's document goes out with its own member order.
  EXPECT_EQ(bulkDocs(es), (std::vector<std::string>{R"({"z":1,"a":{"y":2,"b":3}})", enc["ecs"]}));
}

TEST_F(SIEMEndpoints, LabPushRefusals) {
  FakeHTTPServer hec(hecOK);
  configure(hec.URL(), true, "", false);
  struct Case {
    std::string body;
    int want_status;
    std::string want_error;
    // True when the refusal is plain text, false when it is a JSON object with an "error" member.
    // Bodies that fail to decode or supply no input get plain text; bodies that decode but leave
    // nothing to send get JSON.
    bool plain;
  };
  // Empty arrays count the same as absent ones. A list holding only an empty line does count as
  // input, but yields no results, hence its different message. A result with ok true still gives
  // nothing to push when it has neither an encoding nor an event.
  const Case cases[] = {
      {R"({"targets":["splunk"]})", 400, "results or lines required", true},
      {R"({"targets":["splunk"],"results":[],"lines":[]})", 400, "results or lines required", true},
      {R"({"targets":["splunk"],"results":[{"ok":false,"leef":"LEEF:2.0|x"},{"ok":false}]})", 400,
       "no encoded events to push", false},
      {R"({"targets":["splunk"],"results":[{"ok":true,"status":"unknown","raw":"q"}]})", 400,
       "no encoded events to push", false},
      {R"({"targets":["splunk"],"lines":[""]})", 400, "no results to push", false},
      {R"({"targets":"splunk"})", 400, R"(json: cannot unmarshal string into field "targets" of type list of strings)", true},
      {R"({"targets":["splunk"],"results":{"ok":true}})", 400,
       R"(json: cannot unmarshal object into field "results" of type array)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = send(*server(), "POST", "/api/v1/parse/push", c.body);
    if (c.plain) {
      expectPlain(r, c.want_status, c.want_error);
    } else {
      expectJSON(r, c.want_status, {{"error", c.want_error}});
    }
  }
  // None of the refusals may have sent anything first.
  EXPECT_TRUE(hec.Requests().empty());
  expectPlain(send(*server(), "GET", "/api/v1/parse/push"), 405, "method not allowed");
  expectPlain(send(*server(false), "POST", "/api/v1/parse/push", "{}"), 503, "siem settings not available");
}

TEST_F(SIEMEndpoints, DisabledOrIncompleteDestinationIsReportedNotFailed) {
  FakeHTTPServer es(elasticOK);
  // Splunk is both disabled and without a URL here, and the answer says "not enabled", so that
  // check comes before the one for missing fields. Elastic still gets its line: one destination's
  // problem doesn't stop the other.
  configure("", false, uniqueBase(es), true);
  std::string body = json{{"targets", {"splunk", "elastic"}}, {"lines", {kSSH}}}.dump();
  expectJSON(send(*server(), "POST", "/api/v1/parse/push", body), 200,
             {{"splunk", {{"sent", 0}, {"failed", 0}, {"error", "splunk not enabled"}}},
              {"elastic", {{"sent", 1}, {"failed", 0}}}});

  // With both switched on but lacking a URL, the error changes to the missing fields, and nothing
  // is counted as failed because nothing was attempted.
  configure("", true, "", true);
  expectJSON(send(*server(), "POST", "/api/v1/parse/push", body), 200,
             {{"splunk", {{"sent", 0}, {"failed", 0}, {"error", "splunk url and token required"}}},
              {"elastic", {{"sent", 0}, {"failed", 0}, {"error", "elastic url and api key required"}}}});

  // An unreachable collector fails its lines inside a 200 answer.
  std::string gone = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  // The body still names Elastic, which is now disabled; only Splunk's part of the answer is
  // examined below.
  configure(gone, true, "", false);
  Response r = send(*server(), "POST", "/api/v1/parse/push", body);
  EXPECT_EQ(r.status, 200);
  json j = json::parse(r.body);
  EXPECT_EQ(j["splunk"]["sent"], 0);
  EXPECT_EQ(j["splunk"]["failed"], 1);
  // The text after this prefix describes the connection failure and can differ between systems, so
  // it isn't compared.
  EXPECT_TRUE(j["splunk"]["error"].get<std::string>().starts_with("Post \"" + gone + "/services/collector/event\": "))
      << r.body;
}

TEST_F(SIEMEndpoints, CapturePush) {
  FakeHTTPServer hec(hecOK);
  FakeHTTPServer es(elasticOK);
  configure(hec.URL(), true, uniqueBase(es), true);
  // The test and the server share this session, so the steps below change its state directly and
  // watch how the endpoint answers: empty, then listening with entries, then stopped.
  auto cap = ops::NewCaptureSession(builtinCatalog(), 10000);
  auto srv = server(true, cap);
  const std::string both = R"({"targets":["splunk","elastic"]})";

  // A missing capture session and a missing settings store give the same message, so each is tried
  // with the other one present.
  expectPlain(send(*server(true, nullptr), "POST", "/api/v1/capture/push", both), 503,
              "capture or siem settings not available");
  expectPlain(send(*server(false, cap), "POST", "/api/v1/capture/push", both), 503,
              "capture or siem settings not available");
  expectPlain(send(*srv, "GET", "/api/v1/capture/push"), 405, "method not allowed");

  expectJSON(send(*srv, "POST", "/api/v1/capture/push", both), 404, {{"error", "capture session empty"}});
  cap->Start();
  lab::Options opts;
  opts.Taxonomy = builtinCatalog();
  // The captured results are encoded up front in the two formats the destinations take, which lets
  // the final checks compare against the session's own lists.
  opts.Formats = {"leef", "ecs"};
  for (const std::string& line : {kSSH, kSSH2}) {
    ASSERT_TRUE(cap->Append("192.0.2.7", lab::ProcessLine(line, opts)).has_value());
  }
  // The session now has entries but is still started, so the push is refused until Stop() is
  // called.
  expectJSON(send(*srv, "POST", "/api/v1/capture/push", both), 409, {{"error", "stop listener before push"}});
  cap->Stop();

  // Here the missing target is answered with 500, while the parse push endpoint answers the same
  // message with 400.
  expectJSON(send(*srv, "POST", "/api/v1/capture/push", R"({"targets":["other"]})"), 500,
             {{"error", "no targets specified (use splunk and/or elastic)"}});
  Response broken = send(*srv, "POST", "/api/v1/capture/push", "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("json: ")) << broken.body;
  // This also sets a clean baseline: the events compared at the end can only come from the one
  // successful push.
  EXPECT_TRUE(hec.Requests().empty());

  expectJSON(send(*srv, "POST", "/api/v1/capture/push", both), 200,
             {{"splunk", {{"sent", 2}, {"failed", 0}}}, {"elastic", {{"sent", 2}, {"failed", 0}}}});
  // The session is read after the push and still returns what was sent, so pushing does not empty
  // it.
  EXPECT_EQ(hecEvents(hec), cap->AllLEEF());
  EXPECT_EQ(bulkDocs(es), cap->AllECS());
}

}  // namespace
}  // namespace quillmarsh::ui
