#include "ui/http.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmarsh::ui {
namespace {

TEST(Request, HeaderNamesIgnoreCaseAndTheFirstValueWins) {
  Request req;
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Dup", "first"},
                 {"x-dup", "second"},
                 {"X-Empty", ""}};
  struct Case {
    std::string_view name;
    bool has;
    std::string_view value;
  };
  const Case cases[] = {
      {"Content-Type", true, "application/json"},
      {"content-type", true, "application/json"},
      {"CONTENT-TYPE", true, "application/json"},
      {"X-DUP", true, "first"},
      // Present with an empty value is not the same as absent.
      {"x-empty", true, ""},
      {"Authorization", false, ""},
      // A prefix of a name is another name.
      {"Content", false, ""},
      {"Content-Type-X", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(req.HasHeader(c.name), c.has);
    EXPECT_EQ(req.Header(c.name), c.value);
  }
}

TEST(Response, SetReplacesEveryFieldOfThatNameAndLeavesOthers) {
  Response resp;
  resp.headers = {{"X-A", "1"}, {"Other", "o"}, {"x-a", "2"}, {"X-A", "3"}};
  resp.Set("x-A", "new");

  int a_fields = 0;
  for (const HeaderField& f : resp.headers) {
    if (f.name == "X-A" || f.name == "x-a" || f.name == "x-A") {
      ++a_fields;
      EXPECT_EQ(f.value, "new");
    }
  }
  EXPECT_EQ(a_fields, 1);
  EXPECT_EQ(resp.Get("X-A"), "new");
  EXPECT_EQ(resp.Get("other"), "o");
  EXPECT_EQ(resp.headers.size(), 2u);

  // Setting a name that is not there adds it.
  resp.Set("Content-Type", "text/plain");
  EXPECT_EQ(resp.Get("content-type"), "text/plain");
  EXPECT_EQ(resp.headers.size(), 3u);
  EXPECT_EQ(resp.Get("Missing"), "");
}

TEST(PlainError, HasTheStatusTextTypeAndANewline) {
  Response resp = PlainError(405, "method not allowed");
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.body, "method not allowed\n");

  Response empty = PlainError(500, "");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "\n");
}

TEST(SplitTarget, SeparatesTheEscapedPathFromTheRawQuery) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  };
  const Case cases[] = {
      {"/api/v1/health", "/api/v1/health", ""},
      {"/api/v1/p%61rse?response=ndjson", "/api/v1/p%61rse", "response=ndjson"},
      {"/a?", "/a", ""},
      {"/a?b=1&c=%20", "/a", "b=1&c=%20"},
      // Only the first "?" separates; later ones belong to the query.
      {"/a?b?c", "/a", "b?c"},
      // An escaped "?" is part of the path.
      {"/p%3Fq?x", "/p%3Fq", "x"},
      {"", "", ""},
      {"?x=1", "", "x=1"},
      // Origin form: a path that begins with "//" names no host.
      {"//api/v1/health", "//api/v1/health", ""},
      // Absolute form: scheme and authority go, the path and query stay.
      {"http://h:1/x?y", "/x", "y"},
      {"https://example.test/api/v1/health", "/api/v1/health", ""},
      {"http://h/a/b/?q=1&r=2", "/a/b/", "q=1&r=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Target t = SplitTarget(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.raw_query, c.query);
  }
}

TEST(PercentDecode, DecodesEscapesAndOptionallyPlus) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string_view want;
  };
  const Case cases[] = {
      {"%41b+c", true, "Ab c"},
      {"%41b+c", false, "Ab+c"},
      {"", true, ""},
      {"plain", false, "plain"},
      {"%2f%2F", false, "//"},
      {"%2B", true, "+"},  // an escaped plus is a plus, not a space
      {"%e2%82%AC", false, "\xE2\x82\xAC"},
      {"%25", false, "%"},
      {"%2541", false, "%41"},  // decoded once, not twice
      {"a%20b%20", false, "a b "},
      {std::string_view("%00", 3), false, std::string_view("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.plus_is_space ? " (plus)" : ""));
    std::string out;
    ASSERT_TRUE(PercentDecode(c.in, out, c.plus_is_space));
    EXPECT_EQ(out, c.want);
  }
}

TEST(PercentDecode, RefusesMalformedEscapes) {
  const std::string_view cases[] = {
      "%zz", "%4", "%", "a%", "ab%4", "%%", "%g1", "%1g", "%+1", "% 1", "x%2fy%",
  };
  for (std::string_view in : cases) {
    SCOPED_TRACE(in);
    std::string out;
    EXPECT_FALSE(PercentDecode(in, out, false));
    std::string out_plus;
    EXPECT_FALSE(PercentDecode(in, out_plus, true));
  }
}

TEST(Query, ReadsFormEncodedParameters) {
  struct Case {
    std::string_view raw;
    std::string_view name;
    bool has;
    std::string_view value;
  };
  const Case cases[] = {
      {"response=ndjson", "response", true, "ndjson"},
      {"a=1&a=2", "a", true, "1"},  // the first value
      {"q=a+b", "q", true, "a b"},
      {"q=%41%42", "q", true, "AB"},
      {"q=a%2Bb", "q", true, "a+b"},
      {"a+b=c", "a b", true, "c"},  // names are decoded too
      {"%61=1", "a", true, "1"},
      {"x=1=2", "x", true, "1=2"},  // only the first "=" separates
      {"flag", "flag", true, ""},
      {"e=", "e", true, ""},
      {"&&a=1&", "a", true, "1"},
      {"a=1&b=2", "b", true, "2"},
      {"a=1", "A", false, ""},  // names are case-sensitive
      {"a=1", "z", false, ""},
      {"", "a", false, ""},
      // A pair that does not decode is skipped, the others still count.
      {"a=%zz&b=2", "a", false, ""},
      {"a=%zz&b=2", "b", true, "2"},
      {"a=%zz&a=3", "a", true, "3"},
      {"%zz=1&c=3", "c", true, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " [" + std::string(c.name) + "]");
    Query q(c.raw);
    EXPECT_EQ(q.Has(c.name), c.has);
    EXPECT_EQ(q.Get(c.name), c.value);
  }
}

}  // namespace
}  // namespace quillmarsh::ui
