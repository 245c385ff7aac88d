/*
 * Runs the Elasticsearch bulk client against a fake HTTP cluster and checks both the requests it
 * makes and the results it reports. A push or a ping first makes sure that the ingest pipeline and
 * the index template are installed, and only then sends its own request. That setup is remembered
 * per cluster and index for the whole process, so the tests tell a first use from a later one by
 * the list of calls the fake recorded. Tests change the cluster's behaviour by replacing single
 * answers, and the other answers keep reporting success.
 */
#include "forwarder/elastic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http.h"

namespace quillmarsh::forwarder {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::RecordedRequest;

// The setup state lives for the process, so every test talks to a cluster
// of its own: a base URL that no other test (and no reused port) shares.
std::string freshBase(const FakeHTTPServer& srv) {
  // Atomic, so concurrent callers would still get different numbers. The number becomes a path
  // such as "/es1", which the client treats as part of the cluster's address.
  static std::atomic<int> n{0};
  return srv.URL() + "/es" + std::to_string(++n);
}

using Answer = std::function<FakeReply(const RecordedRequest&)>;

// What the fake cluster answers to each of the requests the client makes;
// a test replaces those it is about.
struct Answers {
  Answer pipeline = [](const RecordedRequest&) { return FakeReply{200, R"({"acknowledged":true})"}; };
  Answer tmpl = [](const RecordedRequest&) { return FakeReply{200, R"({"acknowledged":true})"}; };
  Answer bulk = [](const RecordedRequest& r) {
    // One created item per document.
    json items = json::array();
    // A bulk body has two lines per document, the action and the document, and both end in a
    // newline: four newlines give two items.
    size_t lines = static_cast<size_t>(std::count(r.body.begin(), r.body.end(), '\n'));
    for (size_t i = 0; i < lines / 2; ++i) items.push_back({{"index", {{"status", 201}}}});
    return FakeReply{200, json{{"took", 3}, {"errors", false}, {"items", items}}.dump()};
  };
};

// Answers as a cluster documents it. The answers are fixed before the
// server starts, so its threads only ever read them.
struct FakeElastic {
  explicit FakeElastic(Answers a = {}) : answers(std::move(a)) {}

  // Must stay declared before srv. Members are built in order and destroyed in reverse, so the
  // answers exist before the server can take a request and outlive the server.
  const Answers answers;
  // Targets are matched by their end because each test puts its own path in front of them. A
  // request that fits no branch gets a 404, so a wrong method or path shows up as a failed call.
  FakeHTTPServer srv{[this](const RecordedRequest& r) {
    if (r.method == "PUT" && r.target.ends_with("/_ingest/pipeline/quillmarsh-ecs")) return answers.pipeline(r);
    if (r.method == "PUT" && r.target.ends_with("/_index_template/quillmarsh-ecs")) return answers.tmpl(r);
    if (r.method == "POST" && r.target.ends_with("/_bulk")) return answers.bulk(r);
    if (r.method == "GET" && r.target.ends_with("/")) {
      return FakeReply{200, R"({"name":"node-1","version":{"number":"8.13.0"},"tagline":"You Know, for Search"})"};
    }
    return FakeReply{404, R"({"error":"no handler"})"};
  }};

  // "PUT pipeline", "PUT template", "POST bulk", "GET /" for each request.
  std::vector<std::string> Calls() const {
    // Sorted by target alone, with the method kept in the text: a pipeline request sent with the
    // wrong method is listed under that method and fails the comparison.
    std::vector<std::string> out;
    for (const RecordedRequest& r : srv.Requests()) {
      if (r.target.ends_with("/_ingest/pipeline/quillmarsh-ecs")) out.push_back(r.method + " pipeline");
      else if (r.target.ends_with("/_index_template/quillmarsh-ecs")) out.push_back(r.method + " template");
      else if (r.target.ends_with("/_bulk")) out.push_back(r.method + " bulk");
      else out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  std::vector<std::vector<std::string>> TemplatePatterns() const {
    // One entry per template request, in the order received, so a test can follow how the pattern
    // list grows. A body without index_patterns makes at() throw, which fails the test.
    std::vector<std::vector<std::string>> out;
    for (const RecordedRequest& r : srv.Requests()) {
      if (r.target.ends_with("/_index_template/quillmarsh-ecs")) {
        out.push_back(json::parse(r.body).at("index_patterns").get<std::vector<std::string>>());
      }
    }
    return out;
  }
};

using Calls = std::vector<std::string>;
using Patterns = std::vector<std::vector<std::string>>;

TEST(ElasticSetup, KeysIgnoreTrailingSlashesAndIndexSpace) {
  // The key is the URL without trailing slashes, a "|" and the trimmed index, so different
  // spellings of one target share one setup.
  EXPECT_EQ(elasticSetupKey("http://h:9200/", " logs-a "), "http://h:9200|logs-a");
  EXPECT_EQ(elasticSetupKey("http://h:9200//", "logs-a"), elasticSetupKey("http://h:9200", "logs-a"));
  EXPECT_EQ(elasticClusterKey("http://h:9200///"), "http://h:9200");
  EXPECT_EQ(indexPattern(" logs-a "), "logs-a*");
  // A blank index falls back to the default name before the "*" is added; otherwise the pattern
  // would be a bare "*" and match every index.
  EXPECT_EQ(indexPattern(" \t"), "logs-quillmarsh*");
}

TEST(ElasticSetup, InstallsOncePerIndexAndMergesPatternsPerCluster) {
  FakeElastic es;
  std::string base = freshBase(es.srv);
  ElasticBulk a{.URL = base, .APIKey = "k", .Index = "logs-b"};
  // The added slash must not make this a second cluster, or the pipeline would be installed again
  // and the patterns would not be merged.
  ElasticBulk b{.URL = base + "/", .APIKey = "k", .Index = "logs-a"};

  ASSERT_TRUE(a.EnsureECSIndexTemplate().has_value());
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline", "PUT template"}));
  // The other index on the same cluster (spelt with a "/"): no pipeline
  // again, and a template that covers both, sorted.
  ASSERT_TRUE(b.EnsureECSIndexTemplate().has_value());
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline", "PUT template", "PUT template"}));
  EXPECT_EQ(es.TemplatePatterns(), (Patterns{{"logs-b*"}, {"logs-a*", "logs-b*"}}));
  // Reads the process-wide state directly: it must agree with the last template sent.
  EXPECT_EQ(mergedIndexPatterns(elasticClusterKey(base)), (std::vector<std::string>{"logs-a*", "logs-b*"}));

  // Everything known now: pushes to either go straight to the bulk API.
  EXPECT_EQ(a.SendDocuments({R"({"a":1})"}).Sent, 1);
  EXPECT_EQ(b.SendDocuments({R"({"b":1})"}).Sent, 1);
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline", "PUT template", "PUT template", "POST bulk", "POST bulk"}));

  // The requests themselves.
  auto reqs = es.srv.Requests();
  // A request target has no scheme or host, so the server's own URL is cut off the base, leaving a
  // path such as "/es3".
  std::string path = base.substr(es.srv.URL().size());
  EXPECT_EQ(reqs[0].target, path + "/_ingest/pipeline/quillmarsh-ecs");
  EXPECT_EQ(reqs[0].body, ecsIngestPipelineBody());
  EXPECT_EQ(reqs[1].target, path + "/_index_template/quillmarsh-ecs");
  EXPECT_EQ(reqs[2].target, path + "/_index_template/quillmarsh-ecs");
  // Only the first three requests are setup; the two bulk requests after them use another content
  // type.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].Header("Authorization"), "ApiKey k");
  }
}

TEST(ElasticSetup, PipelineBodyHoldsTheEightProcessors) {
  json p = json::parse(ecsIngestPipelineBody());
  EXPECT_EQ(p.at("description"), "QuillMarsh ECS JSON enrichment");
  const json& procs = p.at("processors");
  // Stops the test here on a wrong count, because indexing a constant JSON array past its end is
  // undefined.
  ASSERT_EQ(procs.size(), 8u);
  EXPECT_EQ(procs[0], json::parse(R"({"set":{"field":"event.dataset","value":"quillmarsh"}})"));
  EXPECT_EQ(procs[1], json::parse(R"({"set":{"field":"event.module","value":"{{observer.product}}"}})"));
  const std::pair<const char*, const char*> converts[] = {
      {"host.ip", "ip"},       {"source.ip", "ip"},          {"destination.ip", "ip"},
      {"source.port", "long"}, {"destination.port", "long"}, {"event.severity", "long"}};
  // The two "set" processors come first, so converts[0] is compared with procs[2] and converts[5]
  // with procs[7].
  for (size_t i = 0; i < 6; ++i) {
    json want = {{"convert",
                  {{"field", converts[i].first},
                   {"type", converts[i].second},
                   {"ignore_missing", true},
                   {"ignore_failure", true}}}};
    EXPECT_EQ(procs[i + 2], want) << i;
  }
}

TEST(ElasticSetup, TemplateBodyIsCompactSortedAndTyped) {
  auto body = ecsIndexTemplateBody({"logs-a*", "logs-b*"});
  ASSERT_TRUE(body.has_value()) << body.error().message();
  json t = json::parse(*body);
  // nlohmann's own compact form sorts keys at every level: equal bytes
  // mean compact and sorted throughout (the text holds no "<", ">" or "&").
  EXPECT_EQ(*body, t.dump());
  EXPECT_EQ(t.at("index_patterns"), json::parse(R"(["logs-a*","logs-b*"])"));
  EXPECT_EQ(t.at("priority"), 200);
  EXPECT_EQ(t.at("_meta").at("description"),
            "QuillMarsh ECS JSON \u2014 typed ip/long/date fields for bulk ingest");
  const json& tpl = t.at("template");
  EXPECT_EQ(tpl.at("settings").at("index").at("default_pipeline"), "quillmarsh-ecs");
  const json& m = tpl.at("mappings");
  EXPECT_EQ(m.at("dynamic"), "true");
  struct Field {
    const char* path;  // JSON pointer below "properties"
    const char* type;
    int ignore_above;  // 0: none
  };
  // Nested fields need a "properties" step per level in the pointer, as the mapping itself has:
  // threat.technique.id becomes /threat/properties/technique/properties/id.
  const Field fields[] = {
      {"/@timestamp", "date", 0},
      {"/message", "match_only_text", 0},
      {"/labels", "object", 0},
      {"/host/properties/name", "keyword", 1024},
      {"/host/properties/ip", "ip", 0},
      {"/host/properties/labels", "object", 0},
      {"/source/properties/ip", "ip", 0},
      {"/destination/properties/ip", "ip", 0},
      {"/source/properties/port", "long", 0},
      {"/destination/properties/port", "long", 0},
      {"/user/properties/name", "keyword", 1024},
      {"/network/properties/transport", "keyword", 256},
      {"/network/properties/direction", "keyword", 256},
      {"/observer/properties/vendor", "keyword", 256},
      {"/observer/properties/product", "keyword", 256},
      {"/observer/properties/type", "keyword", 256},
      {"/rule/properties/id", "keyword", 256},
      {"/rule/properties/name", "keyword", 1024},
      {"/event/properties/id", "keyword", 256},
      {"/event/properties/code", "keyword", 256},
      {"/event/properties/category", "keyword", 256},
      {"/event/properties/action", "keyword", 256},
      {"/event/properties/outcome", "keyword", 256},
      {"/event/properties/severity", "long", 0},
      {"/event/properties/ingested", "date", 0},
      {"/event/properties/dataset", "keyword", 256},
      {"/event/properties/module", "keyword", 256},
      {"/threat/properties/technique/properties/id", "keyword", 256},
  };
  const json& props = m.at("properties");
  for (const Field& f : fields) {
    SCOPED_TRACE(f.path);
    // at() throws when the path does not exist, so a missing field fails the test and is not
    // skipped.
    const json& v = props.at(json::json_pointer(f.path));
    EXPECT_EQ(v.at("type"), f.type);
    if (f.ignore_above != 0) {
      EXPECT_EQ(v.at("ignore_above"), f.ignore_above);
    }
    // The view makes this a comparison of text; two char pointers would be compared by address.
    if (std::string_view(f.type) == "object") {
      EXPECT_EQ(v.at("dynamic"), true);
    }
  }
}

TEST(ElasticSetup, BlankIndexInstallsTheDefaultPatternButKeepsTheBlankIndexInActions) {
  FakeElastic es;
  ElasticBulk e{.URL = freshBase(es.srv), .APIKey = "k", .Index = "  "};
  // The setup runs inside the push. The blank index is replaced only in the template pattern,
  // while the action line carries the two spaces as configured.
  SendResult r = e.SendDocuments({R"({"a":1})"});
  EXPECT_EQ(r.Sent, 1);
  EXPECT_EQ(es.TemplatePatterns(), (Patterns{{"logs-quillmarsh*"}}));
  EXPECT_EQ(es.srv.Requests().back().body,
            "{\"index\":{\"_index\":\"  \",\"pipeline\":\"quillmarsh-ecs\"}}\n{\"a\":1}\n");
}

TEST(ElasticSetup, TemplateRefusedFailsThePingWithoutAGet) {
  // The answer has spaces around its JSON to show that the body is trimmed before it goes into the
  // error text.
  FakeElastic es({.tmpl = [](const RecordedRequest&) {
    return FakeReply{403, R"( {"error":"security_exception"} )"};
  }});
  ElasticBulk e{.URL = freshBase(es.srv), .APIKey = "k", .Index = "logs-x"};
  base::Status st = e.Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(index template: status 403: {"error":"security_exception"})");
  // The ping ends at the refused template: no GET follows.
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline", "PUT template"}));
}

TEST(ElasticSetup, FailedSetupIsRetriedAndKeepsItsPattern) {
  // Atomic because the test thread changes it while the server's threads read it. It is declared
  // before the server so that it outlives the handler that refers to it.
  std::atomic<bool> refuse{true};
  FakeElastic es({.pipeline = [&](const RecordedRequest&) {
    return refuse ? FakeReply{500, "pipeline store down\n"} : FakeReply{200, "{}"};
  }});
  std::string base = freshBase(es.srv);
  ElasticBulk a{.URL = base, .APIKey = "k", .Index = "logs-a"};
  // When setup fails, the documents count as failed without being sent. The empty one is not
  // counted at all, so three inputs give two failures.
  SendResult r = a.SendDocuments({"{}", "", "{}"});
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(r.Failed, 2);
  EXPECT_EQ(r.Error, "ingest pipeline: status 500: pipeline store down");
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline"}));

  refuse = false;
  ElasticBulk b{.URL = base, .APIKey = "k", .Index = "logs-b"};
  // The pipeline was never installed on this cluster, so this call has to try it again although it
  // is for another index.
  ASSERT_TRUE(b.EnsureECSIndexTemplate().has_value());
  // The failed index is covered by the template installed next.
  EXPECT_EQ(es.TemplatePatterns(), (Patterns{{"logs-a*", "logs-b*"}}));
  // ...but its own setup is still to do, and is done on its next use.
  ASSERT_TRUE(a.EnsureECSIndexTemplate().has_value());
  // In order: the refused pipeline, the pipeline that succeeded for logs-b, the template for
  // logs-b, then the template for logs-a. The last step needs no third pipeline because that is
  // remembered per cluster.
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline", "PUT pipeline", "PUT template", "PUT template"}));
}

TEST(ElasticSetup, RacingFirstPushesInstallOnce) {
  // Four pushes start together on a new cluster, two indexes. The first
  // pipeline request is held until another one arrives (which only a
  // missing install lock would allow) or half a second passes.
  std::atomic<int> pipelines{0};
  // The handler needs the server, which does not exist until the fake is built. The pointer is
  // filled in right after construction and before any push starts, so the handler never loads
  // null.
  std::atomic<FakeHTTPServer*> server{nullptr};
  FakeElastic es({.pipeline = [&](const RecordedRequest&) {
    // The first request holds the install open, which gives the other pushes time to slip past a
    // missing lock. A second request would wake it early and make the count below 2 or more. With
    // the lock in place the wait runs its full 500 ms.
    if (++pipelines == 1) {
      server.load()->WaitUntil([&] { return pipelines.load() > 1; }, 500ms);
    } else {
      server.load()->Notify();
    }
    return FakeReply{200, "{}"};
  }});
  server = &es.srv;
  std::string base = freshBase(es.srv);
  // Releases the four threads together once the last has arrived, so thread start-up time does not
  // spread the pushes out.
  std::latch start(4);
  std::vector<std::thread> pushes;
  // Sized up front, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<SendResult> results(4);
  for (int i = 0; i < 4; ++i) {
    // The loop counter is captured by value since it changes while the threads run; the rest is
    // shared by reference and outlives them because they are joined below.
    pushes.emplace_back([&, i] {
      // Threads 0 and 2 push to logs-a, 1 and 3 to logs-b. Each has its own client object, so only
      // the process-wide state can coordinate them.
      ElasticBulk e{.URL = base, .APIKey = "k", .Index = i % 2 ? "logs-b" : "logs-a"};
      start.arrive_and_wait();
      results[i] = e.SendDocuments({R"({"n":1})"});
    });
  }
  // Joining first makes the results complete and visible to this thread before they are read.
  for (std::thread& t : pushes) t.join();
  for (const SendResult& r : results) EXPECT_EQ(r.Sent, 1) << r.Error;
  Calls calls = es.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT pipeline"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST bulk"), 4);
  // One template per index, and the last covers both.
  Patterns templates = es.TemplatePatterns();
  // Which index is set up first depends on the race, so only the last template is compared; the
  // assertion also makes back() valid.
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates.back(), (std::vector<std::string>{"logs-a*", "logs-b*"}));
}

TEST(ElasticBulk, BulkBodyAndHeaders) {
  FakeElastic es;
  ElasticBulk e{.URL = freshBase(es.srv) + "/", .APIKey = "key-1", .Index = " logs-x "};
  // The empty document is left out of the body, without even an action line, and is counted
  // neither as sent nor as failed.
  SendResult r = e.SendDocuments({R"({"a":1})", "", R"({"b":"<&>"})"});
  EXPECT_EQ(r.Sent, 2);
  EXPECT_EQ(r.Failed, 0);
  const RecordedRequest bulk = es.srv.Requests().back();
  EXPECT_TRUE(bulk.target.ends_with("/_bulk"));
  EXPECT_EQ(bulk.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(bulk.Header("Authorization"), "ApiKey key-1");
  // The index as configured, untrimmed; the documents as given.
  const std::string action = R"({"index":{"_index":" logs-x ","pipeline":"quillmarsh-ecs"}})";
  // The "<&>" arrives unescaped: documents are copied into the body as text and not encoded again.
  EXPECT_EQ(bulk.body, action + "\n{\"a\":1}\n" + action + "\n{\"b\":\"<&>\"}\n");
}

TEST(ElasticBulk, CountsFromTheBulkAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t want_sent, want_failed;
    std::string want_error;
  };
  // Every row pushes three non-empty documents, but the counts come from the answer's items when
  // there are any: a 201 and a 400 give one sent and one failed. Without items, a 2xx status
  // counts all three as sent. An item under an action other than "index" counts as failed even
  // with status 201, and leaves the error empty because the errors flag is not set.
  const Case cases[] = {
      {"one created, one refused", 200,
       R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"failed to parse"}}}]})",
       1, 1, "failed to parse"},
      {"the first refusal with an error gives the text", 200,
       R"({"errors":true,"items":[{"index":{"status":429}},{"index":{"status":400,"error":{"type":"x","reason":"second"}}},{"index":{"status":400,"error":{"type":"y","reason":"third"}}}]})",
       0, 3, "second"},
      {"errors without any reason", 200,
       R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"status":409}},{"index":{"status":200}}]})",
       2, 1, "bulk reported errors"},
      {"no items: everything sent", 200, R"({"errors":false,"items":[]})", 3, 0, ""},
      {"no items but errors", 200, R"({"errors":true})", 3, 0, "bulk reported errors"},
      {"2xx that is not JSON", 200, "<html>ok</html>", 3, 0, ""},
      {"2xx of another shape", 201, R"({"errors":"yes"})", 3, 0, ""},
      {"item under another action", 200, R"({"items":[{"create":{"status":201}},{"index":{"status":201}},{"index":{"status":201}}]})",
       2, 1, ""},
      {"refused request", 413, "  request too large \n", 0, 3, "bulk status 413: request too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and base URL per row, so the setup runs afresh and no row relies on what an
    // earlier one installed.
    FakeElastic es({.bulk = [&](const RecordedRequest&) { return FakeReply{c.status, c.body}; }});
    ElasticBulk e{.URL = freshBase(es.srv), .APIKey = "k", .Index = "logs"};
    // The blank in the middle must not change the counts, which is why the rows expect totals of
    // three and not four where no items are given.
    SendResult r = e.SendDocuments({"{}", "{}", "", "{}"});
    EXPECT_EQ(r.Sent, c.want_sent);
    EXPECT_EQ(r.Failed, c.want_failed);
    EXPECT_EQ(r.Error, c.want_error);
  }
}

TEST(ElasticBulk, EmptyInputsMakeNoBulkRequest) {
  FakeElastic es;
  ElasticBulk e{.URL = freshBase(es.srv), .APIKey = "k", .Index = "logs"};
  SendResult none = e.SendDocuments({});
  EXPECT_EQ(none.Sent + none.Failed, 0);
  // With no documents the push returns before the setup, so not even a connection is opened.
  EXPECT_EQ(es.srv.Connections(), 0);
  // Only empty documents: the setup runs, the bulk request does not.
  SendResult blanks = e.SendDocuments({"", ""});
  EXPECT_EQ(blanks.Sent + blanks.Failed, 0);
  EXPECT_EQ(blanks.Error, "");
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline", "PUT template"}));
}

TEST(ElasticBulk, OnePushUsesOneConnection) {
  FakeElastic es;
  ElasticBulk e{.URL = freshBase(es.srv), .APIKey = "k", .Index = "logs"};
  EXPECT_EQ(e.SendDocuments({"{}", "{}"}).Sent, 2);
  EXPECT_EQ(es.Calls(), (Calls{"PUT pipeline", "PUT template", "POST bulk"}));
  // The three requests of the first push share one kept-alive connection; a client made per
  // request would open three.
  EXPECT_EQ(es.srv.Connections(), 1);
}

TEST(ElasticBulk, Ping) {
  struct Case {
    int status;
    std::string want_error;
  };
  const Case cases[] = {{200, ""}, {401, "elastic ping status 401"}, {503, "elastic ping status 503"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The setup requests always succeed here, so the status in the table reaches only the GET and
    // the error can come only from the ping itself.
    FakeHTTPServer srv([&](const RecordedRequest& r) {
      if (r.method == "GET") return FakeReply{c.status, "{}"};
      return FakeReply{200, "{}"};
    });
    // The status in the path keeps the rows apart in the process-wide setup state even if a later
    // server gets the same port.
    ElasticBulk e{.URL = srv.URL() + "/p" + std::to_string(c.status), .APIKey = "k", .Index = "logs"};
    base::Status st = e.Ping();
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // The GET comes last, after the setup, and goes to the base path with one slash added.
    const RecordedRequest get = srv.Requests().back();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/p" + std::to_string(c.status) + "/");
    EXPECT_EQ(get.Header("Authorization"), "ApiKey k");
  }
}

TEST(ElasticBulk, APIKeyEchoedByTheClusterStaysOutOfErrors) {
  // Sends the client's own credentials back in the error body, which the client normally copies
  // into its message.
  FakeElastic es({.tmpl = [](const RecordedRequest& r) {
    return FakeReply{401, "unknown credentials " + r.Header("Authorization")};
  }});
  ElasticBulk e{.URL = freshBase(es.srv), .APIKey = "VnVqL7RME8ODHOReRG1rCISiD8h4rYsyhXOjXAmKWb5njCJhrem6on9bui==", .Index = "l"};
  base::Status st = e.Ping();
  ASSERT_FALSE(st.has_value());
  // Only the key is replaced by "***"; the scheme word and the rest of the cluster's text stay
  // readable.
  EXPECT_EQ(st.error().message(), "index template: status 401: unknown credentials ApiKey ***");
  // The push reports setup errors through its result and not a status, so the masking is checked
  // on that path too.
  SendResult r = e.SendDocuments({"{}"});
  EXPECT_EQ(r.Error, "index template: status 401: unknown credentials ApiKey ***");
}

}  // namespace
}  // namespace quillmarsh::forwarder
