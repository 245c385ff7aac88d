// The hand matcher of the Unbound query rule and its expression.
//
// MatchUnboundQuery reads by hand what unboundQueryRe() (compiled on first use,
// shared read-only) matches, searched anywhere in the text; the submatch
// comes back as a view into text (unspecified when there is no match).
// RegexUnboundQuery runs the expression itself: the plain form the tests and
// the fuzz target hold the hand matcher against. By RE2, Unbound lines took
// 1.15 times as long through ProcessLine, so the parser uses the hand form.
//
// Thread-safe: the matcher keeps no state; the expression is compiled on
// first use, which only the plain form makes, and shared read-only.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace quillmarsh::parsers::opnsense {

const RE2& unboundQueryRe();
[[nodiscard]] bool RegexUnboundQuery(std::string_view text, std::string_view& name);

// (?:query|reply):\s+(\S+): the queried name.
[[nodiscard]] bool MatchUnboundQuery(std::string_view text, std::string_view& name);

}  // namespace quillmarsh::parsers::opnsense
