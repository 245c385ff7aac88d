// Wildcard alias matching held against its plain form beside it in src/
// (aliasMatchesPlain: split the pattern at every "*", then prefix, the inner
// runs in order, and the suffix against the whole text). Every pattern and text over a small
// alphabet up to a few bytes long, so that runs of "*", empty runs, and
// overlapping prefix and suffix all occur.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "taxonomy/catalog.h"

namespace quillmarsh::taxonomy {
namespace {

// Every string of length 0..max_len over alphabet.
std::vector<std::string> allStrings(std::string_view alphabet, size_t max_len) {
  std::vector<std::string> out = {""};
  for (size_t begin = 0, len = 1; len <= max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

TEST(AliasMatchDiffTest, AgreesWithSplittingThePattern) {
  const std::vector<std::string> patterns = allStrings("ab*", 6);
  const std::vector<std::string> texts = allStrings("ab*", 5);
  size_t matches = 0;
  for (const std::string& p : patterns) {
    for (const std::string& t : texts) {
      const bool want = aliasMatchesPlain(p, t);
      ASSERT_EQ(aliasMatches(p, t), want) << "pattern " << p << " text " << t;
      matches += want;
    }
  }
  // Both outcomes occur plenty, so the table is not one-sided.
  EXPECT_GT(matches, patterns.size());
  EXPECT_LT(matches, patterns.size() * texts.size() / 2);
}

}  // namespace
}  // namespace quillmarsh::taxonomy
