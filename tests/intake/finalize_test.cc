/*
 * Builds small captures in memory and checks what finalizeCapture makes of them: LEEF and ECS
 * texts joined by newlines, a line count and a format name, or one specific error. A row with an
 * empty formats list runs the legacy mode, where the optional convert flag decides between LEEF
 * and raw lines. A row with formats ignores that flag. The remaining tests cover countLines and
 * the JSON form of the response on their own.
 */
#include "intake/finalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/errors.h"
#include "ops/capture.h"

namespace quillmarsh::intake {
namespace {

// One captured line in its three forms; an empty leef or ecs means the line lacks that form.
struct Line {
  std::string raw, leef, ecs;
};

// Records one successful, parsed result per line between Start and Stop, so finalizeCapture is
// handed a session that is already stopped.
std::shared_ptr<ops::CaptureSession> captureOf(const std::vector<Line>& lines) {
  // No catalog: missing forms stay missing, so each case decides exactly
  // which forms its lines have.
  auto cap = ops::NewCaptureSession(nullptr, 0);
  cap->Start();
  for (const Line& l : lines) {
    lab::Result r;
    r.OK = true;
    r.Status = lab::ResultStatus::Parsed;
    r.Raw = l.raw;
    r.LEEF = l.leef;
    r.ECS = l.ecs;
    // ASSERT_TRUE would not compile here because the function returns a value, so a refused append
    // is reported and the loop goes on.
    EXPECT_TRUE(cap->Append("192.0.2.7", r));
  }
  cap->Stop();
  return cap;
}

const std::vector<Line> kBoth = {
    {"r1", "LEEF:2.0|a|1", R"({"n":1})"},
    {"r2", "LEEF:2.0|a|2", R"({"n":2})"},
    {"r3", "LEEF:2.0|a|3", R"({"n":3})"},
};
const std::vector<Line> kECSOnly = {{"e1", "", R"({"n":1})"}, {"e2", "", R"({"n":2})"}};
const std::vector<Line> kLEEFOnly = {{"l1", "LEEF:2.0|a|1", ""}, {"l2", "LEEF:2.0|a|2", ""}};
const std::vector<Line> kNone = {};

TEST(FinalizeCapture, ModesFormatsAndFallbacks) {
  struct Case {
    const char* name;
    const std::vector<Line>* lines;
    std::vector<std::string> formats;
    // Unset counts as true: in legacy mode only an explicit false returns the raw lines.
    std::optional<bool> convert;
    const base::Error* want_err;  // nullptr: success
    std::string want_leef, want_ecs;
    int64_t want_count;
    // LEEF wins when both texts are real, ECS is named when raw lines stand in for LEEF beside it,
    // and raw lines alone give "unknown".
    std::string want_format;
  };
  // Lines are joined without a final newline, which countLines would count as one more line.
  const std::string leef3 = "LEEF:2.0|a|1\nLEEF:2.0|a|2\nLEEF:2.0|a|3";
  const std::string ecs3 = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}";
  const std::string ecs2 = "{\"n\":1}\n{\"n\":2}";
  const Case kCases[] = {
      {"both formats", &kBoth, {"leef", "ecs"}, {}, nullptr, leef3, ecs3, 3, "LEEF"},
      {"ECS alone, in capitals and padded", &kBoth, {" ECS "}, {}, nullptr, "", ecs3, 3, "ECS"},
      {"blank entries skipped", &kBoth, {"", "leef", "  "}, {}, nullptr, leef3, "", 3, "LEEF"},
      {"an unknown format", &kBoth, {"leef", "cef"}, {}, &ErrInvalidFormats, "", "", 0, ""},
      {"only blank entries", &kBoth, {"", " "}, {}, &ErrInvalidFormats, "", "", 0, ""},
      {"legacy converts by default", &kBoth, {}, {}, nullptr, leef3, "", 3, "LEEF"},
      {"legacy told to convert", &kBoth, {}, true, nullptr, leef3, "", 3, "LEEF"},
      {"legacy without conversion returns raw lines", &kBoth, {}, false, nullptr, "r1\nr2\nr3", "",
       3, "unknown"},
      {"convert_to_leef ignored in formats mode", &kBoth, {"leef"}, false, nullptr, leef3, "", 3,
       "LEEF"},
      {"no LEEF anywhere: raw lines stand in (legacy)", &kECSOnly, {}, {}, nullptr, "e1\ne2", "",
       2, "unknown"},
      {"no LEEF anywhere: raw lines stand in (formats)", &kECSOnly, {"leef"}, {}, nullptr,
       "e1\ne2", "", 2, "unknown"},
      {"raw stand-in with ECS beside it", &kECSOnly, {"leef", "ecs"}, {}, nullptr, "e1\ne2", ecs2,
       2, "ECS"},
      {"no ECS but LEEF asked for too", &kLEEFOnly, {"ecs", "leef"}, {}, nullptr,
       "LEEF:2.0|a|1\nLEEF:2.0|a|2", "", 2, "LEEF"},
      {"no ECS and ECS alone asked for", &kLEEFOnly, {"ecs"}, {}, &ErrCaptureEmpty, "", "", 0, ""},
      {"empty capture, legacy", &kNone, {}, {}, &ErrCaptureEmpty, "", "", 0, ""},
      {"empty capture, legacy raw", &kNone, {}, false, &ErrCaptureEmpty, "", "", 0, ""},
      {"empty capture, both formats", &kNone, {"leef", "ecs"}, {}, &ErrCaptureEmpty, "", "", 0,
       ""},
      {"empty capture, bad format wins", &kNone, {"xml"}, {}, &ErrInvalidFormats, "", "", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cap = captureOf(*c.lines);
    FinalizeRequest req;
    req.formats = c.formats;
    req.convert_to_leef = c.convert;
    base::Result<FinalizeResponse> got = finalizeCapture(*cap, req);
    if (c.want_err != nullptr) {
      // Stops the whole test, not just this row, because error() may only be read on a failed
      // result.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want_err)) << got.error().message();
      // The message must match the sentinel's exactly, so wrapping the error with extra context
      // would fail here even though Is still holds.
      EXPECT_EQ(got.error().message(), c.want_err->message());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->leef_text, c.want_leef);
    EXPECT_EQ(got->ecs_text, c.want_ecs);
    EXPECT_EQ(got->line_count, c.want_count);
    EXPECT_EQ(got->detected_format, c.want_format);
  }
}

TEST(FinalizeCapture, CountLines) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  // The count is newlines plus one, except that empty text is 0; so "a\n" has one newline and
  // counts 2.
  const Case kCases[] = {{"", 0}, {"a", 1}, {"a\nb", 2}, {"a\n", 2}, {"\n", 2}, {"a\n\nb", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(countLines(c.text), c.want);
  }
}

TEST(FinalizeCapture, ResponseJSONLeavesOutEmptyTexts) {
  struct Case {
    FinalizeResponse r;
    std::string want;
  };
  const Case kCases[] = {
      {{true, "L1\nL2", "", 2, "LEEF"},
       R"({"ok":true,"leef_text":"L1\nL2","line_count":2,"detected_format":"LEEF"})"},
      {{true, "", "{\"a\":\"<\"}", 1, "ECS"},
       R"({"ok":true,"ecs_text":"{\"a\":\"\u003c\"}","line_count":1,"detected_format":"ECS"})"},
  };
  for (const Case& c : kCases) {
    std::string out;
    base::JsonWriter w(out);
    WriteJSON(w, c.r);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace quillmarsh::intake
