// Random edits for the differential tests that hold a hand-written reader
// against the general mechanism it stands in for: insertions, deletions,
// replacements and truncations made of the bytes and pieces that trip up
// readers of XML, JSON, CSV and key=value text.
//
//   Mutator m(42);
//   std::string variant = m.Mutate(sample);
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quillmarsh::parsers::testing {

class Mutator {
 public:
  // extra: more pieces for the insertions and replacements.
  explicit Mutator(uint32_t seed, std::vector<std::string> extra = {}) : rng_(seed) {
    pieces_ = {"<", ">", "&", "\"", "'", "\\", std::string(1, '\0'), "\xff", "\n", "\r", "/",
               "=", " ", ":", "\t", "&amp;", "&#x41;", "&#65;", "&#X41;", "&lt;", "&quot;",
               "&apos;", "&#0;", "&#xD800;", "&#x1F600;", "&#99999999;", "&foo;", "&#;",
               "<!--c-->", "<![CDATA[a<b]]>", "]]>", "<?pi x?>", "</Data>", "<Data Name=\"X\">",
               "<Data>", "<b/>", "<e:Data e:Name='Y'>", "</Event>", "<Event>", "<System>",
               "\xc3\xa9", "\xe2\x82", "\r\n", "}", "{", ",", "[1]", "1.5", "-0", "null", "true",
               "\\u0041", "\\n", "0", "12345678901234567890", "\"k\":1"};
    pieces_.insert(pieces_.end(), extra.begin(), extra.end());
  }

  std::string Mutate(std::string s) {
    const int edits = 1 + static_cast<int>(rng_() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng_() % (s.size() + 1);
      const std::string& piece = pieces_[rng_() % pieces_.size()];
      switch (rng_() % 5) {
        case 0:
        case 1:
          s.insert(at, piece);
          break;
        case 2:
          if (at < s.size()) s.erase(at, 1 + rng_() % 8);
          break;
        case 3:
          if (at < s.size()) s.replace(at, 1, piece);
          break;
        default:
          s.resize(at);  // truncation
          break;
      }
    }
    return s;
  }

  // A random position in s, for callers that make their own edits.
  size_t Pick(size_t bound) { return rng_() % bound; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> pieces_;
};

}  // namespace quillmarsh::parsers::testing
