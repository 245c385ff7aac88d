// Cutting pasted or uploaded lab input into records.
//
// Most input is one syslog message per line, but Windows event exports are
// multi-line XML, possibly wrapped in <Events> and mixed with syslog lines.
// Every Windows event XML body stays whole as one record; everything else
// becomes one record per non-blank, trimmed line.
//
//   auto recs = lab::SplitInputRecords(file_text);
//   auto recs2 = lab::SplitParseLines({"<34>Oct 11 ...", "", "<13>..."});
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::lab {

// The records of an uploaded file's text; none for blank text.
std::vector<std::string> SplitInputRecords(std::string_view text);

// The records of the lines a client sent. Lines that together form Windows
// event XML are rejoined into their events; a single line holding line
// feeds becomes several records.
std::vector<std::string> SplitParseLines(const std::vector<std::string>& lines);

// Internal steps, exposed for tests.

// Bodies only for a pure export, the mixed split when other lines remain,
// otherwise one record per non-blank line.
std::vector<std::string> splitInputRecordsBody(std::string_view text);
// Walks the text body by body: the lines before each body, the body, and at
// the end the lines after the last one. Bodies not found are skipped.
std::vector<std::string> splitMixedInputRecords(std::string_view text,
                                                const std::vector<std::string>& bodies);
// Appends the trimmed, non-blank lines of a block, without <Events> wrappers.
void appendNonXMLLines(std::vector<std::string>& out, std::string_view block);
// Removes every "<Events>" and "</Events>" (exact, case-sensitive).
std::string stripWindowsEventsWrapper(std::string_view text);

}  // namespace quillmarsh::lab
