/*
 * Feeds hand-built multipart bodies to ParseMultipartForm and checks either the parsed form or the
 * refusal. Part and Close write the wire framing, so a test varies one element at a time and keeps
 * the rest well formed. A successful result splits its parts into values and files, which Value
 * and File look up by name, giving a null pointer when nothing matches. The values are string
 * views rather than copies, so the tests that read a form keep its body in a variable that
 * outlives it.
 */
#include "ui/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::ui {
namespace {

using namespace std::string_literals;

// The four dashes are part of the boundary itself. Part and Close put the two dashes of the
// delimiter in front of them, so a boundary line in the body starts with six.
constexpr std::string_view kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
const std::string kContentType = "multipart/form-data; boundary=" + std::string(kBoundary);

// One part as a browser writes it: boundary line, headers, blank line, body.
std::string Part(std::string_view boundary, std::string_view headers, std::string_view body) {
  // The caller passes headers without a final line break and joins several with CRLF, because this
  // adds the break and the blank line. Part("b", "H: v", "x") gives "--b\r\nH: v\r\n\r\nx\r\n".
  // The last CRLF is not content: it introduces the boundary line that has to follow.
  return "--" + std::string(boundary) + "\r\n" + std::string(headers) + "\r\n\r\n" +
         std::string(body) + "\r\n";
}

// The two dashes after the boundary mark the end of the form. Close goes directly after a Part,
// whose final CRLF puts this delimiter at the start of a line.
std::string Close(std::string_view boundary) { return "--" + std::string(boundary) + "--\r\n"; }

// What a browser sends for a form with a file input between two text inputs.
std::string BrowserBody() {
  // The file content holds a CRLF and ends in a bare LF, so the body has "\n\r\n--" in front of
  // the third boundary. A parser that trimmed all line breaks there, instead of one CRLF, would
  // lose the file's last byte.
  return Part(kBoundary, R"(Content-Disposition: form-data; name="formats")", "leef,ecs") +
         Part(kBoundary,
              "Content-Disposition: form-data; name=\"file\"; filename=\"auth.log\"\r\n"
              "Content-Type: text/plain",
              "line one\r\nline two\n") +
         Part(kBoundary, R"(Content-Disposition: form-data; name="peer_ip")", "192.0.2.7") +
         Close(kBoundary);
}

TEST(ParseMultipartForm, SplitsABrowserFormIntoValuesAndFiles) {
  const std::string body = BrowserBody();
  auto form = ParseMultipartForm(kContentType, body);
  // This has to be an ASSERT: the lines below dereference the result, which holds a form only on
  // success. The streamed message is evaluated only on failure, when there is an error to read.
  ASSERT_TRUE(form.has_value()) << form.error().message();

  using Values = std::vector<std::pair<std::string, std::string_view>>;
  // Values keep the order of the body, and the file part between them leaves no entry. The pair
  // type has to be the one form->values uses, since vectors compare only with vectors of the same
  // element type.
  EXPECT_EQ(form->values, (Values{{"formats", "leef,ecs"}, {"peer_ip", "192.0.2.7"}}));
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0].first, "file");

  const FormFile* file = form->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "auth.log");
  // Line breaks inside the content are the file's own and stay; the CRLF in
  // front of the next boundary belongs to the boundary.
  EXPECT_EQ(file->content, "line one\r\nline two\n");

  ASSERT_NE(form->Value("peer_ip"), nullptr);
  EXPECT_EQ(*form->Value("peer_ip"), "192.0.2.7");
  // Values and files are looked up apart: "file" exists only as a file and "formats" only as a
  // value, so the other lookup gives null, just as it does for "response", which the form lacks.
  EXPECT_EQ(form->Value("file"), nullptr);
  EXPECT_EQ(form->Value("response"), nullptr);
  EXPECT_EQ(form->File("formats"), nullptr);
}

TEST(ParseMultipartForm, FirstOfRepeatedNamesWins) {
  const std::string body = Part(kBoundary, R"(Content-Disposition: form-data; name="v")", "one") +
                           Part(kBoundary, R"(Content-Disposition: form-data; name="v")", "two") +
                           Close(kBoundary);
  auto form = ParseMultipartForm(kContentType, body);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  // Both parts stay in the list; only the lookup by name settles on the first. Code that needs the
  // repeats has to walk values itself.
  EXPECT_EQ(form->values.size(), 2u);
  ASSERT_NE(form->Value("v"), nullptr);
  EXPECT_EQ(*form->Value("v"), "one");
}

TEST(ParseMultipartForm, PartWithoutFileNameIsAValueEvenWhenNamedFile) {
  // No filename at all, and the empty one a browser sends for a file input
  // left empty: neither is a file.
  for (std::string_view disposition : {R"(form-data; name="file")",
                                       R"(form-data; name="file"; filename="")"}) {
    SCOPED_TRACE(disposition);
    const std::string body =
        Part(kBoundary, "Content-Disposition: " + std::string(disposition), "<13>pasted text") +
        Close(kBoundary);
    auto form = ParseMultipartForm(kContentType, body);
    ASSERT_TRUE(form.has_value()) << form.error().message();
    EXPECT_EQ(form->File("file"), nullptr);
    EXPECT_TRUE(form->files.empty());
    // The part is kept under its name as a value, so a caller can tell text sent as "file" from a
    // form without that name.
    ASSERT_NE(form->Value("file"), nullptr);
    EXPECT_EQ(*form->Value("file"), "<13>pasted text");
  }
}

TEST(ParseMultipartForm, FileContentIsKeptByteForByte) {
  // NUL and high bytes, dashes, line starts with "--" and even the boundary
  // with its last letter changed: none of it ends the part.
  const std::string boundary = "XyZ";
  // The s suffix builds the string from the literal's full length. Through a plain char pointer it
  // would end at the leading NUL and the test would run on empty content. "--XyQ" shares all but
  // its last byte with the delimiter "--XyZ".
  const std::string content =
      "\x00\x01\xff\xfe--\r\n--\r\n----\r\n--XyQ\r\n--XY\r\nend--"s;
  const std::string body =
      Part(boundary, "Content-Disposition: form-data; name=\"file\"; filename=\"blob.bin\"\r\n"
                     "Content-Type: application/octet-stream",
           content) +
      Close(boundary);
  auto form = ParseMultipartForm("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  const FormFile* file = form->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "blob.bin");
  EXPECT_EQ(std::string(file->content), content);
  EXPECT_EQ(file->content.size(), content.size());
}

TEST(ParseMultipartForm, EmptyFileAndEmptyValue) {
  // With an empty body Part writes three CRLFs in a row: the end of the header line, the blank
  // line, and the one belonging to the next boundary. The parser must not count one of them twice.
  const std::string body =
      Part(kBoundary, R"(Content-Disposition: form-data; name="file"; filename="empty.txt")", "") +
      Part(kBoundary, R"(Content-Disposition: form-data; name="formats")", "") + Close(kBoundary);
  auto form = ParseMultipartForm(kContentType, body);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  ASSERT_NE(form->File("file"), nullptr);
  EXPECT_EQ(form->File("file")->content, "");
  ASSERT_NE(form->Value("formats"), nullptr);
  EXPECT_EQ(*form->Value("formats"), "");
}

TEST(ParseMultipartForm, FramingAroundTheParts) {
  const std::string file_part =
      Part("b", R"(Content-Disposition: form-data; name="file"; filename="a.txt")", "x");
  struct Case {
    std::string_view name;
    // Each row owns its body because the concatenations are temporaries. The array outlives the
    // loop, so the views in the parsed form stay valid while they are checked.
    std::string body;
  };
  const Case cases[] = {
      {"closing boundary with CRLF", file_part + "--b--\r\n"},
      // The line break after the closing boundary is optional in MIME, and
      // clients that build the body by hand often leave it out.
      {"closing boundary at the very end", file_part + "--b--"},
      {"preamble before the first boundary", "ignored preamble\r\n" + file_part + "--b--\r\n"},
      {"epilogue after the closing boundary", file_part + "--b--\r\nignored epilogue\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = ParseMultipartForm("multipart/form-data; boundary=b", c.body);
    ASSERT_TRUE(form.has_value()) << form.error().message();
    ASSERT_NE(form->File("file"), nullptr);
    EXPECT_EQ(form->File("file")->content, "x");
  }
}

TEST(ParseMultipartForm, ContentTypeSpellings) {
  struct Case {
    std::string content_type;
    std::string boundary;  // as it appears in the body
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      // Media type and parameter names ignore case.
      {"Multipart/Form-Data; Boundary=abc123", "abc123"},
      // A quoted boundary is unquoted, which allows a space inside it.
      {R"(multipart/form-data; boundary="abc123")", "abc123"},
      {R"(multipart/form-data; boundary="simple boundary")", "simple boundary"},
      // Other parameters around it do not matter.
      {"multipart/form-data; charset=utf-8; boundary=abc123", "abc123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    // The body is framed with the boundary the parser should extract, so a wrongly read parameter,
    // such as one with its quotes left on, finds no matching delimiter and fails the parse.
    const std::string body =
        Part(c.boundary, R"(Content-Disposition: form-data; name="file"; filename="a.txt")",
             "x y") +
        Close(c.boundary);
    auto form = ParseMultipartForm(c.content_type, body);
    ASSERT_TRUE(form.has_value()) << form.error().message();
    ASSERT_NE(form->File("file"), nullptr);
    EXPECT_EQ(form->File("file")->content, "x y");
  }
}

TEST(ParseMultipartForm, RefusesWhatIsNotAWellFormedForm) {
  // Pairing this valid body with a bad content type leaves the header as the cause of the refusal.
  const std::string good = BrowserBody();
  // The part is complete down to its final CRLF; only the closing delimiter is absent, as when an
  // upload is cut off between parts.
  const std::string part_then_eof =
      Part(kBoundary, R"(Content-Disposition: form-data; name="a")", "1");
  struct Case {
    std::string_view name;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"no content type", "", good},
      {"JSON", "application/json", R"({"lines":["x"]})"},
      {"urlencoded form", "application/x-www-form-urlencoded", "a=1&b=2"},
      {"other multipart subtype", "multipart/mixed; boundary=" + std::string(kBoundary), good},
      {"no boundary parameter", "multipart/form-data", good},
      {"empty boundary", "multipart/form-data; boundary=\"\"", good},
      {"boundary ending in a space", "multipart/form-data; boundary=\"abc \"", good},
      {"boundary longer than 70", "multipart/form-data; boundary=" + std::string(71, 'b'), good},
      {"empty body", kContentType, ""},
      {"body under another boundary", "multipart/form-data; boundary=other", good},
      {"no closing boundary", kContentType, part_then_eof},
      {"header line without colon", kContentType,
       Part(kBoundary, R"(Content-Disposition form-data; name="a")", "1") + Close(kBoundary)},
      {"headers without blank line", kContentType,
       "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"a\"\r\n" +
           Close(kBoundary)},
      {"part without Content-Disposition", kContentType,
       Part(kBoundary, "Content-Type: text/plain", "1") + Close(kBoundary)},
      {"disposition other than form-data", kContentType,
       Part(kBoundary, R"(Content-Disposition: attachment; filename="a.txt")", "1") +
           Close(kBoundary)},
      {"malformed disposition parameters", kContentType,
       Part(kBoundary, R"(Content-Disposition: form-data; name="a)", "1") + Close(kBoundary)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = ParseMultipartForm(c.content_type, c.body);
    ASSERT_FALSE(form.has_value());
    // A refusal has to carry text, whichever check raised it; the exact wording is left open here.
    EXPECT_FALSE(form.error().message().empty());
  }
}

TEST(ParseMultipartForm, ErrorsSayWhatIsWrong) {
  // The messages reach the client as the upload's 400 answer.
  auto not_multipart = ParseMultipartForm("text/plain", "x");
  ASSERT_FALSE(not_multipart.has_value());
  EXPECT_NE(not_multipart.error().message().find("multipart/form-data"), std::string::npos)
      << not_multipart.error().message();

  // The temporary body is gone after this statement. That does no harm here, since only the error
  // is read afterwards and no view into the body is used.
  auto no_boundary = ParseMultipartForm("multipart/form-data", BrowserBody());
  ASSERT_FALSE(no_boundary.has_value());
  EXPECT_NE(no_boundary.error().message().find("boundary"), std::string::npos)
      << no_boundary.error().message();
}

}  // namespace
}  // namespace quillmarsh::ui
