#include "forwarder/hec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a collector answers to an accepted event.
FakeReply hecSuccess(const RecordedRequest&) { return {200, R"({"text":"Success","code":0})"}; }

TEST(HECPayload, ExactBytes) {
  struct Case {
    std::string_view line, index, sourcetype, want;
  };
  const Case cases[] = {
      {"x", "", "", R"({"time":1704067200,"event":"x"})"},
      {"x", "main", "", R"({"time":1704067200,"event":"x","index":"main"})"},
      {"x", "", "quillmarsh:leef", R"({"time":1704067200,"event":"x","sourcetype":"quillmarsh:leef"})"},
      {"LEEF:2.0|V|P|1|id|src=a<b&c>\t\"q\"", "main", "st",
       R"({"time":1704067200,"event":"LEEF:2.0|V|P|1|id|src=a\u003cb\u0026c\u003e\t\"q\"","index":"main","sourcetype":"st"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hecPayload(1704067200, c.line, c.index, c.sourcetype), c.want);
  }
}

TEST(SplunkHEC, TrailingSlashesPostToTheSameEndpoint) {
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    FakeHTTPServer srv(hecSuccess);
    SplunkHEC hec{.URL = srv.URL() + suffix, .Token = "tok-1"};
    SendResult r = hec.SendEvents({"LEEF:2.0|a"});
    EXPECT_EQ(r.Sent, 1);
    ASSERT_EQ(srv.Requests().size(), 1u);
    const RecordedRequest req = srv.Requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/services/collector/event");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), "Splunk tok-1");
  }
}

TEST(SplunkHEC, OneRequestPerLineEmptyLinesSkippedOneTimeForAll) {
  FakeHTTPServer srv(hecSuccess);
  SplunkHEC hec{.URL = srv.URL(), .Token = "t", .Index = "main", .Sourcetype = "quillmarsh:leef"};
  int64_t before = nowSeconds();
  SendResult r = hec.SendEvents({"a", "", "b"});
  int64_t after = nowSeconds();
  EXPECT_EQ(r.Sent, 2);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(r.Error, "");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  int64_t t = json::parse(reqs[0].body).at("time").get<int64_t>();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(reqs[0].body, hecPayload(t, "a", "main", "quillmarsh:leef"));
  EXPECT_EQ(reqs[1].body, hecPayload(t, "b", "main", "quillmarsh:leef"));
  // Both lines on one kept-alive connection.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(SplunkHEC, AnswersOtherThan2xxFailTheLineAndTheFirstErrorIsKept) {
  // Per request, in order: (status, body).
  std::vector<std::pair<int, std::string>> answers = {
      {200, "{}"}, {403, "  Invalid token \n"}, {204, ""}, {500, "busy"}, {299, "{}"}, {300, "x"}};
  size_t next = 0;
  FakeHTTPServer srv([&](const RecordedRequest&) {
    auto [status, body] = answers[next++];
    return FakeReply{status, body};
  });
  SplunkHEC hec{.URL = srv.URL(), .Token = "t"};
  SendResult r = hec.SendEvents({"1", "2", "3", "4", "5", "6"});
  EXPECT_EQ(r.Sent, 3);
  EXPECT_EQ(r.Failed, 3);
  EXPECT_EQ(r.Error, "hec status 403: Invalid token");
}

TEST(SplunkHEC, UnreachableCollectorFailsEveryLine) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  SplunkHEC hec{.URL = url, .Token = "t"};
  SendResult r = hec.SendEvents({"a", "b", "", "c"});
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(r.Failed, 3);
  EXPECT_TRUE(r.Error.starts_with("Post \"" + url + "/services/collector/event\": ")) << r.Error;
}

TEST(SplunkHEC, EmptyListMakesNoRequest) {
  FakeHTTPServer srv(hecSuccess);
  SplunkHEC hec{.URL = srv.URL(), .Token = "t"};
  SendResult r = hec.SendEvents({});
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(r.Error, "");
  // Nothing at all was sent: no request and no connection.
  EXPECT_EQ(srv.Connections(), 0);
}

TEST(SplunkHEC, TokenEchoedByTheServerStaysOutOfTheError) {
  FakeHTTPServer srv([](const RecordedRequest& r) {
    return FakeReply{401, "bad credentials: " + r.Header("Authorization")};
  });
  SplunkHEC hec{.URL = srv.URL(), .Token = "s3cr3t-hec-token"};
  SendResult r = hec.SendEvents({"a"});
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(r.Error, "hec status 401: bad credentials: Splunk ***");
}

TEST(SplunkHEC, Ping) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {200, R"({"text":"Success","code":0})", ""},
      {400, R"({"text":"Invalid data format","code":6})",
       R"(hec status 400: {"text":"Invalid data format","code":6})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHTTPServer srv([&](const RecordedRequest&) { return FakeReply{c.status, c.body}; });
    SplunkHEC hec{.URL = srv.URL(), .Token = "t"};
    base::Status st = hec.Ping();
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(json::parse(srv.Requests()[0].body).at("event"),
              "LEEF:2.0|QuillMarsh|Test|1.0|ping|name=connection test");
  }
}

TEST(SplunkHEC, PingAgainstNothingReportsTheTransportError) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  SplunkHEC hec{.URL = url, .Token = "t", .Timeout = 2s};
  base::Status st = hec.Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("Post \"" + url + "/services/collector/event\": "))
      << st.error().message();
}

}  // namespace
}  // namespace quillmarsh::forwarder
