// The hand matchers of the Postfix and Amavis rules and their expressions.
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

const RE2& queueIDRe();
const RE2& postfixIPRe();
const RE2& messageIDRe();
const RE2& amavisRe();
const RE2& mailPathRe();
const RE2& subjectRe();
[[nodiscard]] bool RegexQueueID(std::string_view text, std::string_view& id);
[[nodiscard]] bool RegexBracketIPv4(std::string_view text, std::string_view& ip);
[[nodiscard]] bool RegexMessageID(std::string_view text, std::string_view& id);
[[nodiscard]] bool RegexAmavisClient(std::string_view text,
                                     std::array<std::string_view, 2>& groups);
[[nodiscard]] bool RegexMailPath(std::string_view text, std::array<std::string_view, 2>& groups);
[[nodiscard]] bool RegexSubject(std::string_view text, std::string_view& subject);

// The Postfix queue id as both mail parsers find it, upper-case hex of five
// or more digits directly followed by ':': \b([A-F0-9]{5,}):
[[nodiscard]] bool MatchQueueID(std::string_view text, std::string_view& id);
// Postfix client address: \[(\d{1,3}(?:\.\d{1,3}){3})\]
[[nodiscard]] bool MatchBracketIPv4(std::string_view text, std::string_view& ip);
// Postfix: message-id=<([^>]+)>
[[nodiscard]] bool MatchMessageID(std::string_view text, std::string_view& id);
// Amavis client: \[(\d{1,3}(?:\.\d{1,3}){3})\]:(\d+)
[[nodiscard]] bool MatchAmavisClient(std::string_view text,
                                     std::array<std::string_view, 2>& groups);
// Amavis envelope: <([^>]+)>\s*->\s*<([^>]+)>
[[nodiscard]] bool MatchMailPath(std::string_view text, std::array<std::string_view, 2>& groups);
// Amavis, lower-case only: subject:\s*"([^"]+)"
[[nodiscard]] bool MatchSubject(std::string_view text, std::string_view& subject);

}  // namespace quillmarsh::parsers
