// Record splitting of uploaded files and of client line lists. The input is
// used whole as a file text, and cut at line feeds as a line list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lab/split.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lab::SplitInputRecords(text);

  // Cut at line feeds and at NUL, so a single client "line" may still hold
  // line feeds and the rejoining of split XML is reached.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)lab::SplitParseLines(lines);

  std::vector<std::string> perLine;
  start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      perLine.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)lab::SplitParseLines(perLine);
  return 0;
}
