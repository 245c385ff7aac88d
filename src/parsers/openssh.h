// The hand matchers of the OpenSSH rules and their expressions.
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

const RE2& sshFailedRe();
const RE2& sshAcceptedRe();
const RE2& sshInvalidRe();
[[nodiscard]] bool RegexSSHFailed(std::string_view text, std::array<std::string_view, 3>& groups);
[[nodiscard]] bool RegexSSHAccepted(std::string_view text, std::array<std::string_view, 3>& groups);
[[nodiscard]] bool RegexSSHInvalid(std::string_view text, std::array<std::string_view, 2>& groups);

// Failed password for (?:invalid user )?(\S+) from (\S+) port (\d+)
[[nodiscard]] bool MatchSSHFailed(std::string_view text, std::array<std::string_view, 3>& groups);
// Accepted \w+ for (\S+) from (\S+) port (\d+)
[[nodiscard]] bool MatchSSHAccepted(std::string_view text, std::array<std::string_view, 3>& groups);
// Invalid user (\S+) from (\S+)
[[nodiscard]] bool MatchSSHInvalid(std::string_view text, std::array<std::string_view, 2>& groups);

}  // namespace quillmarsh::parsers
