/*
 * Cuts input text into records by looking for Windows event XML first and falling back to lines.
 * When bodies are found, they are either the whole answer or the fixed points between which the
 * remaining text is split into lines. Both public entry points trim first and share these steps.
 */
#include "lab/split.h"

#include "base/strings.h"
#include "parsers/windows_xml.h"

namespace quillmarsh::lab {
namespace {

// Lines end at line feeds only; trimming each line drops a preceding
// carriage return along with any other white space.
void AppendLines(std::vector<std::string>& out, std::string_view text) {
  // The bound includes text.size(), where substr still yields an empty view. For "a\n" the passes
  // start at 0 and 2, the second finds a blank line and drops it, and start becomes 3, which ends
  // the loop.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
}

}  // namespace

std::string stripWindowsEventsWrapper(std::string_view text) {
  return base::ReplaceAll(base::ReplaceAll(text, "<Events>", ""), "</Events>", "");
}

void appendNonXMLLines(std::vector<std::string>& out, std::string_view block) {
  // Wrappers go before the line split, so a line holding nothing but "<Events>" turns blank and
  // yields no record.
  const std::string rest = stripWindowsEventsWrapper(base::TrimSpace(block));
  AppendLines(out, rest);
}

std::vector<std::string> splitMixedInputRecords(std::string_view text,
                                                const std::vector<std::string>& bodies) {
  std::vector<std::string> out;
  std::string_view remainder = text;
  // Bodies must come in text order, since the search only moves forward. That also lets two
  // identical bodies match two separate places. A body that is not found leaves the remainder
  // untouched for the next one.
  for (const std::string& body : bodies) {
    size_t pos = remainder.find(body);
    if (pos == std::string_view::npos) continue;
    appendNonXMLLines(out, remainder.substr(0, pos));
    out.push_back(body);
    remainder = remainder.substr(pos + body.size());
  }
  appendNonXMLLines(out, remainder);
  return out;
}

std::vector<std::string> splitInputRecordsBody(std::string_view text) {
  std::vector<std::string> bodies = parsers::ExtractWindowsEventXMLBodies(text);
  if (!bodies.empty()) {
    if (parsers::IsWindowsEventXMLExportOnly(text, bodies)) return bodies;
    return splitMixedInputRecords(text, bodies);
  }
  std::vector<std::string> out;
  AppendLines(out, text);
  return out;
}

std::vector<std::string> SplitInputRecords(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  return splitInputRecordsBody(trimmed);
}

std::vector<std::string> SplitParseLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  // Joined first because one event may be spread over several elements, none of which holds a
  // complete body.
  const std::string joined = base::Join(lines, "\n");
  const std::string_view trimmed = base::TrimSpace(joined);
  if (trimmed.empty()) return {};

  std::vector<std::string> bodies = parsers::ExtractWindowsEventXMLBodies(trimmed);
  if (!bodies.empty()) {
    if (parsers::IsWindowsEventXMLExportOnly(trimmed, bodies)) return bodies;
    return splitMixedInputRecords(trimmed, bodies);
  }

  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    std::vector<std::string> recs = splitInputRecordsBody(t);
    out.insert(out.end(), std::make_move_iterator(recs.begin()),
               std::make_move_iterator(recs.end()));
  }
  return out;
}

}  // namespace quillmarsh::lab
