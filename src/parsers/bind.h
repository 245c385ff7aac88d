// The hand matchers of the BIND query-log rules and their expressions.
//
// Each Match* function reads by hand what the expression of its *Re() object
// (compiled on first use) matches, searched anywhere in the text;
// the submatches come back in group order, as views into text (unspecified
// when there is no match). Regex* runs the expression itself: the plain form
// the tests and the fuzz target hold the hand matcher against. Run by RE2 on
// every line of their sources, the expressions made ProcessLine on the
// benchmark mix about a tenth slower (BIND and Amavis lines twice as slow),
// so the parsers use the hand forms.
//
// Thread-safe: the matchers keep no state; the expressions are compiled on
// first use, which only the plain forms make, and shared read-only.
#pragma once

#include <array>
#include <string_view>

#include <re2/re2.h>

namespace quillmarsh::parsers {

const RE2& bindQueryRe();
const RE2& bindFailRe();
[[nodiscard]] bool RegexBindQuery(std::string_view text, std::array<std::string_view, 4>& groups);
[[nodiscard]] bool RegexBindFailed(std::string_view text, std::array<std::string_view, 6>& groups);

// client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query: \S+ IN (\S+)
[[nodiscard]] bool MatchBindQuery(std::string_view text, std::array<std::string_view, 4>& groups);
// client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query failed \(([^)]+)\) for ([^/]+)/IN/(\S+)
[[nodiscard]] bool MatchBindFailed(std::string_view text, std::array<std::string_view, 6>& groups);

}  // namespace quillmarsh::parsers
