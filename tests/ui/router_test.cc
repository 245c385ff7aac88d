#include "ui/router.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::ui {
namespace {

TEST(MuxCleanPath, CleansLikeTheRouter) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"api/v1/health", "/api/v1/health"},
      {"/api/v1/health", "/api/v1/health"},
      {"/api/v1/./parse", "/api/v1/parse"},
      {"/api/v1/health/../parse", "/api/v1/parse"},
      {"/api//v1///parse", "/api/v1/parse"},
      {"//", "/"},
      {"//x", "/x"},
      // A trailing slash in the request stays, also after cleaning.
      {"/static/", "/static/"},
      {"/api/v1/parse/", "/api/v1/parse/"},
      {"/a//", "/a/"},
      {"/a/./", "/a/"},
      {"/a/b/../", "/a/"},
      // Dot elements at the end name a directory but leave no slash.
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      // Nothing climbs above the root, and the root keeps one slash.
      {"/..", "/"},
      {"/../", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/a/../", "/"},
      {"/.", "/"},
      // Names that only start with dots are ordinary names.
      {"/a/..b/.c", "/a/..b/.c"},
      // Cleaning works on the escaped form: encoded dots and slashes stay.
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/x%2F..%2Fhealth", "/x%2F..%2Fhealth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(muxCleanPath(c.in), c.want);
  }
}

TEST(PathSegments, DecodesEachSegmentOnItsOwn) {
  struct Case {
    std::string_view path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/", {}},
      {"/api", {"api"}},
      {"/api/v1/health", {"api", "v1", "health"}},
      {"/api/v1/p%61rse", {"api", "v1", "parse"}},
      // An encoded "/" stays inside its segment.
      {"/api/v1/intake/listeners/x%2F..%2Fhealth",
       {"api", "v1", "intake", "listeners", "x/../health"}},
      {"/a%2Fb/c", {"a/b", "c"}},
      // "+" is a plus in a path.
      {"/a+b", {"a+b"}},
      {"/a%20b", {"a b"}},
      // A segment that does not decode is kept as written; its neighbours
      // are still decoded.
      {"/a%zz/%62", {"a%zz", "b"}},
      {"/%", {"%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathSegments(c.path), c.want);
  }
}

TEST(PathRequiresAuth, ProtectsTheParseListenerSiemAndIntakePaths) {
  const std::string_view cases[] = {
      "/api/v1/parse",
      "/api/v1/parse/file",
      "/api/v1/parse/push",
      // The forms the router would redirect or decode to a protected route.
      "/api/v1/parse/",
      "/api/v1/parse/file/",
      "/api/v1/parse/push/",
      "/api/v1/./parse",
      "/api/v1/health/../parse",
      "//api//v1/parse",
      "api/v1/parse",
      "/api/v1/p%61rse",
      "/%61pi/v1/parse/%70ush",
      // Every path below the three prefixes, routed or not.
      "/api/v1/listener/status",
      "/api/v1/listener/nothing-here",
      "/api/v1/siem/settings",
      "/api/v1/siem/unknown",
      "/api/v1/siem/test/splunk",
      "/api/v1/intake/listeners",
      "/api/v1/intake/listeners/abc/finalize",
      "/api/v1/intake/listeners/x%2F..%2Fhealth",
      // Encoded dots are not cleaned away, so they still form a segment
      // below the prefix.
      "/api/v1/intake/%2e%2e",
      "/api/v1/siem/%2e",
      "/api/v1/intake/%2F",
  };
  for (std::string_view path : cases) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(pathRequiresAuth(path));
  }
}

TEST(PathRequiresAuth, LeavesEverythingElseOpen) {
  const std::string_view cases[] = {
      "",
      "/",
      "/api/v1/health",
      "/api/v1/metrics",
      "/api/v1/events",
      "/api/v1/samples",
      "/api/v1/config",
      "/api/v1/capture/export",
      "/api/v1/capture/push",
      "/static/x",
      "/static/",
      // The bare prefixes themselves: nothing below them.
      "/api/v1/intake/",
      "/api/v1/intake",
      "/api/v1/intake//",
      "/api/v1/listener/",
      "/api/v1/siem",
      // Cleaning climbs out of the protected subtree.
      "/api/v1/intake/..",
      "/api/v1/siem/x/../..",
      // Below parse only "file" and "push", and only as the last segment.
      "/api/v1/parse/other",
      "/api/v1/parse/file/x",
      "/api/v1/parse/push/push",
  };
  for (std::string_view path : cases) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(pathRequiresAuth(path));
  }
}

TEST(PathRequiresAuth, ComparesWholeDecodedSegments) {
  // Segments match exactly: a decoded "/" inside a segment, a longer name,
  // another case or another version are other paths the router would not
  // route to a protected handler.
  const std::string_view cases[] = {
      "/api/v1/parse%2Ffile",
      "/api%2Fv1/parse",
      "/api/v1/parsefile",
      "/api/v1/parsed",
      "/API/v1/parse",
      "/api/V1/siem/settings",
      "/api/v2/parse",
      "/x/api/v1/parse",
      "/api/v1/intakes/x",
      "/api/v1/siemx/y",
  };
  for (std::string_view path : cases) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(pathRequiresAuth(path));
  }
}

TEST(CheckBearer, AcceptsOnlyTheExactSchemeAndToken) {
  struct Case {
    std::string_view authorization;
    std::string_view token;
    bool want;
  };
  const Case cases[] = {
      {"Bearer s3cret", "s3cret", true},
      // Surrounding white space around the token is trimmed.
      {"Bearer s3cret  ", "s3cret", true},
      {"Bearer   s3cret", "s3cret", true},
      {"Bearer \ts3cret\t", "s3cret", true},
      // The scheme word is "Bearer" with that capitalisation and a space.
      {"bearer s3cret", "s3cret", false},
      {"BEARER s3cret", "s3cret", false},
      {"Bearer\ts3cret", "s3cret", false},
      {"Bearers3cret", "s3cret", false},
      {"Basic s3cret", "s3cret", false},
      {" Bearer s3cret", "s3cret", false},
      // Nothing after the scheme.
      {"Bearer", "s3cret", false},
      {"Bearer ", "s3cret", false},
      {"Bearer    ", "s3cret", false},
      {"", "s3cret", false},
      // Near misses of the token.
      {"Bearer s3cre", "s3cret", false},
      {"Bearer s3crett", "s3cret", false},
      {"Bearer S3CRET", "s3cret", false},
      {"Bearer x3cret", "s3cret", false},
      {"Bearer s3cres", "s3cret", false},
      {"Bearer s3 cret", "s3cret", false},
      {"Bearer s3cret other", "s3cret", false},
      // An empty configured token is never matched.
      {"Bearer ", "", false},
      {"Bearer    ", "", false},
      {"Bearer x", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + std::string(c.authorization) + "] vs [" + std::string(c.token) + "]");
    EXPECT_EQ(checkBearer(c.authorization, c.token), c.want);
  }
}

// A handler that answers with its own name and the parameters it was given,
// so a test sees which route served a request.
RouteHandler Named(std::string name) {
  return [name](const Request& req, const PathParams& params) {
    Response resp;
    resp.body = name;
    for (const auto& [k, v] : params) resp.body += " " + k + "=" + v;
    resp.Set("X-Method", req.method);
    return resp;
  };
}

Request Get(std::string target, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  return req;
}

// The methods named by an "Allow" value such as "GET, HEAD".
std::set<std::string> AllowSet(std::string_view allow) {
  std::set<std::string> out;
  std::string cur;
  for (char ch : allow) {
    if (ch == ',' || ch == ' ') {
      if (!cur.empty()) out.insert(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.insert(cur);
  return out;
}

void ExpectNotFound(const Response& resp) {
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "404 page not found\n");
  EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The routes of the headless API: no catch-all, so unmatched paths reach
// the router's own 404.
Router ApiRouter() {
  Router r;
  r.Handle("/api/v1/health", Named("health"));
  r.Handle("/api/v1/parse", Named("parse"));
  r.Handle("/api/v1/parse/file", Named("parse-file"));
  r.HandleMethod("POST", "/api/v1/intake/listeners", Named("intake-create"));
  r.HandleMethod("GET", "/api/v1/intake/listeners/{id}", Named("intake-get"));
  r.HandleMethod("POST", "/api/v1/intake/listeners/{id}/cancel", Named("intake-cancel"));
  return r;
}

TEST(RouterServe, MatchesExactAndParameterRoutes) {
  const Router r = ApiRouter();
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view body;  // empty: 404
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", "health"},
      {"DELETE", "/api/v1/health", "health"},  // Handle takes every method
      {"GET", "/api/v1/health?x=1&y", "health"},
      {"POST", "/api/v1/parse", "parse"},
      {"POST", "/api/v1/p%61rse", "parse"},
      {"POST", "/%61pi/v1/parse/fil%65", "parse-file"},
      {"POST", "/api/v1/parse/file", "parse-file"},
      {"POST", "/api/v1/intake/listeners", "intake-create"},
      {"GET", "/api/v1/intake/listeners/abc", "intake-get id=abc"},
      // The parameter is decoded; an encoded "/" stays inside it.
      {"GET", "/api/v1/intake/listeners/a%20b", "intake-get id=a b"},
      {"GET", "/api/v1/intake/listeners/x%2F..%2Fhealth", "intake-get id=x/../health"},
      {"POST", "/api/v1/intake/listeners/abc/cancel", "intake-cancel id=abc"},
      // Exact patterns match only their own path.
      {"GET", "/api/v1/health/x", ""},
      {"GET", "/api/v1/healthz", ""},
      {"POST", "/api/v1/parse/other", ""},
      {"POST", "/api/v1/parse%2Ffile", ""},
      {"GET", "/API/v1/health", ""},
      // "{id}" is exactly one segment.
      {"GET", "/api/v1/intake/listeners/a/b", ""},
      {"POST", "/api/v1/intake/listeners/abc/cancel/more", ""},
      {"GET", "/", ""},
      {"GET", "/static/app.js", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Response resp = r.Serve(Get(std::string(c.target), std::string(c.method)));
    if (c.body.empty()) {
      ExpectNotFound(resp);
    } else {
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, c.body);
      EXPECT_EQ(resp.Get("X-Method"), c.method);
    }
  }
}

TEST(RouterServe, RedirectsUncleanPathsKeepingTheQuery) {
  Router r = ApiRouter();
  r.Handle("/static/", Named("static"));
  struct Case {
    std::string_view target;
    std::string_view location;
  };
  const Case cases[] = {
      {"/api/v1/./health", "/api/v1/health"},
      {"/api/v1/./health?x=1&y=%20", "/api/v1/health?x=1&y=%20"},
      {"//api/v1/health", "/api/v1/health"},
      {"/api//v1/health", "/api/v1/health"},
      {"/api/v1/x/../health?q", "/api/v1/health?q"},
      // Cleaning keeps the trailing slash; the exact route then drops it.
      {"/api/v1/parse/./", "/api/v1/parse"},
      {"/static//app.js", "/static/app.js"},
      {"/..", "/"},
      // The redirect names the path in its escaped form.
      {"/api/v1/./p%61rse?a=b", "/api/v1/p%61rse?a=b"},
      // A subtree root without its slash goes to the form with it.
      {"/static", "/static/"},
      // An exact route asked for with a trailing slash goes to the route.
      {"/api/v1/health/", "/api/v1/health"},
      {"/api/v1/parse/?response=ndjson", "/api/v1/parse?response=ndjson"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response resp = r.Serve(Get(std::string(c.target)));
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(resp.Get("Location"), c.location);
    // The handler is not consulted for a redirect.
    EXPECT_FALSE(resp.body.starts_with("static"));
    EXPECT_FALSE(resp.body.starts_with("health"));
    EXPECT_FALSE(resp.body.starts_with("parse"));
  }
}

TEST(RouterServe, SubtreesMatchEverythingBelowThem) {
  Router r;
  r.Handle("/static/", Named("static"));
  struct Case {
    std::string_view target;
    std::string_view body;  // empty: 404
  };
  const Case cases[] = {
      {"/static/", "static"},
      {"/static/app.js", "static"},
      {"/static/scripts/a%20b.js", "static"},
      {"/static/a/b/c/", "static"},
      {"/", ""},
      {"/staticx", ""},
      {"/other/app.js", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response resp = r.Serve(Get(std::string(c.target)));
    if (c.body.empty()) {
      ExpectNotFound(resp);
    } else {
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, c.body);
    }
  }
  // Without a "/static/" subtree, "/static" is only a path with no route.
  Router bare;
  bare.Handle("/api/v1/health", Named("health"));
  ExpectNotFound(bare.Serve(Get("/static")));
}

TEST(RouterServe, MoreSpecificRoutesWinWhateverTheOrder) {
  // The interactive table registers the catch-all last; the outcome must
  // not depend on that, so both orders are tried.
  for (bool catch_all_first : {false, true}) {
    SCOPED_TRACE(catch_all_first ? "catch-all first" : "catch-all last");
    Router r;
    if (catch_all_first) r.Handle("/", Named("index"));
    r.Handle("/api/v1/health", Named("health"));
    r.HandleMethod("GET", "/api/v1/intake/listeners/{id}", Named("intake-get"));
    r.Handle("/static/", Named("static"));
    r.Handle("/static/images/", Named("images"));
    if (!catch_all_first) r.Handle("/", Named("index"));

    struct Case {
      std::string_view target;
      std::string_view body;
    };
    const Case cases[] = {
        {"/api/v1/health", "health"},
        {"/api/v1/intake/listeners/7", "intake-get id=7"},
        {"/static/app.js", "static"},
        {"/static/images/logo.png", "images"},
        {"/static/images/", "images"},
        {"/", "index"},
        {"/api/v1/unknown", "index"},
        {"/anything/at/all", "index"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      Response resp = r.Serve(Get(std::string(c.target)));
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, c.body);
    }
  }
}

TEST(RouterServe, MethodRoutesAnswer405WithAllow) {
  const Router r = ApiRouter();
  struct Case {
    std::string_view method;
    std::string_view target;
    std::set<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/api/v1/intake/listeners", {"POST"}},
      {"PUT", "/api/v1/intake/listeners", {"POST"}},
      // A GET route also answers HEAD, and says so.
      {"POST", "/api/v1/intake/listeners/abc", {"GET", "HEAD"}},
      {"DELETE", "/api/v1/intake/listeners/abc", {"GET", "HEAD"}},
      {"GET", "/api/v1/intake/listeners/abc/cancel", {"POST"}},
      {"HEAD", "/api/v1/intake/listeners/abc/cancel", {"POST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Response resp = r.Serve(Get(std::string(c.target), std::string(c.method)));
    EXPECT_EQ(resp.status, 405);
    EXPECT_EQ(AllowSet(resp.Get("Allow")), c.allow) << "Allow: " << resp.Get("Allow");
    EXPECT_TRUE(resp.Get("X-Method").empty()) << "the handler ran";
  }

  Response head = r.Serve(Get("/api/v1/intake/listeners/abc", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "intake-get id=abc");
  EXPECT_EQ(head.Get("X-Method"), "HEAD");
}

TEST(RouterServe, OnePatternWithSeveralMethodsAllowsThemAll) {
  Router r;
  r.HandleMethod("GET", "/items/{id}", Named("get"));
  r.HandleMethod("PUT", "/items/{id}", Named("put"));

  EXPECT_EQ(r.Serve(Get("/items/1")).body, "get id=1");
  EXPECT_EQ(r.Serve(Get("/items/1", "PUT")).body, "put id=1");

  Response resp = r.Serve(Get("/items/1", "DELETE"));
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(AllowSet(resp.Get("Allow")), (std::set<std::string>{"GET", "HEAD", "PUT"}))
      << "Allow: " << resp.Get("Allow");
}

}  // namespace
}  // namespace quillmarsh::ui
