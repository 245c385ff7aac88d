#include "parsers/key_values_plain.h"

#include "base/regex.h"

namespace quillmarsh::parsers {

const RE2& genericKVRe() {
  static const RE2 re(R"re((\w+)=("[^"]*"|\S+))re", base::ReOptions());
  return re;
}

void ScanKeyValuesPlain(std::string_view text,
                        const std::function<void(std::string_view, std::string_view)>& fn) {
  re2::StringPiece g[3];
  size_t pos = 0;
  while (pos < text.size() &&
         genericKVRe().Match(base::SP(text), pos, text.size(), RE2::UNANCHORED, g, 3)) {
    fn(base::SV(g[1]), base::SV(g[2]));
    // A match is never empty (a key byte and "=" at least), so this moves on.
    pos = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
  }
}

}  // namespace quillmarsh::parsers
