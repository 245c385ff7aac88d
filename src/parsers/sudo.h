// The hand matcher of the sudo rule and its expression.
//
// MatchSudoCommand reads by hand what sudoCmdRe() (compiled on first use, shared
// read-only) matches, searched anywhere in the text; the submatches come
// back in group order, as views into text (unspecified when there is no
// match). RegexSudoCommand runs the expression itself: the plain form the
// tests and the fuzz target hold the hand matcher against. By RE2, sudo lines
// took 1.38 times as long through ProcessLine, so the parser uses the hand
// form.
//
// Thread-safe: the matcher keeps no state; the expression is compiled on
// first use, which only the plain form makes, and shared read-only.
#pragma once

#include <array>
#include <string_view>

#include <re2/re2.h>

namespace quillmarsh::parsers {

const RE2& sudoCmdRe();
[[nodiscard]] bool RegexSudoCommand(std::string_view text, std::array<std::string_view, 2>& groups);

// USER=(\S+)\s*;\s*COMMAND=(.+): the target user and the command.
[[nodiscard]] bool MatchSudoCommand(std::string_view text, std::array<std::string_view, 2>& groups);

}  // namespace quillmarsh::parsers
