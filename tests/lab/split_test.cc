#include "lab/split.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmarsh::lab {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(QM_TESTDATA_DIR) + "/lab/testdata/" + name);
}

// A .want file lists the expected records, separated by lines holding only
// "%%"; the final line feed of the file is not part of the last record.
std::vector<std::string> WantRecords(const std::string& name) {
  std::string text = Fixture(name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sep = text.find("\n%%\n", start);
    if (sep == std::string::npos) break;
    out.push_back(text.substr(start, sep - start));
    start = sep + 4;
  }
  out.push_back(text.substr(start));
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
  return s;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

constexpr const char* kGolden[] = {
    "export_two", "mixed", "declaration", "mixed_repeat", "no_namespace", "export_compact",
};

TEST(SplitInputRecordsTest, GoldenFiles) {
  for (const char* name : kGolden) {
    SCOPED_TRACE(name);
    EXPECT_THAT(SplitInputRecords(Fixture(std::string(name) + ".in")),
                ElementsAreArray(WantRecords(std::string(name) + ".want")));
  }
}

// Exports saved on Windows end their lines with CR LF. The carriage returns
// inside an event stay part of its body; those around records go.
TEST(SplitInputRecordsTest, GoldenFilesWithCRLF) {
  for (const char* name : kGolden) {
    SCOPED_TRACE(name);
    std::vector<std::string> want = WantRecords(std::string(name) + ".want");
    for (std::string& r : want) r = ReplaceAll(r, "\n", "\r\n");
    EXPECT_THAT(SplitInputRecords(ReplaceAll(Fixture(std::string(name) + ".in"), "\n", "\r\n")),
                ElementsAreArray(want));
  }
}

// The client sends one entry per line of the pasted text; lines of an event
// are joined back together.
TEST(SplitParseLinesTest, GoldenFilesAsLines) {
  for (const char* name : kGolden) {
    SCOPED_TRACE(name);
    EXPECT_THAT(SplitParseLines(LinesOf(Fixture(std::string(name) + ".in"))),
                ElementsAreArray(WantRecords(std::string(name) + ".want")));
  }
}

// Or the whole text arrives as a single entry.
TEST(SplitParseLinesTest, GoldenFilesAsOneEntry) {
  for (const char* name : kGolden) {
    SCOPED_TRACE(name);
    EXPECT_THAT(SplitParseLines({Fixture(std::string(name) + ".in")}),
                ElementsAreArray(WantRecords(std::string(name) + ".want")));
  }
}

TEST(SplitInputRecordsTest, PlainText) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } const kCases[] = {
      {"empty", "", {}},
      {"blank", " \r\n\t\n  ", {}},
      {"CR LF and blanks", "a\r\n\r\n  b  \n", {"a", "b"}},
      {"Unicode white space trimmed", "\u00a0a\u3000\n\u2028b", {"a", "b"}},
      {"carriage return alone does not split", "a\rb\n", {"a\rb"}},
      {"namespace but no closing tag: lines",
       "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">\n"
       "<EventID>4624</EventID>\nsyslog",
       {"<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">",
        "<EventID>4624</EventID>", "syslog"}},
      {"bytes kept as they are", std::string("x\0y\n\xff\xfe", 6),
       {std::string("x\0y", 3), "\xff\xfe"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(SplitInputRecords(c.text), ElementsAreArray(c.want));
  }
}

TEST(SplitParseLinesTest, PlainLines) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } const kCases[] = {
      {"no lines", {}, {}},
      {"only blank lines", {"", "  ", "\r"}, {}},
      {"empty entry skipped, entry with a line feed split", {"x", "", "y\nz"}, {"x", "y", "z"}},
      {"entries trimmed", {"  a\r", "\tb "}, {"a", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(SplitParseLines(c.lines), ElementsAreArray(c.want));
  }
}

TEST(SplitTest, InternalSteps) {
  EXPECT_EQ(stripWindowsEventsWrapper("<Events><events></Events>x</Events>"), "<events>x");

  std::vector<std::string> out{"kept"};
  appendNonXMLLines(out, "  <Events>\n\n</Events>  ");
  appendNonXMLLines(out, "<Events>\n<?xml version=\"1.0\"?>\n a \n</Events>");
  EXPECT_THAT(out, ElementsAre("kept", "<?xml version=\"1.0\"?>", "a"));

  // A body that is not in the text is skipped; the rest still comes out.
  EXPECT_THAT(splitMixedInputRecords("one\n<Event>B</Event>\ntwo", {"<Event>X</Event>",
                                                                    "<Event>B</Event>"}),
              ElementsAre("one", "<Event>B</Event>", "two"));
  EXPECT_THAT(splitMixedInputRecords("", {}), IsEmpty());
}

// Large pastes: many lines, one very long line, and a long text that names
// the event namespace but never closes an event. None may take long.
TEST(SplitTest, LargeInput) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "<13>Mar  1 10:00:00 h app: line " + std::to_string(i) + "\n";
  auto recs = SplitInputRecords(many);
  ASSERT_EQ(recs.size(), 100000u);
  EXPECT_EQ(recs.back(), "<13>Mar  1 10:00:00 h app: line 99999");

  const std::string mib(1 << 20, 'q');
  EXPECT_THAT(SplitParseLines({mib, mib}), ElementsAre(mib, mib));

  std::string opens = "schemas.microsoft.com/win/2004/08/events/event\n";
  while (opens.size() < (1 << 20)) opens += "<Event ";
  auto start = std::chrono::steady_clock::now();
  recs = SplitInputRecords(opens);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(recs.size(), 2u);
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quillmarsh::lab
